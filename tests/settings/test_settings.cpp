/*
 * Tests the settings store in two layers: pure text helpers (root-list reading and writing, check
 * values, twips), driven by data rows, and the per-user INI file behind get and save. Every file
 * test runs against XDG_CONFIG_HOME pointed at a temporary folder, and init deletes the settings
 * file before each test, so each one starts with no store. Some tests bring in other processes: a
 * shell that writes the file, cat that reads it, and this same binary, which main runs in --child
 * mode under setpriv as another user.
 */
#include "settings/settings.h"

#include "tests/common/fifowatch.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace kestrune;

class TestSettings : public QObject {
    Q_OBJECT
private slots:
    // Runs before every test function. It sets XDG_CONFIG_HOME again each time because
    // unwritableStoreFailsQuietly points it somewhere else, and later tests must get the shared
    // home back.
    void init();

    void readRootList_data();
    void readRootList();
    void writeRootList_data();
    void writeRootList();
    void anyRootSet_data();
    void anyRootSet();
    void checkValue_data();
    void checkValue();
    void twipsValue_data();
    void twipsValue();

    void defaultsWhenMissing();
    void valuesRoundTripExactly();
    void severalKeysInOneWrite();
    void fileIsPerUserIni();
    void otherProcessSeesSaveAtOnce();
    void unwritableStoreFailsQuietly();
    void storeNotRegularFile_data();
    void storeNotRegularFile();
    void formatProblemIsNoWriteFailure();

private:
    // One temporary home for the whole run, removed when the test object is destroyed; init only
    // removes the settings file inside it.
    QTemporaryDir m_home;
};

void TestSettings::init()
{
    QVERIFY(m_home.isValid());
    qputenv("XDG_CONFIG_HOME", m_home.path().toUtf8());
    // Without this, values saved by an earlier test would show up in the next; a missing file just
    // makes remove return false.
    QFile::remove(settings::filePath(settings::kApp));
}

void TestSettings::readRootList_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QStringList>("entries");
    // Rows show that only CR LF ends an entry, so "/a/\r\n/b/" keeps just "/a/". Reading stops at
    // the first empty entry, so a leading CR LF gives nothing. A bare LF stays inside the entry's
    // text.
    QTest::newRow("two entries")      << "/a/\r\n/b/\r\n"       << QStringList{"/a/", "/b/"};
    QTest::newRow("no final CR LF")   << "/a/\r\n/b/"           << QStringList{"/a/"};
    QTest::newRow("leading CR LF")    << "\r\n/a/\r\n"          << QStringList{};
    QTest::newRow("stops at empty")   << "A\r\n\r\nB\r\n"       << QStringList{"A"};
    QTest::newRow("empty")            << ""                     << QStringList{};
    QTest::newRow("CR LF alone")      << "\r\n"                 << QStringList{};
    QTest::newRow("bare LF is text")  << "/a\n/b/\r\n"          << QStringList{"/a\n/b/"};
    QTest::newRow("Chinese")          << "/图纸/项目/\r\n"      << QStringList{"/图纸/项目/"};
}

void TestSettings::readRootList()
{
    QFETCH(QString, stored);
    QFETCH(QStringList, entries);
    QCOMPARE(settings::readRootList(stored), entries);
}

void TestSettings::writeRootList_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("stored");
    QTest::newRow("empty list")       << QStringList{}                         << "";
    QTest::newRow("two")              << QStringList{"/a/", "/b/"}             << "/a/\r\n/b/\r\n";
    // A folder inside another listed one keeps its place; only exact repeats go.
    QTest::newRow("nested survives")  << QStringList{"/a/b/", "/a/"}           << "/a/b/\r\n/a/\r\n";
    QTest::newRow("suffix survives")  << QStringList{"/home/u/data/", "/data/"} << "/home/u/data/\r\n/data/\r\n";
    // Only the later copy of a repeat is dropped: {"/a/","/b/","/a/"} gives "/a/\r\n/b/\r\n", with
    // the first "/a/" kept in its place.
    QTest::newRow("exact repeat")     << QStringList{"/a/", "/b/", "/a/"}      << "/a/\r\n/b/\r\n";
    // Repeats are compared case-sensitively, so "/A/" and "/a/" are both kept.
    QTest::newRow("case differs")     << QStringList{"/A/", "/a/"}             << "/A/\r\n/a/\r\n";
}

void TestSettings::writeRootList()
{
    QFETCH(QStringList, entries);
    QFETCH(QString, stored);
    QCOMPARE(settings::writeRootList(entries), stored);
}

