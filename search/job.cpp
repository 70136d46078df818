#include "search/job.h"
#include "search/fromlistings.h"
#include "search/jobstate.h"

#include "search/listings.h"
#include "search/matcher.h"
#include "search/names.h"
#include "search/opening.h"
#include "search/readers.h"
#include "search/source.h"
#include "search/stampcheck.h"
#include "search/stamps.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QScopeGuard>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune {

using namespace jobstate;

namespace {

std::atomic<int> g_threadsRunning{0};

// A root the walk could not open is the walk's to report, whatever an
// index holds.
int rootOpenError(const QByteArray &root, FolderSystem *fs)
{
    if (fs)
        return fs->openError(root);
    const int fd = folders::openAsWritten(root, O_RDONLY);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

// What the job makes of the folder index's answer: true when it is the
// job's answer, false when the job walks.
bool takeIndexAnswer(const IndexAnswer &index, JobAnswer &answer, const std::function<void(const QString &)> &note)
{
    if (index.status == IndexAnswer::Unavailable) {
        answer.indexUnavailable = true;
        note(index.note);
    }
    answer.fromIndex = index.status == IndexAnswer::Done;
    answer.chineseNames = answer.fromIndex && index.chineseNames;
    return answer.fromIndex;
}

// A stored root checked folder by folder: a folder's stored listing is
// read when the walk comes to it, and what the walk found otherwise goes
// to the sources in parts as the walk goes. Without a stored root (one the
// sources do not hold yet), every folder is written.
class FolderByFolder final : public folders::Keeper {
public:
    FolderByFolder(StoredFolders *stored, PartedWrite &write, QByteArray root)
        : m_stored(stored), m_write(write), m_root(std::move(root))
    {
    }
    // The hits of the folders found unchanged come from elsewhere (the
    // source's name index): their files are neither taken nor matched.
    void subfoldersOnly() { m_subfoldersOnly = true; }
    // The root read as empty where the source held folders below it.
    bool emptied() const { return m_emptied; }

    bool find(const QByteArray &path, folders::Listing &out) override
    {
        // Asked before each folder is read: the walk waits here for the writer.
        m_write.waitForRoom();
        return stored(path, out);
    }

    void put(const QByteArray &path, folders::Listing &listing) override
    {
        // Subfolders it had and has no more are gone, with all below them.
        std::vector<QByteArray> gone;
        folders::Listing was;
        const bool held = stored(path, was);
        // A root that reads empty where folders were is not written over.
        if (held && path == m_root && was.subfolders > 0 && listing.subfolders + listing.files + listing.links == 0) {
            m_emptied = true;
            return;
        }
        if (held) {
            std::vector<std::string_view> now;
            listing.forEach([&](QByteArrayView name, int kind) {
                if (kind == 0)
                    now.emplace_back(name.data(), std::size_t(name.size()));
            });
            std::sort(now.begin(), now.end());
            was.forEach([&](QByteArrayView name, int kind) {
                if (kind == 0 && !std::binary_search(now.begin(), now.end(), std::string_view(name.data(), std::size_t(name.size()))))
                    gone.push_back(child(path, name));
            });
        }
        m_write.put(toStored(path, listing), gone);
    }

    void drop(const QByteArray &path) override
    {
        if (m_stored)
            m_write.dropTree(path);
    }

private:
    bool stored(const QByteArray &path, folders::Listing &out)
    {
        StoredFolder f;
        if (!m_stored || !m_stored->find(path, &f))
            return false;
        out.stamp = f.stamp;
        out.takenNs = f.takenNs;
        out.subfolders = f.subfolders;
        out.files = f.files;
        out.links = f.links;
        qsizetype bytes = f.names.size();
        if (m_subfoldersOnly) {
            bytes = 0;
            for (std::uint32_t i = 0; i < f.subfolders; ++i)
                bytes += 1 + static_cast<unsigned char>(f.names[bytes]);
            out.files = out.links = 0;
        }
        out.names.assign(f.names.constData(), std::size_t(bytes));
        return true;
    }

    StoredFolders *m_stored;
    PartedWrite &m_write;
    QByteArray m_root;
    bool m_subfoldersOnly = false;
    std::atomic<bool> m_emptied{false};
};

} // namespace

class JobRunner {
public:
    static void start(const std::shared_ptr<Job> &job)
    {
        auto run = [job] {
            job->run();
            {
                std::lock_guard lock(job->m_waitMutex);
                job->m_done.store(true, std::memory_order_release);
            }
            job->m_waitDone.notify_all();
            job->news();
        };
        // Without a thread to be had the work runs here, the caller waiting.
        if (!startCounted(run))
            run();
    }
};

bool Job::wait(int ms, bool untilFirst)
{
    std::unique_lock lock(m_waitMutex);
    m_waitDone.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done() || (untilFirst && hasFirst()); });
    return done();
}

