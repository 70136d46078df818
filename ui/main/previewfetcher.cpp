#include "ui/main/previewfetcher.h"

#include "search/job.h"

#include <mutex>

namespace kestrune {

// Where a worker hands its answer in: the fetcher while it exists.
struct PreviewMailbox {
    std::mutex mutex;
    PreviewFetcher *fetcher = nullptr;
};

PreviewFetcher::PreviewFetcher(QObject *parent)
    : QObject(parent), m_mailbox(std::make_shared<PreviewMailbox>())
{
    m_mailbox->fetcher = this;
}

PreviewFetcher::~PreviewFetcher()
{
    // A worker still fetching finds no one to answer; what it posted
    // already goes with the fetcher.
    const std::lock_guard lock(m_mailbox->mutex);
    m_mailbox->fetcher = nullptr;
}

void PreviewFetcher::request(const QByteArray &drawing, const QSize &size)
{
    const Request request{++m_serial, drawing, size};
    if (m_running)
        m_pending = request; // replaces any older one still waiting
    else
        start(request);
}

void PreviewFetcher::forget()
{
    ++m_serial;
}

void PreviewFetcher::stop()
{
    m_stopped = true;
    m_pending.reset();
    forget();
}

void PreviewFetcher::start(const Request &request)
{
    // The component reads the drawing, which may be huge, slow or on a
    // network drive that does not answer: the window never waits for it.
    m_running = true;
    const bool started = startCounted([mailbox = m_mailbox, request] {
        // One fetch at a time in the process, also across windows: the
        // bitmap names are drawn from a small set.
        static std::mutex fetching;
        std::unique_lock oneAtATime(fetching);
        const preview::Outcome outcome = preview::fetch(request.drawing, request.size);
        oneAtATime.unlock();
        const std::lock_guard lock(mailbox->mutex);
        if (PreviewFetcher *fetcher = mailbox->fetcher) {
            QMetaObject::invokeMethod(
                fetcher, [fetcher, request, outcome] { fetcher->fetched(request, outcome); },
                Qt::QueuedConnection);
        }
    });
    if (!started)
        m_running = false; // no thread to be had: no preview this time
}

void PreviewFetcher::fetched(const Request &request, const preview::Outcome &outcome)
{
    m_running = false;
    if (m_stopped)
        return;
    if (m_pending) {
        const Request next = *m_pending;
        m_pending.reset();
        start(next);
    }
    if (request.serial == m_serial)
        emit ready(request.drawing, outcome);
}

} // namespace kestrune
