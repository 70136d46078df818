// The team index against a real PostgreSQL server started here: what the
// indexer writes, what kestrune search finds through it, and how it falls
// back to walking the folders.
#include "tests/common/pgserver.h"
#include "tests/common/tree.h"
#include "tests/common/timing.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QSaveFile>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace kestrune::test;

namespace {

struct Run {
    int exit = -1;
    QByteArray out;
    QByteArray err;
    qint64 ms = 0;
};

QString kestruneProgram()
{
    return QStringLiteral(KESTRUNE_BIN_DIR "/kestrune");
}

// A TCP port on 127.0.0.1 whose connections are carried to a Unix socket:
// the server as a client over the network reaches it, without the server
// listening on one.
class TcpToSocket {
public:
    explicit TcpToSocket(const QByteArray &socketPath) : m_path(socketPath)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(m_listen, 8) != 0
            || ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&addr), &length) != 0)
            return;
        port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~TcpToSocket()
    {
        ::shutdown(m_listen, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listen);
    }

    int port = 0;

private:
    void serve()
    {
        std::vector<std::thread> carried;
        for (;;) {
            const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                break;
            carried.emplace_back([this, client] { carry(client); });
        }
        for (std::thread &t : carried)
            t.join();
    }

    void carry(int client) const
    {
        const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, m_path.constData(), sizeof addr.sun_path - 1);
        if (::connect(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            char buffer[65536];
            for (bool open = true; open && ::poll(p, 2, 30000) > 0;) {
                for (int i = 0; i < 2 && open; ++i) {
                    if (!p[i].revents)
                        continue;
                    const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
                    open = n > 0 && ::send(p[1 - i].fd, buffer, std::size_t(n), MSG_NOSIGNAL) == n;
                }
            }
        }
        ::close(server);
        ::close(client);
    }

    QByteArray m_path;
    int m_listen = -1;
    std::thread m_thread;
};

} // namespace

class TestTeamIndex : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void sameAsWalk_data();
    void sameAsWalk();
    void setPartlyHeld();
    void firstLayoutBroughtUp();
    void seenElsewhereByClients();
    void throughPooler();
    void connects_data();
    void connects();
    void followsChanges_data();
    void followsChanges();
    void onlyWhatTheUserMayList();
    void fallsBack_data();
    void fallsBack();
    void withoutItsLibrary();
    void killedAndRestarted();
    void replica();
    void hostileRows_data();
    void hostileRows();
    void notHeld_data();
    void notHeld();
    void databaseRestarted();
    void hostileServer_data();
    void hostileServer();

private:
    // kestrune search, with the archives configuration (team) or without (walk).
    Run search(const QStringList &args, bool team, bool asNobody = false,
               const QString &program = kestruneProgram()) const;
    Run index(const QByteArray &root, const QStringList &extra = {}, const QByteArray &database = "kestrune") const;
    void configure(const QByteArray &path, const QByteArray &database, const QByteArray &indexed = {}) const;
    QByteArray scalar(const QByteArray &sql, const QByteArray &database = "kestrune") const;
    bool rootComplete(const QByteArray &root, const QByteArray &database = "kestrune") const;

    std::unique_ptr<PgServer> m_server;
    std::unique_ptr<Tree> m_tree; // the rows of sameAsWalk share it
    QString m_config; // XDG_CONFIG_HOME of team searches
    QString m_empty;  // ... of walks
    QTemporaryDir m_home;
    // killedAndRestarted's tree, made first so that it is past the racy
    // window of its stamps when its turn comes, without waiting for it.
    std::unique_ptr<Tree> m_agedTree;
    QElapsedTimer m_aged;
};

void TestTeamIndex::initTestCase()
{
    m_agedTree = std::make_unique<Tree>();
    QList<QByteArray> entries;
    for (int a = 0; a < 40; ++a)
        for (int b = 0; b < 60; ++b)
            entries << QByteArray("d%1/e%2/plan %3.dwg").replace("%1", QByteArray::number(a))
                           .replace("%2", QByteArray::number(b)).replace("%3", QByteArray::number(a * 100 + b));
    m_agedTree->add(entries);
    m_aged.start();
    QVERIFY(m_home.isValid());
    QVERIFY(::chmod(QFile::encodeName(m_home.path()).constData(), 0755) == 0);
    m_config = m_home.path() + "/team";
    m_empty = m_home.path() + "/walk";
    QVERIFY(QDir().mkpath(m_config + "/kestrune"));
    QVERIFY(QDir().mkpath(m_empty));
    m_server = std::make_unique<PgServer>(QStringLiteral(KESTRUNE_PG_BINDIR));
    QVERIFY2(m_server->init(), "the PostgreSQL server did not start");
    // Clients read with a role that may only read.
    QVERIFY(m_server->sql("CREATE ROLE reader LOGIN; "
                          "ALTER DEFAULT PRIVILEGES FOR ROLE postgres IN SCHEMA public GRANT SELECT ON TABLES TO reader"));
}

void TestTeamIndex::cleanupTestCase()
{
    m_tree.reset();
    m_server.reset();
}

Run TestTeamIndex::search(const QStringList &args, bool team, bool asNobody, const QString &programIn) const
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", team ? m_config : m_empty);
    env.insert("XDG_CONFIG_DIRS", m_empty);
    env.insert("KESTRUNE_COMPONENT_DIR", m_home.path() + "/component");
    p.setProcessEnvironment(env);
    QStringList command = QStringList{"search"} + args;
    QString program = programIn;
    if (asNobody) {
        command = QStringList{"-u", "nobody", "--", program} + command;
        program = "runuser";
    }
    QElapsedTimer clock;
    clock.start();
    p.start(program, command);
    Run r;
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.ms = clock.elapsed();
    r.exit = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

Run TestTeamIndex::index(const QByteArray &root, const QStringList &extra, const QByteArray &database) const
{
    QProcess p;
    p.start(kestruneProgram(), QStringList{"index", "--database", m_server->url("postgres", database)} + extra
                                   + QStringList{QFile::decodeName(root)});
    Run r;
    if (!p.waitForFinished(300000))
        return r;
    r.exit = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

void TestTeamIndex::configure(const QByteArray &path, const QByteArray &database, const QByteArray &indexed) const
{
    QSaveFile f(m_config + "/kestrune/archives.ini");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[archive]\npath=" + path + "\ndatabase=\"" + database + "\"\n");
    if (!indexed.isEmpty())
        f.write("indexed=" + indexed + "\n");
    QVERIFY(f.commit());
}

