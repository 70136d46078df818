/*
 * Tests the sets file reader and writer, and the lookup of the component folder, with Qt Test. A
 * single binary runs either the test class or, when its first argument is --child, a small command
 * runner. That runner is used for runs as another user and for concurrent writers. Each test gets
 * a fresh temporary folder from init, and cleanup undoes what a test may have changed: the
 * injected write failure, KESTRUNE_COMPONENT_DIR and the cached component folder. Tests that need
 * root and setpriv start this binary again as "nobody", compare its standard output and exit code,
 * and skip once the part they can run as root is done.
 */
#include "sets/setsfile.h"
#include "sets/testhooks.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstdio>
#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrune;
using detail::WriteStep;

// These declarations let the types be QTest data columns and be read back with QFETCH; without
// them addColumn and QFETCH cannot handle these types.
Q_DECLARE_METATYPE(std::optional<kestrune::PathList>)
Q_DECLARE_METATYPE(std::optional<QByteArray>)
Q_DECLARE_METATYPE(kestrune::SetsFile::WriteMode)
Q_DECLARE_METATYPE(kestrune::detail::WriteStep)

// Readable failure output for the loaded folders (found by argument lookup,
// as QList lives in the global namespace).
char *toString(const std::optional<kestrune::PathList> &folders)
{
    // A missing set prints as nullopt, so a failure tells it apart from a set with no folders,
    // which prints as {}.
    if (!folders)
        return qstrdup("nullopt");
    // The text starts as "{", so a size above 1 means a folder was already added and the next one
    // needs a comma first.
    QByteArray text = "{";
    for (const QByteArray &folder : *folders)
        text += (text.size() > 1 ? ", \"" : "\"") + folder.toPercentEncoding(" /\\,") + '"';
    // QTest frees the returned string with delete[], so it must come from qstrdup rather than
    // point into the temporary QByteArray.
    return qstrdup(text + '}');
}

// A write that must succeed; on failure the message gives its reason.
#define QVERIFY_WRITTEN(expr)                                                          \
    do {                                                                               \
        const auto writeError = (expr);                                                \
        QVERIFY2(!writeError, writeError ? qPrintable(writeError->detail) : "");      \
    } while (false)

namespace {

// Lines as a Windows-era writer puts them: each field in quotes, CR LF.
QByteArray lines(std::initializer_list<QByteArray> fields)
{
    // Fields are wrapped in quotes with no escaping, so callers pass only fields that hold no
    // quote; lines({"begin", "A"}) gives "begin" CR LF "A" CR LF.
    QByteArray out;
    for (const QByteArray &field : fields)
        out += '"' + field + "\"\r\n";
    return out;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // Truncate drops any earlier content, and a short write counts as failure just like a failed
    // open.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // The marker text makes a comparison against the expected bytes fail visibly, instead of
    // matching an expected empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// SetsFile and the POSIX calls below take file names as local 8-bit bytes, which encodeName
// produces from the QString.
QByteArray bytesOf(const QString &path) { return QFile::encodeName(path); }

bool canDropPrivileges()
{
    // Only root can switch to another user, and setpriv is the tool that does the switch here.
    return ::getuid() == 0 && !QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty();
}

// Runs this test binary's child mode as the unprivileged user "nobody", for
// what root cannot be denied. Returns standard output; `exitCode` gets the code.
QByteArray runAsNobody(const QStringList &args, int *exitCode = nullptr,
                       const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    // The environment is passed in so a test can remove KESTRUNE_COMPONENT_DIR or point
    // XDG_DATA_HOME elsewhere for the child alone.
    QProcess child;
    child.setProcessEnvironment(env);
    // setpriv sets the real and effective user and group to nobody and nogroup and drops
    // supplementary groups, then runs this binary's child mode with the given command words.
    child.start(QStringLiteral("setpriv"),
                QStringList{QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                            QStringLiteral("--clear-groups"), QCoreApplication::applicationFilePath(),
                            QStringLiteral("--child")}
                    + args);
    // After 60 seconds the child is killed and waited for again, so it is reaped before its output
    // is read.
    if (!child.waitForFinished(60000)) {
        child.kill();
        child.waitForFinished();
    }
    // A killed or crashed child reports -1, so tests that expect 0 or 1 fail rather than read a
    // stale code.
    if (exitCode)
        *exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    // Only standard output is returned; runChild prints both results and error details there.
    return child.readAllStandardOutput();
}

// Lets "nobody" reach and use a folder made by root.
void openToEveryone(const QString &path)
{
    // Without this, "nobody" could not enter or create files in a folder owned by root.
    QVERIFY(::chmod(bytesOf(path).constData(), 0777) == 0);
}

} // namespace

// Each private slot is one test, and a slot ending in _data fills the rows that the slot of the
// same name without the suffix fetches.
class TestSets : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void listAndLoad_data();
    void listAndLoad();
    void hugeLineEndsReading_data();
    void hugeLineEndsReading();
    void unreadableFileGivesNothing();
    void readingLetsEventsRunAndNests();
    void exists();

    void writeModes_data();
    void writeModes();
    void awkwardTextRoundTrips();
    void windowsGbkFileListedAndAppended();
    void reservedNameRefused_data();
    void reservedNameRefused();
    void failedWriteKeepsOldFile_data();
    void failedWriteKeepsOldFile();
    void unwritableFolderReported();
    void linkTargetAndPermissionsKept();
    void linksInSharedFolder_data();
    void linksInSharedFolder();
    void concurrentAppendsAllKept();
    void staleTemporariesRemoved();
    void appendAfterDamagedTail_data();
    void appendAfterDamagedTail();

    void componentFolderFromEnvironment();
    void componentFolderBesideLibrary();
    void componentFolderInDataHome();
    void joinPath_data();
    void joinPath();

private:
    // Savedpath.ini is the name the standard file takes inside the component folder (see
    // componentFolderFromEnvironment).
    QString path(const QString &name = QStringLiteral("Savedpath.ini")) const
    {
        return m_dir->path() + u'/' + name;
    }
    // What the folder holds besides the lock file, which saves keep for the next one.
    QStringList entries(const QString &sub = QString()) const
    {
        // Hidden names are listed so that leftover temporaries such as
        // ".Savedpath.ini.<pid>.<suffix>" are seen and fail the comparisons.
        QStringList names = QDir(m_dir->path() + u'/' + sub).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        // Only names that both start with a dot and end in ".lock" are removed, so
        // ".Savedpath.ini.lock" goes while ".Savedpath.ini.123.ab" stays.
        names.removeIf([](const QString &name) { return name.startsWith(u'.') && name.endsWith(QStringLiteral(".lock")); });
        return names;
    }

