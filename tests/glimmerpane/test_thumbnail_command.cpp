// `kestrune thumbnail [-s SIZE] [--geometry] DRAWING OUT.png`, run as a file manager runs it.
#include "bytepaths.h"
#include "drawings.h"
#include "run.h"

#include "drawing/preview.h"

#include <QDir>
#include <QImage>
#include <QtTest>

#include <sys/stat.h>

using namespace testdrawings;
using bytepaths::readFile;
using bytepaths::writeFile;

namespace {

// Full path of the program under test, made by joining the build-time folder literal with the
// name; every run in this file starts this binary, including the run as another user.
const QByteArray kKestrune = KESTRUNE_BIN_DIR "/kestrune";
// Ends in a slash so sample names append directly; thumbnail() tests paths against this prefix to
// decide whether a missing file means the samples are absent.
const QByteArray kDrawings = KESTRUNE_SHARED_DIR "/fixtures/drawings/";

// Puts the binary in front so callers pass only the subcommand and its arguments; the env entries
// go to run::program unchanged.
run::Result runKestrune(const QList<QByteArray> &args, const QList<QByteArray> &env = {})
{
    return run::program(QList<QByteArray>{kKestrune} + args, env, 30);
}

// The stored preview as the preview reader gives it.
QImage storedPreview(const QByteArray &drawing)
{
    // The preview bytes are decoded as BMP; a reader failure gives a null QImage, which
    // thumbnail() rejects before comparing pixels.
    const kestrune::drawing::Preview p = kestrune::drawing::readPreviewFile(drawing);
    return p.ok() ? QImage::fromData(p.bmp, "BMP") : QImage();
}

} // namespace

class TestThumbnailCommand : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void usage_data();
    void usage();
    void thumbnail_data();
    void thumbnail();
    void replacesAnOldThumbnail();
    void unwritableFolder();
    void drawnDxf_data();
    void drawnDxf();

private:
    // Shared by every test in the class: initTestCase() fills it with fixtures and thumbnail()
    // resolves relative paths below it, so outputs from earlier rows stay there and each row names
    // its own output file.
    bytepaths::TempDir m_dir;
};

void TestThumbnailCommand::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QByteArray base = m_dir.path();
    // Skips the whole class, since several fixtures below are copies of sample drawings.
    if (!bytepaths::exists(kDrawings + "sample_2018.dwg"))
        QSKIP("the sample drawings (../shared/fixtures/drawings) are not here");
    // The "out" folder takes the outputs; the same folder also serves as the "folder" input row
    // and the "output is a folder" row.
    QCOMPARE(::mkdir(base + "/out", 0755), 0);
    QVERIFY(writeFile(base + "/notes.txt", "not a drawing\n"));
    // A synthetic DWG whose stored PNG is 20x200, ten times taller than wide, so fitting it into a
    // 100 box gives 10x100.
    QVERIFY(writeFile(base + "/tall.dwg", dwg("AC1032", {{HeaderData, headerEntry()}, {Png, png(20, 200)}}).bytes));
    // The name bytes are not UTF-8 (the row using them calls them GBK), so the command must pass
    // path bytes through without re-encoding them.
    QVERIFY(writeFile(base + "/\xCD\xBC\xD6\xBD.dwg", readFile(kDrawings + "sample_2018.dwg")));
    // Cut inside the preview block (it starts at 0x1C0).
    QVERIFY(writeFile(base + "/cut.dwg", readFile(kDrawings + "example_2013.dwg").left(0x1C0 + 200)));
    // A separate copy for the "output is the drawing" row, so a failed run can never damage a
    // shared sample.
    QVERIFY(writeFile(base + "/copy.dwg", readFile(kDrawings + "sample_2018.dwg")));
    // No writer: reading it would wait forever.
    QCOMPARE(::mkfifo(base + "/fifo.dwg", 0600), 0);
    // A FIFO as the output target; thumbnail() later checks that it is still a FIFO, not replaced
    // by a regular file.
    QCOMPARE(::mkfifo(base + "/out-fifo", 0600), 0);
}

