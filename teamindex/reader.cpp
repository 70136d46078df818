/*
 * Keeps read-only Connections open per database string and runs reader work on one. ReaderPool's
 * idle list, its single opening-ahead thread and its last failure all sit under m_mutex; take()
 * waits on m_opened while that same database is being opened ahead, so the caller gets that
 * session or its error. withReader borrows or opens a session, sends the roots query and the
 * caller's statements in one round trip, runs the work, retries once on a fresh session when a
 * lent one dropped, and hands the session back.
 */
#include "teamindex/reader.h"

#include <algorithm>

namespace kestrune::teamindex {

QString shownBytes(QByteArrayView bytes)
{
    return readableText(bytes, 200);
}

namespace {

// The limits' connect and query times, on a session opened read-only.
Connection::Options readerOptions(const TeamLimits &limits)
{
    Connection::Options options;
    options.connectMs = limits.connectMs;
    options.queryMs = limits.queryMs;
    options.readOnly = true;
    return options;
}

} // namespace

// Joined so the opener never touches a destroyed pool; this can wait for a connect still running.
ReaderPool::~ReaderPool()
{
    if (m_opener.joinable())
        m_opener.join();
}

// An entry whose age reaches m_idleMs is erased with its Connection: with 60000, one kept at 10000
// goes at 70000.
void ReaderPool::closeStale(qint64 now)
{
    std::erase_if(m_idle, [&](const Idle &i) { return now - i.since >= m_idleMs; });
}

// One open ahead at a time for any database: a call returns while another database is being
// opened.
void ReaderPool::openAhead(const QByteArray &database, const TeamLimits &limits)
{
    std::lock_guard lock(m_mutex);
    if (!m_opening.isEmpty()
        || std::any_of(m_idle.begin(), m_idle.end(), [&](const Idle &i) { return i.database == database; }))
        return;
    // Under m_mutex with m_opening empty, the thread has already cleared it and let the lock go,
    // so this waits only for its exit.
    if (m_opener.joinable())
        m_opener.join(); // done: m_opening is empty
    m_opening = database;
    // The session is opened without the lock; only storing the result takes it.
    m_opener = std::thread([this, database, options = readerOptions(limits)] {
        auto db = std::make_unique<Connection>();
        const bool opened = db->open(database, options);
        std::lock_guard held(m_mutex);
        if (opened) {
            keep(database, std::move(db));
        } else {
            m_failedOn = database;
            m_failure = db->error();
        }
        m_opening.clear();
        m_opened.notify_all();
    });
}

std::unique_ptr<Connection> ReaderPool::take(const QByteArray &database, QString *failed)
{
    std::unique_ptr<Connection> db;
    {
        std::unique_lock lock(m_mutex);
        // Its own deadline bounds the wait.
        m_opened.wait(lock, [&] { return m_opening != database; });
        closeStale(monotonicMs());
        // The most recently used first: it is the one most likely still warm.
        for (auto it = m_idle.rbegin(); it != m_idle.rend(); ++it) {
            if (it->database == database) {
                db = std::move(it->db);
                // std::next(it).base() is the forward iterator to the element `it` points at.
                m_idle.erase(std::next(it).base());
                break;
            }
        }
        // An ahead failure is told once: it is cleared even when no `failed` was given or a
        // session was found.
        if (!db && m_failedOn == database && failed)
            *failed = m_failure;
        if (m_failedOn == database)
            m_failedOn.clear();
    }
    // Outside the lock, since usable() may read the socket; a dead session gives null, and the
    // caller opens its own.
    if (db && !db->usable())
        db.reset();
    return db;
}

void ReaderPool::give(const QByteArray &database, std::unique_ptr<Connection> db)
{
    if (!db || !db->usable())
        return;
    std::lock_guard lock(m_mutex);
    keep(database, std::move(db));
}

void ReaderPool::keep(const QByteArray &database, std::unique_ptr<Connection> db)
{
    const qint64 now = monotonicMs();
    closeStale(now);
    // Pushed at the back, so later entries are more recent, which take()'s reverse search relies
    // on.
    m_idle.push_back({database, std::move(db), now});
    // A few idle per database at most: the oldest goes.
    const auto same = std::count_if(m_idle.begin(), m_idle.end(), [&](const Idle &i) { return i.database == database; });
    if (same > 4) {
        const auto oldest = std::find_if(m_idle.begin(), m_idle.end(), [&](const Idle &i) { return i.database == database; });
        m_idle.erase(oldest);
    }
}

bool withReader(ReaderPool *pool, const Archive &archive, const TeamLimits &limits, QString *note,
                const QList<Query> &ahead, const ReaderWork &work)
{
    const QString where = QString::fromLocal8Bit(archive.path);
    bool mayLend = pool != nullptr;
    // At most two passes: the second runs on a session of its own, with mayLend false.
    for (;;) {
        QString failed;
        std::unique_ptr<Connection> db = mayLend ? pool->take(archive.database, &failed) : nullptr;
        // Set only when this database's open ahead failed; it is not retried here.
        if (!failed.isEmpty()) {
            *note = QStringLiteral("the team index of %1 cannot be reached (%2)").arg(where, failed);
            return false;
        }
        const bool lent = db != nullptr;
        if (!lent) {
            db = std::make_unique<Connection>();
            if (!db->open(archive.database, readerOptions(limits))) {
                *note = QStringLiteral("the team index of %1 cannot be reached (%2)").arg(where, db->error());
                return false;
            }
        }
        // The roots and what the caller asks ahead in one round trip. A
        // session kept idle must answer as soon as a new one would: its
        // server may be gone without a word (a host lost, a failover).
        std::vector<Result> results = db->execAll(QList<Query>{rootsQuery()} + ahead, lent ? limits.connectMs : 0);
        const auto roots = rootsFrom(results.front());
        const int rootsColumns = results.front().columns();
        // The roots' result removed, `work` sees those of `ahead` at the indexes of `ahead`.
        results.erase(results.begin());
        const bool done = roots && work(*db, *roots, results);
        // A query that failed with the session still open was answered by
        // the server: asking again would not change it.
        if (lent && !done && !db->isOpen() && !db->gaveUp()) {
            mayLend = false;
            continue;
        }
        // A column count other than 4 or 0 gets a note of its own.
        if (!roots && rootsColumns != 4 && rootsColumns != 0)
            *note = QStringLiteral("the team index of %1 cannot be read (the server answered with %2 columns where 4 "
                                   "were asked)").arg(where).arg(rootsColumns);
        else if (!roots)
            *note = QStringLiteral("the team index of %1 cannot be read (%2)").arg(where, db->error());
        else if (done)
            note->clear(); // what a first try on a lent session said
        // Handed back even after a failure; give() drops it when no longer usable.
        if (pool)
            pool->give(archive.database, std::move(db));
        return done;
    }
}

bool withReader(ReaderPool *pool, const Archive &archive, const TeamLimits &limits, QString *note,
                const std::function<bool(Connection &db, const QList<RootRow> &roots)> &work)
{
    // No statements ahead, so the roots query goes alone.
    return withReader(pool, archive, limits, note, {},
                      [&](Connection &db, const QList<RootRow> &roots, const std::vector<Result> &) {
                          return work(db, roots);
                      });
}

} // namespace kestrune::teamindex
