// kestrune index and kestrune search over the user's index, end to end: each
// run a new process, the index in a cache folder of the test's own.
#include "tests/common/tree.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>

#include <grp.h>
#include <pwd.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace kestrune;
using namespace kestrune::test;

namespace {

// KESTRUNE_BIN_DIR is supplied by the build; every test runs this binary as a child process.
const QString kBinary = QStringLiteral(KESTRUNE_BIN_DIR "/kestrune");

// The result of one run; exit stays -1 when the run timed out or did not end normally.
struct Run {
    int exit = -1;
    // Standard output is kept as bytes because the paths it lists need not be UTF-8; stderr is
    // decoded only to search it for phrases.
    QByteArray out;
    QString err;
};

} // namespace

// Each test function starts with a new, empty cache folder that every kestrune run uses through
// XDG_CACHE_HOME, so the user's own index is never read or written.
class TestCliIndex : public QObject {
    Q_OBJECT

private slots:
    void init();
    void verifiedAndUnverified();
    void forget();
    void damagedIndex_data();
    void damagedIndex();
    void killedWhileWriting();
    void usage();
    void sharedCacheFolder_data();
    void sharedCacheFolder();
    void movedWhileWriting();
    void emptiedRoot();

private:
    Run kestrune(const QStringList &args);
    // Always searches for "plan" under root; verify false adds --no-verify, which answers from the
    // index.
    Run search(const QByteArray &root, bool verify = true)
    {
        // The root is held as bytes and converted with QFile::decodeName, the counterpart of the
        // encodeName used by indexPath.
        QStringList args{QStringLiteral("search"), QStringLiteral("--root"), QFile::decodeName(root)};
        if (!verify)
            args.append(QStringLiteral("--no-verify"));
        args.append(QStringLiteral("plan"));
        return kestrune(args);
    }
    // `kestrune index ROOT` started in `p`, not waited for.
    void startIndexing(QProcess &p, const QByteArray &root)
    {
        // Sets the same environment as kestrune(); the caller must wait for the process to start
        // and to finish.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CACHE_HOME"), m_cache->path());
        p.setProcessEnvironment(env);
        p.start(kBinary, {QStringLiteral("index"), QFile::decodeName(root)});
    }
    // The index lies at CACHE/kestrune/index.sqlite, e.g. /tmp/x/kestrune/index.sqlite when the
    // cache folder is /tmp/x.
    QByteArray indexPath() const { return QFile::encodeName(m_cache->path()) + "/kestrune/index.sqlite"; }

    std::unique_ptr<QTemporaryDir> m_cache;
};

Run TestCliIndex::kestrune(const QStringList &args)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CACHE_HOME"), m_cache->path());
    p.setProcessEnvironment(env);
    p.start(kBinary, args);
    // After 120 seconds the run is given up and a default Run, with exit -1, is returned.
    if (!p.waitForFinished(120000))
        return {};
    // A crash also reports exit -1, so it fails every comparison against a real exit code.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
            QString::fromUtf8(p.readAllStandardError())};
}

void TestCliIndex::init()
{
    // Replacing the pointer deletes the previous QTemporaryDir, and with it the previous test's
    // index.
    m_cache = std::make_unique<QTemporaryDir>();
    QVERIFY(m_cache->isValid());
}

