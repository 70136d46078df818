// What the index's files share about SQLite: a prepared statement that
// finalizes itself, and the small helpers around it. Internal to index/.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include "search/source.h"

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kestrune::indexdb {

inline QString sqliteText(sqlite3 *db)
{
    return QString::fromUtf8(db ? sqlite3_errmsg(db) : "cannot allocate");
}

// A prepared statement, finalized when it goes.
class Statement {
public:
    Statement(sqlite3 *db, const char *sql) { m_rc = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr); }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    bool ok() const { return m_rc == SQLITE_OK; }
    sqlite3_stmt *get() const { return m_stmt; }
    void bind(int i, QByteArrayView bytes)
    {
        // A zero-length blob, never NULL: the root's own path is "".
        sqlite3_bind_blob(m_stmt, i, bytes.data() ? bytes.data() : "", int(bytes.size()), SQLITE_TRANSIENT);
    }
    void bind(int i, std::int64_t v) { sqlite3_bind_int64(m_stmt, i, v); }
    void bindText(int i, const std::string &text)
    {
        sqlite3_bind_text(m_stmt, i, text.data(), int(text.size()), SQLITE_TRANSIENT);
    }
    bool isNull(int col) const { return sqlite3_column_type(m_stmt, col) == SQLITE_NULL; }
    int step() { return sqlite3_step(m_stmt); }
    void reset()
    {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
    std::int64_t integer(int col) const { return sqlite3_column_int64(m_stmt, col); }
    // Valid until the next step.
    QByteArrayView view(int col) const
    {
        const void *p = sqlite3_column_blob(m_stmt, col);
        return QByteArrayView(static_cast<const char *>(p), sqlite3_column_bytes(m_stmt, col));
    }
    QByteArray blob(int col) const
    {
        const void *p = sqlite3_column_blob(m_stmt, col);
        return QByteArray(static_cast<const char *>(p), sqlite3_column_bytes(m_stmt, col));
    }

private:
    sqlite3_stmt *m_stmt = nullptr;
    int m_rc;
};

inline bool exec(sqlite3 *db, const char *sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

inline QByteArray below(const QByteArray &root, const QByteArray &path)
{
    if (path == root)
        return QByteArray("");
    return path.mid(root.size() + (root.endsWith('/') ? 0 : 1));
}

// The name index (a full-text table of trigrams over each folder's file
// names, see namegrams::folderText), kept with the folders in the same
// transaction; defined in names.cpp.
class Grams {
public:
    explicit Grams(sqlite3 *db);
    bool ok() const { return m_add.ok() && m_remove.ok(); }
    // The folder `id` with these names is indexed, or no longer.
    bool add(std::int64_t id, QByteArrayView names, std::uint32_t subfolders, std::uint32_t files, std::uint32_t links);
    bool remove(std::int64_t id, QByteArrayView names, std::uint32_t subfolders, std::uint32_t files,
                std::uint32_t links);

private:
    Statement m_add;
    Statement m_remove;
};

// Deletes the folders that `where` (SQL on the folders table) selects,
// their names leaving the name index with them; `bind` binds its
// parameters. False when a step failed.
bool dropFolders(sqlite3 *db, const char *where, const std::function<void(Statement &)> &bind);

// The folders whose file names hold each of `grams` (namegrams::of), by
// id, of every root: 1; -1 past DiskIndex::kMostCandidates (or without a
// name index); 0 when the read failed.
int candidateIds(sqlite3 *db, const std::vector<std::string> &grams, std::vector<std::int64_t> *found);
// Hands to `row` each of the folders `found` of root `id` that the root's
// own row leads to through the rows held; rows that do not hold what they
// say count in `dropped`. 0 when a read failed.
int candidatesIn(sqlite3 *db, std::int64_t id, const std::vector<std::int64_t> &found,
                 const std::function<void(const FolderRow &)> &row, qsizetype *dropped);

inline bool isCorruption(int rc)
{
    rc &= 0xff;
    return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

} // namespace kestrune::indexdb
