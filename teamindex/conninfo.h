// Connection strings and URLs as libpq reads them, and where our own client
// can serve one. Internal to the team index.
#pragma once

#include <QByteArray>
#include <QString>

#include <map>
#include <optional>

namespace kestrune::teamindex {

using ConnSettings = std::map<QByteArray, QByteArray>;

// The settings `text` names: "key=value ..." (values quoted with '...' where
// they hold spaces), a postgresql:// URL, or else a database's name.
// nullopt and `error` when it cannot be read.
std::optional<ConnSettings> parseConnInfo(const QByteArray &text, QString *error);

// Where and as whom our own client connects.
struct Endpoint {
    QByteArray socketPath;    // a Unix socket, or ...
    QByteArray host;          // ... a host name or address
    QByteArray port;
    QByteArray user;
    QByteArray database;
    QByteArray options;       // the server's command-line settings
    std::optional<QByteArray> password;
    QByteArray passfile;
    QByteArray passfileHost;  // the host as the password file names it
};

// The endpoint of `text` with libpq's defaults and environment, or nullopt
// when the connection wants what only libpq does (TLS, Kerberos, services,
// several hosts, settings we do not know); `error` is set when the text
// cannot be read at all.
std::optional<Endpoint> wireEndpoint(const QByteArray &text, QString *error);

// The password the password file gives `endpoint`, as libpq finds it.
std::optional<QByteArray> passwordFromFile(const Endpoint &endpoint);

} // namespace kestrune::teamindex
