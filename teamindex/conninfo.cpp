#include "teamindex/conninfo.h"

#include <QFile>
#include <QList>

#include <algorithm>
#include <cstring>
#include <set>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::teamindex {

namespace {

// Where Debian's libpq looks for the server's socket by default.
constexpr char kDefaultSocketDir[] = "/var/run/postgresql";

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Each %XX becomes one byte and every other byte is kept as it is, so "a%2Fb" decodes to "a/b". A
// lone or incomplete "%" is an error, and so is "%00", which would otherwise put a NUL byte into
// the value.
std::optional<QByteArray> percentDecoded(QByteArrayView s, QString *error)
{
    QByteArray out;
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.append(s[i]);
            continue;
        }
        auto hex = [](char c) {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        };
        // Both hex digits must exist: "%4" at the end of the text gives hi = -1 and fails.
        const int hi = i + 2 < s.size() ? hex(s[i + 1]) : -1;
        const int lo = i + 2 < s.size() ? hex(s[i + 2]) : -1;
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) {
            *error = QStringLiteral("invalid percent-encoded token in the connection URL");
            return std::nullopt;
        }
        out.append(char(hi * 16 + lo));
        // Skips the two digits; the loop's own ++i then moves past the second one.
        i += 2;
    }
    return out;
}

std::optional<ConnSettings> parseUrl(QByteArrayView url, qsizetype prefix, QString *error)
{
    ConnSettings out;
    QByteArrayView rest = url.sliced(prefix);
    const qsizetype query = rest.indexOf('?');
    QByteArrayView params = query < 0 ? QByteArrayView() : rest.sliced(query + 1);
    rest = query < 0 ? rest : rest.first(query);
    const qsizetype slash = rest.indexOf('/');
    QByteArrayView netloc = slash < 0 ? rest : rest.first(slash);
    const QByteArrayView path = slash < 0 ? QByteArrayView() : rest.sliced(slash + 1);

    auto put = [&](const QByteArray &key, QByteArrayView raw) {
        const auto value = percentDecoded(raw, error);
        if (!value)
            return false;
        if (!value->isEmpty())
            out[key] = *value;
        return true;
    };
    // The last '@' is used, so userinfo runs up to it and an earlier '@' stays inside userinfo.
    const qsizetype at = netloc.lastIndexOf('@');
    if (at >= 0) {
        const QByteArrayView userinfo = netloc.first(at);
        const qsizetype colon = userinfo.indexOf(':');
        if (!put("user", colon < 0 ? userinfo : userinfo.first(colon))
            || (colon >= 0 && !put("password", userinfo.sliced(colon + 1))))
            return std::nullopt;
        netloc = netloc.sliced(at + 1);
    }
    if (!netloc.isEmpty()) {
        // host[:port], an IPv6 address in brackets; several joined by ",".
        QList<QByteArray> hosts, ports;
        for (const QByteArrayView address : QByteArray(netloc.toByteArray()).split(',')) {
            QByteArrayView host = address, port;
            if (address.startsWith('[')) {
                const qsizetype end = address.indexOf(']');
                if (end < 0) {
                    *error = QStringLiteral("missing \"]\" in the connection URL's host");
                    return std::nullopt;
                }
                host = address.sliced(1, end - 1);
                if (address.sliced(end + 1).startsWith(':'))
                    port = address.sliced(end + 2);
            } else if (const qsizetype colon = address.indexOf(':'); colon >= 0) {
                host = address.first(colon);
                port = address.sliced(colon + 1);
            }
            const auto h = percentDecoded(host, error);
            const auto p = percentDecoded(port, error);
            if (!h || !p)
                return std::nullopt;
            hosts.append(*h);
            ports.append(*p);
        }
        auto anySet = [](const QList<QByteArray> &l) { return std::any_of(l.begin(), l.end(), [](auto &v) { return !v.isEmpty(); }); };
        if (anySet(hosts))
            out["host"] = hosts.join(',');
        if (anySet(ports))
            out["port"] = ports.join(',');
    }
    if (!path.isEmpty() && !put("dbname", path))
        return std::nullopt;
    // With no '?' the parameter text is empty; splitting it gives one empty pair, which is
    // skipped.
    for (const QByteArrayView pair : QByteArray(params.toByteArray()).split('&')) {
        if (pair.isEmpty())
            continue;
        const qsizetype eq = pair.indexOf('=');
        if (eq < 0) {
            *error = QStringLiteral("missing \"=\" after a parameter in the connection URL");
            return std::nullopt;
        }
        const auto key = percentDecoded(pair.first(eq), error);
        const auto value = percentDecoded(pair.sliced(eq + 1), error);
        if (!key || !value)
            return std::nullopt;
        // libpq's one alias among the parameters.
        if (*key == "ssl" && *value == "true")
            out["sslmode"] = "require";
        else
            out[*key] = *value;
    }
    return out;
}

