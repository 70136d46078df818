#include "search/opening.h"

#include "search/dirents.h"
#include "search/readers.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrune {

namespace folders {

namespace {

// Longest relative path handed to one open: below PATH_MAX with room.
constexpr qsizetype kPiece = 3072;

int retry(auto &&open)
{
    int fd;
    do
        fd = open();
    while (fd < 0 && errno == EINTR);
    return fd;
}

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
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
            return fd;
        g_noOpenat2.store(true, std::memory_order_relaxed);
    }
    // Component by component, each refusing a link.
    const QList<QByteArray> parts = rel.split('/');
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
        const int f = i == last ? flags : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int next = retry([&] { return ::openat(at, parts[i].constData(), f); });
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
    const qsizetype cut = QByteArrayView(rel.data(), kPiece).lastIndexOf('/');
    return cut > 0 ? cut : -1;
}

} // namespace

int openBelow(int base, QByteArrayView rel, int flags)
{
    int at = base;
    while (rel.size() >= kPiece) {
        const qsizetype cut = cutAt(rel);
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
    const QByteArray p = path.isEmpty() ? QByteArray(".") : path.toByteArray();
    const int fd = retry([&] { return ::openat(at, p.constData(), flags); });
    const int saved = errno;
    ::close(at);
    errno = saved;
    return fd;
}

namespace {

// Descriptors left to the host and to other threads of the process.
constexpr int kSpareDescriptors = 16;

// How many more descriptors the process may open now.
int freeDescriptors()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1 << 20;
    const long most = long(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
    long open = 0;
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return int(std::max(0L, most / 2)); // no /proc: assume the host holds half
    dirents::Reader reader;
    reader.forEach(dir, [&](const char *name, unsigned char) {
        if (name[0] != '.')
            ++open;
    });
    ::close(dir);
    return int(std::max(0L, most - (open - 1))); // not counting the listing's own
}

} // namespace

DescriptorBudget::DescriptorBudget()
{
    const int usable = std::max(0, freeDescriptors() - kSpareDescriptors);
    // Half for reading, half for folders kept open; at least one reader.
    m_readers = std::clamp(usable / (2 * kPerReader), 1, ReaderGrowth::kMaxReaders);
    m_held = std::max(0, usable - m_readers * kPerReader);
}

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

int openForReading(int pathFd)
{
    int fd;
    do
        fd = ::openat(pathFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace folders

} // namespace kestrune
