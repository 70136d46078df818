// The team index's connection to PostgreSQL: libpq, loaded on first use
// (the component and the other commands start without it), driven without
// blocking so that our deadlines hold. What libpq does inside one call (a
// key derivation the server asks for, a message it announces) it does on a
// thread of its own that the caller leaves behind when its limit passes.
#include "teamindex/database.h"

#include "teamindex/store.h"

#include <QtEndian>

#include <libpq-fe.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

namespace kestrune::teamindex {

// A statement's rows: every cell's bytes in one buffer.
struct Rows {
    QByteArray data;
    std::vector<qsizetype> offsets; // per cell; -1: null
    std::vector<qint32> lengths;
    int columns = 0;
};

qint64 monotonicMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

QString readableText(QByteArrayView text, qsizetype limit)
{
    QString out;
    const QString decoded = QString::fromUtf8(text.first(std::min<qsizetype>(text.size(), limit * 4)));
    for (const QChar c : decoded) {
        if (out.size() >= limit) {
            out += QStringLiteral("...");
            break;
        }
        if (c == QChar::ReplacementCharacter)
            out += QLatin1Char('?');
        else if (c == QLatin1Char('\n') || c == QLatin1Char('\t'))
            out += QLatin1Char(' ');
        else if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    if (out.size() < limit && text.size() > limit * 4)
        out += QStringLiteral("...");
    return out.trimmed();
}

int Result::rows() const
{
    return m_rows && m_rows->columns > 0 ? int(m_rows->offsets.size() / std::size_t(m_rows->columns)) : 0;
}

int Result::columns() const
{
    return m_rows ? m_rows->columns : 0;
}

QByteArrayView Result::value(int row, int column) const
{
    if (!m_rows || row < 0 || row >= rows() || column < 0 || column >= m_rows->columns)
        return {};
    const std::size_t cell = std::size_t(row) * std::size_t(m_rows->columns) + std::size_t(column);
    const qsizetype at = m_rows->offsets[cell];
    return at < 0 ? QByteArrayView() : QByteArrayView(m_rows->data.constData() + at, m_rows->lengths[cell]);
}

bool Result::isNull(int row, int column) const
{
    if (!m_rows || row < 0 || row >= rows() || column < 0 || column >= m_rows->columns)
        return true;
    return m_rows->offsets[std::size_t(row) * std::size_t(m_rows->columns) + std::size_t(column)] < 0;
}

qint64 Result::integer(int row, int column) const
{
    const QByteArrayView v = value(row, column);
    switch (v.size()) {
    case 8: return qFromBigEndian<qint64>(v.data());
    case 4: return qFromBigEndian<qint32>(v.data());
    case 2: return qFromBigEndian<qint16>(v.data());
    default: return 0;
    }
}

bool Result::boolean(int row, int column) const
{
    const QByteArrayView v = value(row, column);
    return v.size() == 1 && v[0] != 0;
}

namespace {

#define KESTRUNE_LIBPQ_FUNCTIONS(X)                                                                            \
    X(PQclear) X(PQresultStatus) X(PQntuples) X(PQnfields) X(PQgetvalue) X(PQgetlength) X(PQgetisnull)        \
    X(PQfinish) X(PQsocket) X(PQconsumeInput) X(PQstatus) X(PQtransactionStatus) X(PQconnectStartParams)      \
    X(PQerrorMessage) X(PQconnectPoll) X(PQsetnonblocking) X(PQflush) X(PQisBusy) X(PQgetResult)               \
    X(PQsendQueryParams) X(PQsendQuery) X(PQresultErrorMessage) X(PQenterPipelineMode) X(PQpipelineSync)       \
    X(PQexitPipelineMode) X(PQputCopyData) X(PQputCopyEnd) X(PQsendFlushRequest) X(PQsetSingleRowMode)         \
    X(PQsetNoticeProcessor)

struct Libpq {
#define KESTRUNE_POINTER(name) decltype(&::name) name = nullptr;
    KESTRUNE_LIBPQ_FUNCTIONS(KESTRUNE_POINTER)
#undef KESTRUNE_POINTER
    QString error;
};

// Never destroyed: a thread left behind in libpq may still use it while
// the process ends.
const Libpq &libpq()
{
    static const Libpq *loaded = [] {
        auto *l = new Libpq;
        void *handle = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            l->error = QStringLiteral("libpq cannot be loaded: %1").arg(QString::fromLocal8Bit(::dlerror()));
            return l;
        }
#define KESTRUNE_RESOLVE(name)                                                                                 \
    l->name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));                                     \
    if (!l->name && l->error.isEmpty())                                                                         \
        l->error = QStringLiteral("libpq has no " #name " (libpq 14 or later is needed)");
        KESTRUNE_LIBPQ_FUNCTIONS(KESTRUNE_RESOLVE)
#undef KESTRUNE_RESOLVE
        return l;
    }();
    return *loaded;
}

QString messageOf(const char *message)
{
    return readableText(message ? QByteArrayView(message) : QByteArrayView());
}

// More than this in one answer is no team index's: the server is not one.
constexpr qsizetype kMaxAnswerBytes = qsizetype(512) << 20;

// How long a caller waits for libpq past the deadline the work itself keeps.
constexpr qint64 kGraceMs = 300;

} // namespace