    // Held by pointer so that cleanup can delete the folder with its contents and init can make a
    // new one.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Keeps the variable's state from before the test; a null value means it was unset, which
    // differs from set to empty.
    QByteArray m_componentDir;
};

void TestSets::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // qgetenv returns a null array for an unset variable and an empty one for an empty value, and
    // cleanup restores whichever it was.
    m_componentDir = qgetenv("KESTRUNE_COMPONENT_DIR"); // null when unset
}

void TestSets::cleanup()
{
    // An empty function removes the injected write failure, so later tests write normally.
    detail::setWriteFaultForTests({});
    if (m_componentDir.isNull())
        qunsetenv("KESTRUNE_COMPONENT_DIR");
    else
        qputenv("KESTRUNE_COMPONENT_DIR", m_componentDir);
    // The component folder is worked out once and cached (see componentFolderFromEnvironment), so
    // it is forgotten here to let the next test work it out again.
    resetComponentFolderForTests();
    m_dir.reset();
}

void TestSets::listAndLoad_data()
{
    // Each row gives the file bytes, the names expected from names() in file order, the name
    // passed to load(), and load()'s expected result.
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("wanted");
    QTest::addColumn<std::optional<PathList>>("folders");

    const QByteArray ab = lines({"begin", "Project A", "D:\\Work\\A", "D:\\Work\\A\\Sub", "begin", "Old drawings"});
    const QStringList abNames{"Project A", "Old drawings"};
    QTest::newRow("A with two folders")
        << ab << abNames << "Project A" << std::optional(PathList{"D:\\Work\\A", "D:\\Work\\A\\Sub"});
    QTest::newRow("B without folders, last in file")
        << ab << abNames << "Old drawings" << std::optional(PathList{});
    QTest::newRow("no such set")
        << ab << abNames << "C" << std::optional<PathList>();
    // names() lists both sets, while load() takes the folders of the later one.
    QTest::newRow("duplicate names: the last wins")
        << lines({"begin", "A", "/one", "begin", "A", "/two", "/three"}) << QStringList{"A", "A"}
        << "A" << std::optional(PathList{"/two", "/three"});
    // "BEGIN" right after "begin" is read as another marker, not as a set name, so the next field
    // "B" names the set.
    QTest::newRow("two begins in a row")
        << lines({"begin", "A", "/a", "begin", "BEGIN", "B", "/b"}) << QStringList{"A", "B"}
        << "B" << std::optional(PathList{"/b"});
    // The marker is matched without regard to case, and load() matches names the same way, so
    // "PROJECT A" finds the second set.
    QTest::newRow("letter case: both listed, second loaded")
        << lines({"begin", "Project A", "/1", "Begin", "project a", "/2"})
        << QStringList{"Project A", "project a"} << "PROJECT A" << std::optional(PathList{"/2"});
    // Case is also ignored for letters outside ASCII, so "étage" finds "Étage".
    QTest::newRow("letter case beyond ASCII")
        << lines({"begin", "Étage", "/e"}) << QStringList{"Étage"} << "étage" << std::optional(PathList{"/e"});
    // A folder field that reads like a set name must neither start a load nor
    // replace the set that has that name.
    QTest::newRow("folder equal to a later set's name")
        << lines({"begin", "/srv/dwg", "/other", "begin", "Work", "/srv/dwg", "/srv/dwg/A"})
        << QStringList{"/srv/dwg", "Work"} << "/srv/dwg" << std::optional(PathList{"/other"});
    // "Old" appears only as a folder of Work, so no set has that name and load() gives nullopt.
    QTest::newRow("folder equal to a wanted name that no set has")
        << lines({"begin", "Work", "Old", "/x"}) << QStringList{"Work"} << "Old" << std::optional<PathList>();
    // Fields before the first marker belong to no set and are not listed.
    QTest::newRow("fields before the first begin")
        << lines({"Stray", "/x", "begin", "A", "/a"}) << QStringList{"A"} << "Stray" << std::optional<PathList>();
    // A marker with no name after it adds no set and leaves A's folders as they were.
    QTest::newRow("begin as the last field is no set")
        << lines({"begin", "A", "/a", "begin"}) << QStringList{"A"} << "A" << std::optional(PathList{"/a"});
    QTest::newRow("empty file") << QByteArray() << QStringList{} << "A" << std::optional<PathList>();
    // The last field counts even without a line end after it.
    QTest::newRow("no final line end")
        << QByteArray("\"begin\"\r\n\"A\"\r\n\"/a\"") << QStringList{"A"} << "A" << std::optional(PathList{"/a"});
    QTest::newRow("LF line ends")
        << QByteArray("\"begin\"\n\"A\"\n\"/a\"\n\"/b\"\n") << QStringList{"A"} << "A" << std::optional(PathList{"/a", "/b"});
    QTest::newRow("CR-only line ends")
        << QByteArray("\"begin\"\r\"A\"\r\"/a\"\r\"/b\"\r") << QStringList{"A"} << "A" << std::optional(PathList{"/a", "/b"});
    // Unquoted fields end at commas as well as at line ends, and their surrounding spaces are
    // dropped, so " /a " reads as "/a".
    QTest::newRow("unquoted fields end at commas")
        << QByteArray("begin,A, /a ,/b\r\n") << QStringList{"A"} << "A" << std::optional(PathList{"/a", "/b"});
    QTest::newRow("comma inside quotes")
        << lines({"begin", "A, B", "/a,b"}) << QStringList{"A, B"} << "A, B" << std::optional(PathList{"/a,b"});
    // Anything between a closing quote and the end of the field is dropped, including the stray x
    // and the trailing space.
    QTest::newRow("text after a closing quote dropped")
        << QByteArray("\"begin\"\r\n\"A\"x\r\n\"/a\" \r\n") << QStringList{"A"} << "A" << std::optional(PathList{"/a"});
    // The quote opened before /b never closes, so everything from it to the end of the file is
    // dropped; B stays listed with no folders.
    QTest::newRow("unterminated quote: what came before")
        << lines({"begin", "A", "/a", "begin", "B"}) + "\"/b\r\n/c\r\n" << QStringList{"A", "B"}
        << "B" << std::optional(PathList{});
    // A field cut off inside its quote is dropped, while the complete fields before it are kept.
    QTest::newRow("truncated mid-field")
        << lines({"begin", "A", "/a"}) + "\"/srv/dw" << QStringList{"A"} << "A" << std::optional(PathList{"/a"});
}

