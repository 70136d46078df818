// kestrune search end to end: the built binary on temporary trees.
#include "sets/setsfile.h"
#include "tests/common/deeptree.h"
#include "tests/common/tree.h"

#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <csignal>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrune;
using namespace kestrune::test;

namespace {

// KESTRUNE_BIN_DIR comes from the build, and initTestCase fails at once if no binary is found
// there.
const QString kBinary = QStringLiteral(KESTRUNE_BIN_DIR "/kestrune");

struct Run {
    int exit = -1;
    QByteArray out;
    QString err;
};

// With a prefix, `program` is started with the prefix and then kBinary as its arguments, so
// kestrune runs under a wrapper such as setpriv. Each env entry is NAME=VALUE, split at the first
// '='; "A=b=c" sets A to "b=c". Other variables are inherited from the test's own environment.
Run search(const QList<QByteArray> &args, const QStringList &env = {}, const QString &program = kBinary,
           const QStringList &prefix = {})
{
    QProcess p;
    QStringList list = prefix;
    if (!prefix.isEmpty())
        list.append(kBinary);
    list.append("search");
    for (const QByteArray &a : args)
        list.append(QString::fromLocal8Bit(a));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString &e : env)
        environment.insert(e.section('=', 0, 0), e.section('=', 1));
    p.setProcessEnvironment(environment);
    p.start(program, list);
    // On a timeout the default Run is returned, whose exit of -1 fails every exit-code comparison
    // below.
    if (!p.waitForFinished(60000))
        return {};
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
            QString::fromUtf8(p.readAllStandardError())};
}

QRegularExpression statusLine(int hits)
{
    // The pattern is anchored only at the start, so lines that follow the status, such as the
    // unreadable-folder notice, still match. For 3 hits it accepts "查找完成！共找到3个文件。用时12毫秒\n".
    return QRegularExpression(QStringLiteral("^查找完成！共找到%1个文件。用时\\d+毫秒\\n").arg(hits));
}

} // namespace

class TestCliSearch : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void hitsStatusAndExitCode();
    void options_data();
    void options();
    void usageErrors_data();
    void usageErrors();
    void rootThatCannotBeOpened();
    void namesAsBytes();
    void savedSet();
    void deepTree_data();
    void deepTree();
    void unreadableFolderAsUnprivilegedUser();
    void outputThatCannotBeWritten();
    void outputPipeClosed();

private:
    // The tree is built once in initTestCase and shared by every slot that does not make its own.
    Tree m_tree;
};

void TestCliSearch::initTestCase()
{
    QVERIFY2(QFile::exists(kBinary), "build the kestrune_app target first");
    // Under the default extension only the three .dwg/.DWG names containing "plan" are hits for
    // "plan". The .bak, .dwt and bare-dot names are reached only through --ext, and C/x.dwg only
    // through a wildcard.
    m_tree.add({"A/plan.dwg", "A/Floorplan2.DWG", "A/plan.dwg.bak", "A/planning.dwt", "A/site plan.dwt",
                "B/sub/.hidden plan.dwg", "B/plan.dwg/", "C/x.dwg", "D/plan."});
}

void TestCliSearch::hitsStatusAndExitCode()
{
    // The root is given with a trailing slash, yet the printed paths equal m_tree.at(...), with no
    // doubled slash. Matching ignores case, so "PLAN" finds Floorplan2.DWG and the hidden name
    // too.
    const Run run = search({"--root", m_tree.root() + "/", "PLAN"});
    QCOMPARE(run.exit, 0);
    QCOMPARE(run.out, m_tree.at("A/Floorplan2.DWG") + '\n' + m_tree.at("A/plan.dwg") + '\n'
                          + m_tree.at("B/sub/.hidden plan.dwg") + '\n');
    QVERIFY2(statusLine(3).match(run.err).hasMatch(), qPrintable(run.err));
    QVERIFY2(!run.err.contains("无法读取"), qPrintable(run.err));

    // No hit gives exit 1 and an empty stdout, but the status line is still printed, with a count
    // of 0.
    const Run none = search({"--root", m_tree.root(), "nothing-like-it"});
    QCOMPARE(none.exit, 1);
    QVERIFY(none.out.isEmpty());
    QVERIFY2(statusLine(0).match(none.err).hasMatch(), qPrintable(none.err));

    // The status line speaks the dialog's language; the hits are the same.
    const Run english = search({"--root", m_tree.root() + "/", "PLAN"}, {"KESTRUNE_LANG=en"});
    QCOMPARE(english.out, run.out);
    // Here the pattern is anchored at the end, so nothing may follow the English status line.
    const QRegularExpression englishStatus(QStringLiteral("^Found 3 drawings in \\d+ ms\\.\\n$"));
    QVERIFY2(englishStatus.match(english.err).hasMatch(), qPrintable(english.err));
}

