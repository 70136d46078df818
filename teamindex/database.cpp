#include "teamindex/database.h"

#include <libpq-fe.h>

#include <QtEndian>

#include <cerrno>
#include <ctime>

#include <poll.h>

namespace kestrune::teamindex {

namespace {

qint64 nowMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

QString trimmed(const char *message)
{
    return QString::fromUtf8(message).trimmed();
}

} // namespace

Result::Result(pg_result *r) : m_result(r, PQclear)
{
    const ExecStatusType s = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    m_ok = s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK || s == PGRES_COPY_IN;
}

int Result::rows() const
{
    return m_result ? PQntuples(m_result.get()) : 0;
}

QByteArrayView Result::value(int row, int column) const
{
    return QByteArrayView(PQgetvalue(m_result.get(), row, column), PQgetlength(m_result.get(), row, column));
}

bool Result::isNull(int row, int column) const
{
    return PQgetisnull(m_result.get(), row, column);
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

Connection::Connection() = default;

Connection::~Connection()
{
    close();
}

void Connection::close()
{
    if (m_conn)
        PQfinish(m_conn);
    m_conn = nullptr;
}

bool Connection::usable()
{
    if (!m_conn)
        return false;
    pollfd p{PQsocket(m_conn), POLLIN, 0};
    if (p.fd < 0)
        return false;
    if (::poll(&p, 1, 0) > 0 && !PQconsumeInput(m_conn))
        return false;
    return PQstatus(m_conn) == CONNECTION_OK && PQtransactionStatus(m_conn) == PQTRANS_IDLE;
}

void Connection::fail(const QString &message)
{
    m_error = message;
    close();
}

bool Connection::waitSocket(bool forWrite, qint64 deadline)
{
    const int fd = PQsocket(m_conn);
    if (fd < 0) {
        fail(QStringLiteral("the connection is gone"));
        return false;
    }
    for (;;) {
        const qint64 left = deadline - nowMs();
        if (left <= 0) {
            fail(QStringLiteral("the server did not answer in time"));
            return false;
        }
        pollfd p{fd, short(forWrite ? POLLOUT : POLLIN), 0};
        const int n = ::poll(&p, 1, int(std::min<qint64>(left, 1000)));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR) {
            fail(QStringLiteral("waiting for the server failed"));
            return false;
        }
    }
}

bool Connection::open(const QByteArray &database, const Options &options)
{
    close();
    m_options = options;
    m_error.clear();
    const qint64 deadline = nowMs() + options.connectMs;
    // libpq's own limit too, in whole seconds, as a second guard.
    const QByteArray timeout = QByteArray::number(std::max(2, (options.connectMs + 999) / 1000));
    // A reader sets its limits in each transaction (execAll): a pooler in
    // transaction mode refuses settings sent with the connection.
    const QByteArray settings = "-c client_min_messages=warning -c statement_timeout=" + QByteArray::number(options.queryMs);
    const char *keywords[] = {"connect_timeout", "dbname", "client_encoding", "application_name", "options", nullptr};
    const char *values[] = {timeout.constData(), database.constData(), "UTF8", "kestrune",
                            options.readOnly ? nullptr : settings.constData(), nullptr};
    m_conn = PQconnectStartParams(keywords, values, 1);
    if (!m_conn) {
        m_error = QStringLiteral("out of memory");
        return false;
    }
    if (PQstatus(m_conn) == CONNECTION_BAD) {
        fail(trimmed(PQerrorMessage(m_conn)));
        return false;
    }
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    for (;;) {
        if (state == PGRES_POLLING_OK)
            break;
        if (state == PGRES_POLLING_FAILED) {
            fail(trimmed(PQerrorMessage(m_conn)));
            return false;
        }
        if (!waitSocket(state == PGRES_POLLING_WRITING, deadline))
            return false;
        state = PQconnectPoll(m_conn);
    }
    if (PQsetnonblocking(m_conn, 1) != 0) {
        fail(trimmed(PQerrorMessage(m_conn)));
        return false;
    }
    return true;
}

bool Connection::flushAll(qint64 deadline)
{
    for (;;) {
        const int r = PQflush(m_conn);
        if (r == 0)
            return true;
        if (r < 0) {
            fail(trimmed(PQerrorMessage(m_conn)));
            return false;
        }
        if (!waitSocket(true, deadline))
            return false;
    }
}

pg_result *Connection::nextResult(qint64 deadline, bool *timedOut)
{
    *timedOut = false;
    while (PQisBusy(m_conn)) {
        if (!waitSocket(false, deadline)) {
            *timedOut = true;
            return nullptr;
        }
        if (!PQconsumeInput(m_conn)) {
            fail(trimmed(PQerrorMessage(m_conn)));
            *timedOut = true;
            return nullptr;
        }
    }
    return PQgetResult(m_conn);
}

bool Connection::send(const QByteArray &sql, const QList<Param> &params)
{
    std::vector<const char *> values;
    std::vector<int> lengths, formats;
    for (const Param &p : params) {
        values.push_back(p.null ? nullptr : p.value.constData());
        lengths.push_back(int(p.value.size()));
        formats.push_back(p.binary ? 1 : 0);
    }
    if (PQsendQueryParams(m_conn, sql.constData(), int(params.size()), nullptr, values.data(), lengths.data(),
                          formats.data(), 1))
        return true;
    fail(trimmed(PQerrorMessage(m_conn)));
    return false;
}

Result Connection::exec(const QByteArray &sql, const QList<Param> &params)
{
    if (m_options.readOnly && m_conn)
        return execAll({{sql, params}}).front();
    return execOne(sql, params);
}

Result Connection::execOne(const QByteArray &sql, const QList<Param> &params)
{
    if (!m_conn) {
        if (m_error.isEmpty())
            m_error = QStringLiteral("not connected");
        return {};
    }
    // The server's statement_timeout ends the query first; this deadline
    // is for a server that stopped answering at all.
    const qint64 deadline = nowMs() + m_options.queryMs + 5000;
    // Several statements go as a simple query (its results come as text).
    if (params.isEmpty() && sql.contains(';')) {
        if (!PQsendQuery(m_conn, sql.constData())) {
            fail(trimmed(PQerrorMessage(m_conn)));
            return {};
        }
    } else if (!send(sql, params)) {
        return {};
    }
    Result last;
    bool failed = false;
    if (!flushAll(deadline) || !readResults(deadline, &failed, &last) || failed)
        return {};
    return last;
}

bool Connection::readResults(qint64 deadline, bool *failed, Result *last)
{
    for (;;) {
        bool timedOut = false;
        pg_result *r = nextResult(deadline, &timedOut);
        if (timedOut)
            return false;
        if (!r)
            return true;
        Result current(r);
        if (!current.ok() && !*failed) {
            *failed = true;
            m_error = trimmed(PQresultErrorMessage(r));
        }
        *last = current;
        // A COPY waits for its data: nothing more comes until it is sent.
        if (PQresultStatus(r) == PGRES_COPY_IN)
            return true;
    }
}

std::vector<Result> Connection::execAll(const QList<Query> &queries)
{
    std::vector<Result> out(std::size_t(queries.size()));
    if (!m_conn) {
        if (m_error.isEmpty())
            m_error = QStringLiteral("not connected");
        return out;
    }
    const qint64 deadline = nowMs() + m_options.queryMs + 5000;
    QList<Query> all;
    const qsizetype first = m_options.readOnly ? 2 : 0;
    if (m_options.readOnly) {
        all.append(Query{"BEGIN READ ONLY", {}});
        all.append(Query{"SELECT set_config('statement_timeout', $1, true), set_config('jit', 'off', true), "
                    "set_config('client_min_messages', 'warning', true)",
                    {Param::text(QByteArray::number(m_options.queryMs))}});
    }
    all += queries;
    if (m_options.readOnly)
        all.append(Query{"COMMIT", {}});
    if (!PQenterPipelineMode(m_conn)) {
        fail(trimmed(PQerrorMessage(m_conn)));
        return out;
    }
    for (const Query &q : std::as_const(all)) {
        if (!send(q.sql, q.params))
            return out;
    }
    if (!PQpipelineSync(m_conn)) {
        fail(trimmed(PQerrorMessage(m_conn)));
        return out;
    }
    if (!flushAll(deadline))
        return out;
    bool failed = false;
    for (qsizetype i = 0; i < all.size(); ++i) {
        Result last;
        if (!readResults(deadline, &failed, &last))
            return out;
        if (i >= first && i - first < queries.size())
            out[std::size_t(i - first)] = last;
    }
    for (;;) {
        bool timedOut = false;
        pg_result *r = nextResult(deadline, &timedOut);
        if (timedOut)
            return out;
        const bool synced = r && PQresultStatus(r) == PGRES_PIPELINE_SYNC;
        PQclear(r);
        if (synced)
            break;
        if (!r) {
            fail(QStringLiteral("the server's answers did not end as expected"));
            return out;
        }
    }
    if (!PQexitPipelineMode(m_conn)) {
        fail(trimmed(PQerrorMessage(m_conn)));
        return out;
    }
    // A statement that failed left its transaction open: the session is
    // usable again once it is rolled back.
    if (PQtransactionStatus(m_conn) == PQTRANS_INERROR) {
        const QString error = m_error;
        execOne("ROLLBACK", {});
        m_error = error;
    }
    return out;
}

bool Connection::copyIn(const QByteArray &sql, const QByteArray &data)
{
    const Result started = execOne(sql, {});
    if (!started.ok())
        return false;
    const qint64 deadline = nowMs() + m_options.queryMs + 5000 + data.size() / 1000;
    qsizetype at = 0;
    while (at < data.size()) {
        const qsizetype piece = std::min<qsizetype>(data.size() - at, 1 << 20);
        const int r = PQputCopyData(m_conn, data.constData() + at, int(piece));
        if (r < 0) {
            fail(trimmed(PQerrorMessage(m_conn)));
            return false;
        }
        if (r == 0) {
            if (!waitSocket(true, deadline) || !flushAll(deadline))
                return false;
            continue;
        }
        at += piece;
    }
    for (;;) {
        const int r = PQputCopyEnd(m_conn, nullptr);
        if (r < 0) {
            fail(trimmed(PQerrorMessage(m_conn)));
            return false;
        }
        if (r == 1)
            break;
        if (!waitSocket(true, deadline))
            return false;
    }
    bool failed = false;
    Result last;
    return flushAll(deadline) && readResults(deadline, &failed, &last) && !failed;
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
