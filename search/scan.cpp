#include "search/scan.h"


#include "search/dirents.h"
#include "search/listings.h"
#include "search/matcher.h"
#include "search/names.h"
#include "search/opening.h"
#include "search/readers.h"
#include "search/realfolders.h"
#include "search/stamps.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrune {

namespace {

// One folder of the walk. Whoever lists it (the walking thread or a worker)
// makes its children; the walking thread frees them once their subtrees
// are done.
struct Node {
    QByteArray path;
    Node *parent = nullptr;
    int nameAt = 0;                // where the folder's own name starts in `path`
    int fd = -1;                   // kept open while children still open through it
    std::atomic<int> unopened{0};  // children that have not tried to open yet
    std::atomic<int> state{0};     // Queued, Listing, Listed
    bool failed = false;
    bool kept = false;             // its listing is kept, as checked or read by this walk
    bool reused = false;           // its kept listing was still good
    std::uint64_t device = 0;      // of its stamp, when taken
    int childCount = 0;
    std::unique_ptr<Node[]> children;
    std::string hitNames;             // the folder's hits when the walk searches, in order
    std::vector<std::uint32_t> hitEnds;

    ~Node()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

enum State { Queued, Listing, Listed };

// Folders held open for their children at once, by all threads together
// (fewer where descriptors are short); past it children are opened by
// their full path.
constexpr int kHeldFolders = 256;

// What one reading thread reuses from folder to folder.
struct Scratch {
    dirents::Reader reader;
    names::Sorter sorter;
    std::string arena;
    std::vector<std::uint32_t> ends;
    std::vector<QByteArrayView> views;
    std::vector<QByteArrayView> sortedViews;
    std::vector<std::uint32_t> order;
    QList<QByteArray> fsNames;
    folders::Listing remembered;
    folders::Listing listing;
    std::string files;                 // names of files (and links, flagged) to match
    std::vector<std::uint32_t> fileEnds;
    std::vector<bool> fileIsLink;
    std::u32string folded;
    std::vector<QByteArrayView> hitViews;
    std::vector<std::uint32_t> hitOrder;
    names::Sorter hitSorter;
};

struct WalkOptions {
    bool remember = false;
    folders::Keeper *keeper = nullptr;
    const Matcher *matcher = nullptr;
    WorkProgress *progress = nullptr;
};

class Walk {
public:
    Walk(FolderSystem *fs, const WalkOptions &options, int rootFd, qsizetype rootLength)
        : m_fs(fs), m_options(options), m_rootFd(rootFd), m_rootLength(rootLength),
          m_startReaders(std::min(readingThreads(), m_budget.readers())),
          m_growth(m_startReaders, m_budget.readers()), m_holdLimit(std::min(kHeldFolders, m_budget.held()))
    {
    }

    ~Walk()
    {
        stopWorkers();
        if (m_rootFd >= 0)
            ::close(m_rootFd);
    }

    void startWorkers()
    {
        m_haveWorkers = true; // read by the workers: set before they start
        std::lock_guard lock(m_mutex);
        addWorkers();
    }

    void stopWorkers()
    {
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
            workers.swap(m_workers);
        }
        m_wake.notify_all();
        for (std::thread &t : workers)
            t.join();
    }