// The outcome of one statement.
struct Outcome {
    bool ok = false;
    std::shared_ptr<Rows> rows;
};

// A PGconn and everything done with it. Owned jointly by the Connection and
// the thread doing its current work, so either may go first.
class Connection::Session {
public:
    explicit Session(const Libpq &pq) : m_pq(pq) {}
    ~Session() { close(); }

    QString failure;     // why the last call failed
    bool gaveUp = false; // ... by a limit of ours

    bool open(const QByteArray &database, const QByteArray &options, int connectSeconds, qint64 deadline)
    {
        const QByteArray timeout = QByteArray::number(connectSeconds);
        const char *keywords[] = {"connect_timeout", "dbname", "client_encoding", "application_name", "options", nullptr};
        const char *values[] = {timeout.constData(), database.constData(), "UTF8", "kestrune",
                                options.isEmpty() ? nullptr : options.constData(), nullptr};
        m_conn = m_pq.PQconnectStartParams(keywords, values, 1);
        if (!m_conn) {
            failure = QStringLiteral("out of memory");
            return false;
        }
        // The server's notices are not ours to print.
        m_pq.PQsetNoticeProcessor(m_conn, [](void *, const char *) {}, nullptr);
        PostgresPollingStatusType state = m_pq.PQstatus(m_conn) == CONNECTION_BAD ? PGRES_POLLING_FAILED
                                                                                   : PGRES_POLLING_WRITING;
        for (;;) {
            if (state == PGRES_POLLING_OK)
                break;
            if (state == PGRES_POLLING_FAILED)
                return broken(messageOf(m_pq.PQerrorMessage(m_conn)));
            if (!waitSocket(state == PGRES_POLLING_WRITING, deadline))
                return false;
            state = m_pq.PQconnectPoll(m_conn);
        }
        if (m_pq.PQsetnonblocking(m_conn, 1) != 0)
            return broken(messageOf(m_pq.PQerrorMessage(m_conn)));
        return true;
    }

    bool isOpen() const { return m_conn != nullptr; }

    bool usable()
    {
        if (!m_conn)
            return false;
        pollfd p{m_pq.PQsocket(m_conn), POLLIN, 0};
        if (p.fd < 0)
            return false;
        if (::poll(&p, 1, 0) > 0 && !m_pq.PQconsumeInput(m_conn))
            return false;
        return m_pq.PQstatus(m_conn) == CONNECTION_OK && m_pq.PQtransactionStatus(m_conn) == PQTRANS_IDLE;
    }

    bool inFailedTransaction() const { return m_conn && m_pq.PQtransactionStatus(m_conn) == PQTRANS_INERROR; }

