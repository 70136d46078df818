// The connections our own client leaves to libpq (TLS, Kerberos, services,
// several hosts). libpq is loaded on the first of them, so that a search
// over a local socket never pays for it and the libraries it needs.
#include "teamindex/link.h"

#include <libpq-fe.h>

#include <cerrno>

#include <dlfcn.h>
#include <poll.h>

namespace kestrune::teamindex {

namespace {

// An X-macro naming every libpq function this code calls; each use expands X once per name, so the
// pointer fields of Libpq and the dlsym lookups always stay in step, and a new call needs its name
// added here.
#define KESTRUNE_LIBPQ_FUNCTIONS(X)                                                                            \
    X(PQclear) X(PQresultStatus) X(PQntuples) X(PQnfields) X(PQgetvalue) X(PQgetlength) X(PQgetisnull)        \
    X(PQfinish) X(PQsocket) X(PQconsumeInput) X(PQstatus) X(PQtransactionStatus) X(PQconnectStartParams)      \
    X(PQerrorMessage) X(PQconnectPoll) X(PQsetnonblocking) X(PQflush) X(PQisBusy) X(PQgetResult)               \
    X(PQsendQueryParams) X(PQsendQuery) X(PQresultErrorMessage) X(PQenterPipelineMode) X(PQpipelineSync)       \
    X(PQexitPipelineMode) X(PQputCopyData) X(PQputCopyEnd) X(PQsendFlushRequest)

// The resolved entry points, each typed from its libpq-fe.h declaration through decltype; a
// non-empty `error` means the table must not be used.
struct Libpq {
#define KESTRUNE_POINTER(name) decltype(&::name) name = nullptr;
    KESTRUNE_LIBPQ_FUNCTIONS(KESTRUNE_POINTER)
#undef KESTRUNE_POINTER
    QString error;
};

// Loaded at most once per process: a function-local static is initialised thread-safely by the
// language, and a failure is kept as well, so later calls neither retry dlopen nor block. The
// handle is never closed.
const Libpq &libpq()
{
    static const Libpq loaded = [] {
        Libpq l;
        // RTLD_NOW resolves all of libpq's symbols at load time; RTLD_LOCAL keeps them out of the
        // global namespace.
        void *handle = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            l.error = QStringLiteral("libpq cannot be loaded: %1").arg(QString::fromLocal8Bit(::dlerror()));
            return l;
        }
// Only the first missing name is recorded, though lookup goes on for the rest; that non-empty
// error alone makes openLibpq refuse the whole table.
#define KESTRUNE_RESOLVE(name)                                                                                 \
    l.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));                                      \
    if (!l.name && l.error.isEmpty())                                                                           \
        l.error = QStringLiteral("libpq has no " #name " (libpq 14 or later is needed)");
        KESTRUNE_LIBPQ_FUNCTIONS(KESTRUNE_RESOLVE)
#undef KESTRUNE_RESOLVE
        return l;
    }();
    return loaded;
}

QString trimmed(const char *message)
{
    return QString::fromUtf8(message).trimmed();
}

// A libpq result as our rows: the cells copied once into one buffer.
Outcome outcomeOf(const Libpq &pq, PGresult *r)
{
    // A null result counts as a fatal error. PGRES_COPY_IN counts as ok: a COPY waiting for its
    // data has started well.
    Outcome out;
    const ExecStatusType s = r ? pq.PQresultStatus(r) : PGRES_FATAL_ERROR;
    out.ok = s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK || s == PGRES_COPY_IN;
    // On failure `rows` stays null.
    if (!out.ok)
        return out;
    out.rows = std::make_shared<Rows>();
    Rows &rows = *out.rows;
    const int n = pq.PQntuples(r);
    rows.columns = pq.PQnfields(r);
    // Cells go row by row, cell (i, c) at index i * columns + c. Example: two rows of two columns
    // "ab", null, "c", "de" give data "abcde", offsets 0, -1, 2, 3 and lengths 2, 0, 1, 2.
    for (int i = 0; i < n; ++i) {
        for (int c = 0; c < rows.columns; ++c) {
            if (pq.PQgetisnull(r, i, c)) {
                rows.offsets.push_back(-1);
                rows.lengths.push_back(0);
                continue;
            }
            const int length = pq.PQgetlength(r, i, c);
            rows.offsets.push_back(rows.data.size());
            rows.lengths.push_back(length);
            rows.data.append(pq.PQgetvalue(r, i, c), length);
        }
    }
    return out;
}

