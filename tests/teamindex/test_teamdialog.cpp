// The search window on an archive with a team index, against a real
// PostgreSQL server started here: the folder list and the hits come from the
// database and equal a walk's; a database that cannot be used is said in the
// status area, the folders are walked, and the window never stops handling
// events meanwhile.
#include "tests/common/pgserver.h"
#include "tests/common/tree.h"
#include "tests/common/timing.h"
#include "tests/ui_main/fixture.h"
#include "tests/ui_main/recordingfolderwindows.h"

#include "ui/shared/module3.h"
#include "index/index.h"
#include "search/job.h"
#include "search/search.h"
#include "teamindex/reader.h"
#include "teamindex/source.h"
#include "ui/main/form1.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProcess>
#include <QPushButton>
#include <QSaveFile>
#include <QScopeGuard>
#include <QTimer>
#include <QtTest>

#include <csignal>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

using namespace kestrune;
using namespace kestrune::test;

namespace {

const QString kTeamUnavailable = QStringLiteral("团队索引暂时无法使用，已改为直接读取目录。");

// What one showing of the window gave.
struct Seen {
    QList<QByteArray> folders;
    QString scanStatus;
    QList<QByteArray> hits;
    QString searchStatus;
};

// A Unix socket that takes connections and never says a word. Each tick of
// the window's event loop takes the waiting connections in and notes
// whether one is still open: a client waiting on it.
class StalledServer {
public:
    explicit StalledServer(const QByteArray &path)
    {
        m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ::unlink(path.constData());
        std::strncpy(addr.sun_path, path.constData(), sizeof addr.sun_path - 1);
        QVERIFY(::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0);
        QVERIFY(::listen(m_listen, 64) == 0);
    }
    ~StalledServer()
    {
        for (const int fd : std::as_const(m_clients))
            ::close(fd);
        ::close(m_listen);
    }

    // True while some client waits for an answer.
    bool clientWaiting()
    {
        for (int fd; (fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
            m_clients.append(fd);
            ++accepted;
        }
        bool waiting = false;
        for (int &fd : m_clients) {
            if (fd < 0)
                continue;
            char buffer[512];
            ssize_t n;
            while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            }
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                ::close(fd); // the client gave up
                fd = -1;
            } else {
                waiting = true;
            }
        }
        return waiting;
    }

    int accepted = 0;

private:
    int m_listen = -1;
    QList<int> m_clients;
};

} // namespace

class TestTeamDialog : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void sameAsWalk_data();
    void sameAsWalk();
    void listCutDown();
    void pinyinHint_data();
    void pinyinHint();
    void fallsBack_data();
    void fallsBack();
    void serverGoesBetweenSearches_data();
    void serverGoesBetweenSearches();
    void escapeWhileTheDatabaseStalls();
    void idleSessionsClosed();
    void copyRunsOnlyWithItsData_data();
    void copyRunsOnlyWithItsData();
    void hostileFolderRows_data();
    void hostileFolderRows();

private:
    // archives.ini naming the tree at `path` (as the indexer sees it: `indexed`).
    void configure(const QByteArray &database, const QByteArray &path = {}, const QByteArray &indexed = {}) const;
    void unconfigure() const;
    // Opens the window on the root (or the set "two"), then searches.
    // `between` runs after the first search, then the same window searches
    // again into `again`.
    void show(Seen &seen, bool set, const QString &text, bool pinyin, const std::function<void()> &tick = {},
              const QByteArray &root = {}, const std::function<void()> &between = {}, Seen *again = nullptr);

    std::unique_ptr<PgServer> m_server;
    std::unique_ptr<Tree> m_tree;
    QTemporaryDir m_sockets;
    std::unique_ptr<RecordingFolderWindows> m_windows;
    std::unique_ptr<Messages> m_messages;
    std::unique_ptr<Form1> m_form;
};