    // The statements in one round trip (a statement without parameters and
    // with several parts as a simple query, alone); their rows come one at
    // a time, so that an answer past kMaxAnswerBytes is refused, not held.
    // After one fails the others fail too; `error` says why. False when the
    // session broke or a deadline passed.
    bool run(const QList<Query> &statements, qint64 deadline, qint64 firstAnswer, std::vector<Outcome> *out,
             QString *error)
    {
        out->assign(std::size_t(statements.size()), Outcome{});
        if (!m_conn)
            return broken(QStringLiteral("not connected"));
        m_firstAnswer = firstAnswer;
        m_answerBytes = 0;
        if (statements.size() == 1 && statements.front().params.isEmpty() && statements.front().sql.contains(';')) {
            if (!m_pq.PQsendQuery(m_conn, statements.front().sql.constData()))
                return broken(messageOf(m_pq.PQerrorMessage(m_conn)));
            m_pq.PQsetSingleRowMode(m_conn);
            bool failed = false;
            return flushAll(deadline) && readResults(deadline, &failed, &out->front(), error);
        }
        if (!m_pq.PQenterPipelineMode(m_conn))
            return broken(messageOf(m_pq.PQerrorMessage(m_conn)));
        for (const Query &q : statements) {
            if (!send(q) || !m_pq.PQsetSingleRowMode(m_conn))
                return broken(messageOf(m_pq.PQerrorMessage(m_conn)));
            // The server keeps its answers until the end unless asked: the
            // first statement's is the sign of life awaited.
            if (firstAnswer && &q == &statements.front() && !m_pq.PQsendFlushRequest(m_conn))
                return broken(messageOf(m_pq.PQerrorMessage(m_conn)));
        }
        if (!m_pq.PQpipelineSync(m_conn))
            return broken(messageOf(m_pq.PQerrorMessage(m_conn)));
        if (!flushAll(deadline))
            return false;
        bool failed = false;
        for (Outcome &o : *out)
            if (!readResults(deadline, &failed, &o, error))
                return false;
        for (;;) {
            PGresult *r = nullptr;
            if (!nextResult(deadline, &r))
                return false;
            const ExecStatusType status = r ? m_pq.PQresultStatus(r) : PGRES_EMPTY_QUERY;
            m_pq.PQclear(r);
            if (status == PGRES_PIPELINE_SYNC)
                break;
            // A COPY's data go by copyIn(): here it would wait for ever.
            if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH)
                return broken(QStringLiteral("a COPY runs only with its data"));
            if (!r)
                return broken(QStringLiteral("the server's answers did not end as expected"));
        }
        if (!m_pq.PQexitPipelineMode(m_conn))
            return broken(messageOf(m_pq.PQerrorMessage(m_conn)));
        return true;
    }

    // COPY ... FROM STDIN with `data`; false and `error` when it failed,
    // `broken` when the session is of no use any more.
    bool copyIn(const QByteArray &sql, const QByteArray &data, qint64 deadline, QString *error, bool *isBroken)
    {
        *isBroken = true;
        if (!m_conn)
            return broken(QStringLiteral("not connected"));
        if (!m_pq.PQsendQuery(m_conn, sql.constData()))
            return broken(messageOf(m_pq.PQerrorMessage(m_conn)));
        m_firstAnswer = 0;
        bool failed = false;
        Outcome started;
        if (!flushAll(deadline) || !readResults(deadline, &failed, &started, error))
            return false;
        if (failed) {
            *isBroken = false;
            return false;
        }
        qsizetype at = 0;
        while (at < data.size()) {
            const qsizetype piece = std::min<qsizetype>(data.size() - at, 1 << 20);
            const int r = m_pq.PQputCopyData(m_conn, data.constData() + at, int(piece));
            if (r < 0)
                return broken(messageOf(m_pq.PQerrorMessage(m_conn)));
            if (r == 0) {
                if (!waitSocket(true, deadline) || !flushAll(deadline))
                    return false;
                continue;
            }
            at += piece;
        }
        for (;;) {
            const int r = m_pq.PQputCopyEnd(m_conn, nullptr);
            if (r < 0)
                return broken(messageOf(m_pq.PQerrorMessage(m_conn)));
            if (r == 1)
                break;
            if (!waitSocket(true, deadline))
                return false;
        }
        Outcome last;
        if (!flushAll(deadline) || !readResults(deadline, &failed, &last, error))
            return false;
        *isBroken = false;
        return !failed;
    }

