// Opening folders at any depth without following links, folder stamps, how
// many reading threads to keep, and the listings remembered between
// searches. Internal to the engine.
#pragma once

#include "search/engine.h"
#include "search/source.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHashFunctions>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/statfs.h>

namespace kestrune::folders {

// Opens `rel` (relative, any length) below the open folder `base`; no link
// on the way is followed, the last component included. `flags` is
// O_RDONLY or O_PATH; O_DIRECTORY and O_CLOEXEC are added. -1 and errno on
// failure.
int openBelow(int base, QByteArrayView rel, int flags);

// Opens `path` as written (links followed, as the user gave it), any length.
int openAsWritten(QByteArrayView path, int flags);

// The stamp of an open folder: the one function that takes a folder's
// stamp. On a network or FUSE file system the client's attribute cache may
// hold a stamp from before a change on the server (a second on SMB and
// FUSE, up to a minute for NFS folders): there the server is asked.
//
// `waitsBefore` is waitsSoFar() from before the folder was opened: when the
// thread waited since, the open (or fstat) went to the server, which
// answered with the folder's attributes as they are now, and the server is
// not asked a second time.
FolderStamp stampOf(int fd, long waitsBefore = -1);

// The times this thread has waited (voluntary context switches) when its
// last stamp was one of a file server's; -1 otherwise, and on a local disk.
long waitsSoFar();

// Descriptors for one scan or search, sized to what the process may still
// open (RLIMIT_NOFILE less those open when it starts): a host may hold
// hundreds. A reader has a few open at once; what is left over, less some
// for the host, is for folders kept open for the ones below them.
class DescriptorBudget {
public:
    DescriptorBudget();
    static constexpr int kPerReader = 4; // a folder, its reading handle, two while a long path opens
    int readers() const { return m_readers; } // at most this many reading threads
    int held() const { return m_held; }       // folders kept open, all readers together
private:
    int m_readers;
    int m_held;
};

// After `open` failed for want of descriptors: tries it again for a while,
// as other reads end and give back theirs. -1 and errno when none came.
int reopenWhenDescriptorsFree(const std::function<int()> &open);

// Runs `open`; when descriptors run out (EMFILE, ENFILE), `release` first
// gives back what the caller keeps open, then `open` is tried again for a
// while. A folder is never called unreadable for want of a descriptor that
// frees up soon; -1 and errno otherwise. A template: it runs per folder.
template<typename Open, typename Release>
int openRetrying(Open &&open, Release &&release)
{
    const int fd = open();
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE))
        return fd;
    release();
    return reopenWhenDescriptorsFree(open);
}

// A folder opened with O_PATH, opened again to read its entries.
int openForReading(int pathFd);

namespace detail {
// Stand-ins for the calls behind stampOf, for tests: a file system client
// whose attribute cache lags. Null members call the system.
struct StatHooks {
    std::function<int(int fd, struct stat *)> fstat;
    std::function<int(int fd, struct statfs *)> fstatfs;
    std::function<int(int fd, struct statx *)> statx; // with AT_STATX_FORCE_SYNC
};
void setStatHooksForTests(StatHooks *hooks); // null: none
} // namespace detail

// The clock listings are dated by, in ns since the epoch.
std::int64_t nowNs();

// A listing is trusted later only if its folder had not changed for this
// long when it was read: a change in the same clock tick (coarse stamps on
// SMB or FAT) would leave the stamp as it was.
constexpr std::int64_t kRacyNs = 3'000'000'000;

inline bool racy(const FolderStamp &stamp, std::int64_t takenNs)
{
    return std::max(stamp.mtimeNs, stamp.ctimeNs) + kRacyNs > takenNs;
}

// How many threads read at once. It starts at the core count. A read that
// took long is looked at closely: when the thread gave up the processor
// inside it (a voluntary context switch: the file system made it wait),
// the read waited. Two such reads double the pool, up to kMaxReaders: on a
// file server the reads are round trips, and many in flight hide them. On
// a local disk reads are short, nothing is measured but the clock, and the
// threads stay as many as the cores.
class ReaderGrowth {
public:
    static constexpr int kMaxReaders = 64;

