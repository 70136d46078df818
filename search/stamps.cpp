/*
 * Takes folder stamps (mtime and ctime in nanoseconds, inode, device) and decides when a network
 * client's cached attributes must be bypassed. stampOf fstats an open folder and, on a network or
 * FUSE file system, asks statx with AT_STATX_FORCE_SYNC, unless the thread's voluntary context
 * switches show that the open already went to the server. waitsSoFar supplies that count, and the
 * thread-local t_onServer links the two calls. stampAt and stampBelow stamp a folder without
 * opening it. Test hooks stand in for fstat, fstatfs and statx, and a clock offset moves nowNs.
 */
#include "search/stamps.h"

#include <atomic>
#include <ctime>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

namespace kestrune {

namespace folders {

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

// Each setStatHooksForTests bumps g_statHooksSet, so that askServer's per-thread cache, which
// records the count it answered under, asks again after the hooks change.
detail::StatHooks *g_statHooks = nullptr;
thread_local bool t_onServer = false; // the last stamp taken was a file server's
std::atomic<int> g_statHooksSet{0};

int hookedFstat(int fd, struct stat *st)
{
    return g_statHooks && g_statHooks->fstat ? g_statHooks->fstat(fd, st) : ::fstat(fd, st);
}

// Whether the folder's file system is one to ask the server on; asked once
// per device and thread.
bool askServer(int fd, dev_t device)
{
    // known starts at -1 while g_statHooksSet starts at 0, so a thread's first call always misses
    // the cache, even for device 0.
    thread_local dev_t lastDevice = 0;
    thread_local bool lastAnswer = false;
    thread_local int known = -1; // g_statHooksSet when asked
    const int hooksSet = g_statHooksSet.load(std::memory_order_relaxed);
    if (known == hooksSet && device == lastDevice)
        return lastAnswer;
    struct statfs fs;
    bool answer = false;
    // A failed fstatfs answers false, and that false is cached for the device like any other
    // answer.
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

long waitsSoFar()
{
    if (!t_onServer)
        return -1;
    rusage r;
    // RUSAGE_THREAD counts only this thread's voluntary switches, so other threads' waits do not
    // show.
    return ::getrusage(RUSAGE_THREAD, &r) == 0 ? r.ru_nvcsw : -1;
}

FolderStamp stampOf(int fd, long waitsBefore)
{
    struct stat st;
    FolderStamp s;
    // When fstat fails, the stamp stays a default FolderStamp.
    if (hookedFstat(fd, &st) != 0)
        return s;
    s.mtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    s.ctimeNs = std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    s.inode = st.st_ino;
    s.device = st.st_dev;
    // Recorded so that the next waitsSoFar on this thread reports a count only after a server's
    // stamp.
    t_onServer = askServer(fd, st.st_dev);
    if (!t_onServer)
        return s;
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
    // If statx fails or leaves out a field, the fstat stamp from the client's cache is returned.
    if (asked != 0 || (x.stx_mask & mask) != mask)
        return s;
    s.mtimeNs = std::int64_t(x.stx_mtime.tv_sec) * 1'000'000'000 + x.stx_mtime.tv_nsec;
    s.ctimeNs = std::int64_t(x.stx_ctime.tv_sec) * 1'000'000'000 + x.stx_ctime.tv_nsec;
    // The device keeps fstat's st_dev; statx only refreshes the times and the inode.
    s.inode = x.stx_ino;
    return s;
}

namespace {
std::atomic<std::int64_t> g_clockOffsetNs{0};
}

void detail::setClockOffsetForTests(std::int64_t ns)
{
    g_clockOffsetNs = ns;
}

bool stampAt(int dirfd, const char *name, std::uint64_t device, FolderStamp *out)
{
    // On a file server the client's cached attributes may be old, and
    // opening the folder (one round trip) brings them fresh: stampOf.
    if (g_statHooks || askServer(dirfd, dev_t(device))) // tests stand in for fstat: the folder is opened
        return false;
    // The folder is stat'ed through dirfd with its last part not followed. A folder on another
    // device, such as a mount point, is refused, so the caller opens it instead.
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)
        || std::uint64_t(st.st_dev) != device)
        return false;
    // Seconds and nanoseconds join into one count, e.g. tv_sec 2 and tv_nsec 5 give 2000000005.
    out->mtimeNs = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    out->ctimeNs = std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    out->inode = st.st_ino;
    out->device = st.st_dev;
    // The stamp is local, so waitsSoFar answers -1 until a server's stamp is taken.
    t_onServer = false;
    return true;
}

bool onFileServer(int fd)
{
    struct statfs fs;
    // A failed fstatfs counts as not a file server.
    return ::fstatfs(fd, &fs) == 0 && isNetworkOrFuse(long(fs.f_type));
}

bool stampBelow(int rootFd, const char *below, bool server, FolderStamp *out)
{
    // unchangedSince then counts every folder as changed, and the root is walked.
    if (g_statHooks) // tests stand in for fstat: the folders are opened
        return false;
    struct statx x;
    const unsigned mask = STATX_TYPE | STATX_MTIME | STATX_CTIME | STATX_INO;
    // A null below stats rootFd itself through AT_EMPTY_PATH. Otherwise the path resolves from
    // rootFd.
    const int flags = (below ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH) | (server ? AT_STATX_FORCE_SYNC : 0);
    if (::statx(rootFd, below ? below : "", flags, mask, &x) != 0 || (x.stx_mask & mask) != mask
        || !S_ISDIR(x.stx_mode))
        return false;
    out->mtimeNs = std::int64_t(x.stx_mtime.tv_sec) * 1'000'000'000 + x.stx_mtime.tv_nsec;
    out->ctimeNs = std::int64_t(x.stx_ctime.tv_sec) * 1'000'000'000 + x.stx_ctime.tv_nsec;
    out->inode = x.stx_ino;
    // The device is rebuilt from major and minor so that it compares equal with stampOf's st_dev.
    out->device = makedev(x.stx_dev_major, x.stx_dev_minor);
    return true;
}

std::int64_t nowNs()
{
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // Wall-clock time is used, as the file times it is compared with in racy are; the test offset
    // is added last.
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec + g_clockOffsetNs.load(std::memory_order_relaxed);
}

} // namespace folders

} // namespace kestrune