private:
    void close()
    {
        if (m_conn)
            m_pq.PQfinish(m_conn);
        m_conn = nullptr;
    }

    bool broken(const QString &why)
    {
        if (!why.isEmpty())
            failure = why;
        close();
        return false;
    }

    bool waitSocket(bool forWrite, qint64 deadline)
    {
        const int fd = m_pq.PQsocket(m_conn);
        if (fd < 0)
            return broken(QStringLiteral("the connection is gone"));
        for (;;) {
            const qint64 left = deadline - monotonicMs();
            if (left <= 0) {
                gaveUp = true;
                return broken(QStringLiteral("the server did not answer in time"));
            }
            pollfd p{fd, short(forWrite ? POLLOUT : POLLIN), 0};
            const int n = ::poll(&p, 1, int(std::min<qint64>(left, 1000)));
            if (n > 0)
                return true;
            if (n < 0 && errno != EINTR)
                return broken(QStringLiteral("waiting for the server failed"));
        }
    }

    bool flushAll(qint64 deadline)
    {
        for (;;) {
            const int r = m_pq.PQflush(m_conn);
            if (r == 0)
                return true;
            if (r < 0)
                return broken(messageOf(m_pq.PQerrorMessage(m_conn)));
            if (!waitSocket(true, deadline))
                return false;
        }
    }

    // The next result, null at a statement's end; false when the deadline
    // passed or the session broke.
    bool nextResult(qint64 deadline, PGresult **result)
    {
        while (m_pq.PQisBusy(m_conn)) {
            const qint64 until = m_firstAnswer ? std::min(deadline, m_firstAnswer) : deadline;
            if (!waitSocket(false, until)) {
                // No sign of life at all: a session whose server is gone.
                gaveUp = gaveUp && until == deadline;
                return false;
            }
            m_firstAnswer = 0;
            if (!m_pq.PQconsumeInput(m_conn))
                return broken(messageOf(m_pq.PQerrorMessage(m_conn)));
        }
        *result = m_pq.PQgetResult(m_conn);
        return true;
    }

    // Adds the rows of `r` to `out`.
    bool takeRows(PGresult *r, Outcome *out)
    {
        if (!out->rows) {
            out->rows = std::make_shared<Rows>();
            out->rows->columns = m_pq.PQnfields(r);
        }
        Rows &rows = *out->rows;
        if (m_pq.PQnfields(r) != rows.columns)
            return broken(QStringLiteral("the server's rows changed their number of columns"));
        const int n = m_pq.PQntuples(r);
        for (int i = 0; i < n; ++i) {
            for (int c = 0; c < rows.columns; ++c) {
                if (m_pq.PQgetisnull(r, i, c)) {
                    rows.offsets.push_back(-1);
                    rows.lengths.push_back(0);
                    continue;
                }
                const int length = m_pq.PQgetlength(r, i, c);
                m_answerBytes += length + 16;
                if (m_answerBytes > kMaxAnswerBytes) {
                    gaveUp = true;
                    return broken(QStringLiteral("the server's answer is larger than %1 MiB").arg(kMaxAnswerBytes >> 20));
                }
                rows.offsets.push_back(rows.data.size());
                rows.lengths.push_back(length);
                rows.data.append(m_pq.PQgetvalue(r, i, c), length);
            }
        }
        return true;
    }

    // One statement's results up to its end: its rows into `out`, the first
    // error into `error` (`failed` set then).
    bool readResults(qint64 deadline, bool *failed, Outcome *out, QString *error)
    {
        for (;;) {
            // Rows that never end keep libpq from ever being busy.
            if (monotonicMs() >= deadline) {
                gaveUp = true;
                return broken(QStringLiteral("the server did not answer in time"));
            }
            PGresult *r = nullptr;
            if (!nextResult(deadline, &r))
                return false;
            if (!r)
                return true;
            const ExecStatusType s = m_pq.PQresultStatus(r);
            bool kept = true;
            if (s == PGRES_SINGLE_TUPLE || s == PGRES_TUPLES_OK) {
                out->ok = true;
                kept = takeRows(r, out);
            } else if (s == PGRES_COMMAND_OK || s == PGRES_COPY_IN) {
                out->ok = true;
            } else {
                out->ok = false;
                out->rows.reset();
                if (!*failed) {
                    *failed = true;
                    *error = messageOf(m_pq.PQresultErrorMessage(r));
                }
            }
            m_pq.PQclear(r);
            if (!kept)
                return false;
            // A COPY waits for its data: nothing more comes until it is sent.
            if (s == PGRES_COPY_IN)
                return true;
        }
    }

    bool send(const Query &q)
    {
        std::vector<const char *> values;
        std::vector<int> lengths, formats;
        for (const Param &p : q.params) {
            values.push_back(p.null ? nullptr : p.value.constData());
            lengths.push_back(int(p.value.size()));
            formats.push_back(p.binary ? 1 : 0);
        }
        return m_pq.PQsendQueryParams(m_conn, q.sql.constData(), int(q.params.size()), nullptr, values.data(),
                                      lengths.data(), formats.data(), 1);
    }

    const Libpq &m_pq;
    PGconn *m_conn = nullptr;
    qint64 m_firstAnswer = 0; // until the server has said something
    qsizetype m_answerBytes = 0;
};