    // Lists `node` (open it, read it, sort and make its children) and queues
    // the children. `fd` is the root's descriptor, opened by the caller.
    //
    // The queue is a stack in about walk order: the children of a folder go
    // on top, the first child topmost, which is where the walk looks first
    // for the folder it needs next. Workers take the folder just below the
    // top, the next one after that: near enough to be wanted soon, and
    // seldom the one the walk is waiting for (until the readers grow, see
    // take()).
    void list(Node *node, Scratch &s, int fd = -1)
    {
        folders::FirstAnswer::giveWay();
        folders::ReadTracker tracker(m_options.progress);
        tracker.begin(node->path);
        // Before the read is timed: waiting for a keeper (a lock, an index
        // file) is no wait on the folder's file system, and must not grow
        // the readers.
        const bool have = m_options.remember && findKept(node->path, s.remembered);
        const folders::ReaderGrowth::Sample sample = m_growth.begin();
        if (m_fs)
            listThrough(node, s, have);
        else
            listDirect(node, s, fd, have);
        tracker.end();
        if (m_growth.end(sample) && m_haveWorkers) {
            std::lock_guard lock(m_mutex);
            addWorkers();
        }
        if (m_options.progress)
            m_options.progress->addRead();
        if (node->childCount > 0) {
            {
                std::lock_guard lock(m_mutex);
                // The first child ends up at its end of the queue.
                for (int i = node->childCount - 1; i >= 0; --i)
                    m_queue.push_back(&node->children[i]);
            }
            if (m_haveWorkers)
                m_wake.notify_all();
        }
        m_listed.fetch_add(1);
        // Only now: whoever waits for a child finds it queued.
        node->state.store(Listed, std::memory_order_release);
        node->state.notify_all();
    }

    // The walk has reached one more listed folder: workers held back by
    // the read-ahead limit may go on.
    void entered()
    {
        m_entered.fetch_add(1);
        // Workers resume when half the limit is free again, not at every
        // folder the walk reaches.
        if (m_paused.load() && m_listed.load() - m_entered.load() < ahead() / 2) {
            std::lock_guard lock(m_mutex);
            m_paused.store(false);
            m_wake.notify_all();
        }
    }

    // Waits until `node` is listed: lists it when no one has taken it yet,
    // else reads other queued folders while a worker lists it.
    void waitListed(Node *node, Scratch &s)
    {
        while (node->state.load(std::memory_order_acquire) != Listed) {
            Node *next = nullptr;
            {
                std::lock_guard lock(m_mutex);
                if (node->state.load(std::memory_order_relaxed) == Queued) {
                    // Queued nodes are in the queue, most often at the back.
                    const auto it = std::find(m_queue.rbegin(), m_queue.rend(), node);
                    if (it != m_queue.rend()) {
                        m_queue.erase(std::next(it).base());
                        next = node;
                    }
                } else if (!m_queue.empty()) {
                    next = m_queue.back();
                    m_queue.pop_back();
                }
                if (next)
                    next->state.store(Listing, std::memory_order_relaxed);
            }
            if (next) {
                list(next, s);
                continue;
            }
            const int seen = node->state.load(std::memory_order_acquire);
            if (seen != Listed)
                node->state.wait(seen, std::memory_order_acquire);
        }
    }

private:
    // How far the workers may read ahead of the walk. Many readers on a
    // file server each dive into a subtree of their own; held back too
    // soon, they would leave the walk to read the subtree it is in alone.
    qsizetype ahead() const { return kAhead * m_growth.wanted(); }

    // Up to the wanted number of readers, the walking thread included.
    // Called with the lock held.
    void addWorkers()
    {
        while (!m_stop && int(m_workers.size()) + 1 < m_growth.wanted())
            m_workers.emplace_back([this] { work(); });
    }

    // A worker's next folder; null to stop.
    Node *take()
    {
        std::unique_lock lock(m_mutex);
        // Workers stay at most kAhead listed folders ahead of the walk, so
        // memory stays small when the walk is held up (by the hooks).
        m_wake.wait(lock, [&] {
            if (m_stop)
                return true;
            if (m_listed.load() - m_entered.load() > ahead()) {
                m_paused.store(true);
                return false;
            }
            return !m_queue.empty();
        });
        if (m_stop)
            return nullptr;
        // Once reads wait on the file system and the readers have grown
        // many, they read in walk order from the top, as far ahead as the
        // walk goes: folders read elsewhere would leave the walk to read
        // its own, one round trip after another.
        const bool grown = m_growth.wanted() > m_startReaders;
        const auto at = m_queue.size() >= 2 && !grown ? m_queue.end() - 2 : m_queue.end() - 1;
        Node *node = *at;
        m_queue.erase(at);
        node->state.store(Listing, std::memory_order_relaxed);
        return node;
    }

    void work()
    {
        Scratch s;
        while (Node *node = take())
            list(node, s);
    }