// The verified answer is always a fresh walk's; --no-verify prints what the
// index holds and says how old it is.
void TestCliIndex::verifiedAndUnverified()
{
    Tree t;
    // The root, a, b and b/c make the 4 folders the index run must report.
    t.add({"a/plan1.dwg", "b/plan2.dwg", "b/c/plan3.dwg"});
    // The expected output lists every drawing in this order, one per line, each ending in a
    // newline.
    const QByteArray before = t.at("a/plan1.dwg") + '\n' + t.at("b/plan2.dwg") + '\n' + t.at("b/c/plan3.dwg") + '\n';

    Run r = search(t.root(), false); // nothing indexed yet: it reads the folders
    QCOMPARE(r.exit, 0);
    QCOMPARE(r.out, before);
    QVERIFY2(r.err.contains(QLatin1String("holds nothing")), qPrintable(r.err));

    // Removed so that the index run starts with no file, and the mode check after it applies to
    // the file that run created.
    QFile::remove(QFile::decodeName(indexPath()));
    r = kestrune({QStringLiteral("index"), QFile::decodeName(t.root())});
    QCOMPARE(r.exit, 0);
    QVERIFY2(r.err.contains(QLatin1String("4 folders")), qPrintable(r.err));
    struct stat st;
    QVERIFY(::stat(indexPath().constData(), &st) == 0);
    // Only the owner may read or write the index.
    QCOMPARE(st.st_mode & 0777, 0600u);

    r = search(t.root(), false);
    QCOMPARE(r.exit, 0);
    QCOMPARE(r.out, before);
    // The unverified answer must say how old the index is, as a number of seconds.
    QVERIFY2(QRegularExpression(QStringLiteral("answered from the index of \\d+ seconds ago")).match(r.err).hasMatch(),
             qPrintable(r.err));

    // Changed in the same second as the indexing, and with a folder gone.
    QVERIFY(::unlink(t.at("b/plan2.dwg").constData()) == 0);
    QVERIFY(::unlink(t.at("b/c/plan3.dwg").constData()) == 0);
    QVERIFY(::rmdir(t.at("b/c").constData()) == 0);
    t.add({"a/plan5.dwg", "d/plan6.dwg"});
    const QByteArray after = t.at("a/plan1.dwg") + '\n' + t.at("a/plan5.dwg") + '\n' + t.at("d/plan6.dwg") + '\n';

    r = search(t.root(), false);
    // Changes made within the same second as the indexing do not show in an unverified answer.
    QCOMPARE(r.out, before); // the indexed state
    r = search(t.root());
    QCOMPARE(r.exit, 0);
    QCOMPARE(r.out, after);
    // A verified answer says nothing about the index.
    QVERIFY2(!r.err.contains(QLatin1String("index")), qPrintable(r.err));
    r = search(t.root(), false); // the check went back to the index
    QCOMPARE(r.out, after);
}

void TestCliIndex::forget()
{
    Tree t;
    t.add({"a/plan1.dwg"});
    QCOMPARE(kestrune({QStringLiteral("index"), QFile::decodeName(t.root())}).exit, 0);
    // The root is given with a trailing '/' and must still match the root that was indexed.
    Run r = kestrune({QStringLiteral("index"), QStringLiteral("--forget"), QFile::decodeName(t.root()) + '/'});
    QCOMPARE(r.exit, 0);
    r = search(t.root(), false);
    QVERIFY2(r.err.contains(QLatin1String("holds nothing")), qPrintable(r.err));
    // With the root forgotten, an unverified search walks the folders again and still finds the
    // drawing.
    QCOMPARE(r.out, t.at("a/plan1.dwg") + '\n');
    r = kestrune({QStringLiteral("index"), QStringLiteral("--forget"), QStringLiteral("/nowhere/at/all")});
    // Forgetting a root that was never indexed exits 1.
    QCOMPARE(r.exit, 1);
    QVERIFY(r.err.contains(QLatin1String("not in the index")));
}

void TestCliIndex::damagedIndex_data()
{
    QTest::addColumn<QByteArray>("kind");
    QTest::newRow("garbage") << QByteArray("garbage");
    QTest::newRow("truncated") << QByteArray("truncated");
    QTest::newRow("a FIFO") << QByteArray("fifo");
    QTest::newRow("another user's") << QByteArray("foreign");
}

// The next run answers as a fresh walk, says what it set aside, and the
// run after it answers from the rebuilt index.
void TestCliIndex::damagedIndex()
{
    QFETCH(QByteArray, kind);
    Tree t;
    QList<QByteArray> entries;
    // 200 folders, each holding one long-named drawing; a verified search must list all 200.
    for (int i = 0; i < 200; ++i)
        entries.append("f" + QByteArray::number(i) + "/plan-with-a-long-name-" + QByteArray::number(i) + ".dwg");
    t.add(entries);
    QCOMPARE(kestrune({QStringLiteral("index"), QFile::decodeName(t.root())}).exit, 0);
    // The verified answer, taken from a fresh walk, serves as the truth for both later searches.
    const QByteArray truth = search(t.root()).out;
    QCOMPARE(truth.count('\n'), 200);
    const QByteArray path = indexPath();
    if (kind == "garbage") {
        QFile f(QFile::decodeName(path));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The index's bytes are replaced by 10000 identical bytes.
        f.write(QByteArray(10000, '\x5a'));
    } else if (kind == "truncated") {
        struct stat st;
        QVERIFY(::stat(path.constData(), &st) == 0);
        // Cuts the file to half its size.
        QVERIFY(::truncate(path.constData(), st.st_size / 2) == 0);
    } else if (kind == "fifo") {
        QVERIFY(::unlink(path.constData()) == 0);
        // A named pipe now stands where the index file was.
        QVERIFY(::mkfifo(path.constData(), 0600) == 0);
    } else if (::chown(path.constData(), 4242, 4242) != 0) {
        QSKIP("files can be given to another user only as root");
    }
    Run r = search(t.root(), false);
    QCOMPARE(r.exit, 0);
    QCOMPARE(r.out, truth);
    QVERIFY2(r.err.contains(QLatin1String("set aside")), qPrintable(r.err));
    r = search(t.root(), false);
    QCOMPARE(r.out, truth);
    QVERIFY2(r.err.contains(QLatin1String("answered from the index")), qPrintable(r.err));
    QVERIFY(!r.err.contains(QLatin1String("set aside")));
}