QByteArray TestTeamIndex::scalar(const QByteArray &sql, const QByteArray &database) const
{
    QByteArray out;
    m_server->sql(sql, database, &out);
    return out;
}

bool TestTeamIndex::rootComplete(const QByteArray &root, const QByteArray &database) const
{
    return scalar("SELECT complete FROM kestrune_roots WHERE path = '\\x" + root.toHex() + "'::bytea", database) == "t";
}

void TestTeamIndex::sameAsWalk_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("plain")             << QStringList{"plan"};
    QTest::newRow("chinese")           << QStringList{"平面"};
    QTest::newRow("gbk name")          << QStringList{"平面图1"};
    QTest::newRow("question mark ext") << QStringList{"--ext", "dw?", "an"};
    QTest::newRow("star ext")          << QStringList{"--ext", "*", "a"};
    QTest::newRow("star in text")      << QStringList{"r*n"};
    QTest::newRow("percent literal")   << QStringList{"100%"};
    QTest::newRow("underscore literal")<< QStringList{"a_b"};
    QTest::newRow("pinyin initials")   << QStringList{"--pinyin", "jzpmt"};
    QTest::newRow("pinyin mixed")      << QStringList{"--pinyin", "pingmt"};
    QTest::newRow("pinyin full")       << QStringList{"--pinyin", "jianzhupingmiantu"};
    QTest::newRow("pinyin polyphonic") << QStringList{"--pinyin", "chongq"};
    QTest::newRow("pinyin other one")  << QStringList{"--pinyin", "zhongq"};
    QTest::newRow("pinyin spaces")     << QStringList{"--pinyin", "a-07pm"};
    QTest::newRow("pinyin digits")     << QStringList{"--pinyin", "1fpm"};
    QTest::newRow("pinyin gbk")        << QStringList{"--pinyin", "pmt"};
    QTest::newRow("pinyin ideograph")  << QStringList{"--pinyin", "平m"};
    QTest::newRow("pinyin short")      << QStringList{"--pinyin", "p"};
    // A name of many spellings: runs across its polyphonic ideographs, and
    // up to its end.
    QTest::newRow("pinyin many spellings") << QStringList{"--pinyin", "tdzxjpss"};
    QTest::newRow("pinyin name's end") << QStringList{"--pinyin", "gpssgtct"};
    QTest::newRow("nothing")           << QStringList{"nowhere"};
    QTest::newRow("set")               << QStringList{"--set", "two", "plan"};
    QTest::newRow("set pinyin")        << QStringList{"--set", "two", "--pinyin", "pm"};
}

void TestTeamIndex::sameAsWalk()
{
    QFETCH(QStringList, args);
    if (!m_tree) {
        m_tree = std::make_unique<Tree>();
        Tree *tree = m_tree.get();
        tree->add({"建筑平面图.dwg", "a/Plan-1.DWG", "a/plan.dxf", "a/b/重庆总图.dwg", "a/c d/A-07 平面.dwg",
                   "a/c d/1F平面图.dwg", "a/b/长江大桥 调度中心 给排水施工图 重调.dwg", "gbk/" + kGbkPlan + ".dwg",
                   "x/star*name.dwg", "x/q?an.dwg", "x/100%.dwg", "x/a_b.dwg", "x/axb.dwg", "Z/PLAN 2.dwg",
                   "z/plan3.dwg", "z/plan3.DWG",
                   "a/link.dwg -> Plan-1.DWG", "a/dirlink -> b", "e/"});
        QVERIFY(::chmod(tree->root().constData(), 0755) == 0);
        const Run built = index(tree->root());
        QVERIFY2(built.exit == 0, built.err.constData());
        configure(tree->root(), m_server->url("reader"));
        // A saved set of two folders of the archive, the deeper one first.
        QVERIFY(QDir().mkpath(m_home.path() + "/component"));
        QFile sets(m_home.path() + "/component/Savedpath.ini");
        QVERIFY(sets.open(QIODevice::WriteOnly));
        sets.write("\"begin\"\r\n\"two\"\r\n\"" + tree->at("a/c d") + "\"\r\n\"" + tree->at("z") + "\"\r\n\""
                   + tree->at("a") + "\"\r\n");
        sets.close();
        // Made after the index: a walk finds it, the team index does not
        // (until an indexer follows the folders).
        tree->add({"late plan.dwg"});
    }
    QVERIFY(m_tree);
    configure(m_tree->root(), m_server->url("reader"));
    const Tree *tree = m_tree.get();
    const QStringList full = args.first() == "--set" ? args : QStringList{"--root", QFile::decodeName(tree->root())} + args;
    const Run team = search(full, true);
    const Run walk = search(full, false);
    QVERIFY2(!team.err.contains("instead"), team.err.constData());
    QCOMPARE(team.exit, walk.exit);
    QByteArray expected = walk.out;
    expected.replace(tree->at("late plan.dwg") + '\n', "");
    QCOMPARE(team.out, expected);
    if (args == QStringList{"plan"})
        QVERIFY(walk.out.contains("late plan.dwg"));
}

// A saved set whose folders the team index holds only in part: those it
// holds are answered from it, the others (made after the indexing, or
// outside the archive) are read, and the hits keep the set's order.
void TestTeamIndex::setPartlyHeld()
{
    QVERIFY(m_tree);
    m_tree->add({"later/plan 5.dwg", "later/x.dwg"});
    Tree outside;
    outside.add({"plan 6.dwg", "plan 7.dxf"});
    configure(m_tree->root(), m_server->url("reader"));
    QFile sets(m_home.path() + "/component/Savedpath.ini");
    QVERIFY(sets.open(QIODevice::WriteOnly));
    sets.write("\"begin\"\r\n\"mixed\"\r\n\"" + m_tree->at("later") + "\"\r\n\"" + m_tree->root() + "\"\r\n\""
               + outside.root() + "\"\r\n\"" + m_tree->at("z") + "\"\r\n\"" + m_tree->at("nowhere") + "\"\r\n");
    sets.close();
    const QStringList args{"--set", "mixed", "plan"};
    const Run team = search(args, true);
    const Run walk = search(args, false);
    QVERIFY2(!team.err.contains("instead"), team.err.constData());
    QCOMPARE(team.exit, 0);
    QByteArray expected = walk.out;
    // Held by the index, which has not seen it.
    QVERIFY(expected.contains(m_tree->at("late plan.dwg") + '\n'));
    expected.replace(m_tree->at("late plan.dwg") + '\n', "");
    QVERIFY(expected.startsWith(m_tree->at("later/plan 5.dwg") + '\n'));
    QVERIFY(expected.contains(outside.at("plan 6.dwg") + '\n'));
    QCOMPARE(team.out, expected);
}