void TestSets::listAndLoad()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, names);
    QFETCH(QString, wanted);
    QFETCH(std::optional<PathList>, folders);

    // Each row writes its bytes and then checks both readers on the same SetsFile object.
    QVERIFY(writeFile(path(), content));
    const SetsFile file(bytesOf(path()));
    QCOMPARE(file.names(), names);
    QCOMPARE(file.load(wanted), folders);
}

void TestSets::hugeLineEndsReading_data()
{
    // '\0' writes the large block bare, and '"' wraps it in quotes as one quoted field.
    QTest::addColumn<char>("quote");
    QTest::newRow("plain") << '\0';
    QTest::newRow("quoted") << '"';
}

void TestSets::hugeLineEndsReading()
{
    QFETCH(char, quote);
    QFile out(path());
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(lines({"begin", "A", "/a"}));
    if (quote)
        out.write(&quote, 1);
    // One block is 1 << 20 = 1,048,576 bytes, and 100 of them make a single field of about 100
    // MiB.
    const QByteArray block(1 << 20, 'x');
    for (int i = 0; i < 100; ++i)
        out.write(block);
    if (quote)
        out.write(&quote, 1);
    // Set B comes after the large field; the checks below expect it to be missing, so reading
    // stops at that field and keeps only what came before it.
    out.write("\r\n" + lines({"begin", "B", "/b"}));
    out.close();

    const SetsFile file(bytesOf(path()));
    QCOMPARE(file.names(), QStringList{"A"});
    QCOMPARE(file.load(QStringLiteral("A")), std::optional(PathList{"/a"}));
}

void TestSets::unreadableFileGivesNothing()
{
    // A FIFO in the file's place has no writer: reading must not wait for one.
    QVERIFY(::mkfifo(bytesOf(path()).constData(), 0666) == 0);
    // Opening a FIFO that has no writer could block, so these checks also show that the reader
    // neither blocks nor treats the FIFO as a file.
    const SetsFile fifo(bytesOf(path()));
    QVERIFY(!fifo.exists());
    QCOMPARE(fifo.names(), QStringList{});
    QCOMPARE(fifo.load(QStringLiteral("A")), std::optional<PathList>());

    // A missing file gives an empty list rather than an error.
    const SetsFile missing(bytesOf(path(QStringLiteral("missing.ini"))));
    QCOMPARE(missing.names(), QStringList{});

    // The remaining checks need a second user, because root can read any file.
    if (!canDropPrivileges())
        QSKIP("needs root and setpriv to make a file unreadable");
    // The folder must be reachable by "nobody" for the denial to come from the file's own mode.
    openToEveryone(m_dir->path());
    QVERIFY(writeFile(path(QStringLiteral("locked.ini")), lines({"begin", "A"})));
    // Mode 0600 on a file owned by root leaves "nobody" no read access.
    QVERIFY(::chmod(bytesOf(path(QStringLiteral("locked.ini"))).constData(), 0600) == 0);
    int code = -1;
    // The child prints nothing and still exits 0, so a file that cannot be read counts as a file
    // with no sets, not as an error.
    QCOMPARE(runAsNobody({QStringLiteral("names"), path(QStringLiteral("locked.ini"))}, &code), QByteArray());
    QCOMPARE(code, 0);
    // Control: the same run lists a file it may read.
    QVERIFY(::chmod(bytesOf(path(QStringLiteral("locked.ini"))).constData(), 0644) == 0);
    // Without this control, an empty result could come from the child failing to run at all.
    QCOMPARE(runAsNobody({QStringLiteral("names"), path(QStringLiteral("locked.ini"))}), QByteArray("A\n"));
}

void TestSets::readingLetsEventsRunAndNests()
{
    QVERIFY(writeFile(path(), lines({"begin", "A", "/a1", "/a2", "begin", "B", "/b"})));
    const SetsFile file(bytesOf(path()));

    // The hook may run another read of the same file, as a nested event
    // handler would; each has its own handle, so neither disturbs the other.
    int calls = 0;
    QStringList nested;
    SetsReadHooks hooks;
    // The hook runs during reading; on its third call it reads the same file again through the
    // same object, as a nested event handler would.
    hooks.letEventsRun = [&] {
        if (++calls == 3)
            nested = file.names();
    };
    QCOMPARE(file.load(QStringLiteral("A"), hooks), std::optional(PathList{"/a1", "/a2"}));
    // The test requires at least seven calls for this file of seven fields.
    QVERIFY(calls >= 7);
    // The nested read saw both sets, so the outer read had not disturbed it.
    QCOMPARE(nested, (QStringList{"A", "B"}));

    calls = 0;
    QCOMPARE(file.names(hooks), (QStringList{"A", "B"}));
    // names() takes the hooks too, and calls them at least once.
    QVERIFY(calls > 0);
}

void TestSets::exists()
{
    const SetsFile file(bytesOf(path()));
    QVERIFY(!file.exists());
    // A folder with the file's name makes exists() false.
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("Savedpath.ini")));
    QVERIFY(!file.exists()); // a folder of that name counts as missing
    QVERIFY(QDir(m_dir->path()).rmdir(QStringLiteral("Savedpath.ini")));
    // An empty regular file counts as existing.
    QVERIFY(writeFile(path(), QByteArray()));
    QVERIFY(file.exists());
    // A symbolic link to an existing file counts as existing.
    QVERIFY(QFile::link(path(), path(QStringLiteral("link.ini"))));
    QVERIFY(SetsFile(bytesOf(path(QStringLiteral("link.ini")))).exists());
}