void TestSettings::anyRootSet_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("set");
    QTest::newRow("missing")      << false << ""          << false;
    QTest::newRow("empty")        << true  << ""          << false;
    QTest::newRow("CR LF alone")  << true  << "\r\n"      << false;
    QTest::newRow("one root")     << true  << "/a/\r\n"   << true;
    // readRootList("x") yields no entry because there is no CR LF, yet the row expects true. So
    // anyRootSet does not ask whether the parsed list is empty.
    QTest::newRow("odd text")     << true  << "x"         << true;
}

void TestSettings::anyRootSet()
{
    QFETCH(bool, present);
    QFETCH(QString, stored);
    QFETCH(bool, set);
    // When present is false nothing is saved, and the key is absent because init removed the file.
    if (present)
        QVERIFY(settings::save(QStringLiteral("Dwgpath"), stored));
    QCOMPARE(settings::anyRootSet(), set);
}

void TestSettings::checkValue_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("value");
    QTest::newRow("0")          << "0"    << 0;
    QTest::newRow("1")          << "1"    << 1;
    // Any nonzero integer reads as 1: "2" and "-1" both give 1, while text that is not an integer
    // gives 0.
    QTest::newRow("2")          << "2"    << 1;
    QTest::newRow("-1")         << "-1"   << 1;
    QTest::newRow("spaces")     << " 1 "  << 1;
    QTest::newRow("empty")      << ""     << 0;
    QTest::newRow("word")       << "yes"  << 0;
    QTest::newRow("fraction")   << "0.5"  << 0;
    // Values too large for int still count as nonzero, but an all-zero string of any length gives
    // 0, and trailing letters make even a huge number give 0.
    QTest::newRow("huge")       << "99999999999999999999999" << 1;
    QTest::newRow("huge, negative") << "-99999999999999999999999" << 1;
    QTest::newRow("long zero")  << "000000000000000000000000" << 0;
    QTest::newRow("huge, then a word") << "99999999999999999999999x" << 0;
}

void TestSettings::checkValue()
{
    QFETCH(QString, stored);
    QFETCH(int, value);
    QCOMPARE(settings::checkValue(stored), value);
}

void TestSettings::twipsValue_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<double>("value"); // -1: does not parse
    // Only a finite, positive decimal with a dot parses; a comma, zero, a negative value, inf or
    // nan give no value.
    QTest::newRow("integer")    << "9000"   << 9000.0;
    QTest::newRow("decimal")    << "9000.5" << 9000.5;
    QTest::newRow("comma")      << "9000,5" << -1.0;
    QTest::newRow("zero")       << "0"      << -1.0;
    QTest::newRow("negative")   << "-300"   << -1.0;
    QTest::newRow("word")       << "wide"   << -1.0;
    QTest::newRow("inf")        << "inf"    << -1.0;
    QTest::newRow("nan")        << "nan"    << -1.0;
}

void TestSettings::twipsValue()
{
    QFETCH(QString, stored);
    QFETCH(double, value);
    const std::optional<double> parsed = settings::twipsValue(stored);
    // A negative expected value marks a row that must not parse. Otherwise value_or(-1) makes a
    // missing result fail the compare instead of throwing.
    if (value < 0)
        QVERIFY(!parsed);
    else
        QCOMPARE(parsed.value_or(-1), value);
}

void TestSettings::defaultsWhenMissing()
{
    // With no file, get returns the default it is given, and an empty QString when none is given.
    QCOMPARE(settings::get(QStringLiteral("usesaveDwgpath"), QStringLiteral("0")), QStringLiteral("0"));
    QCOMPARE(settings::get(QStringLiteral("sDwgpath")), QString());
    QCOMPARE(settings::loadRootList(), QStringList());
    QVERIFY(!QFile::exists(settings::filePath(settings::kApp))); // reading writes nothing
}

void TestSettings::valuesRoundTripExactly()
{
    // Each value holds something an INI writer may quote, escape or trim: CR LF, edge spaces,
    // quotes and separators, brackets, a backslash, and an empty string.
    const QStringList values{QStringLiteral("/a/\r\n/b/\r\n"), QStringLiteral("  spaced  "),
                             QStringLiteral("引号\"和,逗号;分号=等号"), QStringLiteral("[group]"),
                             QStringLiteral("back\\slash"), QString()};
    for (const QString &value : values) {
        QVERIFY(settings::save(QStringLiteral("olddwgname"), value));
        // Because the default is "default", the empty value's row shows that a saved empty value
        // is found and is not read as missing.
        QCOMPARE(settings::get(QStringLiteral("olddwgname"), QStringLiteral("default")), value);
    }
}