// A database in the first layout (the names' trigram index on their folded
// form, no word-joined form): clients still search it, and the next
// indexer brings it to the current layout, after which the same texts
// give the same hits.
void TestTeamIndex::firstLayoutBroughtUp()
{
    const QByteArray database = "firstlayout";
    QVERIFY(m_server->sql("CREATE DATABASE " + database, "postgres"));
    QVERIFY(m_server->sql("ALTER DEFAULT PRIVILEGES FOR ROLE postgres IN SCHEMA public GRANT SELECT ON TABLES TO reader",
                          database));
    Tree tree;
    tree.add({"elev-sect 99.dwg", "a/Elev-Sect 990.dwg", "a/elev sect 99.dwg", "b/平面图-详图 4711.dwg", "b/A-07 (1).dwg",
              "b/plan.dwg"});
    QVERIFY(::chmod(tree.root().constData(), 0755) == 0);
    const Run built = index(tree.root(), {}, database);
    QVERIFY2(built.exit == 0, built.err.constData());
    QVERIFY(m_server->sql("DROP INDEX kestrune_files_joined; UPDATE kestrune_files SET joined = NULL; "
                          "CREATE INDEX kestrune_files_folded ON kestrune_files USING gin (folded gin_trgm_ops); "
                          "UPDATE kestrune_schema SET version = 1",
                          database));
    configure(tree.root(), m_server->url("reader", database));
    const QList<QStringList> texts{{"elev-sect 99"}, {"详图 47"}, {"a-07 ("}, {"*-*"}, {"--pinyin", "pmt-xt"}, {"plan"}};
    auto sameAsWalk = [&] {
        for (const QStringList &text : texts) {
            const QStringList args = QStringList{"--root", QFile::decodeName(tree.root())} + text;
            const Run team = search(args, true);
            QVERIFY2(!team.err.contains("instead"), team.err.constData());
            QCOMPARE(team.out, search(args, false).out);
            QVERIFY(!team.out.isEmpty());
        }
    };
    sameAsWalk();
    if (QTest::currentTestFailed())
        return;
    const Run again = index(tree.root(), {}, database);
    QVERIFY2(again.exit == 0, again.err.constData());
    QCOMPARE(scalar("SELECT max(version) FROM kestrune_schema", database), QByteArray("2"));
    QCOMPARE(scalar("SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE indexname LIKE "
                    "'kestrune_files_%' AND indexname <> 'kestrune_files_pkey'",
                    database),
             QByteArray("kestrune_files_joined,kestrune_files_pinyin,kestrune_files_pinyin_any"));
    QCOMPARE(scalar("SELECT count(*) FROM kestrune_files WHERE joined IS NULL", database), QByteArray("0"));
    sameAsWalk();
}

// Clients mount the archive elsewhere than the indexer sees it (indexed=).
void TestTeamIndex::seenElsewhereByClients()
{
    QVERIFY(m_tree);
    const QByteArray mount = QFile::encodeName(m_home.path()) + "/mnt";
    ::unlink(mount.constData());
    QVERIFY(::symlink(m_tree->root().constData(), mount.constData()) == 0);
    QSaveFile f(m_config + "/kestrune/archives.ini");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[archive]\npath=" + mount + "/\ndatabase=\"" + m_server->url("reader") + "\"\nindexed=" + m_tree->root() + "\n");
    QVERIFY(f.commit());
    const QStringList args{"--root", QFile::decodeName(mount + "/a"), "plan"};
    const Run team = search(args, true);
    QVERIFY2(!team.err.contains("instead"), team.err.constData());
    QCOMPARE(team.out, search(args, false).out);
    QVERIFY(team.out.startsWith(mount + "/a/"));
}

// libpq serves a local socket and TCP with each kind of password the
// server may ask for, found where libpq finds it; libpq is loaded only by
// a search through the team index. A password that fails falls back to
// the walk, saying why.
void TestTeamIndex::connects_data()
{
    QTest::addColumn<QByteArray>("database");
    QTest::addColumn<QByteArray>("environment"); // NAME=value
    QTest::addColumn<QByteArray>("passfile");    // a line of it, or none
    QTest::addColumn<int>("passfileMode");
    QTest::addColumn<QByteArray>("failure");     // in the note, or a search through the index

    const QByteArray socket = QFile::encodeName(m_server->dir()) + ':' + QByteArray::number(m_server->port());
    const QByteArray none;
    QTest::newRow("trust")                 << m_server->url("reader") << none << none << 0600 << none;
    QTest::newRow("scram in the URL")      << m_server->url("pw_scram") + "&password=sc%20ret" << none << none << 0600 << none;
    QTest::newRow("scram, PGPASSWORD")     << m_server->url("pw_scram") << QByteArray("PGPASSWORD=sc ret") << none << 0600 << none;
    QTest::newRow("md5, password file")    << m_server->url("pw_md5") << none << socket + ":kestrune:pw_md5:m\\:d5" << 0600 << none;
    QTest::newRow("in the clear")          << m_server->url("pw_clear") + "&password=clear" << none << none << 0600 << none;
    QTest::newRow("keywords")              << "host='" + QFile::encodeName(m_server->dir()) + "' port=" + QByteArray::number(m_server->port())
                                              + " dbname=kestrune user=pw_scram password='sc ret'" << none << none << 0600 << none;
    QTest::newRow("wrong password")        << m_server->url("pw_scram") + "&password=wrong" << none << none << 0600
                                           << QByteArray("password authentication failed");
    QTest::newRow("no password")           << m_server->url("pw_scram") << none << none << 0600
                                           << QByteArray("no password supplied");
    QTest::newRow("file others may read")  << m_server->url("pw_md5") << none << socket + ":kestrune:pw_md5:m\\:d5" << 0644
                                           << QByteArray("no password supplied");
    QTest::newRow("a libpq setting")       << m_server->url("pw_scram") + "&password=sc%20ret&target_session_attrs=any" << none << none << 0600
                                           << none;
    // Over TCP (on the port of TcpToSocket, written as PORT): in the clear,
    // and TLS (here refused: the server offers none).
    QTest::newRow("TCP in the clear")      << QByteArray("postgresql://pw_scram:sc%20ret@127.0.0.1:PORT/kestrune?sslmode=disable") << none << none
                                           << 0600 << none;
    QTest::newRow("TCP, TLS wanted")       << QByteArray("postgresql://pw_scram:sc%20ret@127.0.0.1:PORT/kestrune?sslmode=require") << none << none
                                           << 0600 << QByteArray("SSL");
}