    bool wantFiles() const { return m_options.remember || m_options.matcher; }

    // Remembered listings: the process's store, or the caller's keeper.
    bool findKept(const QByteArray &path, folders::Listing &out) const
    {
        return m_options.keeper ? m_options.keeper->find(path, out) : folders::Store::instance().find(path, out);
    }
    void putKept(const QByteArray &path, folders::Listing &listing) const
    {
        if (m_options.keeper)
            m_options.keeper->put(path, listing);
        else
            folders::Store::instance().put(path, listing);
    }
    void dropKept(const QByteArray &path) const
    {
        if (m_options.keeper)
            m_options.keeper->drop(path);
        else
            folders::Store::instance().drop(path);
    }

    // Takes the subfolders (and files) of a remembered listing.
    void takeRemembered(Node *node, Scratch &s)
    {
        if (m_options.progress)
            m_options.progress->addReused();
        node->reused = true;
        s.remembered.forEach([&](QByteArrayView name, int kind) {
            if (kind == 0)
                s.views.push_back(name);
            else
                addFile(s, name, kind == 2);
        });
        makeChildren(node, s);
    }

    static void addFile(Scratch &s, QByteArrayView name, bool link)
    {
        s.files.append(name.data(), std::size_t(name.size()));
        s.fileEnds.push_back(std::uint32_t(s.files.size()));
        s.fileIsLink.push_back(link);
    }

    static void clearNames(Scratch &s)
    {
        s.views.clear();
        s.files.clear();
        s.fileEnds.clear();
        s.fileIsLink.clear();
    }

    // `have`: s.remembered holds the folder's remembered listing.
    void listThrough(Node *node, Scratch &s, bool have)
    {
        clearNames(s);
        FolderStamp stamp;
        const bool stamped = m_options.remember && m_fs->stamp(node->path, &stamp);
        if (have && stamped && s.remembered.validFor(stamp)) {
            takeRemembered(node, s);
            node->kept = true;
            findHits(node, s, -1);
            return;
        }
        const std::int64_t taken = folders::nowNs();
        s.fsNames.clear();
        node->failed = !m_fs->listSubfolders(node->path, &s.fsNames);
        QList<QByteArray> files;
        if (!node->failed && wantFiles())
            node->failed = !m_fs->listFiles(node->path, &files);
        if (node->failed) {
            if (have)
                dropKept(node->path);
            makeChildren(node, s);
            return;
        }
        s.views.assign(s.fsNames.cbegin(), s.fsNames.cend());
        for (const QByteArray &f : std::as_const(files))
            addFile(s, f, false);
        if (m_options.remember && stamped)
            node->kept = remember(node->path, s, stamp, taken);
        else if (have)
            dropKept(node->path);
        makeChildren(node, s);
        findHits(node, s, -1);
    }

    bool remember(const QByteArray &path, Scratch &s, const FolderStamp &stamp, std::int64_t taken)
    {
        folders::Listing &l = s.listing;
        l.names.clear();
        l.stamp = stamp;
        l.takenNs = taken;
        l.subfolders = l.files = l.links = 0;
        bool ok = true;
        // Kept in the walk's order, so that an answer made from the listing
        // need not sort them again; the children are made in that order too.
        s.sorter.sort(s.views, s.order);
        s.sortedViews.clear();
        for (const std::uint32_t k : s.order)
            s.sortedViews.push_back(s.views[k]);
        s.views.swap(s.sortedViews);
        for (QByteArrayView v : s.views)
            ok = l.add(v) && ok;
        l.subfolders = std::uint32_t(s.views.size());
        for (int pass = 0; pass < 2; ++pass) {
            std::uint32_t begin = 0;
            for (std::size_t i = 0; i < s.fileEnds.size(); ++i) {
                if (s.fileIsLink[i] == (pass == 1)) {
                    ok = l.add(QByteArrayView(s.files.data() + begin, qsizetype(s.fileEnds[i] - begin))) && ok;
                    ++(pass == 0 ? l.files : l.links);
                }
                begin = s.fileEnds[i];
            }
        }
        if (ok)
            putKept(path, l);
        return ok;
    }