void TestCliSearch::options_data()
{
    QTest::addColumn<QList<QByteArray>>("args");
    QTest::addColumn<QList<QByteArray>>("hits"); // relative to the tree
    // The end column holds the terminator written after each path: NUL under --null, newline
    // otherwise.
    QTest::addColumn<char>("end");
    QTest::newRow("--null") << QList<QByteArray>{"--null", "plan"}
                            << QList<QByteArray>{"A/Floorplan2.DWG", "A/plan.dwg", "B/sub/.hidden plan.dwg"} << '\0';
    // A '?' in the extension is a wildcard for one character, so dw? takes both .dwg and .dwt,
    // case aside.
    QTest::newRow("--ext dw?") << QList<QByteArray>{"--ext", "dw?", "plan"}
                               << QList<QByteArray>{"A/Floorplan2.DWG", "A/plan.dwg", "A/planning.dwt",
                                                    "A/site plan.dwt", "B/sub/.hidden plan.dwg"} << '\n';
    QTest::newRow("--ext=DWT") << QList<QByteArray>{"--ext=DWT", "plan"}
                               << QList<QByteArray>{"A/planning.dwt", "A/site plan.dwt"} << '\n';
    // An empty extension selects only names that end in a dot, here D/plan.
    QTest::newRow("empty extension") << QList<QByteArray>{"--ext", "", "plan"} << QList<QByteArray>{"D/plan."}
                                     << '\n';
    // After "--" no argument is taken as an option. The bak extension picks plan.dwg.bak, so only
    // the part after the last dot counts as the extension.
    QTest::newRow("text after --") << QList<QByteArray>{"--ext", "bak", "--", "plan"}
                                   << QList<QByteArray>{"A/plan.dwg.bak"} << '\n';
    // Wildcards in the text, an extension typed with its dot, several extensions.
    QTest::newRow("* alone") << QList<QByteArray>{"*"}
                             << QList<QByteArray>{"A/Floorplan2.DWG", "A/plan.dwg", "B/sub/.hidden plan.dwg", "C/x.dwg"}
                             << '\n';
    // The text need not match from the first character of the name: p?an* is found inside
    // Floorplan2.DWG.
    QTest::newRow("p?an*") << QList<QByteArray>{"p?an*"}
                           << QList<QByteArray>{"A/Floorplan2.DWG", "A/plan.dwg", "B/sub/.hidden plan.dwg"} << '\n';
    QTest::newRow("s*plan, --ext dw?") << QList<QByteArray>{"--ext", "dw?", "s*plan"}
                                       << QList<QByteArray>{"A/site plan.dwt"} << '\n';
    // A leading dot in an extension is dropped, so ".dwt" behaves like "dwt".
    QTest::newRow("--ext .dwt") << QList<QByteArray>{"--ext", ".dwt", "plan"}
                                << QList<QByteArray>{"A/planning.dwt", "A/site plan.dwt"} << '\n';
    // Each folder's names in their usual order, whatever extension matched.
    QTest::newRow("--ext dwg;dwt") << QList<QByteArray>{"--ext", "dwg;dwt", "plan"}
                                   << QList<QByteArray>{"A/Floorplan2.DWG", "A/plan.dwg", "A/planning.dwt",
                                                        "A/site plan.dwt", "B/sub/.hidden plan.dwg"}
                                   << '\n';
    QTest::newRow("--ext=dwt, bak") << QList<QByteArray>{"--ext=dwt, bak", "plan"}
                                    << QList<QByteArray>{"A/plan.dwg.bak", "A/planning.dwt", "A/site plan.dwt"}
                                    << '\n';
    QTest::newRow("--ext 'bak .dwt', wildcard") << QList<QByteArray>{"--ext", "bak .dwt", "p*ing"}
                                                << QList<QByteArray>{"A/planning.dwt"} << '\n';
}

void TestCliSearch::options()
{
    QFETCH(QList<QByteArray>, args);
    QFETCH(QList<QByteArray>, hits);
    QFETCH(char, end);
    const Run run = search(QList<QByteArray>{"--root", m_tree.root()} + args);
    QByteArray expected;
    for (const QByteArray &hit : hits)
        expected += m_tree.at(hit) + end;
    QCOMPARE(run.out, expected);
    QCOMPARE(run.exit, 0);
}