void TestTeamDialog::initTestCase()
{
    QVERIFY(m_sockets.isValid());
    m_server = std::make_unique<PgServer>(QStringLiteral(KESTRUNE_PG_BINDIR));
    QVERIFY2(m_server->init(), "the PostgreSQL server did not start");
    QVERIFY(m_server->sql("CREATE ROLE reader LOGIN; "
                          "ALTER DEFAULT PRIVILEGES FOR ROLE postgres IN SCHEMA public GRANT SELECT ON TABLES TO reader"));

    m_tree = std::make_unique<Tree>();
    m_tree->add({"建筑平面图.dwg", "a/Plan-1.DWG", "a/plan.dxf", "a/b/重庆总图.dwg", "a/c d/A-07 平面.dwg",
                 "gbk/" + kGbkPlan + ".dwg", "Z/PLAN 2.dwg", "z/plan3.dwg", "z/deep/er/plan4.dwg",
                 "a/link.dwg -> Plan-1.DWG", "a/dirlink -> b", "e/"});
    QVERIFY(::chmod(m_tree->root().constData(), 0755) == 0);
    QProcess index;
    index.start(QStringLiteral(KESTRUNE_BIN_DIR "/kestrune"),
                {"index", "--database", QString::fromUtf8(m_server->url()), QFile::decodeName(m_tree->root())});
    QVERIFY(index.waitForFinished(300000));
    QVERIFY2(index.exitCode() == 0, index.readAllStandardError().constData());
    // Made after the index: a walk finds them, the team index does not.
    m_tree->add({"late plan.dwg", "late/plan9.dwg", "a/late/plan8.dwg"});
    // The archive as clients elsewhere see it.
    QVERIFY(::symlink(m_tree->root().constData(), (QFile::encodeName(m_sockets.path()) + "/mnt").constData()) == 0);

    teamindex::useTeamIndex();
}

void TestTeamDialog::cleanupTestCase()
{
    // A job whose window closed under it ends alone, before the tree goes.
    QTRY_VERIFY_WITH_TIMEOUT(Form1::jobsRunning() == 0, 60000);
    setFolderIndex(nullptr);
    m_tree.reset();
    m_server.reset();
}

void TestTeamDialog::init()
{
    freshState();
    m_messages = std::make_unique<Messages>();
    m_windows = std::make_unique<RecordingFolderWindows>();
    setRoots({QFile::decodeName(m_tree->root())});
    writeSets({{QStringLiteral("two"), {QFile::decodeName(m_tree->at("a/c d")), QFile::decodeName(m_tree->at("z")),
                                        QFile::decodeName(m_tree->at("a")), QFile::decodeName(m_tree->at("late"))}}});
}

void TestTeamDialog::cleanup()
{
    m_form.reset();
    m_windows.reset();
    m_messages.reset();
    unconfigure();
}

void TestTeamDialog::configure(const QByteArray &database, const QByteArray &path, const QByteArray &indexed) const
{
    const QString dir = qEnvironmentVariable("XDG_CONFIG_HOME") + "/kestrune";
    QVERIFY(QDir().mkpath(dir));
    QSaveFile f(dir + "/archives.ini");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[archive]\npath=" + (path.isEmpty() ? m_tree->root() : path) + "\ndatabase=\"" + database + "\"\n");
    if (!indexed.isEmpty())
        f.write("indexed=" + indexed + "\n");
    QVERIFY(f.commit());
}

void TestTeamDialog::unconfigure() const
{
    QFile::remove(qEnvironmentVariable("XDG_CONFIG_HOME") + "/kestrune/archives.ini");
}

