// The folder tree scan: a root and every folder below it, depth-first,
// pre-order, siblings in readable-name order.
#pragma once

#include "search/paths.h"
#include "search/search.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace kestrune {

// What tells that a folder changed: a listing is reused only while its
// folder's stamp is the same.
struct FolderStamp {
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
    bool operator==(const FolderStamp &) const = default;
};

// The folder interface the scan and search stand on. The real one uses
// open/getdents64 and the entry types; tests inject one that fails.
class FolderSystem {
public:
    virtual ~FolderSystem() = default;
    // Subfolder names of `path` (not links, not "." or ".."), in any order.
    // False when the folder cannot be opened or listed.
    virtual bool listSubfolders(const QByteArray &path, QList<QByteArray> *names) = 0;

    // 0 when `path` opens as a folder (the root of a scan), else the errno.
    // The default asks the real file system.
    virtual int openError(const QByteArray &path);
    // Names of the files of `path` (regular files and links to them), in any
    // order. False when the folder cannot be opened or listed. The default
    // reads the real folder, so a test double fails only where it means to.
    virtual bool listFiles(const QByteArray &path, QList<QByteArray> *names);
    // The folder's stamp, taken before it is listed; false when there is
    // none (its listings are then never reused). The default asks the real
    // file system.
    virtual bool stamp(const QByteArray &path, FolderStamp *out);
};

std::unique_ptr<FolderSystem> makeRealFolderSystem();

// How far a running scan or search got, readable from any thread while it
// runs: folders read so far, and the reads waiting longest.
class WorkProgress {
public:
    qsizetype foldersRead() const { return m_read.load(std::memory_order_relaxed); }
    // Of those, the ones whose remembered listing was still good.
    qsizetype foldersReused() const { return m_reused.load(std::memory_order_relaxed); }
    // The folder whose read has waited longest, and since when (ms of a
    // steady clock, as QDeadlineTimer's); false when no read is waiting.
    bool oldestRead(QByteArray *path, qint64 *sinceMs) const;

    // For the engine.
    void addRead() { m_read.fetch_add(1, std::memory_order_relaxed); }
    void addReused() { m_reused.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t beginRead(const QByteArray &path);
    void endRead(std::uint64_t token);

private:
    std::atomic<qsizetype> m_read{0};
    std::atomic<qsizetype> m_reused{0};
    mutable std::mutex m_mutex;
    std::uint64_t m_next = 1;
    std::map<std::uint64_t, std::pair<QByteArray, qint64>> m_reads; // oldest first
};

namespace folders {
class Keeper;
}

struct ScanHooks {
    std::function<bool()> cancelled;    // tested before each subfolder is entered
    std::function<void()> letEventsRun; // after the root is opened; after each folder's subfolders
    // Keep what is read for later scans and searches, and reuse what was
    // kept where the folder did not change.
    bool remember = false;
    // With `remember`: where listings are found and kept instead of the
    // process's store (a command that checks a stored root once).
    folders::Keeper *keeper = nullptr;
    WorkProgress *progress = nullptr;
    // With `remember`: each folder whose kept listing this walk found still
    // good or read anew, as the walk enters it (on the calling thread).
    std::function<void(const QByteArray &path)> kept;
    // Set with `hits`: each folder is searched as it is listed, from the
    // same listing, and its hits handed to `hits` as the walk enters it.
    const SearchQuery *query = nullptr;
    HitSink hits;
};

struct ScanOutcome {
    qsizetype unreadable = 0; // folders that could not be listed, a root that cannot be opened included
    bool cancelled = false;
    int rootError = 0;        // errno when the root could not be opened (nothing was appended), else 0
};

// Appends the root's full path (no trailing "/", except "/" itself) and every
// folder below it to `out`. It only appends, so a hook may take the entries
// collected so far out of `out` (kestrune search searches them meanwhile). A folder that cannot be listed keeps its own path
// and loses only its subtree. Links to folders below the root are neither
// listed nor followed. `fs` null means the real file system, read ahead on
// worker threads; the hooks are called on the calling thread only, in walk
// order, and `out` is only touched there.
ScanOutcome Collectfolders(const QByteArray &root, PathList &out, const ScanHooks &hooks = {},
                           FolderSystem *fs = nullptr);

// The listings kept for later scans and searches, for the life of the
// loaded component.
struct RememberedUsage {
    qsizetype folders = 0;
    qsizetype nameBytes = 0; // the names' own bytes
    qsizetype heldBytes = 0; // what holding them takes, per-folder records included
};
RememberedUsage rememberedListings();
void forgetListings();

} // namespace kestrune