// A process killed while it writes a large index loses nothing: the next
// one answers what the folders hold, never from the unfinished write, and
// writes the index whole.
void TestCliIndex::killedWhileWriting()
{
    Tree t;
    QList<QByteArray> entries;
    // 6000 drawings, each in its own folder, spread over 60 d folders because i / 100 runs from 0
    // to 59.
    for (int i = 0; i < 6000; ++i)
        entries.append("d" + QByteArray::number(i / 100) + "/folder-with-a-long-name-" + QByteArray::number(i)
                       + "/plan-" + QByteArray::number(i) + "-with-a-long-name-too.dwg");
    t.add(entries);
    // SQLite keeps its write-ahead journal next to the database, in a file named with a "-wal"
    // suffix.
    const QByteArray wal = indexPath() + "-wal";
    bool unfinished = false;
    Run r;
    // Up to five attempts, stopping at the first one whose killed write left no usable index.
    for (int attempt = 0; attempt < 5 && !unfinished; ++attempt) {
        // Removes the whole CACHE/kestrune folder, so each attempt starts with no index and no
        // journal.
        QDir(QFile::decodeName(indexPath().chopped(int(qstrlen("/index.sqlite"))))).removeRecursively();
        QProcess p;
        startIndexing(p, t.root());
        QVERIFY(p.waitForStarted());
        // Killed once the write has begun to reach the journal.
        QElapsedTimer clock;
        clock.start();
        struct stat st;
        bool killed = false;
        while (p.state() == QProcess::Running && clock.elapsed() < 60000) {
            // The process is killed once the journal grows past 64 KiB; polling every 200
            // microseconds, for at most 60 seconds.
            if (::stat(wal.constData(), &st) == 0 && st.st_size > 64 * 1024) {
                ::kill(pid_t(p.processId()), SIGKILL);
                killed = true;
                break;
            }
            QThread::usleep(200);
        }
        // Reaps the process before the next attempt, whether it was killed or ended by itself.
        p.waitForFinished(30000);
        // The process ended before the journal reached the threshold, so the attempt is retried.
        if (!killed)
            continue;
        // Unchecked, the index's answer alone: either the finished write's
        // or, when it never finished, the folders'.
        r = search(t.root(), false);
        QCOMPARE(r.exit, 0);
        // Either way, all 6000 drawings are listed.
        QCOMPARE(r.out.count('\n'), 6000);
        // "holds nothing" means the killed write left no index to answer from; otherwise the write
        // had already finished and the index answered.
        unfinished = r.err.contains(QLatin1String("holds nothing"));
        QVERIFY2(unfinished || r.err.contains(QLatin1String("answered from the index")), qPrintable(r.err));
    }
    if (!unfinished)
        QSKIP("the write always ended before it could be killed");
    const QByteArray walked = r.out;
    r = search(t.root());
    QCOMPARE(r.exit, 0);
    QCOMPARE(r.out, walked);
    // The journal left by the killed process must not make the command report that it cannot do
    // something.
    QVERIFY2(!r.err.contains(QLatin1String("cannot")), qPrintable(r.err));
    r = search(t.root(), false);
    QCOMPARE(r.out, walked);
    // The verified run above wrote the index whole, so the unverified run answers from it.
    QVERIFY2(r.err.contains(QLatin1String("answered from the index")), qPrintable(r.err));
}

void TestCliIndex::usage()
{
    // Usage errors exit 2: a missing root, an unknown option, or an unknown search option.
    QCOMPARE(kestrune({QStringLiteral("index")}).exit, 2);
    QCOMPARE(kestrune({QStringLiteral("index"), QStringLiteral("--frobnicate"), QStringLiteral("/")}).exit, 2);
    const Run r = kestrune({QStringLiteral("search"), QStringLiteral("--set"), QStringLiteral("x"),
                            QStringLiteral("--no-verify"), QStringLiteral("plan")});
    QCOMPARE(r.exit, 2);
    const Run missing = kestrune({QStringLiteral("index"), QStringLiteral("/nowhere/at/all")});
    // A root that does not exist also exits 2, and the message says it cannot be opened.
    QCOMPARE(missing.exit, 2);
    QVERIFY(missing.err.contains(QLatin1String("cannot open")));
    const Run help = kestrune({QStringLiteral("--help")});
    // --help prints to standard output and describes both index ROOT and --no-verify.
    QVERIFY(help.out.contains("index ROOT"));
    QVERIFY(help.out.contains("--no-verify"));
}

