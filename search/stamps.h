// Folder stamps and the clock listings are dated by. Internal to the engine.
#pragma once

#include "search/engine.h"

#include <algorithm>
#include <cstdint>
#include <functional>

#include <sys/stat.h>
#include <sys/statfs.h>

namespace kestrune::folders {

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

// The stamp of the folder `name` in the open folder `dirfd` on the same
// file system (`device`), asked without opening it: false when it is no
// folder there (a link is not followed), is on another file system, or
// cannot be asked so (stampOf is used then).
bool stampAt(int dirfd, const char *name, std::uint64_t device, FolderStamp *out);

// Whether the open folder `fd` is on a file server (or FUSE): its
// client's attributes may be old.
bool onFileServer(int fd);

// The stamp of the folder at `below` (a relative path; null for `rootFd`
// itself) below the open folder `rootFd`, its last part not followed when
// a link; `server`: asked of the server, not the client's cache. False
// when it is no folder or cannot be asked.
bool stampBelow(int rootFd, const char *below, bool server, FolderStamp *out);

// The times this thread has waited (voluntary context switches) when its
// last stamp was one of a file server's; -1 otherwise, and on a local disk.
long waitsSoFar();

namespace detail {
// Stand-ins for the calls behind stampOf, for tests: a file system client
// whose attribute cache lags. Null members call the system.
struct StatHooks {
    std::function<int(int fd, struct stat *)> fstat;
    std::function<int(int fd, struct statfs *)> fstatfs;
    std::function<int(int fd, struct statx *)> statx; // with AT_STATX_FORCE_SYNC
};
void setStatHooksForTests(StatHooks *hooks); // null: none
// Moves nowNs() by this much, so that a test's fresh folders can be older
// than the racy window without waiting for it.
void setClockOffsetForTests(std::int64_t ns);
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

} // namespace kestrune::folders