QStringList Job::notes() const
{
    std::lock_guard lock(m_notesMutex);
    return m_notes;
}

void Job::addNote(const QString &note)
{
    if (note.isEmpty())
        return;
    std::lock_guard lock(m_notesMutex);
    m_notes.append(note);
}

void Job::publishFirst(JobAnswer first)
{
    first.indexUnavailable = m_answer.indexUnavailable;
    m_first = std::move(first);
    {
        std::lock_guard lock(m_waitMutex);
        m_hasFirst.store(true, std::memory_order_release);
    }
    m_waitDone.notify_all();
    news();
}

namespace {

// The folders a scan checking listings from a source found still good or
// read anew, as its walk enters them, for searches that join the check.
class CheckedFolders {
public:
    void add(const QByteArray &path)
    {
        {
            std::lock_guard lock(m_mutex);
            m_kept.insert(path);
        }
        if (m_waiting.load(std::memory_order_relaxed) > 0)
            m_changed.notify_all();
    }

    void end()
    {
        {
            std::lock_guard lock(m_mutex);
            m_ended.store(true, std::memory_order_release);
        }
        m_changed.notify_all();
    }

    bool ended() const { return m_ended.load(std::memory_order_acquire); }

    // Whether the check kept `folder`'s listing: waits until it has come to
    // it or ended, or `stop()` says to wait no more.
    template<typename Stop>
    bool kept(const QByteArray &folder, Stop &&stop)
    {
        if (ended()) // nothing changes any more
            return m_kept.count(folder) > 0;
        std::unique_lock lock(m_mutex);
        m_waiting.fetch_add(1, std::memory_order_relaxed);
        while (!m_kept.count(folder) && !m_ended.load(std::memory_order_relaxed) && !stop())
            m_changed.wait_for(lock, std::chrono::milliseconds(50));
        m_waiting.fetch_sub(1, std::memory_order_relaxed);
        return m_kept.count(folder) > 0;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::unordered_set<QByteArray, Hash> m_kept;
    std::atomic<bool> m_ended{false};
    std::atomic<int> m_waiting{0};
};

class ScanJob final : public Job {
public:
    ScanJob(ScanRequest request, HitSink hits) : m_request(std::move(request)), m_hits(std::move(hits)) {}

    // What its walk checked, when it checks listings from a source.
    CheckedFolders &checked() { return m_checked; }
    const WorkProgress &ownProgress() const { return m_progress; }

protected:
    void run() override
    {
        const auto ended = qScopeGuard([this] { m_checked.end(); });
        const QByteArray root = normalRoot(m_request.root);
        if (answeredByIndex(root))
            return;
        const bool sources = m_request.useSources && m_request.remember && !root.isEmpty();
        if (sources && m_request.checkOnce && !m_request.firstAnswer && checkedFolderByFolder(root))
            return;
        if (sources && m_request.firstAnswer && !m_request.verify && m_hits && m_request.query
            && answeredUnchecked(root))
            return;
        if (sources) {
            // Reads of other jobs wait while this answer is made.
            std::optional<folders::FirstAnswer> making;
            if (m_request.firstAnswer)
                making.emplace();
            std::int64_t asOf = 0;
            QStringList notes;
            seedFromSources(root, &asOf, &notes);
            for (const QString &n : std::as_const(notes))
                addNote(n);
            if (m_request.firstAnswer && uncheckedFromSource(root)) {
                // What the walk below checks, for searches that join it.
                m_recordChecked = m_request.verify;
                JobAnswer first;
                const SearchQuery *query = m_request.query ? &*m_request.query : nullptr;
                // Unchecked, hits go to the sink as they are found (no folder list).
                const bool streamed = !m_request.verify && m_hits && query;
                if (streamed ? answerFromListings(root, query, &first, m_hits) : answerFromListings(root, query, &first)) {
                    first.asOfNs = asOf;
                    if (!m_request.verify) {
                        takeUnchecked(std::move(first));
                        return;
                    }
                    publishFirst(std::move(first));
                }
            }
            // Nothing held to answer from: a command builds it as it walks.
            if (m_request.checkOnce && !uncheckedFromSource(root)) {
                making.reset();
                if (checkedFolderByFolder(root))
                    return;
            }
        }
        const std::int64_t walked = folders::nowNs();
        bool remember = m_request.remember;
        if (remember && m_request.rememberForSourcesOnly) {
            const std::vector<std::shared_ptr<ListingSource>> all = listingSources();
            remember = sources && std::any_of(all.begin(), all.end(), [](const auto &s) { return s->usable(); });
        }
        const bool store = sources && remember;
        const ScanOutcome outcome = walk(root, remember, nullptr, !store);
        if (store && !outcome.cancelled && outcome.rootError == 0 && !emptiedRoot(root)) {
            {
                std::lock_guard lock(g_stateMutex);
                roots()[root].checked = true;
                roots()[root].firstList.reset();
            }
            storeInSources(root, m_answer.folders, true, walked);
        }
    }

private:
    HitSink sink() { return m_hits ? m_hits : appendTo(m_answer.hits); }