void TestTeamIndex::connects()
{
    QFETCH(QByteArray, database);
    QFETCH(QByteArray, environment);
    QFETCH(QByteArray, passfile);
    QFETCH(int, passfileMode);
    QFETCH(QByteArray, failure);
    static bool rolesMade = false;
    if (!rolesMade) {
        QVERIFY(m_server->sql("SET password_encryption = 'md5'; CREATE ROLE pw_md5 LOGIN PASSWORD 'm:d5' IN ROLE reader; "
                              "SET password_encryption = 'scram-sha-256'; "
                              "CREATE ROLE pw_scram LOGIN PASSWORD 'sc ret' IN ROLE reader; "
                              "CREATE ROLE pw_clear LOGIN PASSWORD 'clear' IN ROLE reader"));
        QFile hba(m_server->dataDir() + "/pg_hba.conf");
        QVERIFY(hba.open(QIODevice::ReadOnly));
        const QByteArray rules = hba.readAll();
        hba.close();
        QVERIFY(hba.open(QIODevice::WriteOnly | QIODevice::Truncate));
        hba.write("local all pw_md5 md5\nlocal all pw_scram scram-sha-256\nlocal all pw_clear password\n" + rules);
        hba.close();
        QVERIFY(m_server->sql("SELECT pg_reload_conf()", "postgres"));
        rolesMade = true;
    }
    TcpToSocket tcp(QFile::encodeName(m_server->dir()) + "/.s.PGSQL." + QByteArray::number(m_server->port()));
    QVERIFY(tcp.port > 0);
    database.replace("PORT", QByteArray::number(tcp.port));
    Tree tree;
    tree.add({"a/plan.dwg", "plan2.dwg"});
    QVERIFY(::chmod(tree.root().constData(), 0755) == 0);
    QVERIFY(index(tree.root()).exit == 0);
    configure(tree.root(), database);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", m_config);
    env.insert("XDG_CONFIG_DIRS", m_empty);
    env.insert("KESTRUNE_COMPONENT_DIR", m_home.path() + "/component");
    env.insert("PGPASSFILE", dir.path() + "/pgpass");
    env.insert("LD_DEBUG", "libs");
    env.insert("LD_DEBUG_OUTPUT", dir.path() + "/ld");
    if (!environment.isEmpty())
        env.insert(QString::fromUtf8(environment.left(environment.indexOf('='))),
                   QString::fromUtf8(environment.mid(environment.indexOf('=') + 1)));
    if (!passfile.isEmpty()) {
        QFile f(dir.path() + "/pgpass");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("# a comment\nelsewhere:*:*:*:not this\n" + passfile + "\n");
        f.close();
        QVERIFY(::chmod(QFile::encodeName(f.fileName()).constData(), mode_t(passfileMode)) == 0);
    }
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(kestruneProgram(), {"search", "--root", QFile::decodeName(tree.root()), "plan"});
    QVERIFY(p.waitForFinished(60000));
    const QByteArray err = p.readAllStandardError();
    QCOMPARE(p.readAllStandardOutput(), tree.at("plan2.dwg") + '\n' + tree.at("a/plan.dwg") + '\n');
    if (failure.isEmpty())
        QVERIFY2(!err.contains("instead"), err.constData());
    else
        QVERIFY2(err.contains("searching the folders instead") && err.contains(failure), err.constData());
    QByteArray loaded;
    for (const QString &name : QDir(dir.path()).entryList({"ld.*"})) {
        QFile f(dir.path() + '/' + name);
        QVERIFY(f.open(QIODevice::ReadOnly));
        loaded += f.readAll();
    }
    QVERIFY(loaded.contains("kestrune-team.so"));
    QVERIFY(loaded.contains("libpq.so.5"));
}