// Keys run up to '=' or whitespace, and spaces are allowed around '='. A quoted value ends at an
// unescaped quote; an unquoted value ends at whitespace, and a backslash keeps the next byte.
// Because spaces after '=' are skipped, "a= b=c" sets a to "b=c".
std::optional<ConnSettings> parseKeywords(QByteArrayView s, QString *error)
{
    ConnSettings out;
    qsizetype i = 0;
    auto skipSpace = [&] {
        while (i < s.size() && isSpace(s[i]))
            ++i;
    };
    for (;;) {
        skipSpace();
        if (i >= s.size())
            return out;
        const qsizetype keyStart = i;
        while (i < s.size() && s[i] != '=' && !isSpace(s[i]))
            ++i;
        const QByteArray key = s.sliced(keyStart, i - keyStart).toByteArray();
        skipSpace();
        if (i >= s.size() || s[i] != '=') {
            *error = QStringLiteral("missing \"=\" after \"%1\" in the connection string").arg(QString::fromUtf8(key));
            return std::nullopt;
        }
        ++i;
        skipSpace();
        QByteArray value;
        if (i < s.size() && s[i] == '\'') {
            ++i;
            for (;;) {
                if (i >= s.size()) {
                    *error = QStringLiteral("unterminated quoted string in the connection string");
                    return std::nullopt;
                }
                // A backslash that is the last byte is appended as itself; the loop then runs past
                // the end and reports an unterminated string.
                if (s[i] == '\\' && i + 1 < s.size()) {
                    value.append(s[i + 1]);
                    i += 2;
                } else if (s[i] == '\'') {
                    ++i;
                    break;
                } else {
                    value.append(s[i++]);
                }
            }
        } else {
            while (i < s.size() && !isSpace(s[i])) {
                if (s[i] == '\\' && i + 1 < s.size())
                    ++i;
                value.append(s[i++]);
            }
        }
        // When a key is repeated, the last value wins.
        out[key] = value;
    }
}

// Uses HOME first, then the effective user's passwd entry. If both fail the result is empty, and
// the default password file becomes "/.pgpass".
QByteArray homeDir()
{
    QByteArray home = qgetenv("HOME");
    if (home.isEmpty())
        if (const passwd *pw = ::getpwuid(::geteuid()))
            home = pw->pw_dir;
    return home;
}

// A Kerberos ticket libpq would use to ask for GSS encryption.
bool haveKerberosTicket()
{
    // Either a credentials cache named in the environment, or the default cache file for the
    // effective uid, counts as a ticket.
    if (!qgetenv("KRB5CCNAME").isEmpty())
        return true;
    struct stat st {};
    return ::stat(("/tmp/krb5cc_" + QByteArray::number(::geteuid())).constData(), &st) == 0;
}

// One field of a password file's line, up to an unescaped ":" (the last
// field to the line's end); "*" alone matches anything.
bool fieldMatches(QByteArrayView &line, const QByteArray &wanted)
{
    // Consumes the field and its ':' from `line`. The wildcard test looks at the raw text, so an
    // escaped "\*" matches only a literal "*".
    QByteArray field;
    qsizetype i = 0;
    for (; i < line.size() && line[i] != ':'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size())
            ++i;
        field.append(line[i]);
    }
    const bool star = line.first(i) == "*";
    // A field with no ':' after it never matches, so the password must follow four colon-ended
    // fields.
    if (i >= line.size())
        return false;
    line = line.sliced(i + 1);
    return star || field == wanted;
}

} // namespace

// The URL prefixes are checked first, then the presence of '='. Empty text gives an empty map,
// which leaves everything to the defaults.
std::optional<ConnSettings> parseConnInfo(const QByteArray &text, QString *error)
{
    for (const char *prefix : {"postgresql://", "postgres://"})
        if (text.startsWith(prefix))
            return parseUrl(text, qsizetype(std::strlen(prefix)), error);
    if (text.contains('='))
        return parseKeywords(text, error);
    ConnSettings out;
    if (!text.isEmpty())
        out["dbname"] = text;
    return out;
}

