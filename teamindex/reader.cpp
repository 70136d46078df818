#include "teamindex/reader.h"

#include <algorithm>
#include <chrono>

namespace kestrune::teamindex {

namespace {

qint64 nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

ReaderPool::~ReaderPool() = default;

void ReaderPool::closeStale(qint64 now)
{
    std::erase_if(m_idle, [&](const Idle &i) { return now - i.since >= m_idleMs; });
}

std::unique_ptr<Connection> ReaderPool::take(const QByteArray &database)
{
    std::unique_ptr<Connection> db;
    {
        std::lock_guard lock(m_mutex);
        closeStale(nowMs());
        // The most recently used first: it is the one most likely still warm.
        for (auto it = m_idle.rbegin(); it != m_idle.rend(); ++it) {
            if (it->database == database) {
                db = std::move(it->db);
                m_idle.erase(std::next(it).base());
                break;
            }
        }
    }
    if (db && !db->usable())
        db.reset();
    return db;
}

void ReaderPool::give(const QByteArray &database, std::unique_ptr<Connection> db)
{
    if (!db || !db->usable())
        return;
    std::lock_guard lock(m_mutex);
    const qint64 now = nowMs();
    closeStale(now);
    m_idle.push_back({database, std::move(db), now});
    // A few idle per database at most: the oldest goes.
    const auto same = std::count_if(m_idle.begin(), m_idle.end(), [&](const Idle &i) { return i.database == database; });
    if (same > 4) {
        const auto oldest = std::find_if(m_idle.begin(), m_idle.end(), [&](const Idle &i) { return i.database == database; });
        m_idle.erase(oldest);
    }
}

bool withReader(ReaderPool *pool, const Archive &archive, const TeamLimits &limits, QString *note,
                const std::function<bool(Connection &db, const QList<RootRow> &roots)> &work)
{
    const QString where = QString::fromLocal8Bit(archive.path);
    bool mayLend = pool != nullptr;
    for (;;) {
        std::unique_ptr<Connection> db = mayLend ? pool->take(archive.database) : nullptr;
        const bool lent = db != nullptr;
        if (!lent) {
            db = std::make_unique<Connection>();
            Connection::Options options;
            options.connectMs = limits.connectMs;
            options.queryMs = limits.queryMs;
            options.readOnly = true;
            if (!db->open(archive.database, options)) {
                *note = QStringLiteral("the team index of %1 cannot be reached (%2)").arg(where, db->error());
                return false;
            }
        }
        const auto roots = loadRoots(*db);
        const bool done = roots && work(*db, *roots);
        // A query that failed with the session still open was answered by
        // the server: asking again would not change it.
        if (lent && !done && !db->isOpen()) {
            mayLend = false;
            continue;
        }
        if (!roots)
            *note = QStringLiteral("the team index of %1 cannot be read (%2)").arg(where, db->error());
        else if (done)
            note->clear(); // what a first try on a lent session said
        if (pool)
            pool->give(archive.database, std::move(db));
        return done;
    }
}

} // namespace kestrune::teamindex