// A site's PgBouncer in transaction mode between the clients and the
// server: it refuses settings sent with a connection, and lends a server
// session for one transaction at a time, so each search must set its own
// limits for its transaction alone.
void TestTeamIndex::throughPooler()
{
    const QString pgbouncer = QStandardPaths::findExecutable("pgbouncer", {"/usr/sbin", "/usr/bin"});
    if (pgbouncer.isEmpty())
        QSKIP("pgbouncer is not installed (scripts/deps test)");
    QVERIFY(m_tree);
    QTemporaryDir dir(QDir::tempPath() + "/kpgb-XXXXXX");
    QVERIFY(dir.isValid());
    const QByteArray where = QFile::encodeName(dir.path());
    {
        QFile ini(dir.path() + "/pgbouncer.ini");
        QVERIFY(ini.open(QIODevice::WriteOnly));
        ini.write("[databases]\nkestrune = host=" + QFile::encodeName(m_server->dir()) + " port="
                  + QByteArray::number(m_server->port()) + "\n[pgbouncer]\nlisten_addr =\nlisten_port = 6441\n"
                  "unix_socket_dir = " + where + "\nauth_type = trust\nauth_file = " + where + "/users\n"
                  "pool_mode = transaction\ndefault_pool_size = 1\nlogfile = " + where + "/log\npidfile = " + where + "/pid\n");
        QFile users(dir.path() + "/users");
        QVERIFY(users.open(QIODevice::WriteOnly));
        users.write("\"reader\" \"\"\n");
    }
    // It will not run as root.
    QStringList command{pgbouncer, "-d", dir.path() + "/pgbouncer.ini"};
    if (::geteuid() == 0) {
        const passwd *pw = ::getpwnam("nobody");
        QVERIFY(pw);
        for (const QString &f : {QString(), QStringLiteral("/pgbouncer.ini"), QStringLiteral("/users")})
            QVERIFY(::chown(QFile::encodeName(dir.path() + f).constData(), pw->pw_uid, pw->pw_gid) == 0);
        command = QStringList{"-u", "nobody", "--"} + command;
        command.prepend("runuser");
    }
    QVERIFY(QProcess::execute(command.takeFirst(), command) == 0);
    const auto stop = qScopeGuard([&] {
        QFile pid(dir.path() + "/pid");
        if (pid.open(QIODevice::ReadOnly))
            ::kill(pid_t(pid.readAll().trimmed().toInt()), SIGTERM);
    });
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir.path() + "/.s.PGSQL.6441"), 30000);
    const QByteArray url = "postgresql:///kestrune?host=" + where + "&port=6441&user=reader";
    configure(m_tree->root(), url);
    for (const QStringList &text : {QStringList{"plan"}, QStringList{"--pinyin", "pmt"}, QStringList{"nowhere"}}) {
        const QStringList args = QStringList{"--root", QFile::decodeName(m_tree->at("a"))} + text;
        const Run team = search(args, true);
        QVERIFY2(!team.err.contains("instead"), team.err.constData());
        QCOMPARE(team.out, search(args, false).out);
    }
    // The one server session that served them kept none of their settings.
    QProcess psql;
    psql.start(QStringLiteral(KESTRUNE_PG_BINDIR "/psql"),
               {"-X", "-A", "-t", "-d", QString::fromUtf8(url), "-c",
                "SELECT current_setting('statement_timeout') || ',' || current_setting('transaction_read_only')"});
    QVERIFY(psql.waitForFinished(60000));
    QCOMPARE(psql.readAllStandardOutput().trimmed(), QByteArray("0,off"));
}

void TestTeamIndex::followsChanges_data()
{
    QTest::addColumn<QStringList>("follow");
    QTest::newRow("events") << QStringList{"--follow", "events"};
    // As for a file server: every folder's stamp asked again each second.
    QTest::newRow("stamps") << QStringList{"--follow", "poll", "--interval", "1"};
}

void TestTeamIndex::followsChanges()
{
    QFETCH(QStringList, follow);
    Tree tree;
    tree.add({"k1.dwg", "f/k2.dwg", "f/g/k3.dwg", "h/k4.dwg"});
    QProcess indexer;
    indexer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    indexer.start(kestruneProgram(),
                  QStringList{"indexer", "--database", m_server->url()} + follow + QStringList{QFile::decodeName(tree.root())});
    QTRY_VERIFY_WITH_TIMEOUT(rootComplete(tree.root()), 60000);
    configure(tree.root(), m_server->url("reader"));
    const QStringList args{"--root", QFile::decodeName(tree.root()), "--ext", "*", "k"};
    auto same = [&] {
        const Run team = search(args, true);
        return !team.err.contains("instead") && team.out == search(args, false).out;
    };
    QVERIFY(same());

    struct Change {
        const char *what;
        std::function<void()> apply;
    };
    const QList<Change> changes{
        {"file added", [&] { tree.add({"f/k5.dwg"}); }},
        {"file removed", [&] { QVERIFY(::unlink(tree.at("f/k2.dwg").constData()) == 0); }},
        {"file renamed", [&] { QVERIFY(::rename(tree.at("k1.dwg").constData(), tree.at("k1b.dwg").constData()) == 0); }},
        {"folder added", [&] { tree.add({"new/deep/k6.dwg", "new/k7.dxf"}); }},
        {"folder moved", [&] { QVERIFY(::rename(tree.at("f/g").constData(), tree.at("h/g2").constData()) == 0); }},
        {"folder removed", [&] {
             QVERIFY(::unlink(tree.at("new/deep/k6.dwg").constData()) == 0);
             QVERIFY(::rmdir(tree.at("new/deep").constData()) == 0);
         }},
        {"file in a moved folder", [&] { tree.add({"h/g2/k8.dwg"}); }},
        {"folder replaced", [&] {
             for (const char *f : {"h/g2/k3.dwg", "h/g2/k8.dwg"})
                 QVERIFY(::unlink(tree.at(f).constData()) == 0);
             QVERIFY(::rmdir(tree.at("h/g2").constData()) == 0);
             tree.add({"h/g2/sub/k9.dwg"});
         }},
    };
    for (const Change &c : changes) {
        c.apply();
        QTRY_VERIFY2_WITH_TIMEOUT(same(), c.what, 30000);
    }
    indexer.terminate();
    QVERIFY(indexer.waitForFinished(30000));
    QCOMPARE(indexer.exitCode(), 0);
}

void TestTeamIndex::onlyWhatTheUserMayList()
{
    if (::geteuid() != 0)
        QSKIP("needs root to search as another user");
    Tree tree;
    tree.add({"open/k1.dwg", "secret/k2.dwg", "secret/deeper/k3.dwg", "half/k4.dwg"});
    QVERIFY(::chmod(tree.root().constData(), 0755) == 0);
    QVERIFY(::chmod(tree.at("secret").constData(), 0700) == 0);
    QVERIFY(::chmod(tree.at("half").constData(), 0744) == 0); // names readable, files not reachable
    QVERIFY2(index(tree.root()).exit == 0, "index");
    configure(tree.root(), m_server->url("reader"));
    const QStringList args{"--root", QFile::decodeName(tree.root()), "k"};
    const Run team = search(args, true, true);
    QVERIFY2(!team.err.contains("instead"), team.err.constData());
    // What a walk by the same user finds: a folder that may be read but
    // not searched shows its names, a closed one nothing.
    QCOMPARE(team.out, tree.at("half/k4.dwg") + '\n' + tree.at("open/k1.dwg") + '\n');
    QCOMPARE(search(args, false, true).out, team.out);
    // The clients' role reads and never writes.
    QVERIFY(!m_server->sql("DELETE FROM kestrune_files", "kestrune", nullptr, "reader"));
}

