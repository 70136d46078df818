#include "ui/main/searchsession.h"

#include "ui/main/statustexts.h"

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <cstdio>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune {

namespace {

std::shared_ptr<FolderSystem> &jobFolderSystem()
{
    static std::shared_ptr<FolderSystem> fs;
    return fs;
}

// What the index had to say goes where the settings' troubles go: stderr.
void tellNotes(const QStringList &notes)
{
    for (const QString &note : notes)
        std::fprintf(stderr, "%s\n", note.toLocal8Bit().constData());
}

// Opening asks the server: a share's client answers a stat from what it
// cached a moment ago, an open it checks with the server (close-to-open).
// A file that may not be read is still there, which a stat then tells.
bool regularFileNow(const QByteArray &path)
{
    struct stat st;
    const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return (errno == EACCES || errno == EPERM) && ::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode);
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular;
}

} // namespace

SearchSession::SearchSession(Hooks hooks, QObject *parent) : QObject(parent), m_hooks(std::move(hooks))
{
    m_checkTimer.setInterval(50);
    connect(&m_checkTimer, &QTimer::timeout, this, &SearchSession::pollCheck);
}

SearchSession::~SearchSession()
{
    dropCheck();
}

void SearchSession::useFolderSystem(std::shared_ptr<FolderSystem> fs)
{
    jobFolderSystem() = std::move(fs);
}

SearchSession::Outcome SearchSession::scan(const QByteArray &root, JobAnswer &answer)
{
    dropCheck();
    m_searchedRoot.clear();
    // Collected by the job and handed over whole: nothing else can see a
    // half-built list.
    ScanRequest request;
    request.root = root;
    request.fs = jobFolderSystem();
    const std::shared_ptr<Job> job = startScan(std::move(request));
    if (!waitFor(*job, true, true))
        return Outcome::Stopped;
    tellNotes(job->notes()); // an index set aside, a source that did not answer
    if (!job->done()) {
        // The index of an earlier session answered: its folder list is
        // used at once while the job checks every folder.
        answer = job->first();
        m_check = job;
        m_checkAsOfNs = answer.asOfNs;
        m_checkTimer.start();
        return Outcome::FirstAnswer;
    }
    answer = job->takeAnswer();
    return Outcome::Done;
}

SearchSession::Outcome SearchSession::search(const PathList &folders, const SearchQuery &query,
                                             const QByteArray &root, const std::shared_ptr<Job> &check,
                                             const std::function<bool(const JobAnswer &)> &first,
                                             JobAnswer &answer)
{
    SearchRequest request;
    request.folders = folders; // the search's own copy
    request.query = query;
    request.root = root;
    request.fs = jobFolderSystem();
    request.check = check;
    // Searched before in this session, its listings checked since: they
    // answer at once, the stamps asked after bring the hits up to date.
    request.repeated = !check && !m_check && !root.isEmpty() && root == m_searchedRoot;
    const std::shared_ptr<Job> job = startSearch(std::move(request));
    if (!waitFor(*job, false, true))
        return Outcome::Stopped;
    tellNotes(job->notes()); // a team index that did not answer
    if (!job->done()) {
        // The index's names answer first; the checked hits come after.
        if (!first(job->first()) || !waitFor(*job, false, false))
            return Outcome::Stopped;
    }
    answer = job->takeAnswer();
    if (!answer.cancelled)
        m_searchedRoot = root;
    return Outcome::Done;
}

void SearchSession::dropCheck()
{
    m_checkTimer.stop();
    if (m_check)
        m_check->cancel();
    m_check.reset();
    m_checkEnded.reset();
}

void SearchSession::pollCheck()
{
    if (!m_check || !m_check->done())
        return;
    m_checkTimer.stop();
    const std::shared_ptr<Job> job = std::move(m_check);
    if (m_hooks.stopped() || job->answer().cancelled)
        return;
    tellNotes(job->notes()); // a root that reads empty where the index held folders
    tellNotes(takeWriteNotes());
    m_checkEnded = job;
    m_hooks.checkEnded(job->takeAnswer());
}

bool SearchSession::waitFor(Job &job, bool stopOnExit, bool untilFirst)
{
    // Wakes the wait below now and then, for the notes and to see the job end.
    QTimer tick;
    tick.start(10);
    JobNotes notes;
    while (!job.done() && !(untilFirst && job.hasFirst())) {
        m_hooks.letEventsRun();
        const bool stopped = m_hooks.stopped();
        if (stopped || (stopOnExit && m_hooks.exitPressed()))
            job.cancel();
        if (stopped)
            return false; // the job finishes alone, whenever its reads return
        qsizetype read = 0;
        QByteArray slow;
        switch (notes.next(job.progress(), &read, &slow)) {
        case JobNotes::Stuck: {
            qsizetype pathFrom = -1;
            const QString note = status::slowFolderNote(slow, &pathFrom);
            m_hooks.note(note, pathFrom);
            break;
        }
        case JobNotes::Progress:
            m_hooks.note(status::progressNote(read), -1);
            break;
        case JobNotes::None:
            break;
        }
    }
    return !m_hooks.stopped();
}

std::optional<bool> SearchSession::stillThere(const QByteArray &path)
{
    // The file may be on a server that does not answer.
    struct Answer {
        std::atomic<bool> done{false};
        std::atomic<bool> there{false};
    };
    auto answer = std::make_shared<Answer>();
    auto ask = [answer, path] {
        answer->there.store(regularFileNow(path));
        answer->done.store(true, std::memory_order_release);
    };
    if (!startCounted(ask))
        ask();
    QTimer tick;
    tick.start(10);
    while (!answer->done.load(std::memory_order_acquire)) {
        m_hooks.letEventsRun();
        if (m_hooks.stopped() || m_hooks.exitPressed())
            return std::nullopt;
    }
    return answer->there.load();
}

} // namespace kestrune