void TestCliSearch::usageErrors_data()
{
    QTest::addColumn<QList<QByteArray>>("args");
    QTest::addColumn<QString>("message");
    // Every usage error exits 2, writes nothing to stdout, and puts the message and the usage text
    // on stderr.
    QTest::newRow("nothing") << QList<QByteArray>{} << "give --root DIR or --set NAME";
    QTest::newRow("no text") << QList<QByteArray>{"--root", "/tmp"} << "no search text";
    QTest::newRow("empty text") << QList<QByteArray>{"--root", "/tmp", ""} << "the search text is empty";
    QTest::newRow("two texts") << QList<QByteArray>{"--root", "/tmp", "a", "b"} << "only one search text";
    QTest::newRow("root and set") << QList<QByteArray>{"--root", "/tmp", "--set", "x", "a"} << "not both";
    // The text may come before the options, but an option at the very end with no value is an
    // error.
    QTest::newRow("missing value") << QList<QByteArray>{"plan", "--root"} << "--root needs a value";
    QTest::newRow("unknown option") << QList<QByteArray>{"--roots", "/tmp", "a"} << "unknown option '--roots'";
}

void TestCliSearch::usageErrors()
{
    QFETCH(QList<QByteArray>, args);
    QFETCH(QString, message);
    const Run run = search(args);
    QCOMPARE(run.exit, 2);
    QVERIFY(run.out.isEmpty());
    QVERIFY2(run.err.contains(message) && run.err.contains("Usage: kestrune search"), qPrintable(run.err));
}

void TestCliSearch::rootThatCannotBeOpened()
{
    // A root that does not exist is a fatal error with exit 2, and the message names the path and
    // the system's reason.
    Run run = search({"--root", m_tree.at("missing"), "plan"});
    QCOMPARE(run.exit, 2);
    QVERIFY2(run.err.contains(QString::fromLocal8Bit(m_tree.at("missing"))) && run.err.contains("No such file"),
             qPrintable(run.err));
    // A file given as the root fails the same way, with the reason "Not a directory".
    run = search({"--root", m_tree.at("A/plan.dwg"), "plan"});
    QCOMPARE(run.exit, 2);
    QVERIFY2(run.err.contains("Not a directory"), qPrintable(run.err));
}

void TestCliSearch::namesAsBytes()
{
    Tree tree;
    // One name holds the raw byte 0xff, which is not valid UTF-8.
    tree.add({kGbkPlan + "/" + kGbkPlan + ".dwg", "x/平面图2.dwg", "x/\xff plan.dwg"});
    Run run = search({"--root", tree.root(), "平面图"});
    QCOMPARE(run.exit, 0);
    // The GBK folder reads 平面图1, after x.
    QCOMPARE(run.out, tree.at("x/平面图2.dwg") + '\n' + tree.at(kGbkPlan + "/" + kGbkPlan + ".dwg") + '\n');
    run = search({"--root", tree.root(), "plan"});
    // The name with the 0xff byte is matched by "plan" and printed with its byte unchanged.
    QCOMPARE(run.out, tree.at("x/\xff plan.dwg") + '\n');
}

void TestCliSearch::savedSet()
{
    // The folder is emptied first, so a sets file left by an earlier run cannot make the first
    // search succeed.
    const QString home = QDir::currentPath() + "/sets-home";
    QDir(home).removeRecursively();
    QVERIFY(QDir().mkpath(home));
    const QStringList env{"KESTRUNE_COMPONENT_DIR=" + home};

    Run run = search({"--set", "工程", "plan"}, env);
    QCOMPARE(run.exit, 2);
    QVERIFY2(run.err.contains("no sets file"), qPrintable(run.err));

    // Written the way the folder checklist writes it.
    const SetsFile file(home.toLocal8Bit() + "/Savedpath.ini");
    // The test expects write to return a false value here. The set lists B/sub twice and also
    // names "gone", which does not exist.
    QVERIFY(!file.write(SetsFile::WriteMode::Rewrite, "工程",
                        {m_tree.at("B/sub"), m_tree.at("A"), m_tree.at("gone"), m_tree.at("B/sub")}));
    run = search({"--set", "工程", "plan"}, env);
    QCOMPARE(run.exit, 0);
    const QByteArray hidden = m_tree.at("B/sub/.hidden plan.dwg") + '\n';
    // The set's folders are searched in list order. B/sub listed twice prints its hit twice and
    // counts toward the 4 hits, while "gone" is skipped and reported as one unreadable folder.
    QCOMPARE(run.out, hidden + m_tree.at("A/Floorplan2.DWG") + '\n' + m_tree.at("A/plan.dwg") + '\n' + hidden);
    QVERIFY2(statusLine(4).match(run.err).hasMatch(), qPrintable(run.err));
    QVERIFY2(run.err.contains("有1个目录无法读取，已跳过。"), qPrintable(run.err));

    run = search({"--set", "其他", "plan"}, env);
    QCOMPARE(run.exit, 2);
    QVERIFY2(run.err.contains("no set named '其他'"), qPrintable(run.err));
}

