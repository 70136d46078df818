// The dialog's scans, checks and searches, without a widget: it starts the
// jobs, waits for them with events running, cancels them, and passes on
// their notes, through hooks the window gives.
#pragma once

#include "search/job.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace kestrune {

class SearchSession : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        // Runs pending events, waiting for one when there is none.
        std::function<void()> letEventsRun;
        // The window unloaded: waiting ends, a job goes on alone.
        std::function<bool()> stopped;
        // Exit was pressed: a scan stops at its next step.
        std::function<bool()> exitPressed;
        // A note under the status while a job runs long (empty: none);
        // `pathFrom`: where a folder's path starts in it, or -1.
        std::function<void(const QString &note, qsizetype pathFrom)> note;
        // The check of a folder list the index gave ended with `answer`.
        std::function<void(JobAnswer answer)> checkEnded;
    };

    explicit SearchSession(Hooks hooks, QObject *parent = nullptr);
    ~SearchSession() override;

    enum class Outcome {
        Stopped,     // the window unloaded meanwhile
        Done,        // the answer is the walk's
        FirstAnswer, // the index answered; a check of every folder goes on
    };
    // The folder list of `root`; Exit stops the walk.
    Outcome scan(const QByteArray &root, JobAnswer &answer);
    // The hits of `query` in `folders` (scanned from `root` when not empty).
    // A first answer from the index, or from the listings an earlier search
    // of the root checked (asOfNs 0), goes to `first`, which returns false to
    // stop waiting. `check`: the scan checking the folder list, whose checked
    // listings the search takes instead of asking every folder again.
    Outcome search(const PathList &folders, const SearchQuery &query, const QByteArray &root,
                   const std::shared_ptr<Job> &check, const std::function<bool(const JobAnswer &)> &first,
                   JobAnswer &answer);

    // The check of an index's folder list, while it runs.
    const std::shared_ptr<Job> &check() const { return m_check; }
    std::int64_t checkAsOfNs() const { return m_checkAsOfNs; }
    // The check that just ended, until taken (a search after it asks every
    // folder again).
    std::shared_ptr<Job> takeEndedCheck() { return std::move(m_checkEnded); }
    // Stops the check and forgets it.
    void dropCheck();

    // Whether a regular file is still at `path` (opened, so a share asks its
    // server, not its cache), asked off the window's
    // thread; nullopt when the window unloaded or Exit was pressed meanwhile.
    std::optional<bool> stillThere(const QByteArray &path);

    // The folder interface jobs use from now on, in this process; null: the
    // real file system. For tests.
    static void useFolderSystem(std::shared_ptr<FolderSystem> fs);

private:
    // Lets events run until `job` ends (or, with `untilFirst`, gives a first
    // answer), with notes on its progress; false when stopped meanwhile.
    bool waitFor(Job &job, bool stopOnExit, bool untilFirst);
    void pollCheck();

    Hooks m_hooks;
    std::shared_ptr<Job> m_check;
    std::int64_t m_checkAsOfNs = 0;
    std::shared_ptr<Job> m_checkEnded;
    QByteArray m_searchedRoot; // searched since its last scan
    QTimer m_checkTimer;
};

} // namespace kestrune
