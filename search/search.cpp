/*
 * Searches a list of folders for files whose names match a query, and hands the hits on in list
 * order, with each folder's hits sorted by readable name. The list is cut into chunks of
 * consecutive folders. Worker threads and the calling thread claim chunks from a shared counter,
 * read each folder directly through descriptors or through a FolderSystem, and keep the hits
 * inside the chunk. Findinfolders consumes the chunks strictly in order and helps with unclaimed
 * chunks while it waits. It then frees each chunk, which lets the workers, held at most kLead
 * chunks ahead, go on. With remembering on, a listing is taken from the shared folders::Store when
 * it still holds, and a fresh read replaces it.
 */
#include "search/search.h"

#include "search/dirents.h"
#include "search/listings.h"
#include "search/matcher.h"
#include "search/names.h"
#include "search/opening.h"
#include "search/readers.h"
#include "search/realfolders.h"
#include "search/stamps.h"

#include <QHash>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrune {

namespace {

// The hits of a run of folder-list entries, as their names.
struct Chunk {
    std::atomic<int> state{0}; // Free, Taken, Done
    // Every hit's name, end to end; a hit's name runs from the previous hit's end (0 for the
    // first) to its own `end`.
    std::string names;
    struct Hit {
        // An index into the folder list, so the path is looked up only when the hit is delivered.
        qsizetype folder;
        std::uint32_t end; // in `names`
    };
    std::vector<Hit> hits;
    // Folders of this chunk that could not be listed; run drops their hits.
    qsizetype unreadable = 0;
};

// The values of Chunk::state; a new chunk is Free because the atomic starts at 0.
enum ChunkState { Free, Taken, Done };

// Per reading thread.
struct Scratch {
    Scratch() = default;
    // Not copyable: a copy would close the same descriptors twice.
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    // Closes the ancestor descriptors the thread still keeps when it finishes.
    ~Scratch()
    {
        for (const Opened &o : opened)
            ::close(o.fd);
    }

    // The folders listed last that are ancestors of one another, still
    // open: a folder below one of them opens relative to it, without
    // resolving its whole path again.
    struct Opened {
        QByteArray path;
        int fd;
    };
    // Used as a stack: openFolder pops every entry that is not an ancestor of the folder it opens,
    // so what stays is a chain of ancestors.
    std::vector<Opened> opened;
    dirents::Reader reader;
    names::Sorter sorter;
    // Passed to every match, so one buffer serves every name this thread tests.
    std::u32string folded;
    // sortHits' views of one folder's hit names, their sorted order, and those names rebuilt in
    // that order; `sorted` also holds link names while a folder is read.
    std::vector<QByteArrayView> views;
    std::vector<std::uint32_t> order;
    std::string sorted;
    // Names returned by FolderSystem::listFiles in searchThrough.
    QList<QByteArray> fsNames;
    // The store's listing found for the folder being searched.
    folders::Listing remembered;
    // The listing being built from a fresh read, to be put into the store.
    folders::Listing listing;
    std::string subfolders; // of a folder being read to be remembered
    // End offset in `subfolders` of each subfolder name, as Chunk::Hit::end is in Chunk::names.
    std::vector<std::uint32_t> subfolderEnds;
};

// Owns the chunks, the worker threads and the reading of each folder for one search; Findinfolders
// drives it chunk by chunk.
class Search {
public:
    // The pool starts at one reader when a FolderSystem is given, else at the lesser of
    // readingThreads() and the budget's readers; m_budget is declared before m_growth, so it is
    // already built when asked here.
    Search(const PathList &folders, const SearchQuery &query, const SearchHooks &hooks, FolderSystem *fs)
        : m_folders(folders), m_matcher(query), m_fs(fs), m_remember(hooks.remember), m_checked(hooks.checked),
          m_progress(hooks.work), m_growth(fs ? 1 : std::min(readingThreads(), m_budget.readers()), m_budget.readers())
    {
        const qsizetype n = m_folders.size();
        const int threads = m_growth.wanted();
        // Small runs so that threads share the work evenly and the hits
        // come out steadily; large enough that taking one costs nothing.
        // Short enough that a run read by one thread while the pool grows
        // to many readers on a file server does not hold the rest up.
        m_perChunk = std::clamp<qsizetype>(n / (qsizetype(threads) * 64), 1, 8);
        // Example: 10000 folders and 4 threads give 10000/256 = 39, clamped to 8, so 1250 chunks;
        // 100 folders give 0, clamped to 1, so 100 chunks. The division rounds up so a shorter
        // last chunk is counted.
        m_chunkCount = (n + m_perChunk - 1) / m_perChunk;
        m_chunks.reset(new Chunk[std::size_t(m_chunkCount)]);
        // Anchors serve only opening through descriptors, which only the real file system uses.
        if (!fs)
            findAnchors(hooks.root);
        // Workers run only for more than one folder on the real file system; otherwise the calling
        // thread reads every chunk itself inside waitDone.
        m_manyFolders = n > 1 && !fs;
        if (m_manyFolders) {
            // Under the same mutex as every addWorkers call, so stop cannot swap the workers out
            // while one is being added.
            std::lock_guard lock(m_workersMutex);
            addWorkers();
        }
    }