void TestCliSearch::deepTree_data()
{
    QTest::addColumn<QString>("threads");
    QTest::addColumn<bool>("set");
    // The thread count reaches the command through the KESTRUNE_THREADS variable.
    QTest::newRow("root, 1 thread") << "1" << false;
    QTest::newRow("root, 4 threads") << "4" << false;
    QTest::newRow("set of every folder") << "4" << true;
}

// Paths far past PATH_MAX: a chain of 200 folders with 100-byte names and a
// tree 60 deep and 40 wide, a hit in each folder; every hit is printed.
void TestCliSearch::deepTree()
{
    QFETCH(QString, threads);
    QFETCH(bool, set);
    Tree tree;
    const DeepRoot deep(tree.root());
    const int rootFd = deep.fd();
    QVERIFY(rootFd >= 0);
    // Only these two short top folders are made by path; everything deeper is made by descriptors.
    QVERIFY(::mkdir(tree.at("chain").constData(), 0755) == 0 && ::mkdir(tree.at("wide").constData(), 0755) == 0);
    int folders = 0;
    int hits = 0;
    // The chain gives 200 folders, one hit each. In "wide" the first level has one folder, the
    // second has 40, and each of those goes on as a chain to depth 60: 1 + 40 × 59 = 2361 folders.
    // That makes 2561 hits in all.
    for (const auto &[name, depth, width] : {std::tuple{"chain", 200, 1}, std::tuple{"wide", 60, 40}}) {
        const int fd = ::openat(rootFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int made = 0;
        hits += makeDeep(fd, depth, width, 100, made);
        folders += made;
        ::close(fd);
    }
    QStringList env{"KESTRUNE_THREADS=" + threads};
    QList<QByteArray> args{"--root", tree.root(), "--null", "plan"};
    if (set) {
        // The folders as a set: each below another listed one.
        const Run walked = search({"--root", tree.root(), "--null", "--ext", "dwg", "plan"}, env);
        PathList all{tree.root()};
        for (const QByteArray &hit : walked.out.split('\0'))
            if (!hit.isEmpty())
                all.append(hit.left(hit.lastIndexOf('/')));
        const QString home = QDir::currentPath() + "/deep-sets-home";
        QDir(home).removeRecursively();
        QVERIFY(QDir().mkpath(home));
        env.append("KESTRUNE_COMPONENT_DIR=" + home);
        const SetsFile file(home.toLocal8Bit() + "/Savedpath.ini");
        QVERIFY(!file.write(SetsFile::WriteMode::Rewrite, "deep", all));
        args = {"--set", "deep", "--null", "plan"};
    }
    const Run run = search(args, env);
    QCOMPARE(run.exit, 0);
    // Although each listed folder is also inside another listed one, the expected count is still
    // the number of files, so nested folders do not repeat hits.
    QVERIFY2(statusLine(hits).match(run.err).hasMatch(), qPrintable(run.err));
    QVERIFY2(!run.err.contains("无法读取"), qPrintable(run.err));
    const QList<QByteArray> printed = run.out.split('\0');
    // Splitting on NUL leaves one empty piece after the final terminator, hence the -1.
    QCOMPARE(printed.size() - 1, hits);
    qsizetype longest = 0;
    for (const QByteArray &p : printed)
        longest = std::max(longest, p.size());
    // Each chain folder adds about 101 bytes (a 100-byte name and a slash), so a hit at depth 200
    // has a path over 20000 bytes long.
    QVERIFY(longest > 20000);
    Q_UNUSED(folders);
}

// Root cannot be denied anything, so the folder is made unreadable for an
// unprivileged user who runs the search.
void TestCliSearch::unreadableFolderAsUnprivilegedUser()
{
    if (::geteuid() != 0)
        QSKIP("needs root to run the search as another user");
    const QString setpriv = QStandardPaths::findExecutable("setpriv");
    if (setpriv.isEmpty())
        QSKIP("setpriv is not installed");
    QProcess probe;
    // This checks that the user nobody can reach and run the built binary at all, before the
    // result of the real run is relied on.
    probe.start(setpriv, {"--reuid=nobody", "--regid=nogroup", "--clear-groups", kBinary, "--version"});
    if (!probe.waitForFinished(30000) || probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
        QSKIP("the user nobody cannot run the built kestrune from here");
    Tree tree;
    tree.add({"A/plan1.dwg", "B/locked/plan2.dwg", "B/locked/deeper/plan3.dwg", "B/open/plan4.dwg", "C/plan5.dwg"});
    // The root is opened to others so that nobody can walk into it.
    QVERIFY(::chmod(tree.root().constData(), 0755) == 0);
    // Mode 0 keeps nobody out of B/locked and out of everything beneath it.
    QVERIFY(::chmod(tree.at("B/locked").constData(), 0) == 0);
    QTemporaryDir cache; // the user's own, for the index
    // 0777 lets nobody write its index into this cache, which the run uses through XDG_CACHE_HOME.
    QVERIFY(::chmod(QFile::encodeName(cache.path()).constData(), 0777) == 0);
    const Run run = search({"--root", tree.root(), "plan"}, {"XDG_CACHE_HOME=" + cache.path()}, setpriv,
                           {"--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    QCOMPARE(run.exit, 0);
    // The walk goes on past the locked folder; only its subtree is lost.
    QCOMPARE(run.out, tree.at("A/plan1.dwg") + '\n' + tree.at("B/open/plan4.dwg") + '\n' + tree.at("C/plan5.dwg")
                          + '\n');
    QVERIFY2(statusLine(3).match(run.err).hasMatch(), qPrintable(run.err));
    QVERIFY2(run.err.contains("有1个目录无法读取，已跳过。"), qPrintable(run.err));
    // Permissions are restored so the temporary tree can be removed.
    QVERIFY(::chmod(tree.at("B/locked").constData(), 0755) == 0);
}

void TestCliSearch::outputThatCannotBeWritten()
{
    QProcess p;
    // Every write to /dev/full fails, so the command must exit 1 and leave out its success status
    // line.
    p.setStandardOutputFile("/dev/full");
    p.start(kBinary, {"search", "--root", QString::fromLocal8Bit(m_tree.root()), "plan"});
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 1);
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QVERIFY2(err.contains("cannot write the hits") && !err.contains("查找完成"), qPrintable(err));
}

// As under `| head` once head has quit: the reader of the pipe is gone. The
// command ends with the documented exit 1, not killed by SIGPIPE.
void TestCliSearch::outputPipeClosed()
{
    // The read end is closed at once, so any write to the write end fails with EPIPE, or raises
    // SIGPIPE when the default action is in place.
    int fds[2];
    QVERIFY(::pipe(fds) == 0);
    ::close(fds[0]);
    const QByteArray binary = QFile::encodeName(kBinary);
    const QByteArray root = m_tree.root();
    const pid_t pid = ::fork();
    QVERIFY(pid >= 0);
    if (pid == 0) {
        ::signal(SIGPIPE, SIG_DFL); // as a shell starts it
        ::dup2(fds[1], STDOUT_FILENO);
        // Stderr goes to /dev/null, because only how the process ends is checked.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDERR_FILENO);
        ::execl(binary.constData(), binary.constData(), "search", "--root", root.constData(), "plan",
                static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    int status = 0;
    bool ended = false;
    // The child is polled every 10 ms for up to 60 s, since it was started with fork rather than
    // QProcess.
    for (int waited = 0; !ended && waited < 60000; waited += 10) {
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!ended)
            QTest::qSleep(10);
    }
    // A child that hangs is killed and reaped before the test fails, so no process is left behind.
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        QFAIL("kestrune search did not end");
    }
    // Termination by a signal such as SIGPIPE fails here, and its number is shown in the message.
    QVERIFY2(WIFEXITED(status), qPrintable(QStringLiteral("ended by signal %1").arg(WTERMSIG(status))));
    QCOMPARE(WEXITSTATUS(status), 1);
}

QTEST_GUILESS_MAIN(TestCliSearch)
#include "test_cli_search.moc"
