// What the index's files share about SQLite: a prepared statement that
// finalizes itself, and the small helpers around it. Internal to index/.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <sqlite3.h>

#include <cstdint>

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

inline bool isCorruption(int rc)
{
    rc &= 0xff;
    return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

} // namespace kestrune::indexdb
