// `kestrune preview DRAWING OUT.bmp`, run as a user runs it.
#include "bytepaths.h"
#include "drawings.h"
#include "run.h"

#include <QImage>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testdrawings;
using bytepaths::readFile;
using bytepaths::writeFile;

namespace {

const QByteArray kKestrune = KESTRUNE_BIN_DIR "/kestrune";

// Every run of the command is limited to 30 seconds. A hang shows up as exit code -1.
run::Result kestrune(const QList<QByteArray> &args, const QList<QByteArray> &env = {})
{
    return run::program(QList<QByteArray>{kKestrune} + args, env, 30);
}

} // namespace

// The slots run in declaration order. initTestCase builds both drawings and registers the
// component before any other slot runs, and m_dir holds every file the slots make.
class TestPreviewCommand : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void usage_data();
    void usage();
    void withoutRegistration();
    void preview_data();
    void preview();
    void unwritableFolder();
    void outputNotWritable_data();
    void outputNotWritable();
    void registryNotRegularFile_data();
    void registryNotRegularFile();

private:
    bytepaths::TempDir m_dir;
    QByteArray m_picture; // a DWG with a preview
    QByteArray m_blank;   // one without
};

void TestPreviewCommand::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_picture = m_dir.path() + "/picture.dwg";
    m_blank = m_dir.path() + "/blank.dwg";
    // preview() expects 6 by 4 bitmaps because this drawing's stored PNG is 6 by 4.
    QVERIFY(writeFile(m_picture, dwg("AC1027", {{HeaderData, headerEntry()}, {Png, png(6, 4)}}).bytes));
    QVERIFY(writeFile(m_blank, dwg("AC1032", {{HeaderData, headerEntry()}}).bytes));
    const run::Result r = kestrune({"register"});
    QVERIFY2(r.exitCode == 0, r.err.constData());
}

void TestPreviewCommand::usage_data()
{
    QTest::addColumn<QList<QByteArray>>("args");
    QTest::newRow("no arguments") << QList<QByteArray>{"preview"};
    QTest::newRow("no output") << QList<QByteArray>{"preview", "a.dwg"};
    QTest::newRow("three arguments") << QList<QByteArray>{"preview", "a.dwg", "a.bmp", "b.bmp"};
    // An empty drawing path is a usage error, not a missing file.
    QTest::newRow("empty drawing") << QList<QByteArray>{"preview", "", "a.bmp"};
    QTest::newRow("size without value") << QList<QByteArray>{"preview", "-s"};
    QTest::newRow("unknown option") << QList<QByteArray>{"preview", "--frobnicate", "a.dwg", "a.bmp"};
}

void TestPreviewCommand::usage()
{
    QFETCH(QList<QByteArray>, args);
    const run::Result r = kestrune(args);
    QCOMPARE(r.exitCode, 2);
    // Each case must exit with 2 and print this exact usage line, ending with a newline.
    QVERIFY2(r.err.contains("Usage: kestrune preview [-s WIDTHxHEIGHT] [--geometry] DRAWING OUT.bmp\n"), r.err.constData());
    QVERIFY2(r.err.endsWith('\n'), r.err.constData());
}

// Before `kestrune register` (a class registry of its own): the component
// beside the command serves, as for `kestrune show`.
void TestPreviewCommand::withoutRegistration()
{
    const QByteArray config = m_dir.path() + "/unregistered-config";
    QCOMPARE(::mkdir(config.constData(), 0700), 0);
    const QByteArray out = m_dir.path() + "/unregistered.bmp";
    // The new config folder is empty, so no registry is found there. Standard error must still
    // stay empty.
    const run::Result r = kestrune({"preview", m_picture, out}, {"XDG_CONFIG_HOME=" + config});
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.err.isEmpty(), r.err.constData());
    QVERIFY(bytepaths::exists(out));
}

