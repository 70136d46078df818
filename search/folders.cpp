/*
 * Opens folders below a base without following any link, even for paths too long for one open.
 * Takes a folder's stamp, asking the server again when the file system is networked or FUSE. Sizes
 * the descriptor budget and decides when to add reader threads. Keeps remembered listings in a
 * Store that is shared by the whole process. The Store holds one listing per path in shards, each
 * guarded by its own mutex, and whole-root Bulk tables beside them. A put or drop of a path also
 * kills that path in every bulk. Installing a bulk first removes the per-path entries that it
 * covers.
 */
#include "search/folders.h"

#include "search/dirents.h"

#include <QDeadlineTimer>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrune {

namespace folders {

namespace {

// Longest relative path handed to one open: below PATH_MAX with room.
constexpr qsizetype kPiece = 3072;

// Repeats the open while it fails with EINTR, so a signal never shows up as a failed open. Any
// other error leaves errno as the call set it.
int retry(auto &&open)
{
    int fd;
    do
        fd = open();
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Once openat2 has answered ENOSYS or EPERM, this is set, and from then on every thread goes
// straight to the walk that opens one component at a time.
std::atomic<bool> g_noOpenat2{false};

// One piece (shorter than PATH_MAX) below `base`, no link followed.
int openPiece(int base, const QByteArray &rel, int flags)
{
    flags |= O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    if (!g_noOpenat2.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = std::uint64_t(flags);
        how.resolve = RESOLVE_NO_SYMLINKS;
        const int fd = retry([&] { return int(::syscall(SYS_openat2, base, rel.constData(), &how, sizeof how)); });
        // Only ENOSYS or EPERM send the open to the fallback. Every other result is final,
        // including the error for a link met on the way.
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
            return fd;
        g_noOpenat2.store(true, std::memory_order_relaxed);
    }
    // Component by component, each refusing a link.
    const QList<QByteArray> parts = rel.split('/');
    // last is the final non-empty component, so "a/b/" still opens b with the caller's flags.
    int last = -1;
    for (int i = 0; i < parts.size(); ++i)
        if (!parts[i].isEmpty())
            last = i;
    if (last < 0) // "" or only separators: the base itself
        return retry([&] { return ::openat(base, ".", flags & ~O_NOFOLLOW); });
    int at = base;
    for (int i = 0; i <= last; ++i) {
        if (parts[i].isEmpty())
            continue;
        // Each component before the last is opened as O_PATH with O_NOFOLLOW, which only walks the
        // tree. Only the last component gets the caller's flags.
        const int f = i == last ? flags : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int next = retry([&] { return ::openat(at, parts[i].constData(), f); });
        // The previous descriptor is closed as soon as the next open returns, so at most two are
        // open at once. errno is saved so that the close cannot hide the open's error. base
        // belongs to the caller and is never closed.
        if (at != base) {
            const int saved = errno;
            ::close(at);
            errno = saved;
        }
        if (next < 0)
            return -1;
        at = next;
    }
    return at;
}

// Where to cut a long relative path: the last separator within kPiece.
qsizetype cutAt(QByteArrayView rel)
{
    // Callers pass only paths of kPiece bytes or more, so this view stays in range. For a
    // 4000-byte path whose last slash within the first 3072 bytes is at 3000, the piece is bytes 0
    // to 2999 and the rest starts at 3001. A cut at 0, meaning only a leading slash, counts as
    // none.
    const qsizetype cut = QByteArrayView(rel.data(), kPiece).lastIndexOf('/');
    return cut > 0 ? cut : -1;
}

} // namespace

// Opens each leading piece of under kPiece bytes as O_PATH through openPiece, so no link is
// followed anywhere. It then opens the remainder with the caller's flags. The base is never closed
// here.
int openBelow(int base, QByteArrayView rel, int flags)
{
    int at = base;
    while (rel.size() >= kPiece) {
        const qsizetype cut = cutAt(rel);
        // Without a usable separator, ENAMETOOLONG is set and the loop stops. The rest is still
        // kPiece bytes or longer, so the final open is skipped and -1 is returned.
        if (cut < 0) {
            errno = ENAMETOOLONG;
            break;
        }
        const int next = openPiece(at, rel.first(cut).toByteArray(), O_PATH);
        if (at != base)
            ::close(at);
        if (next < 0)
            return -1;
        at = next;
        // The separator itself is skipped, so the next piece resolves relative to the descriptor
        // just opened.
        rel = rel.sliced(cut + 1);
    }
    const int fd = rel.size() >= kPiece ? -1 : openPiece(at, rel.toByteArray(), flags);
    if (at != base) {
        const int saved = errno;
        ::close(at);
        errno = saved;
    }
    return fd;
}

// Unlike openBelow, this follows links as a plain open would, and a relative path resolves from
// the working directory. Only the path's length forces the piece-by-piece walk.
int openAsWritten(QByteArrayView path, int flags)
{
    flags |= O_DIRECTORY | O_CLOEXEC;
    if (path.size() < kPiece) {
        const QByteArray p = path.toByteArray();
        return retry([&] { return ::open(p.constData(), flags); });
    }
    // Piece by piece, as a path of that length would resolve.
    int at = AT_FDCWD;
    while (path.size() >= kPiece) {
        const qsizetype cut = cutAt(path);
        if (cut < 0) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const QByteArray piece = path.first(cut).toByteArray();
        const int next = retry([&] { return ::openat(at, piece.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
        if (at != AT_FDCWD)
            ::close(at);
        if (next < 0)
            return -1;
        at = next;
        path = path.sliced(cut + 1);
    }
    // A path that ended at the cut separator leaves nothing, so "." opens the last piece itself.
    // The loop ran at least once, so at is always a descriptor opened here and is closed.
    const QByteArray p = path.isEmpty() ? QByteArray(".") : path.toByteArray();
    const int fd = retry([&] { return ::openat(at, p.constData(), flags); });
    const int saved = errno;
    ::close(at);
    errno = saved;
    return fd;
}

namespace {

// File systems whose client caches attributes that the server may have
// changed since (statfs f_type).
bool isNetworkOrFuse(long type)
{
    switch (static_cast<unsigned long>(type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case FUSE_SUPER_MAGIC:
    case V9FS_MAGIC:
    case AFS_SUPER_MAGIC:
    case AFS_FS_MAGIC:
    case CEPH_SUPER_MAGIC:
    case CODA_SUPER_MAGIC:
    case NCP_SUPER_MAGIC:
    case OCFS2_SUPER_MAGIC:
    case 0x47504653: // GPFS
    case 0x0bd00bd0: // Lustre
        return true;
    default:
        return false;
    }
}

detail::StatHooks *g_statHooks = nullptr;
thread_local bool t_onServer = false; // the last stamp taken was a file server's
// Counts how many times the hooks were installed, so that each thread's cached askServer answer is
// redone after a change.
std::atomic<int> g_statHooksSet{0};

int hookedFstat(int fd, struct stat *st)
{
    return g_statHooks && g_statHooks->fstat ? g_statHooks->fstat(fd, st) : ::fstat(fd, st);
}

// Whether the folder's file system is one to ask the server on; asked once
// per device and thread.
bool askServer(int fd, dev_t device)
{
    // Only one device is cached per thread. A walk that stays on one device calls statfs once; a
    // walk that alternates between devices calls it every time.
    thread_local dev_t lastDevice = 0;
    thread_local bool lastAnswer = false;
    thread_local int known = -1; // g_statHooksSet when asked
    const int hooksSet = g_statHooksSet.load(std::memory_order_relaxed);
    if (known == hooksSet && device == lastDevice)
        return lastAnswer;
    struct statfs fs;
    bool answer = false;
    // A failed statfs counts as a local file system, so the fstat stamp is used as it is.
    if (g_statHooks && g_statHooks->fstatfs ? g_statHooks->fstatfs(fd, &fs) == 0 : ::fstatfs(fd, &fs) == 0)
        answer = isNetworkOrFuse(long(fs.f_type));
    lastDevice = device;
    lastAnswer = answer;
    known = hooksSet;
    return answer;
}

} // namespace

void detail::setStatHooksForTests(StatHooks *hooks)
{
    g_statHooks = hooks;
    g_statHooksSet.fetch_add(1);
}

// Returns the thread's voluntary context switches so far, or -1 when the last stamp was not from a
// file server. stampOf compares the count against this: a count that grew means the thread blocked
// in between, and the fstat values are then kept without a forced statx.
long waitsSoFar()
{
    if (!t_onServer)
        return -1;
    rusage r;
    return ::getrusage(RUSAGE_THREAD, &r) == 0 ? r.ru_nvcsw : -1;
}

// The stamp comes from fstat. On a network or FUSE file system it is then redone with statx and
// AT_STATX_FORCE_SYNC. The fstat values stay when that call fails or lacks a field, and when fstat
// itself fails every field stays zero.
FolderStamp stampOf(int fd, long waitsBefore)
{
    struct stat st;
    FolderStamp s;
    if (hookedFstat(fd, &st) != 0)
        return s;
    s.mtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    s.ctimeNs = std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    s.inode = st.st_ino;
    s.device = st.st_dev;
    t_onServer = askServer(fd, st.st_dev);
    if (!t_onServer)
        return s;
    // A test's statx hook skips the check on context switches, so the hook is always reached.
    if (waitsBefore >= 0 && !(g_statHooks && g_statHooks->statx)) {
        rusage r;
        if (::getrusage(RUSAGE_THREAD, &r) == 0 && r.ru_nvcsw > waitsBefore)
            return s;
    }
    struct statx x;
    const unsigned mask = STATX_MTIME | STATX_CTIME | STATX_INO;
    const int asked = g_statHooks && g_statHooks->statx
                          ? g_statHooks->statx(fd, &x)
                          : ::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, mask, &x);
    // Times and inode come from statx only when all three fields were returned. The device always
    // stays as fstat gave it.
    if (asked != 0 || (x.stx_mask & mask) != mask)
        return s;
    s.mtimeNs = std::int64_t(x.stx_mtime.tv_sec) * 1'000'000'000 + x.stx_mtime.tv_nsec;
    s.ctimeNs = std::int64_t(x.stx_ctime.tv_sec) * 1'000'000'000 + x.stx_ctime.tv_nsec;
    s.inode = x.stx_ino;
    return s;
}

namespace {

// Descriptors left to the host and to other threads of the process.
constexpr int kSpareDescriptors = 16;

// How many more descriptors the process may open now.
int freeDescriptors()
{
    // With no limit, or an unreadable one, 2^20 free descriptors are assumed, and larger limits
    // are capped at that.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1 << 20;
    const long most = long(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
    long open = 0;
    // Counts the process's open descriptors by listing /proc/self/fd. That list includes the
    // descriptor used for the listing, which is taken off below.
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return int(std::max(0L, most / 2)); // no /proc: assume the host holds half
    dirents::Reader reader;
    reader.forEach(dir, [&](const char *name, unsigned char) {
        if (name[0] != '.')
            ++open;
    });
    ::close(dir);
    // For a soft limit of 1024 and 40 entries listed (39 others plus this listing's own), 1024 -
    // 39 = 985 are free.
    return int(std::max(0L, most - (open - 1))); // not counting the listing's own
}

} // namespace

// m_held gets whatever the readers do not take. When the clamp lowers the reader count to
// kMaxReaders, the surplus goes to held folders. A usable count of 0 still gives one reader and no
// held folders.
DescriptorBudget::DescriptorBudget()
{
    const int usable = std::max(0, freeDescriptors() - kSpareDescriptors);
    // Half for reading, half for folders kept open; at least one reader.
    m_readers = std::clamp(usable / (2 * kPerReader), 1, ReaderGrowth::kMaxReaders);
    m_held = std::max(0, usable - m_readers * kPerReader);
}

// Retries only while the open fails for lack of descriptors (EMFILE or ENFILE). Pauses start at
// 200 µs and double (400, 800 and so on) up to 50 ms each, until ten seconds have passed. Success
// or any other error returns at once.
int reopenWhenDescriptorsFree(const std::function<int()> &open)
{
    // Others' reads end within moments; a host that keeps every descriptor
    // for this long leaves the folder unread.
    const QDeadlineTimer deadline(10'000);
    for (long waitUs = 200;; waitUs = std::min(waitUs * 2, 50'000L)) {
        const int fd = open();
        if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || deadline.hasExpired())
            return fd;
        const timespec pause{0, waitUs * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

// Reopens the folder that pathFd refers to, for example an O_PATH descriptor, as one that can be
// listed, by opening "." relative to it.
int openForReading(int pathFd)
{
    int fd;
    do
        fd = ::openat(pathFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Reads the realtime clock, the same clock that file mtimes and ctimes use, unlike monotonicNs
// below.
std::int64_t nowNs()
{
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

namespace {

// A read longer than this is looked at closely; local reads of a warm
// cache take a few microseconds.
constexpr std::int64_t kLongReadNs = 200'000;

// Whether this thread's last read was long: then the next is measured too.
thread_local bool t_lastLong = false;

std::int64_t monotonicNs()
{
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

long voluntarySwitches()
{
    rusage r;
    return ::getrusage(RUSAGE_THREAD, &r) == 0 ? r.ru_nvcsw : -1;
}

} // namespace

// Once the wanted reader count has reached m_most, returns a sample with startNs 0, and end then
// does nothing. Switches are counted only after this thread's last read was long, so a short read
// never calls getrusage.
ReaderGrowth::Sample ReaderGrowth::begin()
{
    Sample s;
    if (wanted() >= m_most)
        return s;
    s.startNs = monotonicNs();
    if (t_lastLong)
        s.switches = voluntarySwitches();
    return s;
}

bool ReaderGrowth::end(const Sample &sample)
{
    if (sample.startNs == 0)
        return false;
    const bool longRead = monotonicNs() - sample.startNs > kLongReadNs;
    t_lastLong = longRead;
    // A long read that follows a short one only sets t_lastLong. It is the next read, which
    // carries a switch count, that can add to the score.
    if (sample.switches < 0)
        return false;
    // Long but not waiting: the thread was preempted (a busy machine).
    const bool waited = longRead && voluntarySwitches() > sample.switches;
    // A short read, or a long one without a voluntary switch, lowers the shared score by one,
    // never below zero.
    if (!waited) {
        int score = m_score.load(std::memory_order_relaxed);
        while (score > 0 && !m_score.compare_exchange_weak(score, score - 1, std::memory_order_relaxed)) {
        }
        return false;
    }
    // When the score reaches 2, it restarts at 0 and the wanted reader count doubles, capped at
    // m_most. For example, 3 becomes 6, or only 5 when m_most is 5.
    if (m_score.fetch_add(1, std::memory_order_relaxed) + 1 < 2)
        return false;
    m_score.store(0, std::memory_order_relaxed);
    int now = wanted();
    // The loop doubles whatever value another thread left, and stops at m_most. The result is true
    // only when this call raised the count.
    while (now < m_most && !m_wanted.compare_exchange_weak(now, std::min(m_most, now * 2), std::memory_order_relaxed)) {
    }
    return now < m_most;
}

// Builds an open-addressing table of the folders, keyed by their path below the root. Each slot
// holds index + 1, so 0 means empty. The size is the smallest power of two of at least 16 that is
// at least twice the count: 100 folders give 256 slots, so the table is never more than half full.
Bulk::Bulk(StoredRoot stored) : m_stored(std::move(stored))
{
    m_prefix = m_stored.root;
    if (!m_prefix.endsWith('/'))
        m_prefix.append('/');
    const std::size_t n = m_stored.count();
    std::size_t table = 16;
    while (table < 2 * n)
        table <<= 1;
    m_slots.assign(table, 0);
    m_dead.reset(new std::atomic<bool>[n]);
    qsizetype names = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const StoredRoot::Folder &f = m_stored.folder(i);
        m_dead[i].store(false, std::memory_order_relaxed);
        names += f.namesSize;
        const QByteArrayView below = m_stored.below(f);
        const std::uint64_t hash = pathHash(below);
        // Linear probing. The hash's low bits pick the first slot, and a taken slot moves the
        // search to the next one, wrapping at the end. The table is at most half full, so an empty
        // slot always ends the loop.
        for (std::size_t at = hash & (table - 1);; at = (at + 1) & (table - 1)) {
            if (m_slots[at] == 0) {
                m_slots[at] = std::uint32_t(i + 1);
                break;
            }
            if (m_stored.below(m_stored.folder(m_slots[at] - 1)) == below)
                break; // a path given twice: the first counts
        }
    }
    m_live.store(qsizetype(n), std::memory_order_relaxed);
    m_liveNames.store(names, std::memory_order_relaxed);
}

// Probes in the same order the constructor inserted. The first empty slot means the path is not
// held.
qsizetype Bulk::find(QByteArrayView below, std::uint64_t hash) const
{
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const std::uint32_t slot = m_slots[at];
        if (slot == 0)
            return -1;
        if (m_stored.below(m_stored.folder(slot - 1)) == below)
            return qsizetype(slot - 1);
    }
}

qsizetype Bulk::indexOf(QByteArrayView path) const
{
    QByteArrayView below;
    // The root itself is stored under an empty below-path. A path equal to the prefix, the root
    // plus "/", is not looked up.
    if (path == QByteArrayView(m_stored.root))
        below = QByteArrayView("", 0);
    else if (path.startsWith(m_prefix) && path.size() > m_prefix.size())
        below = path.sliced(m_prefix.size());
    else
        return -1;
    return find(below, pathHash(below));
}

QByteArray Bulk::path(qsizetype i) const
{
    const QByteArrayView below = m_stored.below(folder(i));
    if (below.isEmpty())
        return m_stored.root;
    QByteArray p;
    p.reserve(m_prefix.size() + below.size());
    p.append(m_prefix);
    p.append(below);
    return p;
}

void Bulk::listing(qsizetype i, Listing &out) const
{
    const StoredRoot::Folder &f = folder(i);
    out.stamp = f.stamp;
    out.takenNs = f.takenNs;
    const QByteArrayView names = m_stored.names(f);
    out.names.assign(names.data(), std::size_t(names.size()));
    out.subfolders = f.subfolders;
    out.files = f.files;
    out.links = f.links;
}

// The compare-exchange lets only the first caller mark the folder dead, so the live counts drop
// only once even when two threads kill the same folder.
bool Bulk::kill(qsizetype i)
{
    bool was = false;
    if (!m_dead[std::size_t(i)].compare_exchange_strong(was, true))
        return false;
    m_live.fetch_sub(1, std::memory_order_relaxed);
    m_liveNames.fetch_sub(folder(i).namesSize, std::memory_order_relaxed);
    return true;
}

// Counts the stored bytes and records, the slot table's capacity, and one byte per folder for the
// dead flags.
qsizetype Bulk::heldBytes() const
{
    return qsizetype(m_stored.bytes.size() + m_stored.records.size() + m_slots.capacity() * sizeof(std::uint32_t)
                     + m_stored.count());
}

Store &Store::instance()
{
    static Store store;
    return store;
}

// Looks in the path's shard first, then in the bulks from newest to oldest. A bulk's entry counts
// only while no later put or drop has killed it.
bool Store::find(const QByteArray &path, Listing &out) const
{
    {
        Shard &shard = shardOf(path);
        std::lock_guard lock(shard.mutex);
        const auto it = shard.map.find(path);
        if (it != shard.map.end()) {
            const Held &h = it->second;
            out.stamp = h.stamp;
            out.takenNs = h.takenNs;
            out.names.assign(h.names.get(), h.bytes);
            out.subfolders = h.subfolders;
            out.files = h.files;
            out.links = h.links;
            return true;
        }
    }
    // Reading m_bulkCount first skips the shared lock entirely while no bulk is installed.
    if (m_bulkCount.load(std::memory_order_acquire) == 0)
        return false;
    std::shared_lock lock(m_bulkMutex);
    for (const std::shared_ptr<Bulk> &bulk : m_bulks) {
        const qsizetype i = bulk->indexOf(path);
        if (i >= 0 && bulk->live(i)) {
            bulk->listing(i, out);
            return true;
        }
    }
    return false;
}

void Store::killInBulks(const QByteArrayView path)
{
    if (m_bulkCount.load(std::memory_order_acquire) == 0)
        return;
    std::shared_lock lock(m_bulkMutex);
    for (const std::shared_ptr<Bulk> &bulk : m_bulks) {
        const qsizetype i = bulk->indexOf(path);
        if (i >= 0)
            bulk->kill(i);
    }
}

// Copies the names into an allocation of exactly their size. It then replaces any earlier entry
// for the path while keeping m_bytes and m_folders right, and finally kills the path in every
// bulk, so no bulk still serves or counts the older copy.
void Store::put(const QByteArray &path, Listing &listing)
{
    Held h{listing.stamp, listing.takenNs, std::unique_ptr<char[]>(new char[listing.names.size()]),
           std::uint32_t(listing.names.size()), listing.subfolders, listing.files, listing.links};
    std::memcpy(h.names.get(), listing.names.data(), listing.names.size());
    {
        Shard &shard = shardOf(path);
        std::lock_guard lock(shard.mutex);
        auto [it, added] = shard.map.try_emplace(path);
        if (!added)
            m_bytes.fetch_sub(it->second.bytes, std::memory_order_relaxed);
        else
            m_folders.fetch_add(1, std::memory_order_relaxed);
        m_bytes.fetch_add(h.bytes, std::memory_order_relaxed);
        it->second = std::move(h);
    }
    // The shard lock is released before this call, so no thread holds a shard mutex while waiting
    // for the bulk lock.
    killInBulks(path);
}

Store::Map::iterator Store::eraseHeld(Shard &shard, Map::iterator it)
{
    m_bytes.fetch_sub(it->second.bytes, std::memory_order_relaxed);
    m_folders.fetch_sub(1, std::memory_order_relaxed);
    return shard.map.erase(it);
}

void Store::dropHeld(const QByteArray &path)
{
    Shard &shard = shardOf(path);
    std::lock_guard lock(shard.mutex);
    const auto it = shard.map.find(path);
    if (it != shard.map.end())
        eraseHeld(shard, it);
}

void Store::drop(const QByteArray &path)
{
    dropHeld(path);
    killInBulks(path);
}

void Store::install(const std::shared_ptr<Bulk> &bulk)
{
    // What was kept of these folders one by one goes: the bulk is newer.
    if (m_folders.load() > 0) {
        // The smaller side is walked. If fewer paths are held than the bulk has folders, each held
        // path is looked up in the bulk; otherwise each of the bulk's paths is dropped by name.
        if (m_folders.load() < bulk->count()) {
            for (Shard &shard : m_shards) {
                std::lock_guard lock(shard.mutex);
                for (auto it = shard.map.begin(); it != shard.map.end();)
                    it = bulk->indexOf(it->first) >= 0 ? eraseHeld(shard, it) : std::next(it);
            }
        } else {
            for (qsizetype i = 0; i < bulk->count(); ++i)
                dropHeld(bulk->path(i));
        }
    }
    std::unique_lock lock(m_bulkMutex);
    // An installed bulk of the same root is replaced. The new bulk goes to the front, so find
    // prefers it over the bulks of other roots.
    std::erase_if(m_bulks, [&](const std::shared_ptr<Bulk> &b) { return b->root() == bulk->root(); });
    m_bulks.insert(m_bulks.begin(), bulk);
    m_bulkCount.store(int(m_bulks.size()), std::memory_order_release);
}

// Compares by address, so a bulk that install replaced, or that clear removed, answers false.
bool Store::holds(const Bulk *bulk) const
{
    std::shared_lock lock(m_bulkMutex);
    return std::any_of(m_bulks.begin(), m_bulks.end(), [&](const std::shared_ptr<Bulk> &b) { return b.get() == bulk; });
}

std::shared_ptr<const Bulk> Store::bulkOf(const QByteArray &root) const
{
    if (m_bulkCount.load(std::memory_order_acquire) == 0)
        return nullptr;
    std::shared_lock lock(m_bulkMutex);
    for (const std::shared_ptr<Bulk> &b : m_bulks)
        if (b->root() == root)
            return b;
    return nullptr;
}

void Store::clear()
{
    for (Shard &shard : m_shards) {
        std::lock_guard lock(shard.mutex);
        // Swapping with a fresh map also releases the bucket array.
        std::unordered_map<QByteArray, Held, Hash>().swap(shard.map);
    }
    m_folders.store(0);
    m_bytes.store(0);
    std::unique_lock lock(m_bulkMutex);
    m_bulks.clear();
    m_bulkCount.store(0, std::memory_order_release);
}

RememberedUsage Store::usage() const
{
    RememberedUsage u;
    u.folders = m_folders.load();
    u.nameBytes = m_bytes.load();
    // Per folder: the map's node (key, record, link, cached hash), the path's
    // bytes and header, the names' allocation; each with malloc's overhead.
    qsizetype perFolder = 0;
    qsizetype pathBytes = 0;
    qsizetype buckets = 0;
    for (const Shard &shard : m_shards) {
        std::lock_guard lock(shard.mutex);
        buckets += qsizetype(shard.map.bucket_count());
        for (const auto &[path, held] : shard.map) {
            Q_UNUSED(held);
            pathBytes += path.isDetached() ? path.capacity() + 1 + 16 + 16 : 0;
        }
    }
    perFolder = qsizetype(sizeof(QByteArray) + sizeof(Held) + 2 * sizeof(void *)) + 16 + 16;
    // Buckets are counted at one pointer each, summed over all shards. The live parts of the bulks
    // are then added to the totals.
    u.heldBytes = u.nameBytes + u.folders * perFolder + pathBytes + buckets * qsizetype(sizeof(void *));
    std::shared_lock lock(m_bulkMutex);
    for (const std::shared_ptr<Bulk> &bulk : m_bulks) {
        u.folders += bulk->liveCount();
        u.nameBytes += bulk->liveNameBytes();
        u.heldBytes += bulk->heldBytes();
    }
    return u;
}

// The count changes only under g_firstMutex, so a waiter cannot miss its drop to zero between
// checking the count and going to sleep.
std::atomic<int> FirstAnswer::s_making{0};

namespace {
std::mutex g_firstMutex;
std::condition_variable g_firstMade;
} // namespace

FirstAnswer::FirstAnswer()
{
    std::lock_guard lock(g_firstMutex);
    s_making.fetch_add(1, std::memory_order_relaxed);
}

FirstAnswer::~FirstAnswer()
{
    {
        std::lock_guard lock(g_firstMutex);
        s_making.fetch_sub(1, std::memory_order_relaxed);
    }
    // Notifies after unlocking. Every waitMade caller wakes and checks the count again.
    g_firstMade.notify_all();
}

// Returns once no FirstAnswer exists, or after one second in any case. Nothing tells the caller
// which of the two happened.
void FirstAnswer::waitMade()
{
    std::unique_lock lock(g_firstMutex);
    g_firstMade.wait_for(lock, std::chrono::seconds(1), [] { return s_making.load(std::memory_order_relaxed) == 0; });
}

// Without a WorkProgress nothing is recorded. A token of 0 marks no open read, so end does nothing
// when it is called twice or without begin.
void ReadTracker::begin(const QByteArray &path)
{
    if (m_progress)
        m_token = m_progress->beginRead(path);
}

void ReadTracker::end()
{
    if (m_progress && m_token) {
        m_progress->endRead(m_token);
        m_token = 0;
    }
}

} // namespace folders

RememberedUsage rememberedListings()
{
    return folders::Store::instance().usage();
}

void forgetListings()
{
    folders::Store::instance().clear();
}

} // namespace kestrune