    // Whether the root, just walked, reads empty where the listings loaded
    // from a source had folders below it: the sources then keep what they
    // hold, and the answer and the notes say so.
    bool emptiedRoot(const QByteArray &root)
    {
        std::shared_ptr<const folders::Bulk> loaded;
        {
            std::lock_guard lock(g_stateMutex);
            const auto it = roots().find(root);
            if (it != roots().end())
                loaded = it->second.loaded;
        }
        const qsizetype at = loaded ? loaded->indexOf(root) : -1;
        folders::Listing now;
        if (at < 0 || loaded->folder(at).subfolders == 0 || !folders::Store::instance().find(root, now)
            || now.subfolders + now.files + now.links > 0)
            return false;
        m_answer.emptiedFrom = loaded->count();
        addNote(emptiedRootNote(root, loaded->count()));
        return true;
    }

    // The walk, its outcome in the answer. `dropFolders`: the folder list
    // is wanted neither by the caller nor for the sources.
    ScanOutcome walk(const QByteArray &root, bool remember, folders::Keeper *keeper, bool dropFolders,
                     std::function<void(const QByteArray &)> reused = {})
    {
        ScanHooks hooks;
        hooks.reused = std::move(reused);
        hooks.cancelled = [this] { return cancelled(); };
        hooks.remember = remember;
        hooks.keeper = keeper;
        hooks.progress = &m_progress;
        if (m_recordChecked && remember && !keeper)
            hooks.kept = [this](const QByteArray &path) { m_checked.add(path); };
        if (m_request.query) {
            hooks.query = &*m_request.query;
            hooks.hits = sink();
        }
        dropFolders = dropFolders && !m_request.keepFolders;
        if (dropFolders) {
            // Folders done with are dropped as the walk goes (and counted):
            // their paths would be the largest thing held.
            hooks.letEventsRun = [this] {
                m_answer.folderCount += m_answer.folders.size();
                m_answer.folders.clear();
            };
        }
        const ScanOutcome outcome = Collectfolders(root, m_answer.folders, hooks, m_request.fs.get());
        m_answer.folderCount += m_answer.folders.size();
        if (dropFolders)
            m_answer.folders = PathList();
        m_answer.unreadable = outcome.unreadable;
        m_answer.rootError = outcome.rootError;
        m_answer.cancelled = outcome.cancelled;
        return outcome;
    }