void TestPreviewCommand::preview_data()
{
    // Absolute paths are used as given. Anything else is taken relative to m_dir.
    QTest::addColumn<QByteArray>("drawing"); // a path below the test's folder
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("message"); // part of standard error

    QTest::newRow("picture") << QByteArray("picture.dwg") << QByteArray("out/a.bmp") << 0 << QByteArray();
    QTest::newRow("GBK names") << QByteArray("\xCD\xBC\xD6\xBD.dwg") << QByteArray("out/\xD4\xA4\xC0\xC0.bmp")
                               << 0 << QByteArray();
    QTest::newRow("no picture") << QByteArray("blank.dwg") << QByteArray("out/b.bmp") << 1
                                << QByteArray("no preview picture");
    QTest::newRow("not a drawing") << QByteArray("notes.txt") << QByteArray("out/c.bmp") << 1
                                   << QByteArray("no preview picture");
    // The file is sparse and 20 GiB long. The command must answer within the 30-second limit, or
    // the run is killed and the exit code becomes -1.
    QTest::newRow("20 GiB of zeros named .dwg") << QByteArray("huge.dwg") << QByteArray("out/h.bmp") << 1
                                                << QByteArray("no preview picture");
    QTest::newRow("opens but cannot be read") << QByteArray("/proc/self/mem") << QByteArray("out/i.bmp") << 2
                                              << QByteArray("cannot be read");
    QTest::newRow("missing drawing") << QByteArray("missing.dwg") << QByteArray("out/d.bmp") << 2
                                     << QByteArray("No such file");
    QTest::newRow("a folder as the drawing") << QByteArray("out") << QByteArray("out/e.bmp") << 2
                                             << QByteArray("folder");
    QTest::newRow("a FIFO as the drawing") << QByteArray("fifo.dwg") << QByteArray("out/f.bmp") << 2
                                           << QByteArray("not a regular file");
    QTest::newRow("output folder missing") << QByteArray("picture.dwg") << QByteArray("nowhere/g.bmp") << 2
                                           << QByteArray("does not exist");
    QTest::newRow("output is a folder") << QByteArray("picture.dwg") << QByteArray("out") << 2
                                        << QByteArray("is a folder");
    QTest::newRow("output is a FIFO") << QByteArray("picture.dwg") << QByteArray("fifo.dwg") << 2
                                      << QByteArray("not a regular file");
    QTest::newRow("output is the drawing") << QByteArray("copy.dwg") << QByteArray("copy.dwg") << 2
                                           << QByteArray("is the drawing itself");
    // link.bmp is a symlink to out/linked.bmp. Writing through it must succeed and leave the link
    // in place.
    QTest::newRow("output through a link") << QByteArray("picture.dwg") << QByteArray("link.bmp") << 0
                                           << QByteArray();
}

void TestPreviewCommand::preview()
{
    QFETCH(QByteArray, drawing);
    QFETCH(QByteArray, out);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, message);

    // The fixtures are created on the first row and reused by later rows, which is why each one is
    // guarded by exists.
    const QByteArray base = m_dir.path();
    ::mkdir(base + "/out", 0755);
    if (!bytepaths::exists(base + "/notes.txt"))
        QVERIFY(writeFile(base + "/notes.txt", "not a drawing\n"));
    if (!bytepaths::exists(base + "/\xCD\xBC\xD6\xBD.dwg"))
        QVERIFY(writeFile(base + "/\xCD\xBC\xD6\xBD.dwg", readFile(m_picture)));
    if (!bytepaths::exists(base + "/fifo.dwg")) // no writer: reading it would wait forever
        QCOMPARE(::mkfifo(base + "/fifo.dwg", 0600), 0);
    // copy.dwg and linked.bmp are rewritten on every row, since a row may change them.
    QVERIFY(writeFile(base + "/copy.dwg", readFile(m_picture)));
    if (!bytepaths::exists(base + "/huge.dwg")) { // sparse: no disk space taken
        const int fd = ::open(base + "/huge.dwg", O_WRONLY | O_CREAT, 0644);
        QVERIFY(fd >= 0);
        // 20 << 30 is 21474836480 bytes.
        QCOMPARE(::ftruncate(fd, qint64(20) << 30), 0);
        ::close(fd);
    }
    if (!bytepaths::exists(base + "/link.bmp"))
        QCOMPARE(::symlink("out/linked.bmp", base + "/link.bmp"), 0);
    QVERIFY(writeFile(base + "/out/linked.bmp", "older"));

    const QByteArray outPath = base + "/" + out;
    const QByteArray drawingPath = drawing.startsWith('/') ? drawing : base + "/" + drawing;
    const run::Result r = kestrune({"preview", drawingPath, outPath});
    QVERIFY2(r.exitCode == exitCode, r.err.constData());
    QVERIFY2(r.err.contains(message), r.err.constData());
    // The command never writes to standard output, whether it succeeds or fails.
    QVERIFY(r.out.isEmpty());
    struct stat st {};
    if (exitCode == 0) {
        QVERIFY(r.err.isEmpty());
        QCOMPARE(QImage::fromData(readFile(outPath), "BMP").size(), QSize(6, 4));
        QVERIFY(::lstat(outPath.constData(), &st) == 0);
        // Only the link row may leave a symlink at OUT. Every other success must leave a regular
        // file.
        QCOMPARE(S_ISLNK(st.st_mode), out == "link.bmp");
    } else if (out == drawing) {
        QCOMPARE(readFile(outPath), readFile(m_picture)); // the drawing unharmed
    } else if (::lstat(outPath.constData(), &st) != 0 || S_ISREG(st.st_mode)) {
        QVERIFY(!bytepaths::exists(outPath)); // no picture, no file
    }
}