void TestTeamIndex::fallsBack_data()
{
    QTest::addColumn<QByteArray>("database");
    QTest::addColumn<QByteArray>("reason");
    const QByteArray dir = QFile::encodeName(m_home.path());
    QTest::newRow("no server")       << QByteArray("postgresql:///kestrune?host=" + dir + "/none&port=5432") << QByteArray("cannot be reached");
    QTest::newRow("refused")         << m_server->url("turned_away") << QByteArray("cannot be reached");
    QTest::newRow("unknown role")    << m_server->url("nobody_here") << QByteArray("cannot be reached");
    QTest::newRow("stalled")         << QByteArray("postgresql:///kestrune?host=" + dir + "&port=5499") << QByteArray("cannot be reached");
    QTest::newRow("no such database")<< m_server->url("reader", "elsewhere") << QByteArray("cannot be reached");
    QTest::newRow("not indexed")     << m_server->url("reader") << QByteArray("does not hold");
}

void TestTeamIndex::fallsBack()
{
    QFETCH(QByteArray, database);
    QFETCH(QByteArray, reason);
    // A socket that takes connections and never says a word.
    const int stall = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(m_home.path()) + "/.s.PGSQL.5499";
    ::unlink(path.constData());
    std::strncpy(addr.sun_path, path.constData(), sizeof addr.sun_path - 1);
    QVERIFY(::bind(stall, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0);
    QVERIFY(::listen(stall, 64) == 0);
    ::chmod(path.constData(), 0777);

    Tree tree;
    tree.add({"a/plan.dwg", "plan2.dwg"});
    configure(tree.root(), database);
    const QStringList args{"--root", QFile::decodeName(tree.root()), "plan"};
    const Run team = search(args, true);
    ::close(stall);
    QCOMPARE(team.exit, 0);
    QCOMPARE(team.out, tree.at("plan2.dwg") + '\n' + tree.at("a/plan.dwg") + '\n');
    QVERIFY2(team.err.contains("searching the folders instead") && team.err.contains(reason), team.err.constData());
    KESTRUNE_VERIFY_WITHIN(team.ms, 60000);
}

// The team index is a library of its own, loaded only for it: without it a
// search walks (saying why only where a team index is configured) and the
// indexer commands fail plainly.
void TestTeamIndex::withoutItsLibrary()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString program = dir.path() + "/bin/kestrune";
    QVERIFY(QDir().mkpath(dir.path() + "/bin"));
    QVERIFY(QFile::copy(kestruneProgram(), program));
    QVERIFY(QFile::setPermissions(program, QFile::permissions(kestruneProgram())));

    Tree tree;
    tree.add({"a/plan.dwg", "plan2.dwg"});
    const QStringList args{"--root", QFile::decodeName(tree.root()), "plan"};
    const QByteArray walked = tree.at("plan2.dwg") + '\n' + tree.at("a/plan.dwg") + '\n';
    configure(tree.root() + "/elsewhere", m_server->url("reader"));
    const Run plain = search(args, true, false, program);
    QCOMPARE(plain.exit, 0);
    QCOMPARE(plain.out, walked);
    QVERIFY2(!plain.err.contains("team index"), plain.err.constData());

    configure(tree.root(), m_server->url("reader"));
    const Run team = search(args, true, false, program);
    QCOMPARE(team.exit, 0);
    QCOMPARE(team.out, walked);
    QVERIFY2(team.err.contains("the team index of " + tree.root() + " cannot be used (")
                 && team.err.contains("searching the folders instead"),
             team.err.constData());

    for (const QStringList &command : {QStringList{"indexer", "--database", "x", "/"},
                                       QStringList{"index", "--database=x", "/"}}) {
        QProcess p;
        p.start(program, command);
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 1);
        QVERIFY2(p.readAllStandardError().startsWith("kestrune " + command[0].toUtf8() + ": the team index cannot be used: "),
                 qPrintable(command.join(' ')));
    }
}

void TestTeamIndex::killedAndRestarted()
{
    // A database of its own, where no root is served yet: the first build
    // loads the names without the trigram indexes and makes them last.
    const QByteArray database = "fresh";
    QVERIFY(m_server->sql("CREATE DATABASE " + database, "postgres"));
    QVERIFY(m_server->sql("ALTER DEFAULT PRIVILEGES FOR ROLE postgres IN SCHEMA public GRANT SELECT ON TABLES TO reader",
                          database));
    const QByteArray trigramIndexes = "SELECT count(*) FROM pg_indexes WHERE indexname IN ('kestrune_files_joined', "
                                      "'kestrune_files_pinyin')";
    // Stamps younger than a few seconds are never trusted (a change in the
    // same clock tick would not show): the tree must be older than that for
    // the restart to keep what the first build wrote. Made at the start, it
    // is by now, unless this test runs alone.
    Tree &tree = *m_agedTree;
    if (const qint64 left = 3500 - m_aged.elapsed(); left > 0)
        QTest::qWait(int(left));
    QProcess first;
    first.start(kestruneProgram(), {"index", "--database", m_server->url("postgres", database), "--batch", "50",
                                    QFile::decodeName(tree.root())});
    QVERIFY(first.waitForStarted());
    // Killed once some batches are in, while it writes.
    QTRY_VERIFY_WITH_TIMEOUT(scalar("SELECT count(*) FROM kestrune_folders f JOIN kestrune_roots r ON r.id = f.root "
                                    "WHERE r.path = '\\x" + tree.root().toHex() + "'::bytea AND f.mtime_ns IS NOT NULL",
                                    database).toInt() > 200,
                             120000);
    ::kill(pid_t(first.processId()), SIGKILL);
    QVERIFY(first.waitForFinished(30000));
    const bool finished = rootComplete(tree.root(), database);
    if (finished)
        qWarning("the first build ended before it could be killed");
    else
        QCOMPARE(scalar(trigramIndexes, database), QByteArray("0"));

    // Whatever it left is consistent: no file without its folder, no
    // folder listed without its subfolders known.
    QCOMPARE(scalar("SELECT count(*) FROM kestrune_files fi LEFT JOIN kestrune_folders fo ON fo.id = fi.folder WHERE fo.id IS NULL",
                    database),
             QByteArray("0"));

    const Run second = index(tree.root(), {}, database);
    QVERIFY2(second.exit == 0, second.err.constData());
    // It caught up: what the first one wrote was kept, not written again.
    if (!finished)
        QVERIFY2(!second.err.contains(" 0 unchanged"), second.err.constData());
    QCOMPARE(scalar(trigramIndexes, database), QByteArray("2"));
    configure(tree.root(), m_server->url("reader", database));
    const QStringList args{"--root", QFile::decodeName(tree.root()), "plan"};
    const Run team = search(args, true);
    QVERIFY2(!team.err.contains("instead"), team.err.constData());
    QCOMPARE(team.out, search(args, false).out);
    QCOMPARE(team.out.count('\n'), 2400);
}