void TestSets::writeModes_data()
{
    // A null value means no file exists before the write.
    QTest::addColumn<std::optional<QByteArray>>("old");
    QTest::addColumn<SetsFile::WriteMode>("mode");
    QTest::addColumn<QByteArray>("expected");

    using M = SetsFile::WriteMode;
    const QByteArray set = lines({"begin", "New", "/n1", "/n2"});
    const QByteArray old = lines({"begin", "Old", "/o"});
    QTest::newRow("rewrite creates") << std::optional<QByteArray>() << M::Rewrite << set;
    QTest::newRow("append creates") << std::optional<QByteArray>() << M::Append << set;
    QTest::newRow("rewrite replaces") << std::optional(old) << M::Rewrite << set;
    QTest::newRow("append adds") << std::optional(old) << M::Append << old + set;
    // An empty old file gets no line end before the new set.
    QTest::newRow("append to empty") << std::optional(QByteArray()) << M::Append << set;
    // Old LF line ends stay as they are; the new set still uses CR LF, and no extra line end is
    // added because the old bytes already end in one.
    QTest::newRow("append after LF file") << std::optional(QByteArray("\"begin\"\n\"Old\"\n")) << M::Append
                                          << "\"begin\"\n\"Old\"\n" + set;
    // Without a line end the new "begin" would run into the last field.
    QTest::newRow("append after missing line end") << std::optional(QByteArray("\"begin\"\r\n\"Old\""))
                                                   << M::Append << "\"begin\"\r\n\"Old\"\r\n" + set;
}

void TestSets::writeModes()
{
    QFETCH(std::optional<QByteArray>, old);
    QFETCH(SetsFile::WriteMode, mode);
    QFETCH(QByteArray, expected);

    if (old)
        QVERIFY(writeFile(path(), *old));
    const SetsFile file(bytesOf(path()));
    // write() returns an empty optional on success, so QVERIFY_WRITTEN fails only with an error
    // and prints its detail.
    QVERIFY_WRITTEN(file.write(mode, QStringLiteral("New"), {"/n1", "/n2"}));
    QCOMPARE(readFile(path()), expected);
    QCOMPARE(file.load(QStringLiteral("New")), std::optional(PathList{"/n1", "/n2"}));
    // Every save must remove the temporary file it built, whichever mode it used.
    QCOMPARE(entries(), QStringList{"Savedpath.ini"}); // no temporary file left
}

void TestSets::awkwardTextRoundTrips()
{
    // The names hold quotes, commas, line breaks, a lone quote, surrounding spaces, non-ASCII text
    // and an empty name, all of which must come back unchanged.
    const QStringList names{
        QStringLiteral("say \"hi\""), QStringLiteral("a, b"), QStringLiteral("two\r\nlines"),
        QStringLiteral("\""), QStringLiteral("  spaced  "), QStringLiteral("平面图 2024"), QString()};
    // The folders hold quotes, commas, CR and LF, empty fields, raw bytes that are not UTF-8,
    // surrounding spaces and a field that starts like the marker, along with an empty folder list.
    const QList<PathList> folders{
        {"/srv/\"quoted\"/dir", "/srv/a,b", "/srv/line\nbreak", "/srv/cr\rlf\r\n"},
        {"\"", "\"\"", "/ends with quote\"", ""},
        {"/srv/\xcd\xbc\xd6\xbd", "/srv/\xff\xfe raw"},
        {" /lead", "/trail "},
        {"/srv/begin", "begin/x"},
        {},
        {"/empty/name"}};

    const SetsFile file(bytesOf(path()));
    for (qsizetype i = 0; i < names.size(); ++i)
        QVERIFY_WRITTEN(file.write(SetsFile::WriteMode::Append, names[i], folders[i]));
    QCOMPARE(file.names(), names);
    for (qsizetype i = 0; i < names.size(); ++i)
        QCOMPARE(file.load(names[i]), std::optional(folders[i]));
}

void TestSets::windowsGbkFileListedAndAppended()
{
    // As written on Simplified Chinese Windows: GBK names and folders.
    const QByteArray project = "\xcf\xee\xc4\xbf";             // 项目
    const QByteArray folder = "/srv/\xcd\xbc\xd6\xbd/\xd2\xbb\xb2\xe3"; // /srv/图纸/一层
    const QByteArray old = lines({"begin", project, folder, "begin", "\xbe\xc9\xcd\xbc\xd6\xbd"}); // 旧图纸
    QVERIFY(writeFile(path(), old));

    const SetsFile file(bytesOf(path()));
    // The names come back as Unicode text, not as the raw bytes in the file.
    QCOMPARE(file.names(), (QStringList{QStringLiteral("项目"), QStringLiteral("旧图纸")}));
    QCOMPARE(file.load(QStringLiteral("项目")), std::optional(PathList{folder}));

    // The new name and the first folder are Unicode text, while the second folder is the raw bytes
    // taken from the old file.
    QVERIFY_WRITTEN(file.write(SetsFile::WriteMode::Append, QStringLiteral("新集合"), {"/srv/新", folder}));
    const QByteArray now = readFile(path());
    QVERIFY(now.startsWith(old)); // the old bytes untouched
    // The appended fields are the UTF-8 bytes of the new name and of "/srv/新", followed by the
    // folder's raw bytes, so the file now holds text in two encodings.
    QCOMPARE(now.mid(old.size()), lines({"begin", "新集合", "/srv/新", folder}));
    QCOMPARE(file.names(), (QStringList{QStringLiteral("项目"), QStringLiteral("旧图纸"), QStringLiteral("新集合")}));
    // The old set must still read correctly after text in another encoding has been added.
    QCOMPARE(file.load(QStringLiteral("项目")), std::optional(PathList{folder}));
    QCOMPARE(file.load(QStringLiteral("新集合")), std::optional(PathList{"/srv/新", folder}));
}

void TestSets::reservedNameRefused_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("refused");
    // Any spelling of "begin" in any case would read back as a marker, so the writer refuses such
    // a name.
    QTest::newRow("begin") << "begin" << true;
    QTest::newRow("BEGIN") << "BEGIN" << true;
    QTest::newRow("Begin") << "Begin" << true;
    // A longer word that only starts with the marker is an ordinary name.
    QTest::newRow("beginning") << "beginning" << false;
    QTest::newRow(" begin") << " begin" << false; // written in quotes, reads back with its space
}

