// The file name search over a folder list.
#pragma once

#include "search/engine.h"
#include "search/paths.h"

#include <QStringList>

#include <functional>

namespace kestrune {

struct SearchHooks {
    std::function<void()> letEventsRun;              // called often while it works (throttle it)
    std::function<bool()> abandoned;                 // true: stop at once, hits so far kept
    std::function<void(qsizetype folders, qsizetype hits)> progress; // optional
    // Keep and reuse listings, as ScanHooks::remember.
    bool remember = false;
    WorkProgress *work = nullptr;
    // The root the folders were scanned from, when they were: folders below
    // it are opened from it without following links. Without it, each
    // folder below another listed folder is opened so from that one.
    QByteArray root;
    // Whether a walk under way or just ended has checked the kept listing
    // of this folder (list entry as given): it is taken as kept, its stamp
    // not asked again. Called from any reading thread before the folder is
    // read; it may wait for the walk to come to the folder.
    std::function<bool(const QByteArray &folder)> checked;
};

struct SearchOutcome {
    PathList hits;             // exact bytes, folder by folder in list order
    qsizetype unreadable = 0;  // folders that could not be listed
    bool abandoned = false;
    // Without pinyin, for a text of Latin letters and digits alone: some
    // name that was no hit held a Chinese character.
    bool chineseNames = false;
};

// Searches each non-empty entry of `folders` (its own copy) without
// descending. One synchronous call; it may list folders on worker threads.
// The hooks are called on the calling thread only.
SearchOutcome Findinfolders(const PathList &folders, const SearchQuery &query,
                            const SearchHooks &hooks = {});

// The same search, handing each hit to `sink` (when set) instead of keeping
// it in the outcome, so that a long result needs no memory. `fs` null means
// the real file system; with one, the folders are listed through it, on the
// calling thread.
SearchOutcome Findinfolders(const PathList &folders, const SearchQuery &query,
                            const SearchHooks &hooks, const HitSink &sink,
                            FolderSystem *fs = nullptr);

// Whether one file name is a hit: the listing pattern and the containment test
// (or, when the query asks for it, the text typed as pinyin).
bool nameMatches(QByteArrayView name, const SearchQuery &query);

} // namespace kestrune