    // Opens `node` below its parent (or the root) without following a link.
    int openNode(Node *node, int flags)
    {
        Node *parent = node->parent;
        // The parent stays held until this child has opened (see below).
        const int fd = folders::openRetrying([&] {
            if (parent && parent->fd >= 0) {
                const char *name = node->path.constData() + node->nameAt;
                int opened;
                do
                    opened = ::openat(parent->fd, name, flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                while (opened < 0 && errno == EINTR);
                return opened;
            }
            // The parent is no longer held: from the root, at any depth.
            return folders::openBelow(m_rootFd, QByteArrayView(node->path).sliced(m_rootLength), flags);
        }, [this] { m_holdLimit.store(0, std::memory_order_relaxed); });
        const int saved = errno;
        // The last child to open closes its parent.
        if (parent && parent->unopened.fetch_sub(1, std::memory_order_acq_rel) == 1 && parent->fd >= 0) {
            ::close(parent->fd);
            parent->fd = -1;
            m_held.fetch_sub(1, std::memory_order_relaxed);
        }
        errno = saved;
        return fd;
    }

    void listDirect(Node *node, Scratch &s, int fd, bool have)
    {
        clearNames(s);
        bool pathOnly = false;
        if (fd < 0 && have && reusedBesideParent(node, s))
            return;
        const long waits = have && fd < 0 ? folders::waitsSoFar() : -1;
        if (fd < 0) {
            fd = openNode(node, have ? O_PATH : O_RDONLY);
            pathOnly = have;
        }
        if (fd < 0) {
            node->failed = true;
            if (have)
                dropKept(node->path);
            return;
        }
        FolderStamp stamp;
        if (m_options.remember)
            stamp = folders::stampOf(fd, waits);
        node->device = stamp.device;
        if (have && s.remembered.validFor(stamp)) {
            takeRemembered(node, s);
            node->kept = true;
            findHits(node, s, fd);
            keep(node, fd);
            return;
        }
        const std::int64_t taken = m_options.remember ? folders::nowNs() : 0;
        int readFd = fd;
        if (pathOnly) { // opened only to be looked at: open it for reading now
            readFd = folders::openRetrying([&] { return folders::openForReading(fd); },
                                           [this] { m_holdLimit.store(0, std::memory_order_relaxed); });
        }
        int error = readFd < 0 ? errno : 0;
        s.arena.clear();
        s.ends.clear();
        if (readFd >= 0) {
            const bool files = wantFiles();
            error = s.reader.forEach(readFd, [&](const char *name, unsigned char type) {
                if (type == DT_DIR) {
                    s.arena.append(name);
                    s.ends.push_back(std::uint32_t(s.arena.size()));
                    return;
                }
                if (type == DT_UNKNOWN) {
                    struct stat st;
                    if (::fstatat(readFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                        return;
                    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG
                                                       : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
                    if (type == DT_DIR) {
                        s.arena.append(name);
                        s.ends.push_back(std::uint32_t(s.arena.size()));
                        return;
                    }
                }
                if (files && (type == DT_REG || type == DT_LNK))
                    addFile(s, QByteArrayView(name, qsizetype(std::strlen(name))), type == DT_LNK);
            });
            if (readFd != fd)
                ::close(readFd);
        }
        node->failed = error != 0;
        if (node->failed) { // a folder read only in part loses its whole subtree
            s.ends.clear();
            s.files.clear();
            s.fileEnds.clear();
            s.fileIsLink.clear();
        }
        std::uint32_t begin = 0;
        for (std::uint32_t end : s.ends) {
            s.views.emplace_back(s.arena.data() + begin, qsizetype(end - begin));
            begin = end;
        }
        if (m_options.remember && !node->failed)
            node->kept = remember(node->path, s, stamp, taken);
        else if (have)
            dropKept(node->path);
        makeChildren(node, s);
        if (!node->failed)
            findHits(node, s, fd);
        keep(node, fd);
    }

    // A folder whose kept listing names neither subfolders nor links needs
    // no descriptor of its own: its stamp is asked through its parent's,
    // one call instead of an open, a stat and a close. False, nothing
    // done, when that cannot tell it is unchanged.
    bool reusedBesideParent(Node *node, Scratch &s)
    {
        Node *parent = node->parent;
        if (!m_options.remember || !parent || parent->fd < 0 || s.remembered.subfolders != 0 || s.remembered.links != 0)
            return false;
        FolderStamp stamp;
        if (!folders::stampAt(parent->fd, node->path.constData() + node->nameAt, parent->device, &stamp)
            || !s.remembered.validFor(stamp))
            return false;
        node->device = stamp.device;
        takeRemembered(node, s);
        node->kept = true;
        findHits(node, s, -1);
        // As openNode: the last child to be done with its parent closes it.
        if (parent->unopened.fetch_sub(1, std::memory_order_acq_rel) == 1 && parent->fd >= 0) {
            ::close(parent->fd);
            parent->fd = -1;
            m_held.fetch_sub(1, std::memory_order_relaxed);
        }
        return true;
    }

    // Holds the folder open for its children, within the limit.
    void keep(Node *node, int fd)
    {
        if (node->childCount > 0 && m_held.load(std::memory_order_relaxed) < m_holdLimit.load(std::memory_order_relaxed)) {
            m_held.fetch_add(1, std::memory_order_relaxed);
            node->unopened.store(node->childCount, std::memory_order_relaxed);
            node->fd = fd; // published to the children by the queue's lock
        } else {
            ::close(fd);
        }
    }

    // The folder's hits among its files, in the order of readable names.
    // `fd` is the open folder; -1 when listed through a test double, whose
    // file lists hold files only.
    void findHits(Node *node, Scratch &s, int fd)
    {
        if (!m_options.matcher)
            return;
        s.hitViews.clear();
        std::uint32_t begin = 0;
        for (std::size_t i = 0; i < s.fileEnds.size(); ++i) {
            const QByteArrayView name(s.files.data() + begin, qsizetype(s.fileEnds[i] - begin));
            begin = s.fileEnds[i];
            if (!m_options.matcher->matches(name, s.folded))
                continue;
            if (s.fileIsLink[i] && fd >= 0) {
                // A link's target may change without its folder changing.
                const QByteArray n = name.toByteArray();
                struct stat st;
                if (::fstatat(fd, n.constData(), &st, 0) != 0 || !S_ISREG(st.st_mode))
                    continue;
            }
            s.hitViews.push_back(name);
        }
        if (s.hitViews.empty())
            return;
        s.hitSorter.sort(s.hitViews, s.hitOrder);
        for (std::uint32_t k : s.hitOrder) {
            node->hitNames.append(s.hitViews[k].data(), std::size_t(s.hitViews[k].size()));
            node->hitEnds.push_back(std::uint32_t(node->hitNames.size()));
        }
    }

    static void makeChildren(Node *node, Scratch &s)
    {
        const int count = int(s.views.size());
        node->childCount = count;
        if (count == 0)
            return;
        s.sorter.sort(s.views, s.order);
        node->children.reset(new Node[count]);
        const QByteArray &base = node->path;
        const bool separator = !base.endsWith('/');
        const int nameAt = int(base.size()) + (separator ? 1 : 0);
        for (int i = 0; i < count; ++i) {
            const QByteArrayView name = s.views[s.order[i]];
            Node &child = node->children[i];
            child.parent = node;
            child.nameAt = nameAt;
            child.path = QByteArray(nameAt + name.size(), Qt::Uninitialized);
            char *p = child.path.data();
            std::memcpy(p, base.constData(), std::size_t(base.size()));
            if (separator)
                p[base.size()] = '/';
            std::memcpy(p + nameAt, name.data(), std::size_t(name.size()));
        }
    }

    FolderSystem *m_fs;
    const WalkOptions m_options;
    const int m_rootFd;             // the root, for folders whose parent is no longer held
    const qsizetype m_rootLength;   // where a path's part below the root starts
    const folders::DescriptorBudget m_budget;
    const int m_startReaders;
    folders::ReaderGrowth m_growth;
    std::vector<std::thread> m_workers; // under m_mutex
    bool m_haveWorkers = false;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Node *> m_queue;
    bool m_stop = false;
    std::atomic<int> m_held{0};
    std::atomic<int> m_holdLimit;   // dropped to none once descriptors ran out
    std::atomic<qsizetype> m_listed{0};
    std::atomic<qsizetype> m_entered{0};
    std::atomic<bool> m_paused{false};
    static constexpr qsizetype kAhead = 2048; // per reader
};

QByteArray withoutTrailingSeparators(QByteArray path)
{
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    return path;
}

} // namespace

ScanOutcome Collectfolders(const QByteArray &root, PathList &out, const ScanHooks &hooks,
                           FolderSystem *fs)
{
    if (detail::isLinuxFolderSystem(fs))
        fs = nullptr;
    ScanOutcome outcome;
    auto letEventsRun = [&] {
        if (hooks.letEventsRun)
            hooks.letEventsRun();
    };

    Node top;
    top.path = withoutTrailingSeparators(root);
    int rootFd = -1;
    if (top.path.isEmpty() || top.path.contains('\0')) {
        outcome.rootError = ENOENT;
    } else if (fs) {
        outcome.rootError = fs->openError(top.path);
    } else {
        // The root as written: it may itself be a link.
        rootFd = folders::openAsWritten(top.path, O_RDONLY);
        if (rootFd < 0)
            outcome.rootError = errno;
    }
    letEventsRun();
    if (outcome.rootError) {
        outcome.unreadable = 1;
        return outcome;
    }

    std::optional<Matcher> matcher;
    if (hooks.query && hooks.hits)
        matcher.emplace(*hooks.query);
    const WalkOptions options{hooks.remember, hooks.keeper, matcher ? &*matcher : nullptr, hooks.progress};
    const qsizetype rootLength = top.path.size() + (top.path.endsWith('/') ? 0 : 1);
    Walk walk(fs, options, rootFd >= 0 ? ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0) : -1, rootLength);
    Scratch scratch;
    QByteArray hitPath;
    auto deliverHits = [&](Node *node) {
        if (!matcher || node->failed)
            return;
        std::uint32_t begin = 0;
        for (std::uint32_t end : node->hitEnds) {
            hitPath = node->path;
            if (!hitPath.endsWith('/'))
                hitPath.append('/');
            hitPath.append(node->hitNames.data() + begin, qsizetype(end - begin));
            begin = end;
            hooks.hits(hitPath);
        }
        std::string().swap(node->hitNames);
        std::vector<std::uint32_t>().swap(node->hitEnds);
    };
    auto entered = [&](Node *node) {
        walk.entered();
        if (node->failed)
            ++outcome.unreadable;
        else if (node->kept && hooks.kept)
            hooks.kept(node->path);
        if (node->reused && hooks.reused)
            hooks.reused(node->path);
        deliverHits(node);
    };
    out.append(top.path);
    walk.list(&top, scratch, rootFd);
    entered(&top);
    if (!fs && top.childCount > 0)
        walk.startWorkers();

    struct Frame {
        Node *node;
        int next;
    };
    std::vector<Frame> frames{{&top, 0}};
    while (!frames.empty()) {
        Frame &frame = frames.back();
        Node *node = frame.node;
        if (frame.next < node->childCount) {
            if (hooks.cancelled && hooks.cancelled()) {
                // As if each level returned at once: the levels above test
                // the flag again before their next subfolder.
                outcome.cancelled = true;
                frames.pop_back();
                continue;
            }
            Node *child = &node->children[frame.next++];
            out.append(child->path);
            walk.waitListed(child, scratch);
            entered(child);
            frames.push_back({child, 0});
        } else {
            letEventsRun();
            frames.pop_back();
            // Its subtree is done: nothing reads these folders any more.
            if (!outcome.cancelled)
                node->children.reset();
        }
    }
    // Workers may still be reading folders that the walk left behind.
    walk.stopWorkers();
    return outcome;
}

} // namespace kestrune