// A folder the user may not write into (run as nobody: root writes anywhere).
void TestPreviewCommand::unwritableFolder()
{
    if (::access("/usr/bin/setpriv", X_OK) != 0)
        QSKIP("setpriv is not installed");
    bytepaths::TempDir dir;
    QVERIFY(dir.isValid());
    const QByteArray base = dir.path();
    // base is opened up so nobody can reach picture.dwg. locked belongs to the user running the
    // test, so nobody cannot write into it.
    QCOMPARE(::chmod(base.constData(), 0755), 0);
    QVERIFY(writeFile(base + "/picture.dwg", readFile(m_picture)));
    QCOMPARE(::mkdir(base + "/locked", 0755), 0);
    // nobody needs the registry and the build tree readable on the way.
    const run::Result probe = run::program(
        {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", kKestrune, "--version"});
    if (probe.exitCode != 0)
        QSKIP(qPrintable(QStringLiteral("kestrune cannot run as nobody here: ") + QString::fromLocal8Bit(probe.err)));

    const run::Result r = run::program({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                        "--clear-groups", kKestrune, "preview", base + "/picture.dwg",
                                        base + "/locked/a.bmp"});
    QVERIFY2(r.exitCode == 2, r.err.constData());
    QVERIFY2(r.err.contains("cannot be written"), r.err.constData());
}

void TestPreviewCommand::outputNotWritable_data()
{
    QTest::addColumn<bool>("ownedByNobody");
    QTest::addColumn<int>("mode");
    QTest::newRow("its own file, read-only") << true << 0444;
    QTest::newRow("another owner's file") << false << 0644;
}

// OUT in a folder the user may write, but OUT itself it may not: exit 2 and
// OUT as it was (run as nobody: root writes anything).
void TestPreviewCommand::outputNotWritable()
{
    QFETCH(bool, ownedByNobody);
    QFETCH(int, mode);
    // chown needs root.
    if (::access("/usr/bin/setpriv", X_OK) != 0 || ::getuid() != 0)
        QSKIP("needs root and setpriv to run as nobody");
    bytepaths::TempDir dir;
    QVERIFY(dir.isValid());
    const QByteArray base = dir.path();
    // nobody may create files in base, so the only reason left for a failure is that OUT itself is
    // not writable.
    QCOMPARE(::chmod(base.constData(), 0777), 0);
    QVERIFY(writeFile(base + "/picture.dwg", readFile(m_picture)));
    QCOMPARE(::chmod(base + "/picture.dwg", 0644), 0);
    const QByteArray out = base + "/out.bmp";
    QVERIFY(writeFile(out, "kept"));
    if (ownedByNobody)
        QCOMPARE(::chown(out.constData(), 65534, 65534), 0);
    QCOMPARE(::chmod(out.constData(), mode_t(mode)), 0);
    struct stat before {};
    QCOMPARE(::stat(out.constData(), &before), 0);

    const run::Result r = run::program({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                        "--clear-groups", kKestrune, "preview", base + "/picture.dwg", out});
    if (r.exitCode == 127 || r.err.contains("error while loading"))
        QSKIP(qPrintable(QStringLiteral("kestrune cannot run as nobody here: ") + QString::fromLocal8Bit(r.err)));
    QVERIFY2(r.exitCode == 2, r.err.constData());
    QVERIFY2(r.err.contains("cannot be written"), r.err.constData());
    struct stat after {};
    QCOMPARE(::stat(out.constData(), &after), 0);
    // The folder is writable, so OUT could have been replaced by a new file. An unchanged inode
    // shows it was not.
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(readFile(out), QByteArray("kept"));
}

void TestPreviewCommand::registryNotRegularFile_data()
{
    QTest::addColumn<QList<QByteArray>>("args");
    QTest::addColumn<int>("exitCode");
    // The component beside the command serves without the registry.
    QTest::newRow("preview") << QList<QByteArray>{"preview", m_picture, m_dir.path() + "/fifo-registry.bmp"} << 0;
    QTest::newRow("register") << QList<QByteArray>{"register"} << 1;
    QTest::newRow("unregister") << QList<QByteArray>{"unregister"} << 1;
}

// A FIFO where the class registry belongs is no registry: the command answers
// at once instead of waiting for a writer, and the FIFO stays.
void TestPreviewCommand::registryNotRegularFile()
{
    QFETCH(QList<QByteArray>, args);
    QFETCH(int, exitCode);
    // Each row gets its own config folder, with a FIFO where classes.ini belongs.
    bytepaths::TempDir config;
    QVERIFY(config.isValid());
    QCOMPARE(::mkdir(config.path() + "/kestrune", 0700), 0);
    const QByteArray registry = config.path() + "/kestrune/classes.ini";
    QCOMPARE(::mkfifo(registry.constData(), 0600), 0);
    // A command blocked opening the FIFO would be killed after 20 seconds and return -1.
    const run::Result r = run::program(QList<QByteArray>{kKestrune} + args,
                                       {"XDG_CONFIG_HOME=" + config.path()}, 20);
    QVERIFY2(r.exitCode == exitCode, r.err.constData());
    // register and unregister must exit with 1 and name the problem. preview must still succeed.
    QVERIFY2(exitCode == 0 || r.err.contains("is not a regular file"), r.err.constData());
    struct stat st {};
    QVERIFY(::lstat(registry.constData(), &st) == 0 && S_ISFIFO(st.st_mode));
    if (args.first() == "preview")
        QVERIFY(bytepaths::exists(m_dir.path() + "/fifo-registry.bmp"));
}

QTEST_GUILESS_MAIN(TestPreviewCommand)
#include "test_preview_command.moc"