    // Up to `most` readers (the descriptor budget's).
    ReaderGrowth(int start, int most = kMaxReaders)
        : m_wanted(std::clamp(start, 1, std::clamp(most, 1, kMaxReaders))), m_most(std::clamp(most, 1, kMaxReaders))
    {
    }

    int wanted() const { return m_wanted.load(std::memory_order_relaxed); }

    // Around one read on this thread.
    struct Sample {
        std::int64_t startNs = 0;
        long switches = -1;
    };
    Sample begin();
    // True when the pool should now grow (to `wanted()`).
    bool end(const Sample &sample);

private:
    std::atomic<int> m_wanted;
    const int m_most;
    std::atomic<int> m_score{0};
};

// Calls f(QByteArrayView name, int kind: 0 subfolder, 1 file, 2 link) for
// each name of a listing's `names` (see Listing).
template<typename F>
void forEachName(const char *names, std::uint32_t subfolders, std::uint32_t files, std::uint32_t links, F &&f)
{
    std::size_t at = 0;
    const std::uint32_t total = subfolders + files + links;
    for (std::uint32_t i = 0; i < total; ++i) {
        const std::size_t length = static_cast<unsigned char>(names[at]);
        f(QByteArrayView(names + at + 1, qsizetype(length)), i < subfolders ? 0 : i < subfolders + files ? 1 : 2);
        at += 1 + length;
    }
}

// A listing's names seen where they are kept (valid while that lasts).
struct NamesView {
    QByteArrayView names;
    std::uint32_t subfolders = 0;
    std::uint32_t files = 0;
    std::uint32_t links = 0;

    template<typename F>
    void forEach(F &&f) const
    {
        forEachName(names.data(), subfolders, files, links, std::forward<F>(f));
    }
};

// One folder's names as remembered: subfolders (in the order the walk
// uses), regular files, and links or entries of unknown kind (resolved
// when their name matches). Each name is stored as one length byte and
// its bytes.
struct Listing {
    FolderStamp stamp;
    std::int64_t takenNs = 0;
    std::string names;
    std::uint32_t subfolders = 0;
    std::uint32_t files = 0;
    std::uint32_t links = 0;

    template<typename F>
    void forEach(F &&f) const // f(QByteArrayView name, int kind: 0 subfolder, 1 file, 2 link)
    {
        forEachName(names.data(), subfolders, files, links, std::forward<F>(f));
    }
    NamesView view() const { return {QByteArrayView(names.data(), qsizetype(names.size())), subfolders, files, links}; }
    // Whether this listing still holds for its folder, now stamped `now`.
    bool validFor(const FolderStamp &now) const { return now == stamp && !racy(stamp, takenNs); }
    // False for a name no Linux folder can hold (empty or past 255 bytes).
    bool add(QByteArrayView name)
    {
        if (name.isEmpty() || name.size() > 255)
            return false;
        names.push_back(char(name.size()));
        names.append(name.data(), std::size_t(name.size()));
        return true;
    }
};

// Where a walk that remembers finds and keeps listings instead of the
// process's store. Called from any reading thread.
class Keeper {
public:
    virtual ~Keeper() = default;
    // The listing remembered for `path`.
    virtual bool find(const QByteArray &path, Listing &out) = 0;
    // `path` was listed anew.
    virtual void put(const QByteArray &path, Listing &listing) = 0;
    // `path` had a listing and could not be listed again.
    virtual void drop(const QByteArray &path) = 0;
};

// The hash a path below a root is found by: Qt's, which takes paths many
// bytes at a time.
inline std::uint64_t pathHash(QByteArrayView below)
{
    return qHashBits(below.data(), std::size_t(below.size()), 0);
}

// Listings installed at once from a source (the whole of a root as an
// index holds it), kept in the one block they were loaded into and found
// by path through a table of their own: no allocation per folder.
class Bulk {
public:
    explicit Bulk(StoredRoot stored);