    // A command that checks a root once, and ends: each folder's stored
    // listing is read when the walk comes to it, and what differs goes to
    // the sources as the walk goes; a root they do not hold yet goes to
    // them whole, the same way. Nothing is kept but the parts being
    // written. False when no source can be written.
    bool checkedFolderByFolder(const QByteArray &root)
    {
        std::unique_ptr<StoredFolders> stored;
        bool usable = false;
        for (const std::shared_ptr<ListingSource> &source : listingSources()) {
            QString note;
            stored = source->folders(root, &note);
            addNote(note);
            if (stored)
                break;
            usable = usable || source->usable();
        }
        if (!stored && !usable)
            return false;
        // Where the source's name index narrows the query, the folders
        // found unchanged give the hits it holds for them, and only the
        // folders read anew are matched.
        std::optional<NamedAnswer> named;
        const std::vector<std::string> grams =
            stored && m_request.query ? namegrams::of(*m_request.query) : std::vector<std::string>();
        if (!grams.empty()) {
            named.emplace(*m_request.query);
            if (stored->eachCandidate(grams, [&](const FolderRow &row) { named->add(row); }) != 1)
                named.reset();
        }
        // No folder changed: the answer is the index's, and nothing is read or written.
        qsizetype asked = 0;
        if (named && !m_request.fs && folders::unchangedSince(root, *stored, &asked)) {
            named->give(root, sink());
            m_answer.folderCount = asked;
            return true;
        }
        {
            // What the process knew of the root no longer holds once this is written.
            std::lock_guard lock(g_stateMutex);
            roots().erase(root);
        }
        const std::int64_t walked = folders::nowNs();
        PartedWrite write(root, !stored, walked);
        FolderByFolder keeper(stored.get(), write, root);
        std::function<void(const QByteArray &)> reused;
        if (named) {
            keeper.subfoldersOnly();
            const HitSink hits = sink();
            const qsizetype skip = root.size() + (root.endsWith('/') ? 0 : 1);
            reused = [&named, hits, root, skip](const QByteArray &path) {
                named->giveOf(path == root ? QByteArrayView() : QByteArrayView(path).sliced(skip), path, hits);
            };
        }
        const ScanOutcome outcome = walk(root, true, &keeper, true, std::move(reused));
        if (keeper.emptied()) {
            m_answer.emptiedFrom = std::max<qsizetype>(1, stored->count());
            addNote(emptiedRootNote(root, m_answer.emptiedFrom));
        }
        stored.reset();
        if (outcome.cancelled || outcome.rootError != 0 || keeper.emptied())
            write.abandon();
        else
            write.end();
        return true;
    }

    // The answer of the first source that holds the root, unchecked, its
    // hits streamed as they are put in order; false when the process
    // already remembers the root (its listings answer) or no source holds it.
    bool answeredUnchecked(const QByteArray &root)
    {
        {
            std::lock_guard lock(g_stateMutex);
            if (roots().count(root))
                return false;
        }
        folders::Listing held;
        if (folders::Store::instance().find(root, held))
            return false;
        const std::vector<std::string> grams = namegrams::of(*m_request.query);
        for (const std::shared_ptr<ListingSource> &source : listingSources()) {
            if (!grams.empty()) {
                // The source's name index gives the folders that may hold a hit.
                NamedAnswer named(*m_request.query);
                std::int64_t asOf = 0;
                qsizetype unheld = 0;
                QString note;
                const int got = source->eachCandidate(root, grams, &asOf, &unheld,
                                                      [&](const FolderRow &row) { named.add(row); }, &note);
                addNote(note);
                if (got == 1) {
                    JobAnswer first;
                    named.give(root, m_hits);
                    first.unreadable = unheld;
                    first.asOfNs = asOf;
                    takeUnchecked(std::move(first));
                    return true;
                }
            }
            UncheckedAnswer unchecked(*m_request.query);
            std::int64_t asOf = 0;
            QString note;
            const bool got = source->eachFolder(root, &asOf, [&](const FolderRow &row) { unchecked.add(row); }, &note);
            addNote(note);
            JobAnswer first;
            if (got && unchecked.give(root, m_hits, &first.unreadable)) {
                first.asOfNs = asOf;
                takeUnchecked(std::move(first));
                return true;
            }
            if (got)
                return false; // held without its root: the walk tells
        }
        return false;
    }

    void takeUnchecked(JobAnswer first)
    {
        if (m_hits) {
            for (const QByteArray &hit : std::as_const(first.hits))
                m_hits(hit);
            first.hits.clear();
        }
        first.indexUnavailable = m_answer.indexUnavailable;
        m_answer = std::move(first);
    }

    bool answeredByIndex(const QByteArray &root)
    {
        const std::shared_ptr<FolderIndex> index = m_request.useIndex ? folderIndex() : nullptr;
        if (!index || root.isEmpty() || rootOpenError(root, m_request.fs.get()) != 0)
            return false;
        const SearchQuery *query = m_request.query ? &*m_request.query : nullptr;
        const IndexAnswer answer = index->scan(root, query ? nullptr : &m_answer.folders, query, sink());
        m_answer.cancelled = cancelled();
        return takeIndexAnswer(answer, m_answer, [this](const QString &note) { addNote(note); });
    }