void TestTeamDialog::show(Seen &seen, bool set, const QString &text, bool pinyin, const std::function<void()> &tick,
                          const QByteArray &root, const std::function<void()> &between, Seen *again)
{
    const QString rootText = QFile::decodeName(root.isEmpty() ? m_tree->root() : root);
    setRoots({rootText});
    resetModule3ForTests(); // a showing as a new process has it
    settings::save(QStringLiteral("usesaveDwgpath"), set ? QStringLiteral("1") : QStringLiteral("0"));
    settings::save(QStringLiteral("sDwgpath"), set ? QStringLiteral("two") : rootText);
    settings::save(QStringLiteral("pinyin"), pinyin ? QStringLiteral("1") : QStringLiteral("0"));
    QTimer ticker;
    if (tick) {
        QObject::connect(&ticker, &QTimer::timeout, tick);
        ticker.start(20);
    }
    m_form = std::make_unique<Form1>(m_windows.get());
    m_form->show();
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    QTRY_VERIFY_WITH_TIMEOUT(!m_form->isBusy(), 60000);
    auto *status = m_form->findChild<QLabel *>(QStringLiteral("Label5"));
    seen.folders = module3().Folderlist;
    seen.scanStatus = status->text();
    m_form->findChild<QLineEdit *>(QStringLiteral("Txtdwgname"))->setText(text);
    auto search = [&](Seen &into) {
        m_form->findChild<QPushButton *>(QStringLiteral("Command1"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(!m_form->isBusy(), 60000);
        const auto *list = m_form->findChild<QListView *>(QStringLiteral("List1"));
        for (int row = 0; row < list->model()->rowCount(); ++row)
            into.hits.append(m_form->hitBytes(row));
        into.searchStatus = status->text();
    };
    search(seen);
    if (between && !QTest::currentTestFailed()) {
        between();
        search(*again);
    }
    m_form.reset();
}

void TestTeamDialog::sameAsWalk_data()
{
    QTest::addColumn<bool>("set");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("pinyin");
    QTest::addColumn<QByteArray>("under"); // the root shown, below the archive's
    QTest::addColumn<bool>("mounted");     // the archive seen elsewhere than by the indexer
    QTest::newRow("root") << false << QStringLiteral("plan") << false << QByteArray() << false;
    QTest::newRow("root chinese") << false << QStringLiteral("平面") << false << QByteArray() << false;
    QTest::newRow("root wildcards") << false << QStringLiteral("p?an*") << false << QByteArray() << false;
    QTest::newRow("root pinyin") << false << QStringLiteral("pmt") << true << QByteArray() << false;
    QTest::newRow("folder below") << false << QStringLiteral("plan") << false << QByteArray("a") << false;
    QTest::newRow("seen elsewhere") << false << QStringLiteral("plan") << false << QByteArray("a") << true;
    QTest::newRow("set") << true << QStringLiteral("plan") << false << QByteArray() << false;
    QTest::newRow("set pinyin") << true << QStringLiteral("pm") << true << QByteArray() << false;
}

void TestTeamDialog::sameAsWalk()
{
    QFETCH(bool, set);
    QFETCH(QString, text);
    QFETCH(bool, pinyin);
    QFETCH(QByteArray, under);
    QFETCH(bool, mounted);
    const QByteArray archive = mounted ? QFile::encodeName(m_sockets.path()) + "/mnt" : m_tree->root();
    const QByteArray root = under.isEmpty() ? archive : archive + '/' + under;
    configure(m_server->url("reader"), archive, mounted ? m_tree->root() : QByteArray());
    Seen team;
    show(team, set, text, pinyin, {}, root);
    unconfigure();
    Seen walk;
    show(walk, set, text, pinyin, {}, root);
    if (QTest::currentTestFailed())
        return;

    QVERIFY2(!team.scanStatus.contains(kTeamUnavailable), qPrintable(team.scanStatus));
    QVERIFY2(!team.searchStatus.contains(kTeamUnavailable), qPrintable(team.searchStatus));
    // What was made after the indexing tells the two apart.
    const QList<QByteArray> late{archive + "/late", archive + "/a/late"};
    auto madeLate = [&](const QByteArray &path) {
        return std::any_of(late.begin(), late.end(), [&](const QByteArray &l) { return path.startsWith(l); });
    };
    QList<QByteArray> folders = walk.folders;
    if (!set) {
        QVERIFY(folders.removeIf(madeLate) > 0);
        QVERIFY(folders.size() >= 3);
        QCOMPARE(folders.first(), root);
    }
    QCOMPARE(team.folders, folders);
    QList<QByteArray> hits = walk.hits;
    if (text == "plan")
        QVERIFY(std::any_of(hits.begin(), hits.end(), madeLate));
    // A folder of the set that the index does not hold yet is read.
    if (!set)
        hits.removeIf(madeLate);
    QVERIFY(!hits.isEmpty());
    QCOMPARE(team.hits, hits);
}

// A text that may have been typed as pinyin finds nothing: the window
// suggests pinyin where the folders searched hold Chinese names, through the
// team index as after a walk.
void TestTeamDialog::pinyinHint_data()
{
    QTest::addColumn<bool>("set");
    QTest::addColumn<QByteArray>("under");
    QTest::addColumn<bool>("hint");
    QTest::newRow("root") << false << QByteArray() << true;
    QTest::newRow("no Chinese below") << false << QByteArray("z") << false;
    QTest::newRow("set") << true << QByteArray() << true;
}

void TestTeamDialog::pinyinHint()
{
    QFETCH(bool, set);
    QFETCH(QByteArray, under);
    QFETCH(bool, hint);
    const QString kPinyinHint = QStringLiteral("可勾选“拼音”按拼音首字母查找。");
    const QByteArray root = under.isEmpty() ? m_tree->root() : m_tree->root() + '/' + under;
    configure(m_server->url("reader"));
    Seen team;
    show(team, set, QStringLiteral("jzpm"), false, {}, root);
    unconfigure();
    Seen walk;
    show(walk, set, QStringLiteral("jzpm"), false, {}, root);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(team.hits.isEmpty() && walk.hits.isEmpty());
    QVERIFY2(!team.searchStatus.contains(kTeamUnavailable), qPrintable(team.searchStatus));
    QCOMPARE(walk.searchStatus.contains(kPinyinHint), hint);
    QVERIFY2(team.searchStatus.contains(kPinyinHint) == hint, qPrintable(team.searchStatus));
}

// The checklist leaves folders out of the list the window searches: the
// team index answers for what is left as a walk of those folders would,
// whether the list is the one it gave, cut down, or made anew.
void TestTeamDialog::listCutDown()
{
    configure(m_server->url("reader"));
    const std::shared_ptr<FolderIndex> index = teamindex::makeFolderIndex();
    PathList given;
    const IndexAnswer scanned = index->scan(m_tree->root(), &given, nullptr, {});
    QVERIFY2(scanned.status == IndexAnswer::Done, qPrintable(scanned.note));
    PathList cut = given;
    QCOMPARE(cut.removeIf([&](const QByteArray &f) { return f == m_tree->at("z") || f == m_tree->at("a/c d"); }), 2);
    PathList anew;
    for (const QByteArray &f : std::as_const(cut))
        anew.append(QByteArray(f.constData(), f.size()));
    const SearchQuery query{QStringLiteral("plan"), {QStringLiteral("dwg")}};
    const QList<QByteArray> late{m_tree->root() + "/late", m_tree->at("a/late")};
    for (const PathList &folders : {given, cut, anew}) {
        PathList team;
        const IndexAnswer searched =
            index->search(folders, query, [&](QByteArrayView hit) { team.append(hit.toByteArray()); });
        QVERIFY2(searched.status == IndexAnswer::Done, qPrintable(searched.note));
        PathList walk;
        Findinfolders(folders, query, {}, [&](QByteArrayView hit) {
            if (std::none_of(late.begin(), late.end(), [&](const QByteArray &l) { return hit.startsWith(l); }))
                walk.append(hit.toByteArray());
        });
        QVERIFY(!walk.isEmpty());
        QCOMPARE(team, walk);
    }
}

void TestTeamDialog::fallsBack_data()
{
    QTest::addColumn<QByteArray>("database");
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<bool>("set");
    // The user's index holds the root (its answer is checked at once here,
    // too fast for the status to show it).
    QTest::addColumn<bool>("ownIndex");
    const QByteArray dir = QFile::encodeName(m_sockets.path());
    const QByteArray stalled = "postgresql:///kestrune?host=" + dir + "&port=5499";
    QTest::newRow("stopped") << m_server->url("reader") << true << false << false;
    QTest::newRow("no server") << QByteArray("postgresql:///kestrune?host=" + dir + "/none&port=5432") << false << false
                               << false;
    QTest::newRow("refused") << m_server->url("turned_away") << false << false << false;
    QTest::newRow("authentication failed") << m_server->url("nobody_here") << false << false << false;
    QTest::newRow("stalled") << stalled << false << false << false;
    QTest::newRow("stalled set") << stalled << false << true << false;
    QTest::newRow("stalled, own index") << stalled << false << false << true;
}

void TestTeamDialog::fallsBack()
{
    QFETCH(QByteArray, database);
    QFETCH(bool, stopped);
    QFETCH(bool, set);
    QFETCH(bool, ownIndex);
    Seen walk;
    show(walk, set, QStringLiteral("plan"), false);

    QTemporaryDir cache;
    const auto forget = qScopeGuard([] {
        forgetSourceState();
        setListingSources({});
        forgetListings();
    });
    if (ownIndex) {
        // Indexed in an earlier session: this one starts from it.
        setListingSources({std::make_shared<DiskIndex>(QFile::encodeName(cache.path()) + "/index.sqlite")});
        ScanRequest request;
        request.root = m_tree->root();
        QVERIFY(startScan(request)->wait(60000));
        waitForWrites();
        forgetListings();
        forgetSourceState();
    }

    StalledServer stall(QFile::encodeName(m_sockets.path()) + "/.s.PGSQL.5499");
    if (stopped)
        m_server->stop();
    const auto restart = qScopeGuard([&] {
        if (stopped)
            m_server->start();
    });
    configure(database);
    // Counts the passes of the window's event loop while a client of the
    // stalled socket waits for its answer.
    int ticksWhileWaiting = 0;
    Seen team;
    show(team, set, QStringLiteral("plan"), false, [&] {
        if (stall.clientWaiting() && m_form && m_form->isBusy())
            ++ticksWhileWaiting;
    });
    if (QTest::currentTestFailed())
        return;

    QCOMPARE(team.folders, walk.folders);
    QCOMPARE(team.hits, walk.hits);
    QVERIFY(team.hits.contains(m_tree->at("late/plan9.dwg")));
    if (!set)
        QVERIFY2(team.scanStatus.contains(kTeamUnavailable), qPrintable(team.scanStatus));

    QVERIFY2(team.searchStatus.contains(kTeamUnavailable), qPrintable(team.searchStatus));
    if (database.contains("5499")) {
        // The scan's and the search's connections both waited, and the
        // window went on meanwhile.
        QCOMPARE(stall.accepted, set ? 1 : 2);
        QVERIFY2(ticksWhileWaiting >= 10, QByteArray::number(ticksWhileWaiting).constData());
    }
}

// The server goes away after the window's first search through the team
// index, whose session is kept for the next: the next search of the same
// window walks the folders of its list and says so, or, the server back by
// then, asks it again on a new session.
void TestTeamDialog::serverGoesBetweenSearches_data()
{
    QTest::addColumn<bool>("back");
    QTest::addColumn<bool>("silent"); // the kept session's server process stops answering, nothing else
    QTest::newRow("stopped") << false << false;
    QTest::newRow("restarted") << true << false;
    QTest::newRow("fell silent") << true << true;
}

void TestTeamDialog::serverGoesBetweenSearches()
{
    QFETCH(bool, back);
    QFETCH(bool, silent);
    Seen walk;
    show(walk, false, QStringLiteral("plan"), false);
    configure(m_server->url("reader"));
    bool stopped = false;
    pid_t frozen = 0;
    const auto restart = qScopeGuard([&] {
        if (stopped)
            m_server->start();
        if (frozen > 0) {
            ::kill(frozen, SIGCONT);
            m_server->sql("SELECT pg_terminate_backend(" + QByteArray::number(frozen) + ")", "postgres");
        }
    });
    Seen first;
    Seen second;
    QByteArray sessions;
    QElapsedTimer again;
    show(first, false, QStringLiteral("plan"), false, {}, {}, [&] {
        // The scan's session served the search, and stays open.
        m_server->sql("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'kestrune'", "kestrune",
                      &sessions);
        if (silent) {
            // As a server host lost without a word: the session's socket
            // stays open and nothing comes.
            QByteArray pid;
            m_server->sql("SELECT pid FROM pg_stat_activity WHERE application_name = 'kestrune'", "kestrune", &pid);
            frozen = pid_t(pid.trimmed().toInt());
            QVERIFY(frozen > 0 && ::kill(frozen, SIGSTOP) == 0);
        } else {
            m_server->stop();
            stopped = !back || !m_server->start();
        }
        again.start();
    }, &second);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(!stopped || !back);
    QCOMPARE(sessions.trimmed(), QByteArray("1"));
    // A kept session is given up once it says nothing for as long as a new
    // one may take to connect (3 s), not after the query's own limit (15 s).
    if (silent)
        KESTRUNE_VERIFY_WITHIN(again.elapsed(), 12000);

    QVERIFY2(!first.searchStatus.contains(kTeamUnavailable), qPrintable(first.searchStatus));
    QVERIFY(!first.hits.contains(m_tree->at("late/plan9.dwg"))); // from the team index
    if (back) {
        QVERIFY2(!second.searchStatus.contains(kTeamUnavailable), qPrintable(second.searchStatus));
        QCOMPARE(second.hits, first.hits);
    } else {
        // The folders of the list the team index gave, walked.
        QList<QByteArray> hits = walk.hits;
        hits.removeIf([&](const QByteArray &hit) { return !first.folders.contains(hit.left(hit.lastIndexOf('/'))); });
        QVERIFY(hits.contains(m_tree->at("late plan.dwg")));
        QVERIFY2(second.searchStatus.contains(kTeamUnavailable), qPrintable(second.searchStatus));
        QCOMPARE(second.hits, hits);
    }
}

// Esc closes the window while the scan still waits for the database.
void TestTeamDialog::escapeWhileTheDatabaseStalls()
{
    StalledServer stall(QFile::encodeName(m_sockets.path()) + "/.s.PGSQL.5499");
    configure("postgresql:///kestrune?host=" + QFile::encodeName(m_sockets.path()) + "&port=5499");
    settings::save(QStringLiteral("sDwgpath"), QFile::decodeName(m_tree->root()));
    m_form = std::make_unique<Form1>(m_windows.get());
    bool pressed = false;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (!pressed && m_form->isBusy() && stall.clientWaiting()) {
            pressed = true;
            QTest::keyClick(m_form.get(), Qt::Key_Escape);
        }
    });
    ticker.start(20);
    m_form->showModalAndWait(); // returns once the window has been unloaded
    QVERIFY(pressed);
    QVERIFY(m_form->isUnloaded());
    QVERIFY(stall.clientWaiting()); // closed while the database had not answered
    QCOMPARE(resultString(), QByteArray("\r\nFalse"));
}

