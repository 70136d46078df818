// The team index's tables and the few statements on them: every word of SQL
// the rest of the code uses is here.
#pragma once

#include "search/scan.h"
#include "search/search.h"
#include "teamindex/archives.h"
#include "teamindex/database.h"

#include <QByteArray>
#include <QHash>
#include <QList>

#include <optional>

namespace kestrune::teamindex {

// 2: the names' trigram index is on their word-joined form (keys.h).
constexpr int kSchemaVersion = 2;

// Creates the tables and indexes where they are missing; refuses a
// database made by a later version. The trigram indexes only with
// `searchIndexes`.
bool ensureSchema(Connection &db, QString *error, bool searchIndexes = true);
// Before the first walk of roots: while no root is complete no client is
// served, and the names go in much faster without the trigram indexes, so
// they are dropped (true); else they are made where missing (false). The
// batch that completes a root makes them again.
std::optional<bool> prepareBulkLoad(Connection &db);

struct RootRow {
    qint64 id = 0;
    QByteArray path; // as the indexer sees it
    bool complete = false;
    bool joined = false; // the names' trigram index is on the word-joined form
};
std::optional<QList<RootRow>> loadRoots(Connection &db);
// The same in two steps, for a reader that sends it with other statements.
Query rootsQuery();
std::optional<QList<RootRow>> rootsFrom(const Result &r);
// The roots (any row per root) that hold a folder row of `path`.
Query folderHeldQuery(const QByteArray &path);
// Registers `path` (no-op when known) and returns its row.
std::optional<RootRow> addRoot(Connection &db, const QByteArray &path);
// Holds the root for this session: one indexer per root.
bool lockRoot(Connection &db, qint64 root, bool *held);
// The paths of `folder` and every folder below it in the root, any order.
std::optional<QList<QByteArray>> loadSubtree(Connection &db, qint64 root, const QByteArray &folder);

struct FolderRow {
    qint64 id = 0;
    bool stamped = false; // false: known to exist, not listed yet
    FolderStamp stamp;
    std::int64_t takenNs = 0;
};

// The changes of one batch, written in one transaction.
struct Batch {
    struct Listed {
        QByteArray path;
        FolderStamp stamp;
        std::int64_t takenNs = 0;
        QList<QByteArray> files;
        QList<QByteArray> subfolders;
    };
    QList<Listed> listed;
    QList<QByteArray> gone; // folders to remove with all below them
    bool completesRoot = false;
};

// Folder rows of a root, by path. `rows` is kept up to date by writeBatch.
using FolderRows = std::map<QByteArray, FolderRow>;
bool loadFolders(Connection &db, qint64 root, FolderRows &rows);
bool writeBatch(Connection &db, qint64 root, Batch &batch, FolderRows &rows);
// The same in two steps, so the next batch can be read while one is
// written: writing only reads `rows` (any thread, while nobody changes
// them), and what it wrote goes into them afterwards. `batch` must stay
// where it is until then.
struct BatchWritten {
    struct NewRow {
        QByteArray path;
        const Batch::Listed *listed; // null: known, not listed yet
    };
    QList<NewRow> fresh;
    QHash<QByteArray, qint64> ids;
    QList<const Batch::Listed *> updated;
};
bool writeBatch(Connection &db, qint64 root, Batch &batch, const FolderRows &rows, BatchWritten &written);
void applyBatch(const Batch &batch, const BatchWritten &written, FolderRows &rows);

// What clients ask. Candidates are (folder, name) rows; with `roots`, only
// those of the folders of those roots.
Query candidatesQuery(const SearchQuery &query, bool joined, const QList<qint64> &roots = {});
Query candidatesInFoldersQuery(const SearchQuery &query, bool joined, const QList<qint64> &folders);
// Up to this many candidates, the statement asked ahead brings their
// folders' paths too: a lookup each is cheap for a few, and saves a round
// trip.
constexpr int kFoldersAhead = 1000;
// A subtree search in one statement, sent with the roots' before they are
// known, for a database of one root in the current layout (nearly every
// one; any other answers nothing here and is asked again): the candidates
// as (folder, name, null), then, where they are at most kFoldersAhead,
// their folders in the subtree as (id, null, path).
Query subtreeAheadQuery(const SearchQuery &query, const QByteArray &wanted);
// (id, path) of the folders `ids` of `root` in the subtree of `wanted`.
Query subtreeFoldersQuery(const QList<qint64> &ids, qint64 root, const QByteArray &wanted);
// (id, path) of the folders of `roots` whose path is one of `paths`.
Query foldersByPathQuery(const QList<qint64> &roots, const QList<QByteArray> &paths);
// Whether some name of the folders a condition picks holds a Chinese
// character: asked when a text that may have been typed as pinyin found
// nothing. Only for a moment: in an archive without such names it would
// read every name.
Query chineseNamesInSubtree(qint64 root, const QByteArray &wanted);
Query chineseNamesInFolders(const QList<qint64> &folders);
bool chineseNamesIn(Connection &db, const Query &where);
// What a reader's transaction starts and ends with: read-only, its limits
// set for itself alone.
QList<Query> readOnlyBegin(int queryMs);
Query readOnlyEnd();

} // namespace kestrune::teamindex
