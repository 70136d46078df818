// Fetches a drawing's preview off the window's thread: one request in
// flight, a newer one waits as the only pending request (the latest wins),
// and ready() brings the answer to the latest request.
#pragma once

#include "preview/preview.h"

#include <QByteArray>
#include <QObject>
#include <QSize>

#include <memory>
#include <optional>

namespace kestrune {

struct PreviewMailbox;

class PreviewFetcher : public QObject {
    Q_OBJECT
public:
    explicit PreviewFetcher(QObject *parent = nullptr);
    ~PreviewFetcher() override;

    // Asks for the preview of `drawing` as a picture of `size` pixels; any
    // answer under way is for an older question now.
    void request(const QByteArray &drawing, const QSize &size);
    // No answer to a question asked so far is wanted any more.
    void forget();
    // Nothing more is fetched: the window unloaded.
    void stop();
    bool inFlight() const { return m_running; }

signals:
    void ready(const QByteArray &drawing, const preview::Outcome &outcome);

private:
    struct Request {
        quint64 serial = 0;
        QByteArray drawing;
        QSize size;
    };
    void start(const Request &request);
    void fetched(const Request &request, const preview::Outcome &outcome);

    quint64 m_serial = 0;
    bool m_running = false;
    bool m_stopped = false;
    std::optional<Request> m_pending;
    std::shared_ptr<PreviewMailbox> m_mailbox;
};

} // namespace kestrune