void TestCliIndex::sharedCacheFolder_data()
{
    QTest::addColumn<bool>("victimsFolder"); // else the attacker's
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<bool>("indexed");
    QTest::addColumn<QString>("said");
    // In the first two rows the command must refuse the folder, naming the reason and going on
    // without it; only in the third does it write an index.
    QTest::newRow("another's folder") << false << 0777 << false << QStringLiteral("belongs to another user");
    QTest::newRow("own folder others may write") << true << 0777 << false << QStringLiteral("others may write");
    QTest::newRow("own folder, another's journal") << true << 0700 << true << QString();
}

// A cache folder in a place every user may write (XDG_CACHE_HOME in a 1777
// folder), prepared by another user who keeps its journal open: nothing of
// what the victim indexes can be read by the other user.
void TestCliIndex::sharedCacheFolder()
{
    QFETCH(bool, victimsFolder);
    QFETCH(int, folderMode);
    QFETCH(bool, indexed);
    QFETCH(QString, said);
    // Acting as two users needs root.
    if (::geteuid() != 0)
        QSKIP("needs root to act as two users");
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    const struct passwd *daemon = ::getpwnam("daemon");
    if (setpriv.isEmpty() || !daemon)
        QSKIP("needs setpriv and the users daemon and nobody");
    const struct passwd victim = *daemon; // the next lookup reuses the same storage
    if (!::getpwnam("nobody"))
        QSKIP("needs setpriv and the users daemon and nobody");
    // setpriv sets the real and effective uid and gid, and clears the supplementary groups, before
    // running the command.
    const QStringList asVictim{"--reuid=daemon", "--regid=daemon", "--clear-groups"};
    const QStringList asAttacker{"--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    QProcess probe;
    // Skipped when the user daemon cannot run the built binary, e.g. because the build folder is
    // closed to it.
    probe.start(setpriv, asVictim + QStringList{kBinary, "--version"});
    if (!probe.waitForFinished(30000) || probe.exitCode() != 0)
        QSKIP("the user daemon cannot run the built kestrune from here");

    Tree t;
    t.add({"a/plan_secret_q7.dwg"});
    // The tree is opened to other users so that daemon can walk it.
    QVERIFY(::chmod(t.root().constData(), 0755) == 0);
    QVERIFY(::chmod(t.at("a").constData(), 0755) == 0);
    // 01777 is writable by everyone with the sticky bit set, so the other user can create the
    // kestrune folder in it.
    QVERIFY(::chmod(QFile::encodeName(m_cache->path()).constData(), 01777) == 0);
    const QByteArray folder = QFile::encodeName(m_cache->path()) + "/kestrune";

    // The attacker makes the folder and an empty journal, and keeps it open.
    QProcess attacker;
    // As nobody, with umask 0: makes the folder and an empty journal, holds that journal open on
    // fd 3, prints ready, waits for a line, then prints everything that reached the held journal
    // and every file it can read in the folder.
    attacker.start(setpriv, asAttacker + QStringList{"sh", "-c",
        "umask 0; mkdir \"$1\" && : > \"$1/index.sqlite-wal\" && exec 3<\"$1/index.sqlite-wal\" && echo ready"
        " && read x && cat <&3; cat \"$1\"/* 2>/dev/null; true", "sh", QFile::decodeName(folder)});
    QVERIFY(attacker.waitForReadyRead(30000));
    // Waiting for "ready" ensures that the folder exists before its owner and mode are changed and
    // before the search runs.
    QCOMPARE(attacker.readLine().trimmed(), QByteArray("ready"));
    if (victimsFolder)
        QVERIFY(::chown(folder.constData(), victim.pw_uid, victim.pw_gid) == 0);
    QVERIFY(::chmod(folder.constData(), mode_t(folderMode)) == 0);

    QProcess search;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CACHE_HOME"), m_cache->path());
    search.setProcessEnvironment(env);
    // The search runs as daemon with the same cache folder.
    search.start(setpriv, asVictim + QStringList{kBinary, "search", "--root", QFile::decodeName(t.root()), "plan"});
    QVERIFY(search.waitForFinished(60000));
    const QString err = QString::fromUtf8(search.readAllStandardError());
    QCOMPARE(search.exitCode(), 0);
    // In every row the search still gives the right answer.
    QCOMPARE(search.readAllStandardOutput(), t.at("a/plan_secret_q7.dwg") + '\n');
    if (!said.isEmpty()) {
        QVERIFY2(err.contains(said) && err.contains(QLatin1String("working without it")), qPrintable(err));
    }

    // The "go" line ends the script's wait, so it prints what it can read.
    attacker.write("go\n");
    attacker.closeWriteChannel();
    QVERIFY(attacker.waitForFinished(30000));
    const QByteArray seen = attacker.readAllStandardOutput();
    // The drawing's name must appear neither in the held journal nor in any file the other user
    // could read.
    QVERIFY2(!seen.contains("plan_secret"), seen.constData());

    struct stat st;
    const QByteArray index = folder + "/index.sqlite";
    // The index file exists only in the row that expects one.
    QCOMPARE(::stat(index.constData(), &st) == 0, indexed);
    if (indexed) {
        QCOMPARE(st.st_uid, victim.pw_uid);
        QCOMPARE(st.st_mode & 0777, 0600u);
        for (const char *suffix : {"-wal", "-shm"}) {
            if (::stat((index + suffix).constData(), &st) == 0) {
                QCOMPARE(st.st_uid, victim.pw_uid);
                // Any journal or shared-memory file that exists belongs to daemon and has no group
                // or other permission bits.
                QCOMPARE(st.st_mode & 077, 0u);
            }
        }
    }
}

// The index file moved away while a root was written: what is in place
// then does not hold the root, and the command says so.
void TestCliIndex::movedWhileWriting()
{
    Tree t;
    // 20000 empty folders, d0 to d19999.
    for (int i = 0; i < 20000; ++i)
        t.add({"d" + QByteArray::number(i) + "/"});
    // Indexing d1 alone first makes the index file exist before the long run starts, so that run
    // can be seen holding it open.
    QVERIFY(kestrune({QStringLiteral("index"), QFile::decodeName(t.at("d1"))}).exit == 0);
    QProcess p;
    startIndexing(p, t.root());
    QVERIFY(p.waitForStarted());
    // Once the command has the file open, and long before its walk ends.
    auto opened = [&] {
        // Linux lists each open file of a process as a link under /proc/PID/fd; a link to the
        // index path means the command has the index open.
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(p.processId()));
        for (const QFileInfo &fd : fds.entryInfoList(QDir::Files | QDir::System)) {
            if (fd.symLinkTarget() == QFile::decodeName(indexPath()))
                return true;
        }
        return false;
    };
    // Polls for up to 10 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(opened(), 10000);
    // The command keeps its open file, now under the .moved name, while the index path itself
    // names nothing.
    QVERIFY(QFile::rename(QFile::decodeName(indexPath()), QFile::decodeName(indexPath()) + QStringLiteral(".moved")));
    QVERIFY(p.waitForFinished(120000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    // The command exits 1 and reports that the index was moved or replaced.
    QCOMPARE(p.exitCode(), 1);
    QVERIFY2(err.contains(QLatin1String("moved or replaced")), qPrintable(err));
}

// A root that reads empty now (a share not mounted) where the index held
// folders: said on stderr, and the index still answers once it is back.
void TestCliIndex::emptiedRoot()
{
    Tree t;
    t.add({"share/a/plan1.dwg", "share/b/plan2.dwg"});
    // share, share/a and share/b are the 3 folders the later message must mention.
    const QByteArray root = t.at("share");
    QCOMPARE(kestrune({QStringLiteral("index"), QFile::decodeName(root)}).exit, 0);
    QVERIFY(::rename(root.constData(), t.at("away").constData()) == 0);
    // The folder is moved away and an empty folder put in its place, as a share looks when it is
    // not mounted.
    QVERIFY(::mkdir(root.constData(), 0755) == 0);
    Run r = search(root);
    // The verified search exits 1 and says the root is empty now and how many folders it held
    // before.
    QCOMPARE(r.exit, 1);
    QVERIFY2(r.err.contains(QLatin1String("is empty now (it held 3 folders")), qPrintable(r.err));
    // Indexing the empty root still exits 0.
    QCOMPARE(kestrune({QStringLiteral("index"), QFile::decodeName(root)}).exit, 0);
    QVERIFY(::rmdir(root.constData()) == 0);
    QVERIFY(::rename(t.at("away").constData(), root.constData()) == 0);
    r = search(root, false);
    // With the folders back, the unverified answer still lists both drawings, so indexing the
    // empty root did not drop what the index held.
    QCOMPARE(r.out, t.at("share/a/plan1.dwg") + '\n' + t.at("share/b/plan2.dwg") + '\n');
}

QTEST_GUILESS_MAIN(TestCliIndex)
#include "test_cli_index.moc"
