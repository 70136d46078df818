// The preview procedure's safe half: the private bitmap folder, the answer
// test, and what it loads and deletes.
#include "platform/objects.h"
#include "preview/preview.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace kestrune;

// Tests the parts of the preview module that need no real drawing component. countsAsTrue decides
// whether the component's answer means a picture is ready. Temporary bitmaps are named inside a
// private folder, one per process, which is removed when the process exits. fetch runs against a
// stub library that initTestCase registers under kPreviewProgId, with the stub's behaviour set
// through environment variables. main also serves as a helper: with --make-private-folder it
// creates the folder, leaves a file in it, prints its path and exits, so removedAtExit can check
// from outside that the folder is gone.
class TestPreview : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void countsAsTrue_data();
    void countsAsTrue();
    void insidePrivateFolder_data();
    void insidePrivateFolder();
    void privateFolder();
    void removedAtExit();
    void fetch_data();
    void fetch();
};

void TestPreview::initTestCase()
{
    // Every fetch below creates the component by this registered name, so the stub is registered
    // before any test runs.
    QVERIFY(classregistry::registerClass(QString::fromLatin1(preview::kPreviewProgId),
                                         QStringLiteral(STUB_PREVIEW_LIBRARY)));
}

void TestPreview::countsAsTrue_data()
{
    QTest::addColumn<QVariant>("result");
    QTest::addColumn<bool>("ready");
    QTest::newRow("true") << QVariant(true) << true;
    QTest::newRow("false") << QVariant(false) << false;
    // Only true and an integer -1 of any width count; 1, 0, an unsigned value with all bits set,
    // -1.0 and the text True do not.
    QTest::newRow("int -1") << QVariant(-1) << true;
    QTest::newRow("int 1") << QVariant(1) << false;
    QTest::newRow("int 0") << QVariant(0) << false;
    QTest::newRow("long long -1") << QVariant(qlonglong(-1)) << true;
    QTest::newRow("short -1") << QVariant::fromValue(short(-1)) << true;
    QTest::newRow("unsigned all bits") << QVariant(0xffffffffu) << false;
    QTest::newRow("double -1") << QVariant(-1.0) << false;
    QTest::newRow("text True") << QVariant(QStringLiteral("True")) << false;
    QTest::newRow("nothing") << QVariant() << false;
}

void TestPreview::countsAsTrue()
{
    QFETCH(QVariant, result);
    QFETCH(bool, ready);
    QCOMPARE(preview::countsAsTrue(result), ready);
}

void TestPreview::insidePrivateFolder_data()
{
    const QByteArray dir = preview::privateFolder();
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("inside");
    QTest::newRow("a bitmap in it") << dir + "/a17.bmp" << true;
    QTest::newRow("any name in it") << dir + "/other.png" << true;
    // The folder itself, with or without a trailing slash, does not count as inside it.
    QTest::newRow("the folder") << dir << false;
    QTest::newRow("the folder, slash") << dir + "/" << false;
    QTest::newRow("parent") << dir + "/.." << false;
    // A .. segment that leads out of the folder makes the path outside, even though its text
    // begins with the folder's path.
    QTest::newRow("up and out") << dir + "/../a1.bmp" << false;
    // Only direct children count; a file one folder further down does not.
    QTest::newRow("subfolder") << dir + "/sub/a1.bmp" << false;
    // This is not a plain prefix match: the folder's path followed by x names a different folder.
    QTest::newRow("sibling with the same prefix") << dir + "x/a1.bmp" << false;
    QTest::newRow("user file") << QByteArray("/etc/passwd") << false;
    QTest::newRow("relative") << QByteArray("a1.bmp") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestPreview::insidePrivateFolder()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, inside);
    QCOMPARE(preview::insidePrivateFolder(path), inside);
}

void TestPreview::privateFolder()
{
    const QByteArray dir = preview::privateFolder();
    QVERIFY(!dir.isEmpty());
    // Repeated calls return the same path.
    QCOMPARE(preview::privateFolder(), dir); // one per process
    struct stat st {};
    // lstat does not follow links, so a symbolic link in the folder's place would not pass as a
    // directory.
    QCOMPARE(::lstat(dir.constData(), &st), 0);
    QVERIFY(S_ISDIR(st.st_mode));
    // Permission bits must be exactly owner read, write and search, with no setuid, setgid or
    // sticky bit.
    QCOMPARE(st.st_mode & 07777, mode_t(0700));
    QCOMPARE(st.st_uid, ::getuid());
    // A name is a, then one to three digits, then .bmp, directly inside the folder.
    static const QRegularExpression name(QStringLiteral("^/a(\\d{1,3})\\.bmp$"));
    for (int i = 0; i < 50; ++i) {
        const QByteArray path = preview::temporaryBitmapPath();
        QVERIFY(path.startsWith(dir));
        const QRegularExpressionMatch m = name.match(QString::fromLatin1(path.mid(dir.size())));
        QVERIFY2(m.hasMatch(), path.constData());
        // The number is below 1000 and written without leading zeros, so a7.bmp passes and
        // a007.bmp fails.
        QVERIFY(m.captured(1).toInt() < 1000);
        QVERIFY(m.captured(1) == QString::number(m.captured(1).toInt())); // no leading zeros
    }
}

