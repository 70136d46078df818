#include "search/scan.h"

#include "search/dirents.h"
#include "search/names.h"
#include "search/threads.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrune {

namespace {

// The real folder interface, for callers that want one as an object. The
// scan and the search go straight to the system calls when given none.
class LinuxFolderSystem final : public FolderSystem {
public:
    bool listSubfolders(const QByteArray &path, QList<QByteArray> *names) override
    {
        const int fd = dirents::openFolder(path.constData());
        if (fd < 0)
            return false;
        const int error = m_reader.forEach(fd, [&](const char *name, unsigned char type) {
            if (dirents::isFolder(fd, name, type))
                names->append(QByteArray(name));
        });
        ::close(fd);
        return error == 0;
    }

private:
    dirents::Reader m_reader;
};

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
    int childCount = 0;
    std::unique_ptr<Node[]> children;

    ~Node()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

enum State { Queued, Listing, Listed };

// Folders held open for their children at once, by all threads together;
// past it children are opened by their full path.
constexpr int kHeldFolders = 256;

// What one reading thread reuses from folder to folder.
struct Scratch {
    dirents::Reader reader;
    names::Sorter sorter;
    std::string arena;
    std::vector<std::uint32_t> ends;
    std::vector<QByteArrayView> views;
    std::vector<std::uint32_t> order;
    QList<QByteArray> fsNames;
};

class Walk {
public:
    Walk(FolderSystem *fs) : m_fs(fs) {}

    ~Walk() { stopWorkers(); }

    void startWorkers(int count)
    {
        m_haveWorkers = count > 0; // read by the workers: set before they start
        for (int i = 0; i < count; ++i)
            m_workers.emplace_back([this] { work(); });
    }

    void stopWorkers()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        for (std::thread &t : m_workers)
            t.join();
        m_workers.clear();
    }

    // Lists `node` (open it, read it, sort and make its children) and queues
    // the children. `fd` is the root's descriptor, opened by the caller.
    //
    // The queue is a stack in about walk order: the children of a folder go
    // on top, the first child topmost, which is where the walk looks first
    // for the folder it needs next. Workers take the folder just below the
    // top, the next one after that: near enough to be wanted soon, and
    // seldom the one the walk is waiting for.
    void list(Node *node, Scratch &s, int fd = -1)
    {
        if (m_fs)
            listThrough(node, s);
        else
            listDirect(node, s, fd);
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
        if (m_paused.load() && m_listed.load() - m_entered.load() < kAhead / 2) {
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
    // A worker's next folder; null to stop.
    Node *take()
    {
        std::unique_lock lock(m_mutex);
        // Workers stay at most kAhead listed folders ahead of the walk, so
        // memory stays small when the walk is held up (by the hooks).
        m_wake.wait(lock, [&] {
            if (m_stop)
                return true;
            if (m_listed.load() - m_entered.load() > kAhead) {
                m_paused.store(true);
                return false;
            }
            return !m_queue.empty();
        });
        if (m_stop)
            return nullptr;
        const auto at = m_queue.size() >= 2 ? m_queue.end() - 2 : m_queue.end() - 1;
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

    void listThrough(Node *node, Scratch &s)
    {
        s.fsNames.clear();
        node->failed = !m_fs->listSubfolders(node->path, &s.fsNames);
        s.views.clear();
        if (!node->failed)
            s.views.assign(s.fsNames.cbegin(), s.fsNames.cend());
        makeChildren(node, s);
    }

    void listDirect(Node *node, Scratch &s, int fd)
    {
        Node *parent = node->parent;
        if (fd < 0) {
            if (parent && parent->fd >= 0)
                fd = dirents::openSubfolder(parent->fd, node->path.constData() + node->nameAt);
            else
                fd = ::open(node->path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // The last child to open closes its parent.
            if (parent && parent->unopened.fetch_sub(1, std::memory_order_acq_rel) == 1
                && parent->fd >= 0) {
                ::close(parent->fd);
                parent->fd = -1;
                m_held.fetch_sub(1, std::memory_order_relaxed);
            }
        }
        if (fd < 0) {
            node->failed = true;
            return;
        }
        s.arena.clear();
        s.ends.clear();
        const int error = s.reader.forEach(fd, [&](const char *name, unsigned char type) {
            if (dirents::isFolder(fd, name, type)) {
                s.arena.append(name);
                s.ends.push_back(std::uint32_t(s.arena.size()));
            }
        });
        node->failed = error != 0;
        s.views.clear();
        if (node->failed) // a folder read only in part loses its whole subtree
            s.ends.clear();
        std::uint32_t begin = 0;
        for (std::uint32_t end : s.ends) {
            s.views.emplace_back(s.arena.data() + begin, qsizetype(end - begin));
            begin = end;
        }
        makeChildren(node, s);
        if (node->childCount > 0 && m_held.load(std::memory_order_relaxed) < kHeldFolders) {
            m_held.fetch_add(1, std::memory_order_relaxed);
            node->unopened.store(node->childCount, std::memory_order_relaxed);
            node->fd = fd; // published to the children by the queue's lock
        } else {
            ::close(fd);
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
    std::vector<std::thread> m_workers; // touched by the walking thread only
    bool m_haveWorkers = false;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Node *> m_queue;
    bool m_stop = false;
    std::atomic<int> m_held{0};
    std::atomic<qsizetype> m_listed{0};
    std::atomic<qsizetype> m_entered{0};
    std::atomic<bool> m_paused{false};
    static constexpr qsizetype kAhead = 4096;
};

QByteArray withoutTrailingSeparators(QByteArray path)
{
    while (path.size() > 1 && path.endsWith('/'))
        path.chop(1);
    return path;
}

} // namespace

namespace detail {
bool isLinuxFolderSystem(const FolderSystem *fs)
{
    return dynamic_cast<const LinuxFolderSystem *>(fs) != nullptr;
}
} // namespace detail

int FolderSystem::openError(const QByteArray &path)
{
    const int fd = dirents::openFolder(path.constData());
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

bool FolderSystem::listFiles(const QByteArray &path, QList<QByteArray> *names)
{
    const int fd = dirents::openFolder(path.constData());
    if (fd < 0)
        return false;
    dirents::Reader reader;
    const int error = reader.forEach(fd, [&](const char *name, unsigned char type) {
        if (dirents::isFile(fd, name, type))
            names->append(QByteArray(name));
    });
    ::close(fd);
    return error == 0;
}

std::unique_ptr<FolderSystem> makeRealFolderSystem()
{
    return std::make_unique<LinuxFolderSystem>();
}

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
        rootFd = dirents::openFolder(top.path.constData());
        if (rootFd < 0)
            outcome.rootError = errno;
    }
    letEventsRun();
    if (outcome.rootError) {
        outcome.unreadable = 1;
        return outcome;
    }

    Walk walk(fs);
    Scratch scratch;
    out.append(top.path);
    walk.list(&top, scratch, rootFd);
    walk.entered();
    if (top.failed)
        ++outcome.unreadable;
    if (!fs && top.childCount > 0)
        walk.startWorkers(readingThreads() - 1);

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
            walk.entered();
            if (child->failed)
                ++outcome.unreadable;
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
