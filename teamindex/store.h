// The team index's tables and the few statements on them: every word of SQL
// the rest of the code uses is here.
#pragma once

#include "search/scan.h"
#include "teamindex/database.h"

#include <QByteArray>
#include <QList>

#include <optional>

namespace kestrune::teamindex {

constexpr int kSchemaVersion = 1;

// Creates the tables and indexes where they are missing; refuses a
// database made by a later version.
bool ensureSchema(Connection &db, QString *error);

struct RootRow {
    qint64 id = 0;
    QByteArray path; // as the indexer sees it
    bool complete = false;
};
std::optional<QList<RootRow>> loadRoots(Connection &db);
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

// "P/" for the folders below P.
QByteArray childPrefix(const QByteArray &path);

} // namespace kestrune::teamindex