// The sessions kept between jobs end when idle too long and with their pool.
void TestTeamDialog::idleSessionsClosed()
{
    const QByteArray database = m_server->url("reader");
    auto sessions = [&] {
        QByteArray out;
        m_server->sql("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'kestrune'", "kestrune", &out);
        return out.trimmed().toInt();
    };
    const int before = sessions();
    auto open = [&] {
        auto db = std::make_unique<teamindex::Connection>();
        teamindex::Connection::Options options;
        options.readOnly = true;
        return db->open(database, options) ? std::move(db) : nullptr;
    };
    {
        teamindex::ReaderPool pool;
        auto db = open();
        QVERIFY(db);
        teamindex::Connection *lent = db.get();
        pool.give(database, std::move(db));
        QVERIFY(!pool.take("postgresql:///other"));
        db = pool.take(database);
        QCOMPARE(db.get(), lent);
        QVERIFY(!pool.take(database)); // one job at a time
        pool.give(database, std::move(db));
        QCOMPARE(sessions(), before + 1);
    }
    QTRY_COMPARE_WITH_TIMEOUT(sessions(), before, 30000);

    teamindex::ReaderPool brief(0);
    brief.give(database, open());
    QCOMPARE(sessions(), before + 1);
    QVERIFY(!brief.take(database));
    QTRY_COMPARE_WITH_TIMEOUT(sessions(), before, 30000);
}