    ~Search() { stop(); }

    // Because m_stop is set under the mutex, addWorkers starts no thread after the swap. Running
    // chunks stop at their next folder. A second call finds no workers and only stores the value
    // again.
    void stop()
    {
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(m_workersMutex);
            m_stop.store(true, std::memory_order_relaxed);
            workers.swap(m_workers);
        }
        // A worker waiting to run ahead wakes only on a new value.
        m_delivered.store(std::numeric_limits<qsizetype>::max() / 2, std::memory_order_release);
        m_delivered.notify_all();
        for (std::thread &t : workers)
            t.join();
    }

    qsizetype chunkCount() const { return m_chunkCount; }
    qsizetype folderCount() const { return m_folders.size(); }
    bool sawChineseNames() const { return m_matcher.sawChineseNames(); }
    // Counts the folders in chunks 0 through `chunk`: with 8 per chunk and 20 folders, chunk 1
    // gives 16 and chunk 2 gives min(20, 24) = 20.
    qsizetype foldersThrough(qsizetype chunk) const
    {
        return std::min(m_folders.size(), (chunk + 1) * m_perChunk);
    }

    // Waits until chunk `c` is done, searching other chunks meanwhile.
    Chunk &waitDone(qsizetype c, Scratch &s)
    {
        Chunk &chunk = m_chunks[c];
        while (chunk.state.load(std::memory_order_acquire) != Done) {
            // Chunks are claimed in increasing order, so while chunk c is unclaimed the counter is
            // at most c and this loop claims c itself in time.
            const qsizetype next = m_next.fetch_add(1, std::memory_order_relaxed);
            if (next < m_chunkCount) {
                run(next, s);
                continue;
            }
            // Otherwise waits for the state to change; a Free state seen here means the chunk is
            // claimed but not yet marked Taken, and the loop looks again.
            int seen = chunk.state.load(std::memory_order_acquire);
            if (seen != Done)
                chunk.state.wait(seen, std::memory_order_acquire);
        }
        return chunk;
    }

    // Chunk `c` has been handed on: its memory goes, and workers may run
    // further ahead.
    void delivered(qsizetype c)
    {
        Chunk &chunk = m_chunks[c];
        // Swapping with empty objects frees the memory, which clear would keep.
        std::string().swap(chunk.names);
        std::vector<Chunk::Hit>().swap(chunk.hits);
        // Workers compare their chunk with this count plus kLead.
        m_delivered.store(c + 1, std::memory_order_release);
        // Without workers, no thread waits on this count.
        if (m_manyFolders)
            m_delivered.notify_all();
    }

    const QByteArray &folder(qsizetype i) const { return m_folders[i]; }

private:
    // Called with m_workersMutex held.
    void addWorkers()
    {
        // Grows the pool until the workers plus the calling thread reach what m_growth wants; once
        // stop is asked, no worker is added.
        while (!m_stop.load(std::memory_order_relaxed) && int(m_workers.size()) + 1 < m_growth.wanted())
            m_workers.emplace_back([this] { work(); });
    }