    ScanRequest m_request;
    HitSink m_hits;
    bool m_recordChecked = false;
    CheckedFolders m_checked;
};

class SearchJob final : public Job {
public:
    SearchJob(SearchRequest request, HitSink hits) : m_request(std::move(request)), m_hits(std::move(hits)) {}

protected:
    void run() override
    {
        const QByteArray root = normalRoot(m_request.root);
        if (const std::shared_ptr<FolderIndex> index = m_request.useIndex ? folderIndex() : nullptr) {
            PathList indexed;
            const IndexAnswer answer = index->search(m_request.folders, m_request.query, appendTo(indexed));
            m_answer.cancelled = cancelled();
            if (takeIndexAnswer(answer, m_answer, [this](const QString &note) { addNote(note); })) {
                if (answer.walk.isEmpty()) {
                    const HitSink out = sink();
                    for (const QByteArray &hit : std::as_const(indexed))
                        out(hit);
                } else {
                    walkTheRest(answer.walk, indexed);
                }
                return;
            }
        }
        const bool unchecked = !root.isEmpty() && uncheckedFromSource(root);
        if (m_request.firstAnswer && m_request.remember && !root.isEmpty() && (unchecked || m_request.repeated)) {
            JobAnswer first;
            std::int64_t asOf = 0;
            if (unchecked) {
                std::lock_guard lock(g_stateMutex);
                asOf = roots()[root].asOfNs;
            }
            std::optional<folders::FirstAnswer> making(std::in_place);
            if (hitsFromListings(root, m_request.folders, m_request.query, &first)) {
                making.reset();
                first.asOfNs = asOf;
                publishFirst(std::move(first));
            }
        }
        const std::int64_t walked = folders::nowNs();
        SearchHooks hooks;
        hooks.abandoned = [this] { return cancelled(); };
        hooks.remember = m_request.remember;
        hooks.work = &m_progress;
        hooks.root = m_request.root;
        if (auto *check = dynamic_cast<ScanJob *>(m_request.check.get()); check && m_request.remember) {
            // Folder by folder as the check comes to them; meanwhile the
            // window shows how far the check got.
            CheckedFolders &checked = check->checked();
            hooks.checked = [this, &checked](const QByteArray &folder) {
                return checked.kept(folder, [this] { return cancelled(); });
            };
            if (!checked.ended())
                m_shownProgress.store(&check->ownProgress(), std::memory_order_release);
            hooks.letEventsRun = [this, &checked] {
                if (checked.ended())
                    m_shownProgress.store(&m_progress, std::memory_order_release);
            };
        }
        SearchOutcome outcome = Findinfolders(m_request.folders, m_request.query, hooks, m_hits, m_request.fs.get());
        m_shownProgress.store(&m_progress, std::memory_order_release);
        if (!m_hits)
            m_answer.hits = std::move(outcome.hits);
        m_answer.unreadable = outcome.unreadable;
        m_answer.cancelled = outcome.abandoned;
        m_answer.chineseNames = outcome.chineseNames;
        if (m_request.remember && !root.isEmpty() && !outcome.abandoned) {
            bool known = false;
            {
                std::lock_guard lock(g_stateMutex);
                known = roots().count(root) > 0;
            }
            if (known)
                storeInSources(root, m_request.folders, false, walked);
        }
    }

private:
    HitSink sink() { return m_hits ? m_hits : appendTo(m_answer.hits); }