void TestSettings::severalKeysInOneWrite()
{
    QVERIFY(settings::save(QStringLiteral("frmwidth"), QStringLiteral("1")));
    // Both keys are saved in one call, and frmwidth's earlier "1" is overwritten.
    QVERIFY(settings::save({{QStringLiteral("frmwidth"), QStringLiteral("9000")},
                            {QStringLiteral("frmheight"), QStringLiteral("6000")}}));
    QCOMPARE(settings::get(QStringLiteral("frmwidth")), QStringLiteral("9000"));
    QCOMPARE(settings::get(QStringLiteral("frmheight")), QStringLiteral("6000"));
}

void TestSettings::fileIsPerUserIni()
{
    QVERIFY(settings::save(QStringLiteral("frmwidth"), QStringLiteral("9000")));
    // The file sits directly in XDG_CONFIG_HOME, not in a subfolder, and holds its keys under the
    // [saveDwgpath] group.
    const QString path = m_home.path() + QStringLiteral("/Tiberlane.ini");
    QCOMPARE(settings::filePath(settings::kApp), path);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QVERIFY2(text.contains("[saveDwgpath]") && text.contains("frmwidth=9000"), text.constData());
}

void TestSettings::otherProcessSeesSaveAtOnce()
{
    // Another process writes the file; no cached copy may hide it.
    QCOMPARE(settings::get(QStringLiteral("sDwgpath")), QString());
    QProcess writer;
    // The path goes in as $0 outside the script text, so spaces or quotes in the temporary path
    // cannot break the shell command.
    writer.start(QStringLiteral("sh"),
                 {QStringLiteral("-c"),
                  QStringLiteral("printf '[saveDwgpath]\\nsDwgpath=/srv/dwg/\\n' > \"$0\""),
                  settings::filePath(settings::kApp)});
    QVERIFY(writer.waitForFinished());
    // The value written by the shell comes back here, so get reads the file each time.
    QCOMPARE(settings::get(QStringLiteral("sDwgpath")), QStringLiteral("/srv/dwg/"));

    // And what this process saves is on disk when save returns.
    QVERIFY(settings::save(QStringLiteral("sDwgpath"), QStringLiteral("/other/")));
    QProcess reader;
    reader.start(QStringLiteral("cat"), {settings::filePath(settings::kApp)});
    QVERIFY(reader.waitForFinished());
    QVERIFY(reader.readAllStandardOutput().contains("sDwgpath=/other/"));
}