    // Folders below the scan's root are opened from it; without a root,
    // each folder below another listed folder from the top-most such one.
    // Those are opened as written, the rest without following links.
    void findAnchors(const QByteArray &root)
    {
        // A usable root wins: every folder below it opens from it, and no per-folder anchors are
        // built. Trailing slashes go except for "/" itself, so "/home//" becomes "/home".
        if (!root.isEmpty() && !root.contains('\0')) {
            QByteArray r = root;
            while (r.size() > 1 && r.endsWith('/'))
                r.chop(1);
            m_root = r;
            return;
        }
        // The keys are views into m_folders, which this object owns, so they stay valid.
        QHash<QByteArrayView, qsizetype> listed;
        listed.reserve(m_folders.size());
        for (qsizetype i = 0; i < m_folders.size(); ++i)
            if (!m_folders[i].isEmpty())
                listed.emplace(withoutSeparators(m_folders[i]), i);
        m_anchor.assign(std::size_t(m_folders.size()), -1);
        // When "/" is listed, it is the top-most listed folder above every absolute path.
        const qsizetype slashRoot = listed.value("/", -1);
        for (qsizetype i = 0; i < m_folders.size(); ++i) {
            const QByteArrayView path = withoutSeparators(m_folders[i]);
            if (path.size() <= 1)
                continue;
            if (slashRoot >= 0 && path.startsWith('/')) {
                m_anchor[std::size_t(i)] = slashRoot;
                continue;
            }
            // Tries the prefixes ending before each '/', shortest first, so the top-most listed
            // ancestor wins: for "/a/b/c" with "/a" and "/a/b" listed, "/a" is chosen.
            for (qsizetype at = path.indexOf('/', 1); at > 0; at = path.indexOf('/', at + 1)) {
                if (const qsizetype top = listed.value(path.first(at), -1); top >= 0) {
                    m_anchor[std::size_t(i)] = top;
                    break;
                }
            }
        }
    }

    // Drops trailing slashes but keeps a lone "/": "/x//" gives "/x", and "/" stays "/".
    static QByteArrayView withoutSeparators(QByteArrayView p)
    {
        while (p.size() > 1 && p.endsWith('/'))
            p.chop(1);
        return p;
    }

    // How far the workers may run ahead of the hits handed on, in chunks.
    static constexpr qsizetype kLead = 512;
    // Open folders kept per thread (a path deeper than this opens whole),
    // fewer where descriptors are short.
    static constexpr std::size_t kOpenedMax = 48;

    // Claims the next chunk, then waits while that chunk is kLead or more ahead of the last chunk
    // delivered, which bounds the hits held in memory; returns when the chunks run out or stop is
    // asked.
    void work()
    {
        Scratch s;
        for (;;) {
            const qsizetype c = m_next.fetch_add(1, std::memory_order_relaxed);
            if (c >= m_chunkCount)
                return;
            for (;;) {
                if (m_stop.load(std::memory_order_relaxed))
                    return;
                const qsizetype done = m_delivered.load(std::memory_order_acquire);
                if (c < done + kLead)
                    break;
                m_delivered.wait(done, std::memory_order_acquire);
            }
            run(c, s);
        }
    }

    // Marks the chunk Taken and reads each of its folders into it. It then marks it Done with a
    // release store, so a consumer that acquires Done sees the hits and names.
    void run(qsizetype c, Scratch &s)
    {
        Chunk &chunk = m_chunks[c];
        chunk.state.store(Taken, std::memory_order_relaxed);
        const qsizetype end = std::min(m_folders.size(), (c + 1) * m_perChunk);
        for (qsizetype i = c * m_perChunk; i < end; ++i) {
            if (m_stop.load(std::memory_order_relaxed))
                break;
            const QByteArray &path = m_folders[i];
            // An empty entry yields nothing and is not counted as unreadable.
            if (path.isEmpty())
                continue;
            const std::size_t hitsBefore = chunk.hits.size();
            const std::size_t namesBefore = chunk.names.size();
            // Before the read is timed: waiting for a walk to check the
            // folder is no wait on the file system.
            const bool checked = m_checked && m_checked(path);
            // m_checked may have waited, so a stop asked meanwhile is honoured before reading.
            if (m_stop.load(std::memory_order_relaxed))
                break;
            folders::FirstAnswer::giveWay();
            folders::ReadTracker tracker(m_progress);
            tracker.begin(path);
            const folders::ReaderGrowth::Sample sample = m_growth.begin();
            const bool ok = m_fs ? searchThrough(path, i, chunk, s, checked) : searchDirect(path, i, chunk, s, checked);
            tracker.end();
            // When the growth measure asks for more readers, workers are added, but only where
            // workers run at all.
            if (m_growth.end(sample) && m_manyFolders) {
                std::lock_guard lock(m_workersMutex);
                addWorkers();
            }
            if (m_progress)
                m_progress->addRead();
            if (!ok) {
                // A folder that cannot be listed adds no hits.
                ++chunk.unreadable;
                // Truncating to the sizes taken before this folder removes any hits a partial read
                // added.
                chunk.hits.resize(hitsBefore);
                chunk.names.resize(namesBefore);
            } else if (chunk.hits.size() - hitsBefore > 1) {
                sortHits(chunk, hitsBefore, namesBefore, s);
            }
        }
        chunk.state.store(Done, std::memory_order_release);
        chunk.state.notify_all();
    }