void TestSets::reservedNameRefused()
{
    QFETCH(QString, name);
    QFETCH(bool, refused);
    const QByteArray old = lines({"begin", "A", "/a"});
    QVERIFY(writeFile(path(), old));
    const SetsFile file(bytesOf(path()));

    // Both write modes must refuse the same names.
    for (auto mode : {SetsFile::WriteMode::Rewrite, SetsFile::WriteMode::Append}) {
        const auto error = file.write(mode, name, {"/x"});
        QCOMPARE(error.has_value(), refused);
        if (refused) {
            QCOMPARE(error->code, SetsWriteError::ReservedName);
            // A refused write must leave the file's bytes untouched.
            QCOMPARE(readFile(path()), old);
        } else {
            // In both modes the accepted name is then found with its one folder; after Rewrite it
            // is the only set, and after Append it is the last one with that name.
            QCOMPARE(file.load(name), std::optional(PathList{"/x"}));
        }
    }
}

void TestSets::failedWriteKeepsOldFile_data()
{
    // Names the step at which the injected failure strikes.
    QTest::addColumn<WriteStep>("step");
    QTest::addColumn<SetsFile::WriteMode>("mode");
    using M = SetsFile::WriteMode;
    // Only Append reads the old file, so that step is tested with Append alone.
    QTest::newRow("append: old file unreadable") << WriteStep::ReadOld << M::Append;
    QTest::newRow("rewrite: cannot create") << WriteStep::Create << M::Rewrite;
    QTest::newRow("append: cannot create") << WriteStep::Create << M::Append;
    QTest::newRow("rewrite: disk full midway") << WriteStep::Write << M::Rewrite;
    QTest::newRow("append: disk full midway") << WriteStep::Write << M::Append;
    QTest::newRow("rewrite: flush fails") << WriteStep::Sync << M::Rewrite;
    QTest::newRow("append: rename fails") << WriteStep::Rename << M::Append;
}

void TestSets::failedWriteKeepsOldFile()
{
    QFETCH(WriteStep, step);
    QFETCH(SetsFile::WriteMode, mode);

    const QByteArray old = lines({"begin", "A", "/a", "begin", "B", "/b"});
    QVERIFY(writeFile(path(), old));
    // The injected function returns ENOSPC at the chosen step and 0, meaning no failure, at every
    // other step.
    detail::setWriteFaultForTests([step](WriteStep at) { return at == step ? ENOSPC : 0; });

    const auto error = SetsFile(bytesOf(path())).write(mode, QStringLiteral("New"), {"/n"});
    QVERIFY(error);
    QCOMPARE(error->code, SetsWriteError::CannotWrite);
    // The detail names the file's path and the system's text for the error.
    QVERIFY2(error->detail.contains(path()) && error->detail.contains(qt_error_string(ENOSPC)),
             qPrintable(error->detail));
    // Whatever step failed, the old file keeps its bytes and no temporary is left beside it.
    QCOMPARE(readFile(path()), old);
    QCOMPARE(entries(), QStringList{"Savedpath.ini"});
}

void TestSets::unwritableFolderReported()
{
    if (!canDropPrivileges())
        QSKIP("needs root and setpriv to make a folder unwritable");
    // The folder is root's, the file is nobody's: the file could be opened for
    // writing in place, but the new file cannot be built beside it.
    QVERIFY(::chmod(bytesOf(m_dir->path()).constData(), 0755) == 0);
    const QByteArray old = lines({"begin", "A", "/a"});
    QVERIFY(writeFile(path(), old));
    // Gives the file to the user the child runs as, so that only the folder blocks the save.
    QVERIFY(::chown(bytesOf(path()).constData(), 65534, 65534) == 0);
    int code = -1;
    const QByteArray out = runAsNobody({QStringLiteral("write"), QStringLiteral("append"), path(),
                                        QStringLiteral("New")}, &code);
    // Exit code 1 means write() returned an error, which is what runChild reports for it.
    QCOMPARE(code, 1);
    // The message names the file and the permission-denied error, so the writer reports the folder
    // instead of writing the file in place.
    QVERIFY2(out.contains(bytesOf(path())) && out.contains(qt_error_string(EACCES).toUtf8()), out.constData());
    QCOMPARE(readFile(path()), old);
}

void TestSets::linkTargetAndPermissionsKept()
{
    // Savedpath.ini -> real/sets.ini (relative), itself kept at mode 0640.
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("real")));
    const QString target = path(QStringLiteral("real/sets.ini"));
    const QByteArray old = lines({"begin", "A", "/a"});
    QVERIFY(writeFile(target, old));
    QVERIFY(::chmod(bytesOf(target).constData(), 0640) == 0);
    // A relative link target is resolved from the link's own folder.
    QVERIFY(::symlink("real/sets.ini", bytesOf(path()).constData()) == 0);

    const SetsFile file(bytesOf(path()));
    QVERIFY_WRITTEN(file.write(SetsFile::WriteMode::Append, QStringLiteral("B"), {"/b"}));
    // The save went through the link: Savedpath.ini is still a link to the same target.
    QCOMPARE(QFileInfo(path()).symLinkTarget(), target);
    QCOMPARE(readFile(target), old + lines({"begin", "B", "/b"}));
    struct stat st;
    QVERIFY(::stat(bytesOf(target).constData(), &st) == 0);
    // The target keeps mode 0640 after the save.
    QCOMPARE(st.st_mode & 07777, 0640u);
    // The temporary file, built next to the target, is gone after the save.
    QCOMPARE(entries(QStringLiteral("real")), QStringList{"sets.ini"});

    // A new file gets the usual mode for the user's umask.
    const mode_t previous = ::umask(027);
    const SetsFile fresh(bytesOf(path(QStringLiteral("fresh.ini"))));
    const auto error = fresh.write(SetsFile::WriteMode::Rewrite, QStringLiteral("C"), {});
    ::umask(previous);
    QVERIFY_WRITTEN(error);
    QVERIFY(::stat(fresh.path().constData(), &st) == 0);
    QCOMPARE(st.st_mode & 07777, 0640u);

    // A dangling link names the file to create.
    QVERIFY(::symlink("real/later.ini", bytesOf(path(QStringLiteral("dangling.ini"))).constData()) == 0);
    QVERIFY_WRITTEN(SetsFile(bytesOf(path(QStringLiteral("dangling.ini"))))
                        .write(SetsFile::WriteMode::Rewrite, QStringLiteral("D"), {}));
    // The new file is created at the link's target, and the link itself is kept.
    QCOMPARE(readFile(path(QStringLiteral("real/later.ini"))), lines({"begin", "D"}));
    QVERIFY(QFileInfo(path(QStringLiteral("dangling.ini"))).isSymLink());
}