    const QByteArray &root() const { return m_stored.root; }
    qsizetype count() const { return qsizetype(m_stored.count()); }
    // The folder at `path`, or -1.
    qsizetype indexOf(QByteArrayView path) const;
    const StoredRoot::Folder &folder(qsizetype i) const { return m_stored.folder(std::size_t(i)); }
    QByteArray path(qsizetype i) const;
    void listing(qsizetype i, Listing &out) const;
    NamesView names(qsizetype i) const
    {
        const StoredRoot::Folder &f = folder(i);
        return {m_stored.names(f), f.subfolders, f.files, f.links};
    }
    // Whether the folder still holds as installed (not replaced or dropped
    // since); `kill` returns whether it did.
    bool live(qsizetype i) const { return !m_dead[std::size_t(i)].load(std::memory_order_relaxed); }
    bool kill(qsizetype i);
    qsizetype liveCount() const { return m_live.load(std::memory_order_relaxed); }
    qsizetype liveNameBytes() const { return m_liveNames.load(std::memory_order_relaxed); }
    qsizetype heldBytes() const;

private:
    qsizetype find(QByteArrayView below, std::uint64_t hash) const;

    StoredRoot m_stored;
    QByteArray m_prefix;                // the root with its separator
    std::vector<std::uint32_t> m_slots; // index + 1, 0 for none; open addressing
    std::unique_ptr<std::atomic<bool>[]> m_dead;
    std::atomic<qsizetype> m_live{0};
    std::atomic<qsizetype> m_liveNames{0};
};

// The listings remembered for the life of the process (of the library:
// the store is a static object, freed when the component is unloaded).
class Store {
public:
    static Store &instance();

    // Copies the remembered listing of `path` into `out`.
    bool find(const QByteArray &path, Listing &out) const;
    // Keeps `listing` (moved from) for `path`.
    void put(const QByteArray &path, Listing &listing);
    void drop(const QByteArray &path);
    // Keeps every listing of `bulk` at once, replacing what was kept of
    // those folders before.
    void install(const std::shared_ptr<Bulk> &bulk);
    // Whether `bulk` is among the kept ones (not cleared or replaced since).
    bool holds(const Bulk *bulk) const;
    // The kept bulk of `root`, if any.
    std::shared_ptr<const Bulk> bulkOf(const QByteArray &root) const;
    void clear();
    RememberedUsage usage() const;

    ~Store() { clear(); }

private:
    struct Held {
        FolderStamp stamp;
        std::int64_t takenNs;
        std::unique_ptr<char[]> names;
        std::uint32_t bytes, subfolders, files, links;
    };
    struct Hash {
        std::size_t operator()(const QByteArray &b) const noexcept { return qHash(b); }
    };
    using Map = std::unordered_map<QByteArray, Held, Hash>;
    struct Shard {
        mutable std::mutex mutex;
        Map map;
    };
    static constexpr int kShards = 16;
    Shard &shardOf(const QByteArray &path) const
    {
        return m_shards[qHash(path) % kShards];
    }
    // Forgets one listing kept on its own (the shard locked for the first).
    Map::iterator eraseHeld(Shard &shard, Map::iterator it);
    void dropHeld(const QByteArray &path);
    // Marks `path` gone from every bulk: it is kept apart now, or not at all.
    void killInBulks(const QByteArrayView path);

    mutable Shard m_shards[kShards];
    std::atomic<qsizetype> m_folders{0};
    std::atomic<qsizetype> m_bytes{0};
    mutable std::shared_mutex m_bulkMutex;
    std::vector<std::shared_ptr<Bulk>> m_bulks; // newest first
    std::atomic<int> m_bulkCount{0};
};

// An answer made from stored listings goes first: it is what the user
// waits for, and it needs the processor alone. While one is being made
// (an object of this class lives), folder reads of scans and searches wait
// before they begin, each at most a moment (a link among the hits may be
// on a server that does not answer).
class FirstAnswer {
public:
    FirstAnswer();
    ~FirstAnswer();
    FirstAnswer(const FirstAnswer &) = delete;
    FirstAnswer &operator=(const FirstAnswer &) = delete;
    // Called by a reading thread before each folder it reads.
    static void giveWay()
    {
        if (s_making.load(std::memory_order_relaxed) > 0)
            waitMade();
    }

private:
    static void waitMade();
    static std::atomic<int> s_making;
};

// Reads in flight, for the note on a folder that does not answer.
class ReadTracker {
public:
    explicit ReadTracker(WorkProgress *progress) : m_progress(progress) {}
    ~ReadTracker() { end(); }
    void begin(const QByteArray &path);
    void end();

private:
    WorkProgress *m_progress;
    std::uint64_t m_token = 0;
};

} // namespace kestrune::folders
