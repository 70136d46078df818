/*
 * Shows modal message and input boxes, or passes each request to a hook set through the setters,
 * so that tests can answer without a window. Each hook lives in a function-local static for the
 * whole process until it is replaced, and an empty hook means real dialogs are shown. Every button
 * caption is translated in the component's own context rather than Qt's.
 */
#include "ui/shared/dialogs.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

namespace kestrune {

namespace {

// A function-local static exists from its first use, whatever the order of static initialisation;
// while the std::function is empty, no hook is set.
MessageHook &messageHook()
{
    static MessageHook hook;
    return hook;
}

InputHook &inputHook()
{
    static InputHook hook;
    return hook;
}

// Stop is shown as Qt's Critical icon; None, or any value not listed, gives no icon.
QMessageBox::Icon boxIcon(MsgIcon icon)
{
    switch (icon) {
    case MsgIcon::Information: return QMessageBox::Information;
    case MsgIcon::Warning: return QMessageBox::Warning;
    case MsgIcon::Stop: return QMessageBox::Critical;
    case MsgIcon::None: break;
    }
    return QMessageBox::NoIcon;
}

} // namespace

void setMessageHook(MessageHook hook)
{
    messageHook() = std::move(hook);
}

void setInputHook(InputHook hook)
{
    inputHook() = std::move(hook);
}

MsgAnswer messageBox(QWidget *parent, const QString &text, MsgIcon icon, MsgButtons buttons,
                     const QString &title, MsgAnswer defaultButton, const AnswerCaptions &captions)
{
    // With only OK there is no other answer Enter could give, so a hook always sees Ok as the
    // default here, even when the caller left the header's default of Yes.
    if (buttons == MsgButtons::Ok)
        defaultButton = MsgAnswer::Ok;
    if (messageHook())
        return messageHook()(MessageRequest{text, title, icon, buttons, defaultButton, captions});

    // No standard buttons are given, so every button below is added by hand with a caption
    // translated here.
    QMessageBox box(boxIcon(icon), title, text, QMessageBox::NoButton, parent);
    // Button texts set here, in the component's own translation context: Qt's
    // own translations would also change a Qt host's dialogs.
    if (buttons == MsgButtons::Ok) {
        box.addButton(QCoreApplication::translate("kestrune::dialogs", "确定"),
                      QMessageBox::AcceptRole);
        box.exec();
        // There is only one answer, so Ok is returned however the box was closed, Escape included.
        return MsgAnswer::Ok;
    }
    QPushButton *yes = box.addButton(
        captions.yes.isEmpty() ? QCoreApplication::translate("kestrune::dialogs", "是(&Y)") : captions.yes,
        QMessageBox::YesRole);
    QPushButton *no = box.addButton(
        captions.no.isEmpty() ? QCoreApplication::translate("kestrune::dialogs", "否(&N)") : captions.no,
        QMessageBox::NoRole);
    QPushButton *cancel =
        box.addButton(QCoreApplication::translate("kestrune::dialogs", "取消"), QMessageBox::RejectRole);
    // Only No and Cancel pick their own buttons; Yes, or an Ok passed with three buttons, makes
    // Yes the default.
    box.setDefaultButton(defaultButton == MsgAnswer::No ? no : defaultButton == MsgAnswer::Cancel ? cancel : yes);
    // Escape presses Cancel, so it ends in the final Cancel answer.
    box.setEscapeButton(cancel);
    box.exec();
    if (box.clickedButton() == yes)
        return MsgAnswer::Yes;
    if (box.clickedButton() == no)
        return MsgAnswer::No;
    return MsgAnswer::Cancel;
}

QString inputBox(QWidget *parent, const InputRequest &request)
{
    // The hook gets the request unchanged, position included, and its string is returned as the
    // answer.
    if (inputHook())
        return inputHook()(request);

    QInputDialog dialog(parent);
    dialog.setWindowTitle(request.title);
    dialog.setLabelText(request.prompt);
    dialog.setTextValue(request.defaultText);
    dialog.setOkButtonText(QCoreApplication::translate("kestrune::dialogs", "确定"));
    dialog.setCancelButtonText(QCoreApplication::translate("kestrune::dialogs", "取消"));
    if (request.position) {
        // Sized to its contents first, then its top-left corner is put at the requested screen
        // point.
        dialog.adjustSize();
        dialog.move(*request.position);
    }
    // Cancel and Escape return an empty string, which the caller cannot tell from OK on an empty
    // text.
    if (dialog.exec() != QDialog::Accepted)
        return QString();
    return dialog.textValue();
}

} // namespace kestrune