    // Appends the name and records where it ends; it starts at the previous hit's end.
    void addHit(Chunk &chunk, qsizetype folder, const char *name, std::size_t length)
    {
        chunk.names.append(name, length);
        chunk.hits.push_back({folder, std::uint32_t(chunk.names.size())});
    }

    // Whether `path` lies below `ancestor`, and where its part below starts.
    static qsizetype below(const QByteArray &ancestor, const QByteArray &path)
    {
        if (path.size() <= ancestor.size() || !path.startsWith(ancestor))
            return -1;
        qsizetype at = ancestor.size();
        if (!ancestor.endsWith('/')) {
            if (path[at] != '/')
                return -1;
            ++at;
        }
        while (at < path.size() && path[at] == '/')
            ++at;
        return at < path.size() ? at : -1;
    }

    // Opens folder `i` relative to the deepest kept ancestor, if any, closing kept folders that
    // are not its ancestors. Otherwise it opens the root or the listed top-most ancestor with
    // O_PATH, keeps that, and opens the folder below it. With no anchor, it opens the whole path
    // as written. It returns -1 if the anchor fails to open.
    int openFolder(qsizetype i, int flags, Scratch &s)
    {
        const QByteArray &path = m_folders[i];
        while (!s.opened.empty()) {
            const Scratch::Opened &top = s.opened.back();
            if (const qsizetype at = below(top.path, path); at > 0)
                return folders::openBelow(top.fd, QByteArrayView(path).sliced(at), flags);
            ::close(top.fd);
            s.opened.pop_back();
        }
        QByteArray anchor;
        if (!m_root.isEmpty()) {
            if (below(m_root, path) > 0)
                anchor = m_root;
        } else if (!m_anchor.empty() && m_anchor[std::size_t(i)] >= 0) {
            anchor = m_folders[m_anchor[std::size_t(i)]];
        }
        if (anchor.isEmpty())
            return folders::openAsWritten(path, flags);
        const int fd = folders::openAsWritten(anchor, O_PATH);
        if (fd < 0)
            return -1;
        // The anchor is kept so the folders after it in the list open from it as well.
        s.opened.push_back({anchor, fd});
        return folders::openBelow(fd, QByteArrayView(path).sliced(below(anchor, path)), flags);
    }

    // A link (or an entry of unknown kind) names a regular file now.
    static bool isFileNow(int fd, QByteArrayView name)
    {
        const QByteArray n = name.toByteArray();
        struct stat st;
        return ::fstatat(fd, n.constData(), &st, 0) == 0 && S_ISREG(st.st_mode);
    }

    // Closes every kept descriptor; searchDirect passes it to openRetrying as `release`.
    static void closeOpened(Scratch &s)
    {
        for (const Scratch::Opened &o : s.opened)
            ::close(o.fd);
        s.opened.clear();
    }

    // Example: with 960 held descriptors in the budget and 4 readers, each reader keeps up to
    // min(48, 240) = 48; with 40 readers, 24.
    void keepOpen(const QByteArray &path, int fd, Scratch &s)
    {
        // Kept open for the folders below it, which a list in walk order
        // brings next.
        // The budget's kept folders, shared by the readers there are now.
        const std::size_t most = std::min<std::size_t>(kOpenedMax, std::size_t(m_budget.held() / m_growth.wanted()));
        if (s.opened.size() < most)
            s.opened.push_back({path, fd});
        else
            ::close(fd);
    }

