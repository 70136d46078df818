// Searching through the team index, with the user's own access checked for each hit.
#pragma once

#include "search/search.h"
#include "teamindex/archives.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace kestrune::teamindex {

class ReaderPool;

struct TeamOutcome {
    enum Status {
        NotConfigured, // no archive holds the folders: walk them
        Done,          // the hits came from the team index
        Unavailable,   // configured but unusable now: `note` says why; walk them
    } status = NotConfigured;
    QString note;
    qsizetype hits = 0;
    // Found nothing, by a text that may have been typed as pinyin, where
    // names with Chinese characters are (as a walk notes them).
    bool chineseNames = false;
};

struct TeamLimits {
    int connectMs = 3000;
    int queryMs = 10000;
};

// The search of `root` and every folder below it (`subtree`), or of each of
// `folders` alone, through the team index, when an archive holds them.
// Hits come to `sink` in a walk's order, exact bytes, only those whose
// folder the user can list and that exist. Of `folders`, those the index
// does not hold (outside the archive, not indexed yet) are left out and go
// to `notHeld` as given, for the caller to walk.
// Sessions come from `pool` when given, and go back to it.
TeamOutcome teamSearch(const PathList &folders, bool subtree, const SearchQuery &query, const HitSink &sink,
                       const TeamLimits &limits = {}, ReaderPool *pool = nullptr, PathList *notHeld = nullptr);

} // namespace kestrune::teamindex