void TestPreview::removedAtExit()
{
    // A child process makes its folder, leaves a file in it and exits.
    QProcess child;
    // The child is this same test binary, which main turns into the helper when given this
    // argument.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--make-private-folder")});
    QVERIFY(child.waitForFinished(20000));
    QCOMPARE(child.exitCode(), 0);
    const QString dir = QString::fromLocal8Bit(child.readAllStandardOutput()).trimmed();
    QVERIFY(dir.startsWith(QDir::tempPath()));
    // The path is known only from the child's output; since it no longer exists, the folder and
    // the a5.bmp inside it were removed when the child exited.
    QVERIFY(!QFileInfo::exists(dir));
}

void TestPreview::fetch_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<int>("picture"); // preview::Outcome::Picture
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<int>("filesLeft");
    using P = preview::Outcome::Picture;
    // A true or -1 answer loads the bitmap, whose first pixel has the stub's colour, and deletes
    // it from the folder.
    QTest::newRow("True") << QByteArray("true") << int(P::Loaded) << QColor(Qt::red) << 0;
    QTest::newRow("-1") << QByteArray("minus1") << int(P::Loaded) << QColor(Qt::green) << 0;
    // A false or 1 answer clears the picture, and the bitmap the stub wrote stays behind.
    QTest::newRow("False") << QByteArray("false") << int(P::Cleared) << QColor() << 1;
    QTest::newRow("1") << QByteArray("one") << int(P::Cleared) << QColor() << 1;
    QTest::newRow("error, picture left") << QByteArray("error") << int(P::Loaded) << QColor(Qt::blue) << 0;
    // In these modes nothing is loaded and the current picture stays as it was.
    QTest::newRow("no file") << QByteArray("missing") << int(P::Unchanged) << QColor() << 0;
    QTest::newRow("not a picture") << QByteArray("notpicture") << int(P::Unchanged) << QColor() << 0;
    QTest::newRow("path outside") << QByteArray("outside") << int(P::Unchanged) << QColor() << 0;
    QTest::newRow("link to a user's picture") << QByteArray("link") << int(P::Unchanged) << QColor() << 0;
    QTest::newRow("no component") << QByteArray("absent") << int(P::Unchanged) << QColor() << 0;
}

void TestPreview::fetch()
{
    QFETCH(QByteArray, mode);
    QFETCH(int, picture);
    QFETCH(QColor, colour);
    QFETCH(int, filesLeft);
    QTemporaryDir user;
    QVERIFY(user.isValid());
    const QString userFile = user.filePath(QStringLiteral("mine.bmp"));
    // Both values reach the stub through the environment; the user file stands outside the private
    // folder.
    qputenv("KESTRUNE_STUB_OUTSIDE", QFile::encodeName(userFile));
    qputenv("KESTRUNE_STUB_PREVIEW", mode);
    const QDir dir(QFile::decodeName(preview::privateFolder()));
    // Emptying the private folder first means filesLeft counts only what this fetch leaves;
    // QDir::System adds non-regular entries such as sockets and FIFOs to the listing.
    for (const QString &f : dir.entryList(QDir::Files | QDir::System))
        QVERIFY(QFile::remove(dir.filePath(f)));

    const preview::Outcome out = preview::fetch("/drawings/plan.dwg");
    QCOMPARE(int(out.picture), picture);
    // An invalid colour marks a row with no picture to check.
    if (colour.isValid())
        QCOMPARE(out.image.pixelColor(0, 0), colour);
    QCOMPARE(dir.entryList(QDir::Files | QDir::System).size(), filesLeft);
    // In these two modes the path the component gave points at the user's file, which has to
    // survive.
    if (mode == "outside" || mode == "link")
        QVERIFY(!QImage(userFile).isNull()); // the user's file is never deleted
}

int main(int argc, char **argv)
{
    // The helper mode runs before any QGuiApplication exists and returns without running the
    // tests.
    if (argc == 2 && !qstrcmp(argv[1], "--make-private-folder")) {
        const QByteArray dir = preview::privateFolder();
        // A file named like the bitmaps means the folder is not empty at exit, so its cleanup has
        // to remove contents too.
        QFile left(QFile::decodeName(dir + "/a5.bmp"));
        if (dir.isEmpty() || !left.open(QIODevice::WriteOnly))
            return 1;
        left.close();
        // The parent reads this line as the folder's path.
        std::printf("%s\n", dir.constData());
        return 0;
    }
    QGuiApplication app(argc, argv);
    TestPreview test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_preview.moc"