void TestSets::linksInSharedFolder_data()
{
    QTest::addColumn<QString>("linkOwner"); // who made Savedpath.ini, a link
    QTest::addColumn<bool>("outside");      // to the saving user's file outside the folder, else inside
    QTest::addColumn<QString>("refusal");   // in the message; empty: the save goes through the link
    // Rows cover who owns the link and where it points; an empty refusal means the save must
    // succeed through the link.
    QTest::newRow("another user's link to the user's file") << "daemon" << true << "another user";
    QTest::newRow("another user's link inside the folder") << "daemon" << false << "another user";
    QTest::newRow("folder owner's link inside") << "root" << false << "";
    QTest::newRow("own link inside") << "nobody" << false << "";
    QTest::newRow("own link to a file outside") << "nobody" << true << "outside its folder";
}

// A shared component folder (sticky, anyone may write) where another user
// made Savedpath.ini a link to a file of the saving user ("nobody").
void TestSets::linksInSharedFolder()
{
    QFETCH(QString, linkOwner);
    QFETCH(bool, outside);
    QFETCH(QString, refusal);
    if (!canDropPrivileges())
        QSKIP("needs root and setpriv to save as one user through another user's link");
    // The link's owner is looked up by name so that lchown can use that user's ids.
    const passwd *owner = ::getpwnam(linkOwner.toUtf8().constData());
    QVERIFY2(owner, qPrintable(linkOwner));

    // Only root can create entries directly in the temporary folder; the two folders below are
    // where the other users can act.
    QVERIFY(::chmod(bytesOf(m_dir->path()).constData(), 0755) == 0);
    const QString shared = path(QStringLiteral("shared"));
    const QString own = path(QStringLiteral("own"));
    QVERIFY(QDir().mkpath(shared) && QDir().mkpath(own));
    // Mode 01777 lets anyone create entries in the shared folder, and the sticky bit keeps each
    // user's entries their own.
    QVERIFY(::chmod(bytesOf(shared).constData(), 01777) == 0);
    // The user the child runs as owns this folder, which lies outside the shared one.
    QVERIFY(::chown(bytesOf(own).constData(), 65534, 65534) == 0);
    const QString target = outside ? own + QStringLiteral("/sets.ini") : shared + QStringLiteral("/real.ini");
    const QByteArray old = lines({"begin", "Mine", "/m"});
    QVERIFY(writeFile(target, old));
    // The target belongs to the user the child runs as, so only the link's owner and place decide
    // the outcome.
    QVERIFY(::chown(bytesOf(target).constData(), 65534, 65534) == 0);
    const QString link = shared + QStringLiteral("/Savedpath.ini");
    QVERIFY(::symlink(bytesOf(target).constData(), bytesOf(link).constData()) == 0);
    // lchown changes the owner of the link itself, not of the file it points to.
    QVERIFY(::lchown(bytesOf(link).constData(), owner->pw_uid, owner->pw_gid) == 0);

    int code = -1;
    const QByteArray out = runAsNobody({QStringLiteral("write"), QStringLiteral("append"), link,
                                        QStringLiteral("New")}, &code);
    if (refusal.isEmpty()) {
        QVERIFY2(code == 0, out.constData());
        // runChild's write command always saves the single folder "/x".
        QCOMPARE(readFile(target), old + lines({"begin", "New", "/x"}));
        QVERIFY(QFileInfo(link).isSymLink());
        return;
    }
    // Refused saves exit with 1 and a message that names the link and gives the reason for the
    // refusal.
    QCOMPARE(code, 1);
    QVERIFY2(out.contains(bytesOf(link)) && out.contains(refusal.toUtf8()), out.constData());
    QCOMPARE(readFile(target), old);
    // Nothing was made beside the target: no lock, no temporary.
    QCOMPARE(QDir(QFileInfo(target).path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList{QFileInfo(target).fileName()} + (outside ? QStringList() : QStringList{"Savedpath.ini"}));
}

// Two processes appending at once: every append that reports success is in
// the file afterwards, and each one does.
void TestSets::concurrentAppendsAllKept()
{
    // Each of the two writers makes this many appends, so the file should end with 1 + 2 × 200 =
    // 401 sets.
    constexpr int kEach = 200;
    QVERIFY(writeFile(path(), lines({"begin", "Start", "/s"})));
    QList<QProcess *> writers;
    for (const char *prefix : {"A", "B"}) {
        // Parented to the test object so Qt deletes the process if a check below returns early.
        auto *writer = new QProcess(this);
        // Both children start before either is waited for, so their appends can overlap.
        writer->start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--child"), QStringLiteral("append-many"), path(),
                       QString::fromLatin1(prefix), QString::number(kEach)});
        writers.append(writer);
    }
    for (QProcess *writer : writers) {
        QVERIFY(writer->waitForStarted());
        if (!writer->waitForFinished(120000))
            writer->kill();
        QCOMPARE(writer->exitStatus(), QProcess::NormalExit);
        // A child that fails prints the name of the set whose append failed along with the error
        // detail.
        QVERIFY2(writer->exitCode() == 0, writer->readAllStandardOutput().constData());
        delete writer;
    }
    QStringList expected{QStringLiteral("Start")};
    for (int i = 0; i < kEach; ++i)
        expected << QStringLiteral("A%1").arg(i);
    for (int i = 0; i < kEach; ++i)
        expected << QStringLiteral("B%1").arg(i);
    QStringList names = SetsFile(bytesOf(path())).names();
    // The count is checked first, so a lost or doubled set is found even if the sorted lists were
    // to match.
    QCOMPARE(names.size(), expected.size());
    // The order between the two writers is not fixed, so both lists are sorted before comparing.
    names.sort();
    expected.sort();
    QCOMPARE(names, expected);
    QCOMPARE(SetsFile(bytesOf(path())).load(QStringLiteral("B7")), std::optional(PathList{"/B7"}));
    // Neither writer left a temporary file behind.
    QCOMPARE(entries(), QStringList{"Savedpath.ini"});
}

