// Scans and searches as jobs on threads of their own: the window starts
// them, shows their progress and answers, and never waits on the file
// system; kestrune search and the benchmarks run the same jobs.
//
// A job owns everything it uses: when the window closes under it, a read
// that never returns holds only the job. When the listings of its root come
// from a source (see source.h) and have not been checked in this process,
// the job first gives the answer they make (`first()`), at once, then
// checks every folder and gives the answer of a fresh walk (`done()`).
#pragma once

#include "search/scan.h"
#include "search/search.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kestrune {

// What a job found: the folder list (scans), the hits, and how it went.
struct JobAnswer {
    PathList folders;
    // The folders a walk went through, also when their list was not kept.
    qsizetype folderCount = 0;
    PathList hits;
    qsizetype unreadable = 0;
    int rootError = 0;
    bool cancelled = false;
    // Without pinyin, for a text of Latin letters and digits alone: some
    // name that was no hit held a Chinese character.
    bool chineseNames = false;
    // For a first answer: when the source last stored the root (ns since
    // the epoch); 0 for an answer of the file system.
    std::int64_t asOfNs = 0;
    // The folder index (source.h) answered; or it holds the folders but
    // could not be used, and this is the walk's answer (notes() say why).
    bool fromIndex = false;
    bool indexUnavailable = false;
    // The root read as empty where the user's index held it with folders
    // below it (an unmounted share shows its empty mount point): this many.
    // What the index holds was kept, not written over.
    qsizetype emptiedFrom = 0;
};

// The note for stderr when a root reads empty where the index held
// `folders` folders of it.
QString emptiedRootNote(const QByteArray &root, qsizetype folders);

class Job {
public:
    virtual ~Job() = default;

    void cancel() { m_cancel.store(true, std::memory_order_relaxed); }
    bool cancelled() const { return m_cancel.load(std::memory_order_relaxed); }
    bool done() const { return m_done.load(std::memory_order_acquire); }
    // How far it got; while a search waits for the check it joined (see
    // SearchRequest::check), how far that got.
    const WorkProgress &progress() const { return *m_shownProgress.load(std::memory_order_acquire); }
    // Waits until the job is done (or, with `untilFirst`, has its first
    // answer), at most `ms`; true when it is done.
    bool wait(int ms, bool untilFirst = false);

    // The answer from remembered listings, when there is one to give before
    // the check; set once, before the job is done.
    bool hasFirst() const { return m_hasFirst.load(std::memory_order_acquire); }
    const JobAnswer &first() const { return m_first; }
    // The checked answer, once done().
    const JobAnswer &answer() const { return m_answer; }
    JobAnswer takeAnswer() { return std::move(m_answer); }

    // Notes for stderr (an index set aside, a source that did not answer).
    QStringList notes() const;

    // Called on the job's thread when there is news (a first answer, the
    // end); set before the job starts. The window queues a call to itself.
    std::function<void()> onNews;

protected:
    friend class JobRunner;
    virtual void run() = 0;
    void publishFirst(JobAnswer first);
    void addNote(const QString &note);
    void news()
    {
        if (onNews)
            onNews();
    }

    std::atomic<bool> m_cancel{false};
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_hasFirst{false};
    WorkProgress m_progress;
    std::atomic<const WorkProgress *> m_shownProgress{&m_progress};
    JobAnswer m_first;
    JobAnswer m_answer;
    std::mutex m_waitMutex;
    std::condition_variable m_waitDone;
    mutable std::mutex m_notesMutex;
    QStringList m_notes;
};