class LibpqLink final : public Link {
public:
    explicit LibpqLink(const Libpq &pq) : m_pq(pq) {}
    ~LibpqLink() override { close(); }

    bool open(const LinkOptions &options, OpenFailure *failure)
    {
        const QByteArray timeout = QByteArray::number(options.connectSeconds);
        // Parallel arrays ended by nullptr; libpq skips a keyword whose value is null, so empty
        // `options` sends nothing.
        const char *keywords[] = {"connect_timeout", "dbname", "client_encoding", "application_name", "options", nullptr};
        const char *values[] = {timeout.constData(), options.database.constData(), "UTF8", "kestrune",
                                options.options.isEmpty() ? nullptr : options.options.constData(), nullptr};
        // The final 1 has libpq expand `database` as a connection string or URL.
        m_conn = m_pq.PQconnectStartParams(keywords, values, 1);
        if (!m_conn) {
            failure->message = QStringLiteral("out of memory");
            return false;
        }
        // After PQconnectStartParams the caller acts as if polling had answered WRITING;
        // CONNECTION_BAD at once means the start itself failed.
        PostgresPollingStatusType state = m_pq.PQstatus(m_conn) == CONNECTION_BAD ? PGRES_POLLING_FAILED
                                                                                   : PGRES_POLLING_WRITING;
        // Waits on the socket in the direction libpq last asked for, then polls again, until OK or
        // FAILED; `options.deadline` bounds it all, while connect_timeout guards again inside
        // libpq.
        for (;;) {
            if (state == PGRES_POLLING_OK)
                break;
            if (state == PGRES_POLLING_FAILED) {
                failure->message = trimmed(m_pq.PQerrorMessage(m_conn));
                close();
                return false;
            }
            // waitSocket has already set m_failure and closed the connection.
            if (!waitSocket(state == PGRES_POLLING_WRITING, options.deadline)) {
                failure->message = m_failure;
                return false;
            }
            state = m_pq.PQconnectPoll(m_conn);
        }
        // Non-blocking, so sends in run() and copyIn() never stall; data left unsent is drained by
        // flushAll() against the deadline.
        if (m_pq.PQsetnonblocking(m_conn, 1) != 0) {
            failure->message = trimmed(m_pq.PQerrorMessage(m_conn));
            close();
            return false;
        }
        return true;
    }

    // Only an open session outside any transaction qualifies. A zero-timeout poll looks for
    // pending input without waiting, and PQconsumeInput reads it so a closed socket or a server's
    // notice shows in PQstatus.
    bool usable() override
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

    bool inFailedTransaction() const override
    {
        return m_conn && m_pq.PQtransactionStatus(m_conn) == PQTRANS_INERROR;
    }