// A COPY sent as a plain statement gets no data and fails at once, instead
// of waiting for data for ever.
void TestTeamDialog::copyRunsOnlyWithItsData_data()
{
    QTest::addColumn<QByteArray>("database");
    QTest::newRow("socket") << m_server->url();
    QTest::newRow("a libpq setting") << m_server->url() + "&target_session_attrs=any";
}

void TestTeamDialog::copyRunsOnlyWithItsData()
{
    QFETCH(QByteArray, database);
    teamindex::Connection db;
    QVERIFY2(db.open(database, {}), qPrintable(db.error()));
    QVERIFY(db.run("CREATE TEMP TABLE copied (a integer)"));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!db.exec("COPY copied FROM STDIN").ok());
    KESTRUNE_VERIFY_WITHIN(clock.elapsed(), 5000);
    if (!db.usable())
        QVERIFY(db.open(database, {}) && db.run("CREATE TEMP TABLE copied (a integer)"));
    QVERIFY2(db.copyIn("COPY copied FROM STDIN", "1\n2\n"), qPrintable(db.error()));
    QCOMPARE(db.exec("SELECT count(*) FROM copied").integer(0, 0), 2);
}

// A folder row written by someone who may write the database, whose path
// would lead out of the root or round in a circle: the folder list is not
// taken from the index (the dialog walks, saying why).
void TestTeamDialog::hostileFolderRows_data()
{
    QTest::addColumn<QByteArray>("below"); // the path after the root's
    QTest::newRow("up and out")      << QByteArray("/../outside");
    QTest::newRow("back to the root")<< QByteArray("/a/..");
    QTest::newRow("empty component") << QByteArray("/a//b");
    QTest::newRow("dot")             << QByteArray("/e/.");
    QTest::newRow("NUL")             << QByteArray("/a/x\0/y", 7);
}

void TestTeamDialog::hostileFolderRows()
{
    QFETCH(QByteArray, below);
    const QByteArray path = "'\\x" + (m_tree->root() + below).toHex() + "'::bytea";
    const QByteArray root = "'\\x" + m_tree->root().toHex() + "'::bytea";
    QVERIFY(m_server->sql("INSERT INTO kestrune_folders (root, path, mtime_ns, ctime_ns, inode, device, taken_ns) "
                          "SELECT root, " + path + ", 1, 1, 1, 1, 1 FROM kestrune_folders WHERE path = " + root));
    const auto undo = qScopeGuard([&] { m_server->sql("DELETE FROM kestrune_folders WHERE path = " + path); });
    configure(m_server->url("reader"));
    const std::shared_ptr<FolderIndex> index = teamindex::makeFolderIndex();
    PathList folders;
    const IndexAnswer scanned = index->scan(m_tree->root(), &folders, nullptr, {});
    QCOMPARE(scanned.status, IndexAnswer::Unavailable);
    QVERIFY2(scanned.note.contains(QLatin1String("leads out of its folder")), qPrintable(scanned.note));
    QVERIFY(folders.isEmpty());
}

QTEST_MAIN(TestTeamDialog)
#include "test_teamdialog.moc"