// Each row is a malformed command line; all of them must be refused before any file is opened.
void TestThumbnailCommand::usage_data()
{
    QTest::addColumn<QList<QByteArray>>("args");
    QTest::newRow("no arguments") << QList<QByteArray>{};
    QTest::newRow("no output") << QList<QByteArray>{"a.dwg"};
    QTest::newRow("three files") << QList<QByteArray>{"a.dwg", "a.png", "b.png"};
    QTest::newRow("size without value") << QList<QByteArray>{"a.dwg", "a.png", "-s"};
    QTest::newRow("size zero") << QList<QByteArray>{"-s", "0", "a.dwg", "a.png"};
    QTest::newRow("size not a number") << QList<QByteArray>{"-s", "big", "a.dwg", "a.png"};
    QTest::newRow("size too large") << QList<QByteArray>{"-s", "100000", "a.dwg", "a.png"};
    QTest::newRow("unknown option") << QList<QByteArray>{"-x", "a.dwg", "a.png"};
    // An empty drawing path counts as a usage error (exit 2), not as a missing file.
    QTest::newRow("empty drawing") << QList<QByteArray>{"", "a.png"};
}

void TestThumbnailCommand::usage()
{
    QFETCH(QList<QByteArray>, args);
    const run::Result r = runKestrune(QList<QByteArray>{"thumbnail"} + args);
    // Exit code 2 marks bad usage, apart from 1, which the thumbnail rows use for "no preview
    // picture".
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains("Usage: kestrune thumbnail [-s SIZE] [--geometry] DRAWING OUT.png"), r.err.constData());
}