namespace {

// Threads doing libpq work, left behind or not.
std::atomic<int> g_working{0};

// A process that ends while a thread is still inside libpq (a key
// derivation of minutes) ends at once: the libraries' own clean-up at exit
// (OpenSSL's) would pull their state from under that thread. Registered
// each time one is left behind, so it runs before every clean-up
// registered until then.
void endAtOnceIfWorking(int status, void *)
{
    if (g_working.load() == 0)
        return;
    std::fflush(nullptr);
    ::_exit(status);
}

// Runs `work` on a thread of its own and waits for it until `until`: false
// when it was left behind then. What it touches it must own.
bool runBounded(qint64 until, std::function<void()> work)
{
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    ++g_working;
    try {
        std::thread([done, work = std::move(work)] {
            work();
            std::lock_guard lock(done->mutex);
            done->done = true;
            --g_working;
            done->cv.notify_all();
        }).detach();
    } catch (const std::system_error &) {
        --g_working;
        return false;
    }
    std::unique_lock lock(done->mutex);
    const qint64 left = std::max<qint64>(0, until - monotonicMs());
    if (done->cv.wait_for(lock, std::chrono::milliseconds(left), [&] { return done->done; }))
        return true;
    ::on_exit(endAtOnceIfWorking, nullptr);
    return false;
}

} // namespace

Connection::Connection() = default;

Connection::~Connection() = default;

QString Connection::error() const
{
    return m_error.isEmpty() ? QStringLiteral("the server's answer could not be read") : readableText(m_error.toUtf8());
}

bool Connection::isOpen() const
{
    return m_session != nullptr;
}

void Connection::close()
{
    m_session.reset();
}

bool Connection::usable()
{
    if (m_session && !m_session->usable())
        m_session.reset();
    return m_session != nullptr;
}

void Connection::leftBehind()
{
    m_session.reset();
    m_error = QStringLiteral("the server did not answer in time");
    m_gaveUp = true;
}

bool Connection::open(const QByteArray &database, const Options &options)
{
    close();
    m_options = options;
    m_error.clear();
    m_gaveUp = false;
    const Libpq &pq = libpq();
    if (!pq.error.isEmpty()) {
        m_error = pq.error;
        return false;
    }
    // A reader sets its limits in each transaction (execAll): a pooler in
    // transaction mode refuses settings sent with the connection.
    QByteArray settings;
    if (!options.readOnly)
        settings = "-c client_min_messages=warning -c statement_timeout=" + QByteArray::number(options.queryMs);
    const qint64 deadline = monotonicMs() + options.connectMs;
    const int seconds = std::max(2, (options.connectMs + 999) / 1000);
    auto session = std::make_shared<Session>(pq);
    auto opened = std::make_shared<bool>(false);
    if (!runBounded(deadline + kGraceMs, [session, opened, database, settings, seconds, deadline] {
            *opened = session->open(database, settings, seconds, deadline);
        })) {
        leftBehind();
        return false;
    }
    if (!*opened) {
        m_error = session->failure;
        return false;
    }
    m_session = std::move(session);
    return true;
}

qint64 Connection::queryDeadline() const
{
    // The server's statement_timeout ends the query first; this deadline
    // is for a server that stopped answering at all.
    return monotonicMs() + m_options.queryMs + 500;
}

