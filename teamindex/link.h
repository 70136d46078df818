// What carries a Connection's statements to the server: our own client of
// the PostgreSQL protocol, or libpq where a connection needs what ours does
// not do (TLS, Kerberos, services). Internal to the team index.
#pragma once

#include "teamindex/database.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <vector>

namespace kestrune::teamindex {

// A statement's rows: every cell's bytes in one buffer.
struct Rows {
    QByteArray data;
    std::vector<qsizetype> offsets; // per cell; -1: null
    std::vector<qint32> lengths;
    int columns = 0;
};

// The outcome of one statement, as Result is made from it.
struct Outcome {
    bool ok = false;
    std::shared_ptr<Rows> rows;
};

class Link {
public:
    virtual ~Link() = default;
    // Whether an idle session can take a query: what the server sent while
    // it was idle (a shutdown's notice, the socket's end) is read first.
    virtual bool usable() = 0;
    // The statements in one round trip, their results in binary form (a
    // statement without parameters and with several parts as text, alone).
    // After one fails the others fail too; `error` says why. False when the
    // link broke or a deadline passed: it is of no use then. `firstAnswer`,
    // when set, is when the server must have said anything at all.
    virtual bool run(const QList<Query> &statements, qint64 deadline, std::vector<Outcome> *out, QString *error,
                     qint64 firstAnswer = 0) = 0;
    // COPY ... FROM STDIN with `data`; false and `error` when it failed.
    virtual bool copyIn(const QByteArray &sql, const QByteArray &data, qint64 deadline, QString *error,
                        bool *broken) = 0;
    // A statement failed inside a transaction, which waits for a ROLLBACK.
    virtual bool inFailedTransaction() const = 0;
};

// What a link is opened with.
struct LinkOptions {
    QByteArray database;      // a connection string or URL
    QByteArray options;       // the server's "options" (command-line settings), or empty
    qint64 deadline = 0;      // for connecting, authentication included
    int connectSeconds = 2;   // libpq's own limit, a second guard
};

// Why a link could not be opened: `unsupported` when our client cannot
// serve this connection and libpq may.
struct OpenFailure {
    QString message;
    bool unsupported = false;
};

std::unique_ptr<Link> openWire(const LinkOptions &options, OpenFailure *failure);
std::unique_ptr<Link> openLibpq(const LinkOptions &options, OpenFailure *failure);


} // namespace kestrune::teamindex