void TestTeamIndex::replica()
{
    PgServer replica{QStringLiteral(KESTRUNE_PG_BINDIR)};
    QVERIFY2(replica.replicaOf(*m_server, 5433), "the replica did not start");
    Tree tree;
    tree.add({"a/plan.dwg"});
    QProcess indexer;
    indexer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    indexer.start(kestruneProgram(), {"indexer", "--database", m_server->url(), "--follow", "events", QFile::decodeName(tree.root())});
    QTRY_VERIFY_WITH_TIMEOUT(rootComplete(tree.root()), 60000);
    // The branch office's clients ask the replica.
    configure(tree.root(), replica.url("reader"));
    const QStringList args{"--root", QFile::decodeName(tree.root()), "plan"};
    auto same = [&] {
        const Run team = search(args, true);
        return !team.err.contains("instead") && team.out == search(args, false).out;
    };
    QTRY_VERIFY_WITH_TIMEOUT(same(), 30000);
    tree.add({"b/plan2.dwg"});
    QTRY_VERIFY_WITH_TIMEOUT(same(), 30000);
    QVERIFY(search(args, true).out.contains("b/plan2.dwg"));
    indexer.terminate();
    QVERIFY(indexer.waitForFinished(30000));
}

// Rows written into the database by someone who may write it, each a name
// or folder that would lead elsewhere: the client never prints a name of a
// folder the user cannot list, nor a path outside the root; it walks, and
// says why.
void TestTeamIndex::hostileRows_data()
{
    QTest::addColumn<QByteArray>("folder"); // below the root, "" for the root itself
    QTest::addColumn<QByteArray>("name");   // BASE: the folder holding the root
    QTest::addColumn<QByteArray>("like");   // the name whose search keys it copies
    QTest::addColumn<bool>("newFolder");    // `folder` is a folder row made for it
    QTest::newRow("into a folder not listed") << QByteArray("open") << QByteArray("../noread/hidden.dwg")
                                              << QByteArray("hidden.dwg") << false;
    QTest::newRow("out of the root")          << QByteArray("open") << QByteArray("../../outside/leak.dwg")
                                              << QByteArray("leak.dwg") << false;
    QTest::newRow("absolute name")            << QByteArray("open") << QByteArray("BASE/outside/leak.dwg")
                                              << QByteArray("leak.dwg") << false;
    QTest::newRow("NUL in a name")            << QByteArray("open") << QByteArray("leak.dwg\0/x", 11)
                                              << QByteArray("leak.dwg") << false;
    QTest::newRow("folder row up and out")    << QByteArray("open/../../outside") << QByteArray("leak.dwg")
                                              << QByteArray("leak.dwg") << true;
    QTest::newRow("folder row beside")        << QByteArray("../outside") << QByteArray("leak.dwg")
                                              << QByteArray("leak.dwg") << true;
}

void TestTeamIndex::hostileRows()
{
    if (::geteuid() != 0)
        QSKIP("needs root to search as another user");
    QFETCH(QByteArray, folder);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, like);
    QFETCH(bool, newFolder);
    static std::unique_ptr<Tree> base;
    const QByteArray database = "hostile";
    if (!base) {
        base = std::make_unique<Tree>();
        base->add({"root/open/leak.dwg", "root/noread/hidden.dwg", "outside/leak.dwg"});
        QVERIFY(::chmod(base->root().constData(), 0755) == 0);
        QVERIFY(::chmod(base->at("root").constData(), 0755) == 0);
        QVERIFY(::chmod(base->at("root/noread").constData(), 0711) == 0);
        QVERIFY(m_server->sql("CREATE DATABASE " + database, "postgres"));
        QVERIFY(m_server->sql("ALTER DEFAULT PRIVILEGES FOR ROLE postgres IN SCHEMA public GRANT SELECT ON TABLES TO reader",
                              database));
        const Run built = index(base->at("root"), {}, database);
        QVERIFY2(built.exit == 0, built.err.constData());
    }
    const QByteArray root = base->at("root");
    name.replace("BASE", base->root());
    const QByteArray folderPath = folder.isEmpty() ? root : root + '/' + folder;
    auto hex = [](const QByteArray &b) { return "'\\x" + b.toHex() + "'::bytea"; };
    QByteArray sql = "BEGIN; ";
    if (newFolder)
        sql += "INSERT INTO kestrune_folders (root, path, mtime_ns, ctime_ns, inode, device, taken_ns) "
               "SELECT root, " + hex(folderPath) + ", 1, 1, 1, 1, 1 FROM kestrune_folders WHERE path = " + hex(root) + "; ";
    sql += "INSERT INTO kestrune_files (folder, name, folded, joined, pinyin) SELECT f.id, " + hex(name)
           + ", d.folded, d.joined, d.pinyin FROM kestrune_folders f, kestrune_files d WHERE f.path = " + hex(folderPath)
           + " AND d.name = " + hex(like) + " LIMIT 1; COMMIT";
    QVERIFY(m_server->sql(sql, database));
    const auto undo = qScopeGuard([&] {
        m_server->sql("DELETE FROM kestrune_files WHERE name = " + hex(name) + " AND folder IN (SELECT id FROM "
                          "kestrune_folders WHERE path = " + hex(folderPath) + "); DELETE FROM kestrune_folders WHERE path = "
                          + hex(folderPath) + " AND " + (newFolder ? "true" : "false"),
                      database);
    });
    configure(root, m_server->url("reader", database));
    for (const QStringList &text : {QStringList{"e"}, QStringList{"--null", "e"}}) {
        const QStringList args = QStringList{"--root", QFile::decodeName(root)} + text;
        const Run team = search(args, true, true);
        const Run walk = search(args, false, true);
        QVERIFY2(team.exit == 0, team.err.constData());
        QCOMPARE(team.out, walk.out);
        QVERIFY(!team.out.contains("hidden") && !team.out.contains("outside"));
        QVERIFY2(team.err.contains("leads out of its folder") && team.err.contains("searching the folders instead"),
                 team.err.constData());
    }
}

