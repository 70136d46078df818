// Message boxes and the input box of all windows, behind one seam so that
// tests can read and answer them. Button texts are the system's Chinese, or
// English through the component's translator.
#pragma once

#include <QPoint>
#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace kestrune {

enum class MsgIcon { None, Information, Warning, Stop };
enum class MsgButtons { Ok, YesNoCancel };
enum class MsgAnswer { Ok, Yes, No, Cancel };

inline const QString kComponentTitle = QStringLiteral("Velbrook");

// Yes and No named as the answers of one question; empty: 是 and 否.
struct AnswerCaptions {
    QString yes;
    QString no;
};

struct MessageRequest {
    QString text;
    QString title;
    MsgIcon icon = MsgIcon::None;
    MsgButtons buttons = MsgButtons::Ok;
    MsgAnswer defaultButton = MsgAnswer::Ok; // what Enter answers
    AnswerCaptions captions;
};

struct InputRequest {
    QString prompt;
    QString title;
    QString defaultText;
    std::optional<QPoint> position; // top-left corner on the screen, in pixels
};

// Shows a modal message box and returns the button pressed. With Yes, No
// and Cancel, `defaultButton` is the one Enter presses.
MsgAnswer messageBox(QWidget *parent, const QString &text, MsgIcon icon,
                     MsgButtons buttons = MsgButtons::Ok,
                     const QString &title = kComponentTitle, MsgAnswer defaultButton = MsgAnswer::Yes,
                     const AnswerCaptions &captions = {});

// Shows the input box; the edited text on OK, empty on Cancel.
QString inputBox(QWidget *parent, const InputRequest &request);

// Test seam: while set, the hooks answer instead of real boxes.
using MessageHook = std::function<MsgAnswer(const MessageRequest &)>;
using InputHook = std::function<QString(const InputRequest &)>;
void setMessageHook(MessageHook hook);
void setInputHook(InputHook hook);

} // namespace kestrune