    // One parameterless statement holding ';' goes by PQsendQuery, all its results read into the
    // single Outcome, the last kept. Anything else runs in pipeline mode with one sync at the end,
    // then one readResults per statement in order, so out[i] answers statements[i].
    bool run(const QList<Query> &statements, qint64 deadline, std::vector<Outcome> *out, QString *error,
             qint64 firstAnswer) override
    {
        // Every Outcome starts not ok, so a statement left unanswered reads as failed.
        out->assign(std::size_t(statements.size()), Outcome{});
        if (!m_conn)
            return broken(error);
        // nextResult bounds only its first wait by this, then clears it.
        m_firstAnswer = firstAnswer;
        // Several statements without parameters go as a simple query.
        if (statements.size() == 1 && statements.front().params.isEmpty() && statements.front().sql.contains(';')) {
            if (!m_pq.PQsendQuery(m_conn, statements.front().sql.constData()))
                return broken(error, trimmed(m_pq.PQerrorMessage(m_conn)));
            bool failed = false;
            if (!flushAll(deadline) || !readResults(deadline, &failed, &out->front(), error))
                return broken(error);
            return true;
        }
        if (!m_pq.PQenterPipelineMode(m_conn))
            return broken(error, trimmed(m_pq.PQerrorMessage(m_conn)));
        for (const Query &q : statements) {
            if (!send(q))
                return broken(error, trimmed(m_pq.PQerrorMessage(m_conn)));
            // The server keeps its answers until the end unless asked: the
            // first statement's is the sign of life awaited.
            if (firstAnswer && &q == &statements.front() && !m_pq.PQsendFlushRequest(m_conn))
                return broken(error, trimmed(m_pq.PQerrorMessage(m_conn)));
        }
        // A single sync ends the pipeline: after an error the server skips the rest up to it,
        // libpq reports those as PGRES_PIPELINE_ABORTED, and outcomeOf marks them not ok.
        if (!m_pq.PQpipelineSync(m_conn))
            return broken(error, trimmed(m_pq.PQerrorMessage(m_conn)));
        if (!flushAll(deadline))
            return broken(error);
        // Shared by all statements, so `error` holds the first failure's message only.
        bool failed = false;
        for (Outcome &o : *out)
            if (!readResults(deadline, &failed, &o, error))
                return broken(error);
        // The sync's own PGRES_PIPELINE_SYNC result must be read before pipeline mode can be left.
        for (;;) {
            PGresult *r = nullptr;
            if (!nextResult(deadline, &r))
                return broken(error);
            // A null maps to PGRES_EMPTY_QUERY so it falls through to the `!r` check below.
            const ExecStatusType status = r ? m_pq.PQresultStatus(r) : PGRES_EMPTY_QUERY;
            m_pq.PQclear(r);
            if (status == PGRES_PIPELINE_SYNC)
                break;
            // A COPY's data go by copyIn(): here it would wait for ever.
            if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH)
                return broken(error, QStringLiteral("a COPY runs only with its data"));
            if (!r)
                return broken(error, QStringLiteral("the server's answers did not end as expected"));
        }
        if (!m_pq.PQexitPipelineMode(m_conn))
            return broken(error, trimmed(m_pq.PQerrorMessage(m_conn)));
        return true;
    }

    // `*isBroken` starts true so every broken() return reports a dead link; it turns false only
    // where the connection is still usable: when the server refused the COPY statement, or once
    // the whole COPY ended.
    bool copyIn(const QByteArray &sql, const QByteArray &data, qint64 deadline, QString *error, bool *isBroken) override
    {
        *isBroken = true;
        if (!m_conn || !m_pq.PQsendQuery(m_conn, sql.constData()))
            return broken(error, m_conn ? trimmed(m_pq.PQerrorMessage(m_conn)) : m_failure);
        // No first-answer limit here; only `deadline` bounds the waits.
        m_firstAnswer = 0;
        bool failed = false;
        Outcome started;
        if (!flushAll(deadline) || !readResults(deadline, &failed, &started, error))
            return broken(error);
        if (failed) {
            *isBroken = false;
            return false;
        }
        // Data go in pieces of at most 1 << 20 = 1048576 bytes, which also keeps the int length in
        // range: 2.5 MiB go as 1, 1 and 0.5 MiB. A return of 0 means libpq's buffer is full: wait
        // for the socket, flush and retry the same piece.
        qsizetype at = 0;
        while (at < data.size()) {
            const qsizetype piece = std::min<qsizetype>(data.size() - at, 1 << 20);
            const int r = m_pq.PQputCopyData(m_conn, data.constData() + at, int(piece));
            if (r < 0)
                return broken(error, trimmed(m_pq.PQerrorMessage(m_conn)));
            if (r == 0) {
                if (!waitSocket(true, deadline) || !flushAll(deadline))
                    return broken(error);
                continue;
            }
            at += piece;
        }
        for (;;) {
            // A null message ends the COPY normally; 0 means try again once the socket can be
            // written.
            const int r = m_pq.PQputCopyEnd(m_conn, nullptr);
            if (r < 0)
                return broken(error, trimmed(m_pq.PQerrorMessage(m_conn)));
            if (r == 1)
                break;
            if (!waitSocket(true, deadline))
                return broken(error);
        }
        // The COPY's final result tells whether the server took the rows; `failed` is still false
        // here.
        Outcome last;
        if (!flushAll(deadline) || !readResults(deadline, &failed, &last, error))
            return broken(error);
        *isBroken = false;
        return !failed;
    }