// A folder the team index does not hold, where the archive's root is
// indexed: made since the last walk, or outside what indexed= covers. It
// is walked, with a note, never answered as empty.
void TestTeamIndex::notHeld_data()
{
    QTest::addColumn<QByteArray>("path");    // of archives.ini; ROOT: the tree's root
    QTest::addColumn<QByteArray>("indexed");
    QTest::addColumn<QByteArray>("below");   // the folder searched, below the root
    QTest::newRow("made since the walk")    << QByteArray("ROOT") << QByteArray() << QByteArray("made later");
    QTest::newRow("indexed= another folder")<< QByteArray("/") << QByteArray("ROOT") << QByteArray("a");
    QTest::newRow("indexed= below path=")   << QByteArray("ROOT") << QByteArray("ROOT/a") << QByteArray("x");
}

void TestTeamIndex::notHeld()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, indexed);
    QFETCH(QByteArray, below);
    QVERIFY(m_tree);
    m_tree->add({"made later/plan 8.dwg"});
    path.replace("ROOT", m_tree->root());
    indexed.replace("ROOT", m_tree->root());
    configure(path, m_server->url("reader"), indexed);
    const QStringList args{"--root", QFile::decodeName(m_tree->at(below)), "--ext", "*", "a"};
    const Run team = search(args, true);
    const Run walk = search(args, false);
    QVERIFY(!walk.out.isEmpty());
    QCOMPARE(team.out, walk.out);
    QVERIFY2(team.err.contains("does not hold") && team.err.contains("searching the folders instead"), team.err.constData());
}

// The indexer keeps running while its database is away, and catches up
// once it is back: changes made meanwhile and after.
void TestTeamIndex::databaseRestarted()
{
    Tree tree;
    tree.add({"r1.dwg", "f/r2.dwg"});
    QProcess indexer;
    indexer.setProcessChannelMode(QProcess::MergedChannels);
    indexer.start(kestruneProgram(), {"indexer", "--database", m_server->url(), "--follow", "events",
                                      QFile::decodeName(tree.root())});
    const auto stop = qScopeGuard([&] {
        indexer.terminate();
        indexer.waitForFinished(30000);
    });
    QTRY_VERIFY_WITH_TIMEOUT(rootComplete(tree.root()), 60000);
    configure(tree.root(), m_server->url("reader"));
    const QStringList args{"--root", QFile::decodeName(tree.root()), "--ext", "*", "r"};
    auto same = [&] {
        const Run team = search(args, true);
        return !team.err.contains("instead") && team.out == search(args, false).out;
    };
    QVERIFY(same());

    m_server->stop();
    tree.add({"f/r3.dwg", "g/r4.dwg"});
    // Long enough for the indexer to find the database gone and wait.
    QByteArray said;
    QTRY_VERIFY2_WITH_TIMEOUT((said += indexer.readAllStandardOutput()).contains("the database is gone"), said.constData(),
                              30000);
    QVERIFY(m_server->start());
    QTRY_VERIFY_WITH_TIMEOUT(same(), 90000);
    QVERIFY(search(args, true).out.contains("g/r4.dwg"));
    tree.add({"f/r5.dwg"});
    QTRY_VERIFY_WITH_TIMEOUT(same(), 30000);
    QCOMPARE(indexer.state(), QProcess::Running);
}

// A server that holds libpq itself (a key derivation of minutes, a message
// it waits for to the end, answers that never end): the search never waits
// past its limits (3 s to connect, 10 s a query, here bounded generously as
// a guard against a hang), never aborts, and gives the walk's answer with
// a readable note.
void TestTeamIndex::hostileServer_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<QByteArray>("note");
    QTest::newRow("message of 2^31-1 bytes") << QByteArray("huge-message") << QByteArray("cannot be read");
    QTest::newRow("endless rows")            << QByteArray("endless-rows") << QByteArray("");
    QTest::newRow("endless notices")         << QByteArray("endless-notices") << QByteArray("in time");
    QTest::newRow("SCRAM of 2^31-1 rounds")  << QByteArray("scram-iterations") << QByteArray("in time");
    QTest::newRow("8 MiB error text")        << QByteArray("long-error") << QByteArray("an error \\x01\\x1b[31mxxx");
    QTest::newRow("row of the wrong width")  << QByteArray("wrong-columns") << QByteArray("field count");
}

void TestTeamIndex::hostileServer()
{
    QFETCH(QByteArray, mode);
    QFETCH(QByteArray, note);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
    QProcess server;
    server.start("python3", {QStringLiteral(KESTRUNE_HOSTILE_PG), dir.path(), "5477", QString::fromLatin1(mode)});
    const auto stop = qScopeGuard([&] {
        server.kill();
        server.waitForFinished(10000);
    });
    QVERIFY2(server.waitForStarted(30000), qPrintable(server.errorString()));
    QVERIFY2(server.waitForReadyRead(30000) && server.readAllStandardOutput().contains("listening"),
             server.readAllStandardError().constData());
    Tree tree;
    tree.add({"a/plan.dwg", "plan2.dwg"});
    configure(tree.root(), "postgresql:///kestrune?host=" + QFile::encodeName(dir.path())
                               + "&port=5477&user=reader&password=secret");
    const QStringList args{"--root", QFile::decodeName(tree.root()), "plan"};
    const Run team = search(args, true);
    QCOMPARE(team.exit, 0);
    QCOMPARE(team.out, tree.at("plan2.dwg") + '\n' + tree.at("a/plan.dwg") + '\n');
    QVERIFY2(team.err.contains("searching the folders instead") && team.err.contains(note), team.err.constData());
    QVERIFY2(team.err.size() < 2000, QByteArray::number(team.err.size()).constData());
    KESTRUNE_VERIFY_WITHIN(team.ms, 30000);
}

QTEST_GUILESS_MAIN(TestTeamIndex)
#include "test_teamindex.moc"
