// What the status area says after a scan or a search: pure functions of
// what the job found, in the user's language.
#pragma once

#include "search/paths.h"

#include <QString>

#include <cstdint>
#include <functional>

namespace kestrune {

struct JobAnswer;

namespace status {

// What the last scan of the root found.
struct ScanFindings {
    qsizetype unreadable = 0;
    int rootError = 0;             // errno when the root could not be opened
    bool indexUnavailable = false; // the team index holds the root but could not be used
    qsizetype emptiedFrom = 0;     // the root reads empty where the index held this many folders
    bool fromTeam = false;         // the team index gave the folder list
};

// What a search went through, beside its answer.
struct SearchContext {
    bool savedSetMode = false;     // the folder list came from a saved set, not a scan
    ScanFindings scan;
    PathList folderlist;           // the folders searched
    PathList checklist;            // the folders the checklist was filled with
    qint64 checkMs = -1;           // the check after a first answer took this long (-1: none)
    // Whether a text still fits the status area in the smallest window.
    std::function<bool(const QString &)> fits;
};

QString scanDone(bool savedSetMode, const ScanFindings &scan);
QString searchDone(qsizetype found, qint64 ms, const JobAnswer &outcome, const SearchContext &context);

// A status with a note on the index under it; the scan's hint makes room.
QString withIndexNote(QString status, const QString &note);
// The index an answer came from, stored at `asOfNs`, is being checked.
QString indexChecking(std::int64_t asOfNs);
QString indexChecked();
// Listings this session checked answered; their folders are asked again.
QString rechecking();
// How long a check took, in seconds (said when above one).
QString checkTime(qint64 ms);
// The root reads empty where the index held `folders` folders (a share not
// mounted): the index kept them.
QString emptiedRoot(qsizetype folders);

// Notes under the status while a job runs long; `pathFrom` is where the
// folder's path starts in a note (-1: none), which may be shortened there.
QString progressNote(qsizetype read);
QString slowFolderNote(const QByteArray &folder, qsizetype *pathFrom);

// Why a root folder could not be opened, as the user would say it.
QString rootErrorReason(int error);

} // namespace status
} // namespace kestrune