private:
    // Safe to call twice; every failure path calls it, so later calls find m_conn null.
    void close()
    {
        if (m_conn)
            m_pq.PQfinish(m_conn);
        m_conn = nullptr;
    }

    // A given reason replaces m_failure; otherwise the one waitSocket, flushAll or nextResult set
    // is used. `error` is filled only while empty, so a statement's own error from readResults
    // wins. Always closes and returns false.
    bool broken(QString *error, const QString &why = {})
    {
        if (!why.isEmpty())
            m_failure = why;
        if (error->isEmpty())
            *error = m_failure;
        close();
        return false;
    }

    // `deadline` is absolute in monotonicMs() milliseconds. Polls in slices of at most 1000 ms,
    // recomputing the time left, so EINTR and empty slices just loop: 2500 ms left waits 1000,
    // 1000, 500, then fails. Any event, POLLERR included, returns true and leaves the error for
    // libpq to find.
    bool waitSocket(bool forWrite, qint64 deadline)
    {
        const int fd = m_pq.PQsocket(m_conn);
        if (fd < 0) {
            m_failure = QStringLiteral("the connection is gone");
            close();
            return false;
        }
        for (;;) {
            const qint64 left = deadline - monotonicMs();
            if (left <= 0) {
                m_failure = QStringLiteral("the server did not answer in time");
                close();
                return false;
            }
            pollfd p{fd, short(forWrite ? POLLOUT : POLLIN), 0};
            const int n = ::poll(&p, 1, int(std::min<qint64>(left, 1000)));
            if (n > 0)
                return true;
            if (n < 0 && errno != EINTR) {
                m_failure = QStringLiteral("waiting for the server failed");
                close();
                return false;
            }
        }
    }

    bool flushAll(qint64 deadline)
    {
        for (;;) {
            // 1 means data is still queued: wait until writable and flush again.
            const int r = m_pq.PQflush(m_conn);
            if (r == 0)
                return true;
            if (r < 0) {
                m_failure = trimmed(m_pq.PQerrorMessage(m_conn));
                close();
                return false;
            }
            if (!waitSocket(true, deadline))
                return false;
        }
    }

    // The next result, null at a statement's end; false when the deadline
    // passed or the connection broke.
    bool nextResult(qint64 deadline, PGresult **result)
    {
        // While PQisBusy, PQgetResult would block. The first wait is bounded by the earlier of
        // `deadline` and m_firstAnswer; once anything arrives, only `deadline` applies.
        while (m_pq.PQisBusy(m_conn)) {
            if (!waitSocket(false, m_firstAnswer ? std::min(deadline, m_firstAnswer) : deadline))
                return false;
            m_firstAnswer = 0;
            if (!m_pq.PQconsumeInput(m_conn)) {
                m_failure = trimmed(m_pq.PQerrorMessage(m_conn));
                close();
                return false;
            }
        }
        *result = m_pq.PQgetResult(m_conn);
        return true;
    }

    // One statement's results up to its end: the last into `last`, the first
    // error into `error` (`failed` set then).
    bool readResults(qint64 deadline, bool *failed, Outcome *last, QString *error)
    {
        // A statement can yield several results before the null that ends it; each replaces
        // `*last`.
        for (;;) {
            PGresult *r = nullptr;
            if (!nextResult(deadline, &r))
                return false;
            if (!r)
                return true;
            *last = outcomeOf(m_pq, r);
            if (!last->ok && !*failed) {
                *failed = true;
                *error = trimmed(m_pq.PQresultErrorMessage(r));
            }
            const bool copying = m_pq.PQresultStatus(r) == PGRES_COPY_IN;
            m_pq.PQclear(r);
            // A COPY waits for its data: nothing more comes until it is sent.
            if (copying)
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
        // Parameter types are left to the server (null types); the final 1 asks for binary
        // results.
        return m_pq.PQsendQueryParams(m_conn, q.sql.constData(), int(q.params.size()), nullptr, values.data(),
                                      lengths.data(), formats.data(), 1);
    }

    // Refers to the static table from libpq(), which lives as long as the process.
    const Libpq &m_pq;
    PGconn *m_conn = nullptr;
    // An absolute monotonicMs() time, 0 for none.
    qint64 m_firstAnswer = 0; // until the server has said something
    // Why the link last broke, used by broken() when no reason is given.
    QString m_failure;
};

} // namespace

// Null with `failure->message` when libpq cannot be loaded or the connection fails; `unsupported`
// is left as it is.
std::unique_ptr<Link> openLibpq(const LinkOptions &options, OpenFailure *failure)
{
    const Libpq *pq = &libpq();
    if (!pq->error.isEmpty()) {
        failure->message = pq->error;
        return nullptr;
    }
    auto link = std::make_unique<LibpqLink>(*pq);
    if (!link->open(options, failure))
        return nullptr;
    return link;
}

} // namespace kestrune::teamindex