bool Connection::runAll(const QList<Query> &statements, qint64 firstAnswer, std::vector<Outcome> *out)
{
    if (!m_session) {
        if (m_error.isEmpty())
            m_error = QStringLiteral("not connected");
        out->assign(std::size_t(statements.size()), Outcome{});
        return false;
    }
    struct Call {
        std::vector<Outcome> out;
        QString error;
        bool ran = false;
        bool gaveUp = false;
    };
    auto call = std::make_shared<Call>();
    const qint64 deadline = queryDeadline();
    if (!runBounded(deadline + kGraceMs, [session = m_session, call, statements, deadline, firstAnswer] {
            session->gaveUp = false;
            call->ran = session->run(statements, deadline, firstAnswer, &call->out, &call->error);
            if (!call->ran && call->error.isEmpty())
                call->error = session->failure;
            call->gaveUp = session->gaveUp;
        })) {
        leftBehind();
        out->assign(std::size_t(statements.size()), Outcome{});
        return false;
    }
    if (!call->error.isEmpty())
        m_error = call->error;
    *out = std::move(call->out);
    out->resize(std::size_t(statements.size()));
    m_gaveUp = call->gaveUp;
    if (!call->ran)
        m_session.reset();
    return call->ran;
}

Result Connection::exec(const QByteArray &sql, const QList<Param> &params)
{
    if (m_options.readOnly && m_session)
        return execAll({{sql, params}}).front();
    return execOne(sql, params);
}

Result Connection::execOne(const QByteArray &sql, const QList<Param> &params)
{
    std::vector<Outcome> out;
    if (!runAll({Query{sql, params}}, 0, &out))
        return {};
    return Result(out.front().ok, out.front().rows);
}

std::vector<Result> Connection::execAll(const QList<Query> &queries, int answerMs)
{
    std::vector<Result> results(std::size_t(queries.size()));
    QList<Query> all;
    const qsizetype first = m_options.readOnly ? 2 : 0;
    if (m_options.readOnly)
        all += readOnlyBegin(m_options.queryMs);
    all += queries;
    if (m_options.readOnly)
        all.append(readOnlyEnd());
    std::vector<Outcome> out;
    if (!runAll(all, answerMs > 0 ? monotonicMs() + answerMs : 0, &out))
        return results;
    for (qsizetype i = 0; i < queries.size(); ++i)
        results[std::size_t(i)] = Result(out[std::size_t(first + i)].ok, out[std::size_t(first + i)].rows);
    // A statement that failed left its transaction open: the session is
    // usable again once it is rolled back.
    if (m_session && m_session->inFailedTransaction()) {
        const QString kept = m_error;
        execOne("ROLLBACK", {});
        m_error = kept;
    }
    return results;
}

bool Connection::copyIn(const QByteArray &sql, const QByteArray &data)
{
    if (!m_session) {
        if (m_error.isEmpty())
            m_error = QStringLiteral("not connected");
        return false;
    }
    struct Call {
        QString error;
        bool done = false;
        bool broken = false;
    };
    auto call = std::make_shared<Call>();
    const qint64 deadline = queryDeadline() + data.size() / 1000;
    if (!runBounded(deadline + kGraceMs, [session = m_session, call, sql, data, deadline] {
            call->done = session->copyIn(sql, data, deadline, &call->error, &call->broken);
            if (call->broken && call->error.isEmpty())
                call->error = session->failure;
        })) {
        leftBehind();
        return false;
    }
    if (!call->error.isEmpty())
        m_error = call->error;
    if (call->broken)
        m_session.reset();
    return call->done;
}

void appendCopyText(QByteArray &out, QByteArrayView text)
{
    for (const char c : text) {
        switch (c) {
        case '\\': out.append("\\\\"); break;
        case '\t': out.append("\\t"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        default: out.append(c);
        }
    }
}

void appendCopyBytea(QByteArray &out, QByteArrayView bytes)
{
    static const char hex[] = "0123456789abcdef";
    out.append("\\\\x");
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out.append(hex[b >> 4]);
        out.append(hex[b & 15]);
    }
}

QByteArray byteaArray(const QList<QByteArray> &items)
{
    QByteArray out = "{";
    for (const QByteArray &b : items) {
        if (out.size() > 1)
            out.append(',');
        out.append('"');
        appendCopyBytea(out, b);
        out.append('"');
    }
    out.append('}');
    return out;
}

QByteArray intArray(const QList<qint64> &items)
{
    QByteArray out = "{";
    for (const qint64 v : items) {
        if (out.size() > 1)
            out.append(',');
        out.append(QByteArray::number(v));
    }
    out.append('}');
    return out;
}

QByteArray likeLiteral(QByteArrayView text)
{
    QByteArray out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == '%' || c == '_' || c == '\\')
            out.append('\\');
        out.append(c);
    }
    return out;
}

} // namespace kestrune::teamindex