// Any of these variables being set makes the text unservable here, whatever it says.
std::optional<Endpoint> wireEndpoint(const QByteArray &text, QString *error)
{
    // What libpq would take from the environment and we do not handle.
    for (const char *name : {"PGSERVICE", "PGSERVICEFILE", "PGHOSTADDR", "PGREQUIRESSL", "PGREQUIREPEER",
                             "PGTARGETSESSIONATTRS", "PGLOADBALANCEHOSTS", "PGCHANNELBINDING", "PGREQUIREAUTH",
                             "PGTZ", "PGDATESTYLE", "PGGEQO", "PGKRBSRVNAME", "PGGSSLIB"})
        if (qEnvironmentVariableIsSet(name))
            return std::nullopt;
    const auto parsed = parseConnInfo(text, error);
    if (!parsed)
        return std::nullopt;
    // Any key outside this set also returns nullopt without an error.
    static const std::set<QByteArray> known{"host", "port", "dbname", "user", "password", "passfile", "options",
                                            "sslmode", "gssencmode", "connect_timeout", "client_encoding",
                                            "application_name", "fallback_application_name"};
    for (const auto &[key, value] : *parsed)
        if (!known.count(key))
            return std::nullopt;
    // A non-empty setting wins; an empty one falls back to the environment variable, if one is
    // named.
    auto get = [&](const char *key, const char *env) {
        const auto it = parsed->find(key);
        if (it != parsed->end() && !it->second.isEmpty())
            return it->second;
        return env ? qgetenv(env) : QByteArray();
    };
    const QByteArray host = get("host", "PGHOST");
    const QByteArray sslmode = get("sslmode", "PGSSLMODE");
    const QByteArray gssencmode = get("gssencmode", "PGGSSENCMODE");
    // Several hosts or ports, as a comma-joined list shows, are left to libpq.
    if (host.contains(',') || get("port", "PGPORT").contains(','))
        return std::nullopt;
    Endpoint e;
    e.port = get("port", "PGPORT");
    // When neither the text nor PGPORT gives a port, 5432 is used. "0", "70000" or "x" set
    // `error`.
    if (e.port.isEmpty())
        e.port = "5432";
    bool portOk = false;
    const int port = e.port.toInt(&portOk);
    if (!portOk || port < 1 || port > 65535) {
        *error = QStringLiteral("invalid port number: \"%1\"").arg(QString::fromUtf8(e.port));
        return std::nullopt;
    }
    // An empty host, an absolute path or an '@' prefix means a Unix socket.
    const bool local = host.isEmpty() || host.startsWith('/') || host.startsWith('@');
    if (local) {
        // libpq never asks for TLS or GSS encryption on a Unix socket; what
        // insists on TLS is left to it, to fail or pass as it decides.
        if (!sslmode.isEmpty() && sslmode != "disable" && sslmode != "allow" && sslmode != "prefer")
            return std::nullopt;
        if (gssencmode == "require")
            return std::nullopt;
        const QByteArray dir = host.isEmpty() ? QByteArray(kDefaultSocketDir) : host;
        // For example, an empty host with port 5432 gives "/var/run/postgresql/.s.PGSQL.5432".
        // Host "@pg" gives "@pg/.s.PGSQL.5432" with its first byte replaced by NUL.
        e.socketPath = dir + "/.s.PGSQL." + e.port;
        if (dir.startsWith('@'))
            e.socketPath[0] = '\0'; // the abstract namespace
        // The password file names the default socket directory as "localhost".
        e.passfileHost = host.isEmpty() || host == kDefaultSocketDir ? QByteArray("localhost") : host;
    } else {
        // Over the network only what libpq too would send in the clear.
        if (sslmode != "disable")
            return std::nullopt;
        // Unless GSS is disabled outright, a Kerberos ticket would lead libpq to try encryption,
        // so that case is refused.
        if (gssencmode == "require" || (gssencmode != "disable" && haveKerberosTicket()))
            return std::nullopt;
        e.host = host;
        e.passfileHost = host;
    }
    e.user = get("user", "PGUSER");
    // The default user is the effective uid's login name; a failed lookup is an error.
    if (e.user.isEmpty()) {
        const passwd *pw = ::getpwuid(::geteuid());
        if (!pw) {
            *error = QStringLiteral("could not look up the local user ID %1").arg(::geteuid());
            return std::nullopt;
        }
        e.user = pw->pw_name;
    }
    e.database = get("dbname", "PGDATABASE");
    // The database defaults to the user's name, as in libpq.
    if (e.database.isEmpty())
        e.database = e.user;
    e.options = get("options", "PGOPTIONS");
    // A "password" key wins even when it is empty; otherwise PGPASSWORD is used whenever it is
    // set. With neither, `password` stays nullopt.
    if (const auto it = parsed->find("password"); it != parsed->end())
        e.password = it->second;
    else if (qEnvironmentVariableIsSet("PGPASSWORD"))
        e.password = qgetenv("PGPASSWORD");
    // Without passfile or PGPASSFILE, "~/.pgpass" under homeDir() is used.
    e.passfile = get("passfile", "PGPASSFILE");
    if (e.passfile.isEmpty())
        e.passfile = homeDir() + "/.pgpass";
    return e;
}

std::optional<QByteArray> passwordFromFile(const Endpoint &e)
{
    struct stat st {};
    // A missing path, a failed stat or anything other than a regular file gives no password.
    if (e.passfile.isEmpty() || ::stat(e.passfile.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    // As libpq: a file others may read is not used.
    if (st.st_mode & (S_IRWXG | S_IRWXO))
        return std::nullopt;
    QFile f(QFile::decodeName(e.passfile));
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Lines are host:port:database:user:password with '\' escapes. CR/LF endings are stripped,
    // blank lines and '#' lines are skipped, and the first matching line wins.
    while (!f.atEnd()) {
        QByteArray line = f.readLine();
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        QByteArrayView rest = line;
        if (!fieldMatches(rest, e.passfileHost) || !fieldMatches(rest, e.port) || !fieldMatches(rest, e.database)
            || !fieldMatches(rest, e.user))
            continue;
        QByteArray password;
        // The rest of the line, unescaped, is the password, so "\:" yields ':'.
        for (qsizetype i = 0; i < rest.size(); ++i) {
            if (rest[i] == '\\' && i + 1 < rest.size())
                ++i;
            password.append(rest[i]);
        }
        return password;
    }
    return std::nullopt;
}

} // namespace kestrune::teamindex
