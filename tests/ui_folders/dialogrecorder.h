// Answers the component's message boxes and input box in tests, recording
// what they asked.
#pragma once

#include "ui/shared/dialogs.h"

#include <QList>
#include <QQueue>

namespace kestrune::test {

class DialogRecorder {
public:
    DialogRecorder()
    {
        setMessageHook([this](const MessageRequest &request) {
            messages.append(request);
            return answers.isEmpty() ? MsgAnswer::Ok : answers.dequeue();
        });
        setInputHook([this](const InputRequest &request) {
            inputs.append(request);
            return names.isEmpty() ? request.defaultText : names.dequeue();
        });
    }
    ~DialogRecorder()
    {
        setMessageHook({});
        setInputHook({});
    }
    DialogRecorder(const DialogRecorder &) = delete;
    DialogRecorder &operator=(const DialogRecorder &) = delete;

    QStringList texts() const
    {
        QStringList result;
        for (const MessageRequest &request : messages)
            result.append(request.text);
        return result;
    }

    QList<MessageRequest> messages;
    QList<InputRequest> inputs;
    QQueue<MsgAnswer> answers; // Ok when empty
    QQueue<QString> names;     // the proposed name when empty
};

} // namespace kestrune::test
