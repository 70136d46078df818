// What the clients of the team index share: paths of an archive as clients
// and the indexer see them, a walk's order, and the read-only session.
// Internal to the team index.
#pragma once

#include "search/names.h"
#include "search/source.h"
#include "teamindex/client.h"
#include "teamindex/database.h"
#include "teamindex/store.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kestrune::teamindex {

// A walk's order: depth first, siblings by folded name, ties by bytes.
struct WalkKey {
    std::vector<std::pair<std::string, QByteArray>> parts;
    bool operator<(const WalkKey &o) const { return parts < o.parts; }
};

// A name read back from the database is one path component below the folder
// it was listed in, by the rule the user's index keeps (isOneComponent).
// Anything else is a row that would lead elsewhere, and is not used.

// A folder path read back from the database: `top` itself, or below it by
// components that each pass isOneComponent().
inline bool pathBelow(QByteArrayView path, QByteArrayView top)
{
    if (path == top)
        return true;
    const QByteArrayView prefix = top.endsWith('/') ? top : QByteArrayView();
    qsizetype at = 0;
    if (!prefix.isEmpty()) {
        if (!path.startsWith(prefix))
            return false;
        at = prefix.size();
    } else {
        if (path.size() <= top.size() || !path.startsWith(top) || path[top.size()] != '/')
            return false;
        at = top.size() + 1;
    }
    while (at <= path.size()) {
        qsizetype end = path.indexOf('/', at);
        if (end < 0)
            end = path.size();
        if (!isOneComponent(path.sliced(at, end - at)))
            return false;
        at = end + 1;
    }
    return true;
}

// What is said of a row that breaks those rules: its bytes, printable.
QString shownBytes(QByteArrayView bytes);

inline WalkKey walkKey(const QByteArray &relative)
{
    WalkKey key;
    for (const QByteArray &part : relative.split('/')) {
        if (part.isEmpty())
            continue;
        std::string k;
        names::appendSortKey(part, k);
        key.parts.emplace_back(std::move(k), part);
    }
    return key;
}

// Read-only sessions kept open between the jobs of one process: a new
// session costs far more than a selective query (the server starts a
// process for it, which faults in its shared buffers). Each is lent to one
// job at a time; a job that finds none idle opens its own. Idle ones are
// closed after `idleMs` (looked at when the pool is next used) and with the
// pool.
class ReaderPool {
public:
    explicit ReaderPool(int idleMs = 60000) : m_idleMs(idleMs) {}
    ~ReaderPool();
    ReaderPool(const ReaderPool &) = delete;
    ReaderPool &operator=(const ReaderPool &) = delete;

    // Starts opening a session on `database` on a thread of its own, for
    // the next take(), while the caller goes on; nothing when one is idle
    // or being opened.
    void openAhead(const QByteArray &database, const TeamLimits &limits);
    // An idle session on `database` still usable, or null. One being opened
    // ahead is waited for; when that failed, null and `failed` says why.
    std::unique_ptr<Connection> take(const QByteArray &database, QString *failed = nullptr);
    void give(const QByteArray &database, std::unique_ptr<Connection> db);

private:
    struct Idle {
        QByteArray database;
        std::unique_ptr<Connection> db;
        qint64 since = 0;
    };
    void closeStale(qint64 now); // m_mutex held
    void keep(const QByteArray &database, std::unique_ptr<Connection> db); // m_mutex held

    const int m_idleMs;
    std::mutex m_mutex;
    std::condition_variable m_opened;
    std::vector<Idle> m_idle;
    std::thread m_opener;
    QByteArray m_opening;    // the database being opened ahead, if any
    QByteArray m_failedOn;   // where opening ahead last failed ...
    QString m_failure;       // ... and why, until a take() is told
};

// Runs `work` on a read-only session of the archive's database (from `pool`
// when it has one) with the roots the database holds and the results of
// `ahead`, statements sent with the roots' in the same round trip; `work`
// returns false when it cannot give an answer, having set `note`. A lent
// session found gone half way (the server restarted) is replaced once and
// `work` run again. False and `note` (for stderr) when no session or no
// roots.
using ReaderWork =
    std::function<bool(Connection &db, const QList<RootRow> &roots, const std::vector<Result> &ahead)>;
bool withReader(ReaderPool *pool, const Archive &archive, const TeamLimits &limits, QString *note,
                const QList<Query> &ahead, const ReaderWork &work);
bool withReader(ReaderPool *pool, const Archive &archive, const TeamLimits &limits, QString *note,
                const std::function<bool(Connection &db, const QList<RootRow> &roots)> &work);

} // namespace kestrune::teamindex