// A writer killed in the middle of a save leaves its temporary file; the next
// save removes it, and only the temporaries of writers that are gone.
void TestSets::staleTemporariesRemoved()
{
    // The forked child exits at once and is reaped, which gives a process id that no running
    // process has.
    const pid_t dead = ::fork();
    QVERIFY(dead >= 0);
    if (dead == 0)
        ::_exit(0);
    QCOMPARE(::waitpid(dead, nullptr, 0), dead);
    // A temporary file is named as a dot, the file's name, the writer's process id and a suffix.
    const QString deadTemp = QStringLiteral(".Savedpath.ini.%1.1a2b3c").arg(dead);
    // The test's parent process is still running, so its temporary file must be kept.
    const QString liveTemp = QStringLiteral(".Savedpath.ini.%1.4d5e").arg(::getppid());
    // These names do not fit that pattern, or belong to another file, so the save must leave them
    // alone.
    const QStringList others{QStringLiteral(".Savedpath.ini.notes"), QStringLiteral(".Savedpath.ini.x.y"),
                             QStringLiteral(".Other.ini.%1.1a").arg(dead), QStringLiteral("keep.txt")};
    for (const QString &name : QStringList{deadTemp, liveTemp} + others)
        QVERIFY(writeFile(path(name), "half a save"));
    QVERIFY(writeFile(path(), lines({"begin", "A", "/a"})));

    QVERIFY_WRITTEN(SetsFile(bytesOf(path())).write(SetsFile::WriteMode::Append, QStringLiteral("B"), {"/b"}));
    // Only the temporary file of the dead process is expected to be removed.
    QStringList expected = QStringList{QStringLiteral("Savedpath.ini"), liveTemp} + others;
    expected.sort();
    QStringList left = entries();
    left.sort();
    QCOMPARE(left, expected);
}

void TestSets::appendAfterDamagedTail_data()
{
    QTest::addColumn<QByteArray>("old");
    // The complete fields that stay in the file before the new set, with a line end added where
    // they lack one.
    QTest::addColumn<QByteArray>("kept"); // the old bytes that stay, the new set after them
    const QByteArray a = lines({"begin", "A", "/a"});
    QTest::newRow("open quote in a folder") << a + "\"/half" << a;
    // The marker line is complete and stays; only the field whose quote is never closed is
    // dropped.
    QTest::newRow("open quote after begin") << a + "\"begin\"\r\n\"Half" << a + "\"begin\"\r\n";
    // The spaces and comma before the open quote go with it, and the kept part gets a CR LF after
    // "/a".
    QTest::newRow("open quote after a comma") << QByteArray("\"begin\",\"A\",\"/a\",  \"/half")
                                              << QByteArray("\"begin\",\"A\",\"/a\"\r\n");
    // Line ends inside the open quote belong to the dropped field, so "begin" and "B" are not kept
    // as a set.
    QTest::newRow("open quote, line ends inside") << a + "\"/half\r\nbegin\r\nB\r\n" << a;
    QTest::newRow("lone quote") << a + "\"" << a;
}

// A file that ends inside an open quote: the append keeps every complete field
// as it was, and the file reads back as the sets seen before plus the new one.
void TestSets::appendAfterDamagedTail()
{
    QFETCH(QByteArray, old);
    QFETCH(QByteArray, kept);
    QVERIFY(writeFile(path(), old));
    const SetsFile file(bytesOf(path()));
    // The names read before the append; the append must add the new set to them and change nothing
    // else.
    const QStringList before = file.names();
    QVERIFY_WRITTEN(file.write(SetsFile::WriteMode::Append, QStringLiteral("New"), {"/n1", "/n2"}));
    QCOMPARE(readFile(path()), kept + lines({"begin", "New", "/n1", "/n2"}));
    // In the row that keeps a bare "begin" line, the new marker follows it directly and the new
    // set is still named "New", as with two markers in a row.
    QCOMPARE(file.names(), before + QStringList{QStringLiteral("New")});
    QCOMPARE(file.load(QStringLiteral("New")), std::optional(PathList{"/n1", "/n2"}));
    if (before.contains(QStringLiteral("A")))
        QCOMPARE(file.load(QStringLiteral("A")), std::optional(PathList{"/a"}));
}

void TestSets::componentFolderFromEnvironment()
{
    const QByteArray folder = bytesOf(path(QStringLiteral("a/b/component")));
    // The folder and its parents do not exist yet.
    qputenv("KESTRUNE_COMPONENT_DIR", folder);
    resetComponentFolderForTests();
    QCOMPARE(componentFolder(), folder);
    // componentFolder() creates the folder from the variable when it is missing.
    QVERIFY(QFileInfo(QString::fromUtf8(folder)).isDir()); // created when missing
    // The standard file is Savedpath.ini joined onto the component folder.
    QCOMPARE(SetsFile::standard().path(), folder + "/Savedpath.ini");

    // Decided once: a later change of the environment is not seen.
    qputenv("KESTRUNE_COMPONENT_DIR", bytesOf(path(QStringLiteral("other"))));
    // The folder was cached by the first call, so the changed variable has no effect until the
    // reset.
    QCOMPARE(componentFolder(), folder);
    resetComponentFolderForTests();
    QCOMPARE(componentFolder(), bytesOf(path(QStringLiteral("other"))));
}

