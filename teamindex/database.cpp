#include "teamindex/database.h"

#include "teamindex/link.h"

#include <QtEndian>

#include <ctime>

namespace kestrune::teamindex {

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
        else if ((c.unicode() < 0x20 && c != QLatin1Char('\n')) || c.unicode() == 0x7f)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else if (c == QLatin1Char('\n'))
            out += QLatin1Char(' ');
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

Connection::Connection() = default;

QString Connection::error() const
{
    return m_error.isEmpty() ? QStringLiteral("the server's answer could not be read") : readableText(m_error.toUtf8());
}

Connection::~Connection() = default;

void Connection::close()
{
    m_link.reset();
}

bool Connection::usable()
{
    if (m_link && !m_link->usable())
        m_link.reset();
    return m_link != nullptr;
}

bool Connection::open(const QByteArray &database, const Options &options)
{
    close();
    m_options = options;
    m_error.clear();
    LinkOptions link;
    link.database = database;
    link.deadline = monotonicMs() + options.connectMs;
    link.connectSeconds = std::max(2, (options.connectMs + 999) / 1000);
    // A reader sets its limits in each transaction (execAll): a pooler in
    // transaction mode refuses settings sent with the connection.
    if (!options.readOnly)
        link.options = "-c client_min_messages=warning -c statement_timeout=" + QByteArray::number(options.queryMs);
    OpenFailure failure;
    m_link = openWire(link, &failure);
    if (!m_link && failure.unsupported) {
        failure = {};
        m_link = openLibpq(link, &failure);
    }
    if (!m_link)
        m_error = failure.message.trimmed();
    return m_link != nullptr;
}

qint64 Connection::queryDeadline() const
{
    // The server's statement_timeout ends the query first; this deadline
    // is for a server that stopped answering at all.
    return monotonicMs() + m_options.queryMs + 5000;
}

Result Connection::exec(const QByteArray &sql, const QList<Param> &params)
{
    if (m_options.readOnly && m_link)
        return execAll({{sql, params}}).front();
    return execOne(sql, params);
}

Result Connection::execOne(const QByteArray &sql, const QList<Param> &params)
{
    if (!m_link) {
        if (m_error.isEmpty())
            m_error = QStringLiteral("not connected");
        return {};
    }
    std::vector<Outcome> out;
    QString error;
    const bool ran = m_link->run({Query{sql, params}}, queryDeadline(), &out, &error);
    if (!error.isEmpty())
        m_error = error;
    if (!ran) {
        m_link.reset();
        return {};
    }
    return Result(out.front().ok, out.front().rows);
}

std::vector<Result> Connection::execAll(const QList<Query> &queries, int answerMs)
{
    std::vector<Result> results(std::size_t(queries.size()));
    if (!m_link) {
        if (m_error.isEmpty())
            m_error = QStringLiteral("not connected");
        return results;
    }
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
    std::vector<Outcome> out;
    QString error;
    const bool ran = m_link->run(all, queryDeadline(), &out, &error, answerMs > 0 ? monotonicMs() + answerMs : 0);
    if (!error.isEmpty())
        m_error = error;
    if (!ran) {
        m_link.reset();
        return results;
    }
    for (qsizetype i = 0; i < queries.size(); ++i)
        results[std::size_t(i)] = Result(out[std::size_t(first + i)].ok, out[std::size_t(first + i)].rows);
    // A statement that failed left its transaction open: the session is
    // usable again once it is rolled back.
    if (m_link->inFailedTransaction()) {
        const QString kept = m_error;
        execOne("ROLLBACK", {});
        m_error = kept;
    }
    return results;
}

bool Connection::copyIn(const QByteArray &sql, const QByteArray &data)
{
    if (!m_link) {
        if (m_error.isEmpty())
            m_error = QStringLiteral("not connected");
        return false;
    }
    bool broken = false;
    QString error;
    const bool done = m_link->copyIn(sql, data, queryDeadline() + data.size() / 1000, &error, &broken);
    if (!error.isEmpty())
        m_error = error;
    if (broken)
        m_link.reset();
    return done;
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