    // The folders the index did not hold are read, and every folder's hits
    // go out in the folders' order, each from where it was answered: both
    // lists are in that order, and a hit's folder is its path less its name.
    void walkTheRest(const PathList &walk, const PathList &indexed)
    {
        SearchHooks hooks;
        hooks.abandoned = [this] { return cancelled(); };
        hooks.remember = m_request.remember;
        hooks.work = &m_progress;
        hooks.root = m_request.root;
        const SearchOutcome walked = Findinfolders(walk, m_request.query, hooks);
        m_answer.unreadable = walked.unreadable;
        m_answer.cancelled = walked.abandoned;
        m_answer.chineseNames = m_answer.chineseNames || walked.chineseNames;
        std::unordered_set<QByteArray, Hash> read;
        for (const QByteArray &f : walk)
            read.insert(normalRoot(f));
        auto folderOf = [](const QByteArray &hit) {
            const qsizetype slash = hit.lastIndexOf('/');
            return slash <= 0 ? QByteArray("/") : hit.left(slash);
        };
        const HitSink out = sink();
        qsizetype at[2] = {0, 0};
        const PathList *from[2] = {&indexed, &walked.hits};
        for (const QByteArray &f : m_request.folders) {
            if (f.isEmpty())
                continue;
            const QByteArray folder = normalRoot(f);
            const int which = read.count(folder) ? 1 : 0;
            const PathList &hits = *from[which];
            qsizetype &i = at[which];
            while (i < hits.size() && folderOf(hits[i]) == folder)
                out(hits[i++]);
        }
        for (int which = 0; which < 2; ++which) // none, unless a folder was spelt oddly
            for (qsizetype &i = at[which]; i < from[which]->size(); ++i)
                out(from[which]->at(i));
    }

    SearchRequest m_request;
    HitSink m_hits;
};

} // namespace

std::shared_ptr<Job> startScan(ScanRequest request, HitSink hits)
{
    auto job = std::make_shared<ScanJob>(std::move(request), std::move(hits));
    JobRunner::start(job);
    return job;
}

std::shared_ptr<Job> startSearch(SearchRequest request, HitSink hits)
{
    auto job = std::make_shared<SearchJob>(std::move(request), std::move(hits));
    JobRunner::start(job);
    return job;
}

bool startCounted(std::function<void()> work)
{
    g_threadsRunning.fetch_add(1);
    try {
        std::thread([work = std::move(work)] {
            work();
            g_threadsRunning.fetch_sub(1);
        }).detach();
        return true;
    } catch (const std::system_error &) {
        g_threadsRunning.fetch_sub(1);
        return false;
    }
}

int jobsRunning()
{
    return g_threadsRunning.load();
}

bool seedFromSources(const QByteArray &rootIn, std::int64_t *asOfNs, QStringList *notes)
{
    const QByteArray root = normalRoot(rootIn);
    std::lock_guard lock(g_stateMutex);
    auto &all = roots();
    folders::Listing held;
    const auto it = all.find(root);
    if (it != all.end() && folders::Store::instance().find(root, held)) {
        *asOfNs = it->second.asOfNs;
        return it->second.fromSource && !it->second.checked;
    }
    RootState state;
    for (const std::shared_ptr<ListingSource> &source : listingSources()) {
        StoredRoot stored;
        QString note;
        const bool got = source->load(root, &stored, &note);
        if (!note.isEmpty() && notes)
            notes->append(note);
        if (!got)
            continue;
        state.asOfNs = stored.writtenNs;
        stored.root = root;
        // Kept as loaded, in one block; a folder read again later is kept
        // apart and replaces its listing here.
        auto bulk = std::make_shared<folders::Bulk>(std::move(stored));
        folders::Store::instance().install(bulk);
        state.loaded = std::move(bulk);
        state.fromSource = true;
        state.held = true;
        break;
    }
    *asOfNs = state.asOfNs;
    const bool fromSource = state.fromSource;
    all[root] = std::move(state);
    return fromSource;
}

bool uncheckedFromSource(const QByteArray &root)
{
    std::lock_guard lock(g_stateMutex);
    const auto it = roots().find(normalRoot(root));
    return it != roots().end() && it->second.fromSource && !it->second.checked;
}

namespace {
constexpr qint64 kProgressAfterMs = 1000;
constexpr qint64 kStuckAfterMs = 3000;
} // namespace

JobNotes::JobNotes() : m_startMs(QDeadlineTimer::current().deadline()) {}

JobNotes::Kind JobNotes::next(const WorkProgress &progress, qsizetype *read, QByteArray *stuckFolder)
{
    const qint64 now = QDeadlineTimer::current().deadline();
    const qint64 elapsed = now - m_startMs;
    *read = progress.foldersRead();
    if (*read != m_lastRead) {
        m_lastRead = *read;
        m_lastReadAtMs = elapsed;
    }
    qint64 since = 0;
    if (elapsed - m_lastReadAtMs >= kStuckAfterMs && progress.oldestRead(stuckFolder, &since)
        && now - since >= kStuckAfterMs)
        return Stuck;
    return elapsed >= kProgressAfterMs ? Progress : None;
}

} // namespace kestrune