void TestThumbnailCommand::thumbnail_data()
{
    QTest::addColumn<QByteArray>("drawing"); // a sample drawing, or a path below the test's folder
    QTest::addColumn<QByteArray>("size");    // the -s value; empty: the default
    QTest::addColumn<QByteArray>("out");     // below the test's folder, or absolute
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QSize>("pictureSize");
    QTest::addColumn<QByteArray>("message"); // part of standard error

    // Turns a sample name into its full path under kDrawings.
    auto sample = [](const char *name) { return kDrawings + name; };
    // Scaled down to fit, aspect kept; both PNG and BMP previews, DWG and DXF.
    QTest::newRow("PNG preview, default size") << sample("sample_2018.dwg") << QByteArray() << QByteArray("out/a.png")
                                     << 0 << QSize(256, 192) << QByteArray();
    QTest::newRow("PNG preview, 128") << sample("sample_2018.dwg") << QByteArray("128") << QByteArray("out/b.png") << 0
                            << QSize(128, 96) << QByteArray();
    // Wider than 3:2, so at 512 the width fills the box and the height rounds to 341.
    QTest::newRow("8-bit BMP, 512") << sample("example_2010.dwg") << QByteArray("512") << QByteArray("out/c.png") << 0
                          << QSize(512, 341) << QByteArray();
    // If the stored picture is already 256x160, thumbnail() compares it unscaled, only converted
    // to RGB32.
    QTest::newRow("32-bit BMP, stored size") << sample("2007_ATMOS-DC22S.dwg") << QByteArray() << QByteArray("out/d.png")
                                   << 0 << QSize(256, 160) << QByteArray();
    QTest::newRow("ASCII DXF, stored width") << sample("2000_PolyLine3D.dxf") << QByteArray("256")
                                   << QByteArray("out/e.png") << 0 << QSize(256, 109) << QByteArray();
    // Scaled down to a 32 box: 32x17.
    QTest::newRow("binary DXF, down to 32") << sample("text_fonts_binary.dxf") << QByteArray("32")
                                  << QByteArray("out/f.png") << 0 << QSize(32, 17) << QByteArray();
    // A 64x33 preview in a 256 box: twice its size, no more.
    QTest::newRow("small preview enlarged at most twice") << sample("text_fonts.dxf") << QByteArray("256")
                                                << QByteArray("out/g.png") << 0 << QSize(128, 66) << QByteArray();
    // 20x200 into a 100 box: the height limits, factor 0.5, giving 10x100.
    QTest::newRow("tall picture") << QByteArray("tall.dwg") << QByteArray("100") << QByteArray("out/h.png") << 0
                        << QSize(10, 100) << QByteArray();
    // Both the drawing and the output name are non-UTF-8 bytes; the picture is the same 4:3
    // sample, so 64 gives 64x48.
    QTest::newRow("GBK names") << QByteArray("\xCD\xBC\xD6\xBD.dwg") << QByteArray("64")
                     << QByteArray("out/\xD4\xA4\xC0\xC0.png") << 0 << QSize(64, 48) << QByteArray();

    // No picture: a failure the file manager shows as the file's icon.
    // (A DWG without a stored picture is drawn: tests/drawing/test_dwgdraw.)
    QTest::newRow("R12 drawing") << sample("r11_entities-2d.dwg") << QByteArray() << QByteArray("out/n2.png") << 1
                       << QSize() << QByteArray("no preview picture");
    // The 648-byte cut file gives exit 1 like a drawing with no picture, not a read error.
    QTest::newRow("cut file") << QByteArray("cut.dwg") << QByteArray() << QByteArray("out/n4.png") << 1 << QSize()
                    << QByteArray("no preview picture");
    QTest::newRow("not a drawing") << QByteArray("notes.txt") << QByteArray() << QByteArray("out/n5.png") << 1 << QSize()
                         << QByteArray("no preview picture");

    // Inputs that are no file to read, refused without waiting on them.
    QTest::newRow("FIFO") << QByteArray("fifo.dwg") << QByteArray() << QByteArray("out/u1.png") << 2 << QSize()
                << QByteArray("not a regular file");
    // A character device is refused like the FIFO; reading it would never end.
    QTest::newRow("/dev/zero") << QByteArray("/dev/zero") << QByteArray() << QByteArray("out/u2.png") << 2 << QSize()
                     << QByteArray("not a regular file");
    QTest::newRow("folder") << QByteArray("out") << QByteArray() << QByteArray("out/u3.png") << 2 << QSize()
                  << QByteArray("folder");
    // The error text carries the system's "No such file" message.
    QTest::newRow("missing") << QByteArray("missing.dwg") << QByteArray() << QByteArray("out/u4.png") << 2 << QSize()
                   << QByteArray("No such file");

    // Outputs that cannot be written.
    QTest::newRow("output folder missing") << sample("sample_2018.dwg") << QByteArray() << QByteArray("nowhere/o1.png")
                                 << 2 << QSize() << QByteArray("cannot be written");
    // The existing folder "out" is the target; it must survive unchanged, and nothing may be
    // written inside it.
    QTest::newRow("output is a folder") << sample("sample_2018.dwg") << QByteArray() << QByteArray("out") << 2 << QSize()
                              << QByteArray("cannot be written");
    QTest::newRow("output in /proc") << sample("sample_2018.dwg") << QByteArray() << QByteArray("/proc/kestrune.png") << 2
                           << QSize() << QByteArray("cannot be written");
    QTest::newRow("output is a FIFO") << sample("sample_2018.dwg") << QByteArray() << QByteArray("out-fifo") << 2
                                      << QSize() << QByteArray("cannot be written");
    // Same path for input and output: refused with exit 2, and the drawing's bytes must be
    // unchanged afterwards.
    QTest::newRow("output is the drawing") << QByteArray("copy.dwg") << QByteArray() << QByteArray("copy.dwg") << 2
                                 << QSize() << QByteArray("is the drawing itself");
}

