// A PostgreSQL server of the test's own: a new cluster in a temporary
// folder, reached only through a Unix socket there. The server refuses to
// run as root, so a test running as root runs it as "nobody".
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::test {

class PgServer {
public:
    // `bindir`: where initdb, pg_ctl and postgres are.
    explicit PgServer(QString bindir) : m_bindir(std::move(bindir)), m_dir(QDir::tempPath() + "/kpg-XXXXXX") {}
    ~PgServer() { stop(); }

    QString dir() const { return m_dir.path(); }
    QString dataDir() const { return m_dir.path() + "/data"; }
    int port() const { return m_port; }

    // A libpq URL for `user` on `database`.
    QByteArray url(const QByteArray &user = "postgres", const QByteArray &database = "kestrune") const
    {
        return "postgresql:///" + database + "?host=" + QFile::encodeName(dir()) + "&port="
               + QByteArray::number(m_port) + "&user=" + user;
    }

    // Runs a server program as the server's user; its standard output.
    QByteArray tool(const QString &program, const QStringList &args, bool *ok = nullptr) const
    {
        QProcess p;
        QStringList command = args;
        QString exe = m_bindir + '/' + program;
        if (::geteuid() == 0) {
            command = QStringList{"-u", "nobody", "--", exe} + args;
            exe = QStringLiteral("runuser");
        }
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(exe, command);
        const bool done = p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        const QByteArray output = p.readAll();
        if (ok)
            *ok = done;
        if (!done)
            qWarning("%s failed: %s", qPrintable(program), output.constData());
        return output;
    }

    // A new cluster with `database`, started.
    bool init(const QByteArray &database = "kestrune", int port = 5432)
    {
        m_port = port;
        if (!m_dir.isValid() || !giveToServer(dir()))
            return false;
        bool ok = false;
        tool("initdb", {"-D", dataDir(), "-U", "postgres", "-A", "trust", "-E", "UTF8", "--locale=C.UTF-8", "-N"}, &ok);
        if (!ok)
            return false;
        // Socket only; no durability needed for a throwaway cluster.
        appendTo(dataDir() + "/postgresql.conf",
                 "listen_addresses = ''\nunix_socket_directories = '" + QFile::encodeName(dir())
                     + "'\nport = " + QByteArray::number(port)
                     + "\nfsync = off\nsynchronous_commit = off\nfull_page_writes = off\nshared_buffers = 32MB\n"
                       "max_connections = 40\nwal_level = replica\nmax_wal_senders = 4\n");
        // A role the server turns away whatever it says.
        prependTo(dataDir() + "/pg_hba.conf", "local all turned_away reject\n");
        return start() && sql("CREATE DATABASE " + database, "postgres");
    }

    bool start()
    {
        bool ok = false;
        tool("pg_ctl", {"-D", dataDir(), "-l", dir() + "/log", "-w", "-t", "120", "start"}, &ok);
        m_running = ok;
        return ok;
    }

    void stop()
    {
        if (!m_running)
            return;
        tool("pg_ctl", {"-D", dataDir(), "-m", "immediate", "-w", "stop"});
        m_running = false;
    }

    // A streaming replica of `primary`, in this server's folder, started.
    bool replicaOf(const PgServer &primary, int port)
    {
        m_port = port;
        if (!m_dir.isValid() || !giveToServer(dir()))
            return false;
        bool ok = false;
        tool("pg_basebackup", {"-D", dataDir(), "-R", "-X", "stream", "-c", "fast", "-h", primary.dir(), "-p",
                               QString::number(primary.port()), "-U", "postgres"}, &ok);
        if (!ok)
            return false;
        appendTo(dataDir() + "/postgresql.conf",
                 "unix_socket_directories = '" + QFile::encodeName(dir()) + "'\nport = " + QByteArray::number(port)
                     + "\nhot_standby = on\n");
        return start();
    }

    // Runs SQL through psql; its output (unaligned, tuples only).
    bool sql(const QByteArray &statements, const QByteArray &database = "kestrune", QByteArray *out = nullptr,
             const QByteArray &user = "postgres") const
    {
        QProcess p;
        p.start(m_bindir + "/psql", {"-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", dir(), "-p",
                                     QString::number(m_port), "-U", QString::fromUtf8(user), "-d",
                                     QString::fromUtf8(database), "-c", QString::fromUtf8(statements)});
        if (!p.waitForFinished(120000))
            return false;
        if (out)
            *out = p.readAllStandardOutput().trimmed();
        if (p.exitCode() != 0)
            qInfo("psql: %s", p.readAllStandardError().constData());
        return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    }

private:
    // The server's user owns its folder; a test not running as root is
    // that user already.
    static bool giveToServer(const QString &path)
    {
        if (::geteuid() != 0)
            return true;
        const passwd *pw = ::getpwnam("nobody");
        return pw && ::chown(QFile::encodeName(path).constData(), pw->pw_uid, pw->pw_gid) == 0
               && ::chmod(QFile::encodeName(path).constData(), 0700) == 0;
    }

    void appendTo(const QString &path, const QByteArray &text) const
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::Append));
        f.write(text);
    }

    void prependTo(const QString &path, const QByteArray &text) const
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray old = f.readAll();
        f.close();
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text + old);
    }

    QString m_bindir;
    QTemporaryDir m_dir;
    int m_port = 5432;
    bool m_running = false;
};

} // namespace kestrune::test
