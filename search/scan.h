// The folder tree scan: a root and every folder below it, depth-first,
// pre-order, siblings in readable-name order.
#pragma once

#include "search/paths.h"

#include <functional>
#include <memory>

namespace kestrune {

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
};

std::unique_ptr<FolderSystem> makeRealFolderSystem();

struct ScanHooks {
    std::function<bool()> cancelled;    // tested before each subfolder is entered
    std::function<void()> letEventsRun; // after the root is opened; after each folder's subfolders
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

} // namespace kestrune
