// A PostgreSQL connection through libpq that never waits past a deadline:
// connecting and every query poll the socket, and what libpq does inside a
// call runs on a thread the caller leaves behind when the deadline passes,
// so a server that accepts and never answers, or makes libpq work for
// minutes, costs at most the deadline. Internal to the team index.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <string>
#include <vector>

namespace kestrune::teamindex {

struct Rows;
struct Outcome;

// Parameters go as text, except bytea ones, which go as their bytes.
struct Param {
    QByteArray value;
    bool binary = false;
    bool null = false;
    static Param text(const QByteArray &v) { return {v, false, false}; }
    static Param bytes(const QByteArray &v) { return {v, true, false}; }
    static Param none() { return {{}, false, true}; }
};

// One statement with its parameters, built up piece by piece.
struct Query {
    QByteArray sql;
    QList<Param> params;
    // Adds a parameter; its placeholder ("$N") for the text.
    QByteArray add(const Param &p)
    {
        params.append(p);
        return "$" + QByteArray::number(params.size());
    }
};

class Result {
public:
    Result() = default;
    Result(bool ok, std::shared_ptr<const Rows> rows) : m_rows(std::move(rows)), m_ok(ok) {}
    bool ok() const { return m_ok; }
    int rows() const;
    // What the server sent; a cell past it reads as null.
    int columns() const;
    // Column values: results come in binary form, so bytea and text are
    // their bytes, and integers are read with integer().
    QByteArrayView value(int row, int column) const;
    bool isNull(int row, int column) const;
    qint64 integer(int row, int column) const;
    bool boolean(int row, int column) const;

private:
    std::shared_ptr<const Rows> m_rows;
    bool m_ok = false;
};

class Connection {
public:
    Connection();
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    struct Options {
        int connectMs = 3000;    // connecting, authentication included
        int queryMs = 10000;     // each query, on the socket and in the server
        // A reader: every statement runs in a read-only transaction that
        // sets the limits itself, nothing is set for the whole session, so
        // that a pooler lending server sessions per transaction can stand
        // between (see execAll).
        bool readOnly = false;
    };
    // `database` is a libpq connection string or URL.
    bool open(const QByteArray &database, const Options &options);
    bool isOpen() const;
    // Whether an idle session can take a query: what the server sent while
    // it was idle (a shutdown's notice, the socket's end) is read first.
    bool usable();
    void close();

    // Runs one statement (several when there are no parameters, except on
    // a reader); false and error() on failure or when the deadline passed
    // (the connection is then closed).
    Result exec(const QByteArray &sql, const QList<Param> &params = {});
    // Runs `queries` in one round trip, in order, a result each: after one
    // fails, those after it fail too, and error() says why. On a reader
    // they are one read-only transaction, which sets statement_timeout
    // (and turns JIT off: compiling a search's plan costs more than it
    // saves) for itself. With `answerMs`, a server that has said nothing
    // at all by then counts as gone (a session kept idle, whose server
    // vanished without a word).
    std::vector<Result> execAll(const QList<Query> &queries, int answerMs = 0);
    bool run(const QByteArray &sql, const QList<Param> &params = {}) { return exec(sql, params).ok(); }
    // COPY ... FROM STDIN with `data` in the text format.
    bool copyIn(const QByteArray &sql, const QByteArray &data);

    // Why the last statement failed, bounded and printable.
    QString error() const;
    // Whether it failed by a limit of ours (a deadline, an answer too
    // large), not because the server went away: asking again would not help.
    bool gaveUp() const { return m_gaveUp; }

private:
    class Session;
    Result execOne(const QByteArray &sql, const QList<Param> &params);
    bool runAll(const QList<Query> &statements, qint64 firstAnswer, std::vector<Outcome> *out);
    qint64 queryDeadline() const;
    void leftBehind();

    std::shared_ptr<Session> m_session;
    bool m_gaveUp = false;
    Options m_options;
    QString m_error;
};

// `text` (UTF-8 or not) for a line on stderr: control characters and bytes
// that are not UTF-8 written as \xNN, at most `limit` characters of it.
QString readableText(QByteArrayView text, qsizetype limit = 500);

// Milliseconds on a clock that never goes back, for deadlines.
qint64 monotonicMs();

// COPY text format escaping.
void appendCopyText(QByteArray &out, QByteArrayView text);
void appendCopyBytea(QByteArray &out, QByteArrayView bytes);
// Array parameters in the text format.
QByteArray byteaArray(const QList<QByteArray> &items);
QByteArray intArray(const QList<qint64> &items);
// A LIKE pattern matching `text` literally (backslash escapes).
QByteArray likeLiteral(QByteArrayView text);

} // namespace kestrune::teamindex
