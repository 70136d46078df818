// The folder tree scan: a root and every folder below it, depth-first,
// pre-order, siblings in readable-name order.
#pragma once

#include "search/engine.h"
#include "search/paths.h"

#include <functional>
#include <memory>

namespace kestrune {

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
    // With `remember`: each folder whose kept listing was still good (not
    // read anew), as the walk enters it, before its hits.
    std::function<void(const QByteArray &path)> reused;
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

} // namespace kestrune