void TestSets::componentFolderBesideLibrary()
{
    // A stand-in libkestrune.so, loaded from a folder the user may write to.
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("lib")));
    // The library's file name is what ties it to the component folder; loading it from lib makes
    // lib the folder.
    const QString library = path(QStringLiteral("lib/libkestrune.so"));
    QVERIFY(QFile::copy(QStringLiteral(FAKE_COMPONENT), library));
    // The library must stay loaded while componentFolder() looks for it, so it is closed only
    // after the call.
    void *handle = ::dlopen(bytesOf(library).constData(), RTLD_NOW | RTLD_LOCAL);
    QVERIFY2(handle, ::dlerror());
    // The variable would take precedence over the library's folder, so it is removed.
    qunsetenv("KESTRUNE_COMPONENT_DIR");
    resetComponentFolderForTests();
    const QByteArray folder = componentFolder();
    ::dlclose(handle);
    QCOMPARE(folder, bytesOf(path(QStringLiteral("lib"))));

    if (!canDropPrivileges())
        QSKIP("needs root and setpriv to make the library's folder unwritable");
    // For a user who may not write beside the library, the data folder.
    QVERIFY(::chmod(bytesOf(m_dir->path()).constData(), 0755) == 0);
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("data")));
    openToEveryone(path(QStringLiteral("data")));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("KESTRUNE_COMPONENT_DIR"));
    // The child has no variable set, and its data home points to a folder it may write to.
    env.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("data")));
    // When "nobody" cannot write next to the library, the folder becomes kestrune under the data
    // home.
    QCOMPARE(runAsNobody({QStringLiteral("folder"), library}, nullptr, env),
             bytesOf(path(QStringLiteral("data/kestrune"))));
    // That folder is created as well.
    QVERIFY(QFileInfo(path(QStringLiteral("data/kestrune"))).isDir());
    // Control: the same child, allowed to write there, takes the library's folder.
    openToEveryone(path(QStringLiteral("lib")));
    // Once lib is writable, the same child picks the library's folder, which shows that write
    // access made the difference.
    QCOMPARE(runAsNobody({QStringLiteral("folder"), library}, nullptr, env), bytesOf(path(QStringLiteral("lib"))));
}

void TestSets::componentFolderInDataHome()
{
    // No library loaded here (this test links the sets code alone).
    qunsetenv("KESTRUNE_COMPONENT_DIR");
    // The test binary loads no library named as the component is, so the data home is used.
    qputenv("XDG_DATA_HOME", bytesOf(path(QStringLiteral("data"))));
    resetComponentFolderForTests();
    QCOMPARE(componentFolder(), bytesOf(path(QStringLiteral("data/kestrune"))));
    QVERIFY(QFileInfo(path(QStringLiteral("data/kestrune"))).isDir());

    // HOME and the data home are changed below and restored before the comparison, because a
    // failed comparison returns at once.
    const QByteArray savedHome = qgetenv("HOME");
    const QByteArray savedData = qgetenv("XDG_DATA_HOME");
    qunsetenv("XDG_DATA_HOME");
    qputenv("HOME", bytesOf(path(QStringLiteral("home"))));
    resetComponentFolderForTests();
    // With no data home set, the folder falls back to .local/share/kestrune under HOME.
    const QByteArray fallback = componentFolder();
    qputenv("HOME", savedHome);
    qputenv("XDG_DATA_HOME", savedData);
    QCOMPARE(fallback, bytesOf(path(QStringLiteral("home/.local/share/kestrune"))));
}

void TestSets::joinPath_data()
{
    QTest::addColumn<QByteArray>("folder");
    QTest::addColumn<QByteArray>("joined");
    QTest::newRow("plain") << QByteArray("/opt/kestrune") << QByteArray("/opt/kestrune/Savedpath.ini");
    // A trailing slash on the folder does not give a doubled slash.
    QTest::newRow("trailing slash") << QByteArray("/opt/kestrune/") << QByteArray("/opt/kestrune/Savedpath.ini");
    // The root folder joins as "/Savedpath.ini" rather than "//Savedpath.ini".
    QTest::newRow("root") << QByteArray("/") << QByteArray("/Savedpath.ini");
}

void TestSets::joinPath()
{
    QFETCH(QByteArray, folder);
    QFETCH(QByteArray, joined);
    QCOMPARE(kestrune::joinPath(folder, "Savedpath.ini"), joined);
}

// Child mode, run as another user by the tests above.
static int runChild(int argc, char **argv)
{
    // argv[1] is "--child", so the command is the next argument, or empty when there is none.
    const QByteArray command = argc > 2 ? argv[2] : "";
    // Prints each name as UTF-8 on its own line, so an empty or unreadable file prints nothing.
    if (command == "names" && argc == 4) {
        for (const QString &name : SetsFile(argv[3]).names())
            std::printf("%s\n", name.toUtf8().constData());
        return 0;
    }
    if (command == "write" && argc == 6) {
        // Any word other than "append" selects Rewrite.
        const auto mode = QByteArray(argv[3]) == "append" ? SetsFile::WriteMode::Append
                                                          : SetsFile::WriteMode::Rewrite;
        const auto error = SetsFile(argv[4]).write(mode, QString::fromUtf8(argv[5]), {"/x"});
        // Prints the error detail with no line end, or "ok", which the calling tests search or
        // show.
        std::printf("%s", error ? error->detail.toUtf8().constData() : "ok");
        return error ? 1 : 0;
    }
    if (command == "append-many" && argc == 6) {
        const SetsFile file(argv[3]);
        // The count comes from argv[5]; each set is named with the prefix and index, for example
        // "B7" with folder "/B7".
        for (int i = 0; i < QByteArray(argv[5]).toInt(); ++i) {
            const QByteArray name = argv[4] + QByteArray::number(i);
            const auto error = file.write(SetsFile::WriteMode::Append, QString::fromUtf8(name), {"/" + name});
            // Stops at the first failed append and prints its name and detail, so the parent sees
            // exactly which save failed.
            if (error) {
                std::printf("%s: %s\n", name.constData(), error->detail.toUtf8().constData());
                return 1;
            }
        }
        return 0;
    }
    if (command == "folder" && argc == 4) {
        // Loading the named library first lets componentFolder() find its folder; 3 means the
        // library could not be loaded.
        if (!::dlopen(argv[3], RTLD_NOW | RTLD_LOCAL))
            return 3;
        const QByteArray folder = componentFolder();
        // The folder is written without a line end, because the tests compare the output byte for
        // byte.
        std::fwrite(folder.constData(), 1, size_t(folder.size()), stdout);
        return 0;
    }
    // 2 marks an unknown command or a wrong count of arguments.
    return 2;
}

int main(int argc, char **argv)
{
    // Child mode is chosen before any QCoreApplication exists, and it runs no tests.
    if (argc > 1 && QByteArray(argv[1]) == "--child")
        return runChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestSets test;
    // QTest receives the normal arguments, so test names and options given on the command line
    // still work.
    return QTest::qExec(&test, argc, argv);
}

#include "test_sets.moc"