// Runs one row and checks exit code, standard error and output file; on failure it also checks
// that nothing was written, on success it compares the picture pixel by pixel with the stored
// preview.
void TestThumbnailCommand::thumbnail()
{
    QFETCH(QByteArray, drawing);
    QFETCH(QByteArray, size);
    QFETCH(QByteArray, out);
    QFETCH(int, exitCode);
    QFETCH(QSize, pictureSize);
    QFETCH(QByteArray, message);

    const QByteArray base = m_dir.path() + "/";
    // Relative paths in the rows are below the test folder; absolute ones (/dev/zero, /proc,
    // samples) are used as given.
    if (!drawing.startsWith('/'))
        drawing = base + drawing;
    if (!out.startsWith('/'))
        out = base + out;
    // Only sample paths skip when missing; a missing path elsewhere is the "missing" row's own
    // input.
    if (drawing.startsWith(kDrawings) && !bytepaths::exists(drawing))
        QSKIP("the sample drawings (../shared/fixtures/drawings) are not here");
    // Snapshot taken only when the output is the drawing, so the failure branch can compare the
    // file byte for byte.
    const QByteArray drawingBefore = out == drawing ? readFile(drawing) : QByteArray();
    QList<QByteArray> args{"thumbnail"};
    // An empty size column leaves out -s entirely, testing the default.
    if (!size.isEmpty())
        args << "-s" << size;
    args << drawing << out;

    const run::Result r = runKestrune(args);
    QVERIFY2(r.exitCode == exitCode, r.err.constData());
    QVERIFY2(r.err.contains(message), r.err.constData());
    // The command never writes to standard output, on success or failure.
    QVERIFY(r.out.isEmpty());
    if (exitCode != 0) {
        struct stat st {};
        // Any .png target, including /proc/kestrune.png, must not exist after a failure.
        if (out.endsWith(".png"))
            QVERIFY(::lstat(out.constData(), &st) != 0); // no picture, no file
        else if (out.endsWith("fifo"))
            QVERIFY(::lstat(out.constData(), &st) == 0 && S_ISFIFO(st.st_mode)); // still there, untouched
        else if (out.endsWith(".dwg"))
            QCOMPARE(readFile(out), drawingBefore);
        // Nothing left behind beside the output either.
        for (const QByteArray &name : bytepaths::namesIn(base + "out"))
            QVERIFY2(!name.startsWith('.'), name.constData());
        return;
    }

    // A successful run is silent on standard error.
    QVERIFY(r.err.isEmpty());
    const QByteArray bytes = readFile(out);
    // The eight-byte PNG signature, checked on the raw bytes before decoding.
    QVERIFY(bytes.startsWith("\x89PNG\r\n\x1a\n"));
    const QImage picture = QImage::fromData(bytes, "PNG");
    QCOMPARE(picture.size(), pictureSize);
    // Thumbnails carry no alpha channel, whatever the stored format was.
    QVERIFY(!picture.hasAlphaChannel());
    // The stored picture, smoothly scaled: compared pixel by pixel.
    const QImage stored = storedPreview(drawing);
    QVERIFY(!stored.isNull());
    // pictureSize already has the right aspect, so scaling to it exactly with IgnoreAspectRatio
    // and smooth filtering should reproduce the command's result.
    const QImage want = stored.size() == pictureSize
                            ? stored.convertToFormat(QImage::Format_RGB32)
                            : stored.convertToFormat(QImage::Format_RGB32)
                                  .scaled(pictureSize, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // An exact pixel match; a different filter or rounding in the command would fail here.
    QCOMPARE(picture.convertToFormat(QImage::Format_RGB32), want);
}

// GNOME hands over a fresh name; a user may name an old thumbnail.
void TestThumbnailCommand::replacesAnOldThumbnail()
{
    // Written over an existing file that the run must replace in place.
    const QByteArray out = m_dir.path() + "/out/old.png";
    QVERIFY(writeFile(out, "an old picture"));
    // An unusual mode, to show that replacing the file keeps its permissions.
    QCOMPARE(::chmod(out.constData(), 0640), 0);
    // "-s64" tests the size attached to the option with no space.
    const run::Result r = runKestrune({"thumbnail", "-s64", kDrawings + "geoloc.dwg", out});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    // The old contents are gone: the file now decodes as a 64x28 PNG.
    QCOMPARE(QImage::fromData(readFile(out), "PNG").size(), QSize(64, 28));
    struct stat st {};
    QCOMPARE(::stat(out.constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, mode_t(0640));
}

// A folder the user may not write into (run as nobody: root writes anywhere).
void TestThumbnailCommand::unwritableFolder()
{
    if (::access("/usr/bin/setpriv", X_OK) != 0)
        QSKIP("setpriv is not installed");
    bytepaths::TempDir dir;
    QVERIFY(dir.isValid());
    const QByteArray base = dir.path();
    // The base folder stays readable for nobody, and "locked", owned by the test user at 0755,
    // cannot be written by it.
    QCOMPARE(::chmod(base.constData(), 0755), 0);
    QCOMPARE(::mkdir(base + "/locked", 0755), 0);
    const QList<QByteArray> asNobody{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                     kKestrune};
    // Checks first that kestrune can start as nobody at all, so a failure below is really about
    // the locked folder.
    const run::Result probe = run::program(asNobody + QList<QByteArray>{"--version"});
    if (probe.exitCode != 0)
        QSKIP(qPrintable(QStringLiteral("kestrune cannot run as nobody here: ") + QString::fromLocal8Bit(probe.err)));
    const run::Result r = run::program(
        asNobody + QList<QByteArray>{"thumbnail", kDrawings + "sample_2018.dwg", base + "/locked/a.png"});
    // Writing into the locked folder is an output error (exit 2), and no file may appear there.
    QVERIFY2(r.exitCode == 2, r.err.constData());
    QVERIFY2(r.err.contains("cannot be written"), r.err.constData());
    QVERIFY(!bytepaths::exists(base + "/locked/a.png"));
}

// A DXF without a stored picture (or with a broken one): its geometry, drawn
// at the size asked for in the drawing's proportions, quietly. Run as GNOME's
// sandbox runs it (no runtime folder named), it leaves nothing in the
// temporary folder.
void TestThumbnailCommand::drawnDxf_data()
{
    // Sample name and the -s box size; the drawn picture must fill the box along its longer side.
    QTest::addColumn<QByteArray>("drawing");
    QTest::addColumn<int>("size");
    QTest::newRow("damaged DXF thumbnail") << QByteArray("sample_2000.dxf") << 256;
    QTest::newRow("no thumbnail, ASCII") << QByteArray("sample_r14.dxf") << 128;
    QTest::newRow("no thumbnail, binary") << QByteArray("bin_dxf_r14.dxf") << 48;
}

void TestThumbnailCommand::drawnDxf()
{
    QFETCH(QByteArray, drawing);
    QFETCH(int, size);
    const QByteArray path = kDrawings + drawing;
    if (!bytepaths::exists(path))
        QSKIP("the sample drawings (../shared/fixtures/drawings) are not here");
    // The drawing name is in the output name, so rows do not overwrite each other.
    const QByteArray out = m_dir.path() + "/drawn-" + drawing + ".png";
    // A fresh folder given as TMPDIR, checked afterwards for leftovers.
    QTemporaryDir temporary;
    QVERIFY(temporary.isValid());
    // XDG_RUNTIME_DIR is passed with no value, as the comment above says GNOME's sandbox runs it.
    const run::Result r = runKestrune({"thumbnail", "-s", QByteArray::number(size), path, out},
                                      {"XDG_RUNTIME_DIR", "TMPDIR=" + QFile::encodeName(temporary.path())});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    QVERIFY2(r.err.isEmpty(), r.err.constData());
    // Hidden entries count too; anything the run left in TMPDIR fails here.
    QCOMPARE(QDir(temporary.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    const QImage picture = QImage::fromData(readFile(out), "PNG");
    // The longer side equals the requested size; the shorter one follows the drawing's
    // proportions.
    QCOMPARE(std::max(picture.width(), picture.height()), size);
    int lit = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            lit += qGray(picture.pixel(x, y)) > 40;
    // Bright pixels (gray above 40) must be more than size/2 but under half the picture: at 48,
    // more than 24 lit, and the picture not mostly lit.
    QVERIFY2(lit > size / 2 && lit < picture.width() * picture.height() / 2, qPrintable(QString::number(lit)));
}

QTEST_GUILESS_MAIN(TestThumbnailCommand)
#include "test_thumbnail_command.moc"