    // `checked`: a walk has just checked the folder's remembered listing.
    bool searchDirect(const QByteArray &path, qsizetype i, Chunk &chunk, Scratch &s, bool checked)
    {
        // A path with a NUL byte cannot be handed to the system, so it counts as unreadable.
        if (path.contains('\0'))
            return false;
        folders::Store &store = folders::Store::instance();
        const bool have = m_remember && store.find(path, s.remembered);
        const auto release = [&] { closeOpened(s); };
        if (have && checked) {
            // Opened only for a link among the hits.
            int fd = -1;
            takeRemembered(i, chunk, s, [&](QByteArrayView name) {
                if (fd < 0)
                    fd = folders::openRetrying([&] { return openFolder(i, O_PATH, s); }, release);
                return fd >= 0 && isFileNow(fd, name);
            });
            // Kept open only if a link made this branch open the folder.
            if (fd >= 0)
                keepOpen(path, fd, s);
            return true;
        }
        // Taken only when there is a listing to compare with, and passed to stampOf; -1 otherwise.
        const long waits = have ? folders::waitsSoFar() : -1;
        // With a listing, an O_PATH descriptor is enough for the stamp; a readable one is opened
        // only if the listing proves stale.
        const int fd = folders::openRetrying([&] { return openFolder(i, have ? O_PATH : O_RDONLY, s); }, release);
        if (fd < 0) {
            // A stored listing for a folder that can no longer be opened is dropped.
            if (have)
                store.drop(path);
            return false;
        }
        FolderStamp stamp;
        if (m_remember)
            stamp = folders::stampOf(fd, waits);
        if (have && s.remembered.validFor(stamp)) {
            takeRemembered(i, chunk, s, [&](QByteArrayView name) { return isFileNow(fd, name); });
            keepOpen(path, fd, s);
            return true;
        }
        // The time of this read, recorded in the new listing; taken before the entries are read.
        const std::int64_t taken = m_remember ? folders::nowNs() : 0;
        int readFd = fd;
        if (have) {
            // An O_PATH descriptor cannot be read, so a second descriptor serves the entries; `fd`
            // stays for keepOpen.
            readFd = folders::openRetrying([&] { return folders::openForReading(fd); }, release);
            if (readFd < 0) {
                ::close(fd);
                store.drop(path);
                return false;
            }
        }
        folders::Listing &l = s.listing;
        s.subfolders.clear();
        s.subfolderEnds.clear();
        l.names.clear();
        l.subfolders = l.files = l.links = 0;
        std::string &linkNames = s.sorted; // scratch until the hits are sorted
        linkNames.clear();
        // Turns false if any file name does not fit the listing, and then nothing is stored.
        bool fits = true;
        const int error = s.reader.forEach(readFd, [&](const char *name, unsigned char type) {
            // Remembering needs every entry's kind, so an unknown one is looked up without
            // following links. An entry that cannot be looked up is skipped entirely. Kinds other
            // than folder, file and link become DT_FIFO, which is neither remembered nor a hit.
            if (m_remember && type == DT_UNKNOWN) {
                struct stat st;
                if (::fstatat(readFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                    return;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG
                                           : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
            }
            const std::size_t length = std::strlen(name);
            // Subfolders and links are gathered apart so the listing can be rebuilt in its order
            // afterwards; files go straight into the listing.
            if (m_remember) {
                const QByteArrayView view(name, qsizetype(length));
                if (type == DT_DIR) {
                    s.subfolders.append(name, length);
                    s.subfolderEnds.push_back(std::uint32_t(s.subfolders.size()));
                } else if (type == DT_REG) {
                    fits = l.add(view) && fits;
                    ++l.files;
                } else if (type == DT_LNK) {
                    // Each link name is stored after a byte holding its length.
                    linkNames.push_back(char(length));
                    linkNames.append(name, length);
                    ++l.links;
                }
            }
            // Only files, links and unknown kinds can hit; a link or an unknown entry hits only
            // when dirents::isFile says it is a file.
            if (type != DT_REG && type != DT_LNK && type != DT_UNKNOWN)
                return;
            if (!m_matcher.matches(QByteArrayView(name, qsizetype(length)), s.folded))
                return;
            if (type != DT_REG && !dirents::isFile(readFd, name, type))
                return;
            addHit(chunk, i, name, length);
        });
        if (readFd != fd)
            ::close(readFd);
        // A listing is stored only after a complete read in which every name fit; a stale listing
        // that cannot be replaced is dropped so it is not reused.
        if (m_remember && error == 0 && fits && length255(s)) {
            // Subfolders first, then files, then links.
            std::string files = std::move(l.names);
            l.names.clear();
            std::uint32_t begin = 0;
            for (std::uint32_t end : s.subfolderEnds) {
                l.add(QByteArrayView(s.subfolders.data() + begin, qsizetype(end - begin)));
                begin = end;
            }
            l.subfolders = std::uint32_t(s.subfolderEnds.size());
            l.names += files;
            l.names += linkNames;
            l.stamp = stamp;
            l.takenNs = taken;
            store.put(path, l);
        } else if (have) {
            store.drop(path);
        }
        // linkNames shares s.sorted, which sortHits uses next.
        linkNames.clear();
        keepOpen(path, fd, s);
        // The descriptor is kept even after a read error, while the folder still counts as
        // unreadable.
        return error == 0;
    }

    // The hits among the remembered listing's names; a link counts when
    // `linkIsFile` says it names a file now (its target may change without
    // its folder changing).
    template<typename LinkIsFile>
    void takeRemembered(qsizetype i, Chunk &chunk, Scratch &s, LinkIsFile &&linkIsFile)
    {
        if (m_progress)
            m_progress->addReused();
        s.remembered.forEach([&](QByteArrayView name, int kind) {
            if (kind == 0 || !m_matcher.matches(name, s.folded))
                return;
            if (kind == 2 && !linkIsFile(name))
                return;
            addHit(chunk, i, name.data(), std::size_t(name.size()));
        });
    }

    // Whether every subfolder name fits a listing (always, on Linux).
    static bool length255(const Scratch &s)
    {
        std::uint32_t begin = 0;
        for (std::uint32_t end : s.subfolderEnds) {
            if (end - begin > 255 || end == begin)
                return false;
            begin = end;
        }
        return true;
    }

    // Reads through the FolderSystem and reuses the listing when a walk checked it or its stamp
    // still matches. Otherwise it lists and matches the files, then stores a new listing with
    // links = 0 when both the stamp and the subfolders were obtained. Once listFiles succeeds, it
    // returns true.
    bool searchThrough(const QByteArray &path, qsizetype i, Chunk &chunk, Scratch &s, bool checked)
    {
        folders::Store &store = folders::Store::instance();
        const bool have = m_remember && store.find(path, s.remembered);
        // A check means nothing without a listing to reuse.
        checked = checked && have;
        FolderStamp stamp;
        const bool stamped = m_remember && !checked && m_fs->stamp(path, &stamp);
        if (checked || (have && stamped && s.remembered.validFor(stamp))) {
            // Links are not checked here, as there is no descriptor to check them with.
            takeRemembered(i, chunk, s, [](QByteArrayView) { return true; });
            return true;
        }
        const std::int64_t taken = folders::nowNs();
        s.fsNames.clear();
        // A failing listFiles makes the folder unreadable and drops any listing kept for it.
        if (!m_fs->listFiles(path, &s.fsNames)) {
            if (have)
                store.drop(path);
            return false;
        }
        for (const QByteArray &name : std::as_const(s.fsNames)) {
            if (m_matcher.matches(name, s.folded))
                addHit(chunk, i, name.constData(), std::size_t(name.size()));
        }
        QList<QByteArray> subfolders;
        // Without a stamp the listing could never be validated, so it is not stored.
        if (m_remember && stamped && m_fs->listSubfolders(path, &subfolders)) {
            folders::Listing &l = s.listing;
            l.names.clear();
            bool fits = true;
            for (const QByteArray &n : std::as_const(subfolders))
                fits = l.add(n) && fits;
            for (const QByteArray &n : std::as_const(s.fsNames))
                fits = l.add(n) && fits;
            l.subfolders = std::uint32_t(subfolders.size());
            l.files = std::uint32_t(s.fsNames.size());
            l.links = 0;
            l.stamp = stamp;
            l.takenNs = taken;
            if (fits)
                store.put(path, l);
        } else if (have) {
            store.drop(path);
        }
        return true;
    }

    // One folder's hits, in the order of readable names.
    static void sortHits(Chunk &chunk, std::size_t firstHit, std::size_t namesStart, Scratch &s)
    {
        s.views.clear();
        std::uint32_t begin = std::uint32_t(namesStart);
        for (std::size_t h = firstHit; h < chunk.hits.size(); ++h) {
            s.views.emplace_back(chunk.names.data() + begin, qsizetype(chunk.hits[h].end - begin));
            begin = chunk.hits[h].end;
        }
        s.sorter.sort(s.views, s.order);
        s.sorted.clear();
        for (std::uint32_t k : s.order)
            s.sorted.append(s.views[k].data(), std::size_t(s.views[k].size()));
        // The total length is the same, so the replace leaves the names before `namesStart`
        // untouched.
        chunk.names.replace(namesStart, s.sorted.size(), s.sorted);
        std::uint32_t end = std::uint32_t(namesStart);
        for (std::size_t k = 0; k < s.order.size(); ++k) {
            // Only the views' sizes are read here, and the replace did not change them.
            end += std::uint32_t(s.views[s.order[k]].size());
            chunk.hits[firstHit + k].end = end;
        }
    }

    const PathList m_folders; // its own copy: the caller's list may change meanwhile
    const Matcher m_matcher;
    FolderSystem *m_fs;
    const bool m_remember;
    // Asked for each folder whether a walk has just checked its remembered listing.
    const std::function<bool(const QByteArray &)> m_checked;
    WorkProgress *const m_progress;
    // readers() caps the reading threads and held() the descriptors they keep open.
    const folders::DescriptorBudget m_budget;
    folders::ReaderGrowth m_growth;
    bool m_manyFolders = false;
    std::mutex m_workersMutex;
    // The trimmed root that the folders below it open from; empty when none was usable.
    QByteArray m_root;
    std::vector<qsizetype> m_anchor; // per entry, the top-most listed folder above it, or -1
    qsizetype m_perChunk = 1;
    qsizetype m_chunkCount = 0;
    std::unique_ptr<Chunk[]> m_chunks;
    // The next chunk to claim, shared by the workers and waitDone.
    std::atomic<qsizetype> m_next{0};
    // The number of chunks delivered so far; workers stay below this plus kLead.
    std::atomic<qsizetype> m_delivered{0};
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_workers;
};

} // namespace

// The Linux folder system is read directly through descriptors rather than through its interface.
// Chunks are consumed strictly in order, so hits come out in list order. `abandoned` is asked
// before each chunk.
SearchOutcome Findinfolders(const PathList &folders, const SearchQuery &query,
                            const SearchHooks &hooks, const HitSink &sink, FolderSystem *fs)
{
    if (detail::isLinuxFolderSystem(fs))
        fs = nullptr;
    SearchOutcome outcome;
    Search search(folders, query, hooks, fs);
    Scratch scratch;
    QByteArray hitPath;
    qsizetype hitCount = 0;
    for (qsizetype c = 0; c < search.chunkCount(); ++c) {
        if (hooks.abandoned && hooks.abandoned()) {
            outcome.abandoned = true;
            break;
        }
        Chunk &chunk = search.waitDone(c, scratch);
        outcome.unreadable += chunk.unreadable;
        // Each hit's name starts where the previous one ended.
        std::uint32_t begin = 0;
        for (const Chunk::Hit &hit : chunk.hits) {
            const QByteArray &folder = search.folder(hit.folder);
            const std::string_view name(chunk.names.data() + begin, hit.end - begin);
            begin = hit.end;
            hitPath.clear();
            // hitPath is reused for every hit, so a sink sees its value only during its call;
            // without a sink, a copy goes into the outcome.
            hitPath.reserve(folder.size() + 1 + qsizetype(name.size()));
            hitPath.append(folder);
            // A folder such as "/" already ends in a separator, so none is added: "/" and "x" give
            // "/x".
            if (!folder.endsWith('/'))
                hitPath.append('/');
            hitPath.append(name.data(), qsizetype(name.size()));
            if (sink)
                sink(hitPath);
            else
                outcome.hits.append(QByteArray(hitPath.constData(), hitPath.size()));
            ++hitCount;
        }
        // Frees the chunk and lets the workers run one chunk further.
        search.delivered(c);
        if (hooks.progress)
            hooks.progress(search.foldersThrough(c), hitCount);
        if (hooks.letEventsRun)
            hooks.letEventsRun();
    }
    // Joins the workers before sawChineseNames is read, after an abandon too.
    search.stop();
    outcome.chineseNames = search.sawChineseNames();
    return outcome;
}

// Without a sink, every hit is collected in the outcome's hits.
SearchOutcome Findinfolders(const PathList &folders, const SearchQuery &query,
                            const SearchHooks &hooks)
{
    return Findinfolders(folders, query, hooks, HitSink());
}

// Builds a Matcher for this one test, so each call repeats that work.
bool nameMatches(QByteArrayView name, const SearchQuery &query)
{
    std::u32string folded;
    return Matcher(query).matches(name, folded);
}

} // namespace kestrune