// The folder list of a root, searched on the way when `query` is set.
struct ScanRequest {
    QByteArray root;
    std::shared_ptr<FolderSystem> fs; // null: the real file system
    std::optional<SearchQuery> query;
    bool remember = true;       // keep and reuse listings (the window always does)
    bool useSources = true;     // start from a source's listings, and store what was found
    bool firstAnswer = true;    // give the source's answer before the check
    // Listings are kept only to be stored in the sources (a command that
    // ends after the walk): with none that can be used, none are kept.
    bool rememberForSourcesOnly = false;
    bool verify = true;         // false: the source's answer is the answer, unchecked (with firstAnswer)
    // Ask the folder index first. What it answers for a scan with a query is
    // the hits alone, without the folder list.
    bool useIndex = true;
    // The folder list in the answer. A caller that takes the hits from the
    // sink alone (kestrune search) wants none: the walk then keeps only what
    // it needs to write to the sources.
    bool keepFolders = true;
    // The root is checked once by a process that then ends (a command): the
    // stored listings of a root a source holds are read folder by folder as
    // the walk comes to them, not all kept at once. Without a first answer.
    bool checkOnce = false;
};

// The search of a folder list (scanned from `root` when not empty).
struct SearchRequest {
    PathList folders;
    SearchQuery query;
    QByteArray root;
    std::shared_ptr<FolderSystem> fs;
    bool remember = true;
    bool firstAnswer = true;
    bool useIndex = true; // ask the folder index first
    // A scan that checks listings from a source (the dialog's, while it
    // checks them or just after): the search takes the listings it checked
    // as they are, each once the check has come to it (waiting on the
    // job's threads), asking no folder's stamp a second time; the folders
    // the check did not keep it reads itself once the check has ended.
    std::shared_ptr<Job> check;
    // A search this process already ran on `root` (after its check): the
    // remembered listings give a first answer at once, then every folder's
    // stamp is asked as usual (with firstAnswer).
    bool repeated = false;
};

// Starts the job on a thread of its own (on this one, waiting, when no
// thread can be had). Hits of a scan with a query, and of a search, go to
// `hits`, when set, on the job's thread, instead of the answer.
std::shared_ptr<Job> startScan(ScanRequest request, HitSink hits = {});
std::shared_ptr<Job> startSearch(SearchRequest request, HitSink hits = {});

// Runs `work` on a detached thread counted by jobsRunning(); false when no
// thread could be had.
bool startCounted(std::function<void()> work);
// Jobs, index writes and other engine threads still running (a read that
// never returned, after its window closed): the component must stay loaded
// until they end.
int jobsRunning();

// The answer the remembered listings make for `root` (folders in walk
// order, and the hits of `query` when set), without reading a folder; false
// when nothing is remembered of the root. Links among the hits are looked
// at. For kestrune search --no-verify. With `hits` set, the hits go there
// as they are found, and no folder list is kept.
bool answerFromListings(const QByteArray &root, const SearchQuery *query, JobAnswer *out, const HitSink &hits = {});

// Loads the root's listings from the first source that holds them when the
// process holds none of them; true when they came from one (`asOfNs`: when
// it last stored them). `notes` collects what the sources had to say.
bool seedFromSources(const QByteArray &root, std::int64_t *asOfNs, QStringList *notes);
// Whether the root's remembered listings came from a source and no walk
// has checked them yet.
bool uncheckedFromSource(const QByteArray &root);

// Hands what a finished walk of `root` found (its folder list) to the
// sources, on a writer thread; `whole` when the list is the root's whole
// tree. waitForWrites() returns once every write handed over has ended.
void storeInSources(const QByteArray &root, const PathList &folders, bool whole, std::int64_t walkedNs);
void waitForWrites();
// Notes of writes that failed, since the last call.
QStringList takeWriteNotes();

// What the window shows while a job runs long: the folders read so far
// after a second, and which folder does not answer after a few seconds
// without progress.
class JobNotes {
public:
    JobNotes();
    enum Kind { None, Progress, Stuck };
    // Called now and then while the job runs.
    Kind next(const WorkProgress &progress, qsizetype *read, QByteArray *stuckFolder);

private:
    qint64 m_startMs;
    qsizetype m_lastRead = -1;
    qint64 m_lastReadAtMs = 0;
};

// Forgets what this process knows of which roots came from sources. For tests.
void forgetSourceState();
// How many folders make a part of a write to the sources (see RootWriter);
// 0 for the usual. For tests.
void setWritePartFolders(std::size_t count);

} // namespace kestrune