void TestSettings::unwritableStoreFailsQuietly()
{
    // A file where the settings folder should be: nothing can be written.
    QTemporaryDir dir;
    QFile blocker(dir.path() + QStringLiteral("/config"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // "sub" would have to be made under "config", which is a regular file, so the settings folder
    // cannot be created.
    qputenv("XDG_CONFIG_HOME", (dir.path() + QStringLiteral("/config/sub")).toUtf8());
    QVERIFY(!settings::save(QStringLiteral("olddwgname"), QStringLiteral("x")));
    // After the failed save the key is still missing, so get gives back its default "d".
    QCOMPARE(settings::get(QStringLiteral("olddwgname"), QStringLiteral("d")), QStringLiteral("d"));
}

void TestSettings::storeNotRegularFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("FIFO")            << "fifo";
    QTest::newRow("link to a FIFO")  << "link";
    QTest::newRow("folder")          << "folder";
    QTest::newRow("character device") << "device";
}

// Anything but a regular file where the settings file belongs: nothing is
// read from it or written to it, it is never opened, and it stays as it was.
void TestSettings::storeNotRegularFile()
{
    QFETCH(QString, kind);
    // The POSIX calls below take the path in the file system's encoding.
    const QByteArray path = QFile::encodeName(settings::filePath(settings::kApp));
    // Used only by the link row; for the other rows the unlink at the end finds nothing and its
    // result is ignored.
    const QByteArray fifo = path + ".fifo";
    if (kind == "fifo") {
        QCOMPARE(::mkfifo(path.constData(), 0600), 0);
    } else if (kind == "link") {
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
        QCOMPARE(::symlink(fifo.constData(), path.constData()), 0);
    } else if (kind == "folder") {
        QCOMPARE(::mkdir(path.constData(), 0700), 0);
    } else if (::mknod(path.constData(), S_IFCHR | 0600, makedev(1, 5)) != 0) {
        // A node of the test's own, never a link to /dev/zero: a store that
        // writes through it would replace the system's device.
        QSKIP("cannot make a device node here (not root)");
    }
    struct stat before {};
    // lstat, not stat, so the link row records the link itself and not the FIFO behind it.
    QCOMPARE(::lstat(path.constData(), &before), 0);
    {
        // Only a FIFO tells when it was opened; a zero device reads forever.
        std::optional<test::FifoWatch> watch;
        if (kind == "fifo" || kind == "link")
            watch.emplace(kind == "link" ? fifo : path);
        QCOMPARE(settings::get(QStringLiteral("sDwgpath"), QStringLiteral("d")), QStringLiteral("d"));
        QCOMPARE(settings::loadRootList(), QStringList());
        QVERIFY(!settings::save(QStringLiteral("sDwgpath"), QStringLiteral("/x/")));
        QVERIFY(!settings::save({{QStringLiteral("frmwidth"), QStringLiteral("9000")}}));
        // The check fails only when a watch exists and stop() reports true.
        QVERIFY2(!watch || !watch->stop(), "the settings file was opened");
    }
    struct stat after {};
    QCOMPARE(::lstat(path.constData(), &after), 0);
    // A matching mode and inode show the entry was neither replaced, for example by a rename over
    // it, nor changed in type.
    QCOMPARE(after.st_mode, before.st_mode);
    QCOMPARE(after.st_ino, before.st_ino);
    ::unlink(fifo.constData());
    // A folder needs rmdir. For the link row, unlink removes only the link, and the FIFO was
    // already unlinked above.
    if (kind == "folder")
        QVERIFY(QDir().rmdir(QFile::decodeName(path)));
    else
        QCOMPARE(::unlink(path.constData()), 0);
}

// A line of the file that does not parse (a stray control byte) is no reason
// to call the save failed: the values are written and read back. A save that
// really fails still says so, even after such a file was met.
void TestSettings::formatProblemIsNoWriteFailure()
{
    // The stray byte lies between two keys, and frmwidth after it must still be read back below.
    const QByteArray stray = "[saveDwgpath]\nsDwgpath=/a/\n\x01\nfrmwidth=9000\n";
    QFile file(settings::filePath(settings::kApp));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(stray);
    file.close();
    QVERIFY(settings::save(QStringLiteral("olddwgname"), QStringLiteral("plan")));
    QCOMPARE(settings::get(QStringLiteral("olddwgname")), QStringLiteral("plan"));
    QCOMPARE(settings::get(QStringLiteral("frmwidth")), QStringLiteral("9000"));

    // As another user: first a file it may write, then one it may not, both
    // with the stray byte; only the second save fails, and it is the one told.
    if (::getuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        QSKIP("needs root and setpriv to run as another user");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // QTemporaryDir creates its folder with mode 0700; 0755 lets the other user reach the two
    // homes inside it.
    QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
    const QString mine = dir.path() + QStringLiteral("/mine");
    const QString theirs = dir.path() + QStringLiteral("/theirs");
    // Both homes start with the same stray-byte file, created by root.
    for (const QString &home : {mine, theirs}) {
        QVERIFY(QDir().mkpath(home));
        QFile f(home + QStringLiteral("/Tiberlane.ini"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(stray);
    }
    // Only "mine" and its file get the 65534 owner; "theirs" stays root's, so the child is
    // expected to save only in "mine".
    for (const QString &path : {mine, mine + QStringLiteral("/Tiberlane.ini")})
        QVERIFY(::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
    QProcess child;
    // The child is this same binary in --child mode, given the two homes in order, so its output
    // lines follow that order.
    child.start(QStringLiteral("setpriv"),
                {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                 QStringLiteral("--clear-groups"), QCoreApplication::applicationFilePath(),
                 QStringLiteral("--child"), mine, theirs});
    QVERIFY(child.waitForFinished(30000));
    const QByteArray out = child.readAllStandardOutput();
    const QByteArray err = child.readAllStandardError();
    QCOMPARE(out, QByteArray("saved\nnot saved\n"));
    // Exactly one failure message, naming "theirs": the stray byte in "mine" produced none.
    QCOMPARE(err.count("cannot be saved"), 1);
    QVERIFY2(err.contains(QFile::encodeName(theirs)), err.constData());
}

// Child mode: saves once under each settings folder given, as told above.
static int runChild(int argc, char **argv)
{
    // argv[1] is "--child"; the folders start at index 2.
    for (int i = 2; i < argc; ++i) {
        qputenv("XDG_CONFIG_HOME", argv[i]);
        std::printf("%s\n", settings::save(QStringLiteral("olddwgname"), QStringLiteral("x")) ? "saved" : "not saved");
    }
    return 0;
}

int main(int argc, char **argv)
{
    // Child mode is chosen before QCoreApplication and qExec, so it runs no tests and its
    // arguments never reach QTest's option parsing.
    if (argc > 1 && QByteArray(argv[1]) == "--child")
        return runChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestSettings test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_settings.moc"
