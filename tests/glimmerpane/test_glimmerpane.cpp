// The preview component as hosts meet it: registered by `kestrune register`,
// created by its ProgID from the class registry, called late-bound by name.
#include "bytepaths.h"
#include "drawings.h"
#include "run.h"

#include "platform/objects.h"

#include <QDir>
#include <QImage>
#include <QtTest>

#include <dlfcn.h>
#include <sys/stat.h>

using namespace testdrawings;
using bytepaths::readFile;
using bytepaths::writeFile;

namespace {

// The ProgID the component is created under. initTestCase and unregister also expect `kestrune` to
// print it followed by kLibrary.
const char kProgId[] = "Thumbcraft.Glimmerpane";
const QByteArray kLibrary = KESTRUNE_LIB_DIR "/libglimmerpane.so.0";
const QByteArray kSamples = KESTRUNE_SHARED_DIR "/fixtures/drawings";

// Reads four bytes at the given offset as a little-endian unsigned value. The caller must make
// sure at + 4 does not exceed b.size(). samples() uses it for the BMP file header's size field at
// offset 2 and its pixel offset at offset 10.
quint32 le32At(const QByteArray &b, qsizetype at)
{
    const auto *p = reinterpret_cast<const uchar *>(b.constData() + at);
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}

// ran reports whether the late-bound call itself succeeded. result is what the method returned,
// and args is the argument list the call was made with.
struct Call {
    bool ran = false;
    QVariant result;
    QVariantList args;
};

// Creates a new object for every call, so no state carries over between rows. size, when given, is
// appended after the two paths as width and height. If creation fails, ran stays false and the
// registry's error is logged.
Call getDrawingPreview(const QVariant &drawing, const QVariant &bitmap, const QVariantList &size = {})
{
    Call c;
    QString error;
    kestrune::ObjectPtr object = kestrune::CreateObject(QString::fromLatin1(kProgId), &error);
    if (!object) {
        qWarning("%s", qPrintable(error));
        return c;
    }
    // The tests read c.args after the call to check that the bitmap argument is still exactly the
    // path or string that was passed.
    c.args = QVariantList{drawing, bitmap} + size;
    const kestrune::CallResult r = kestrune::callByName(object.get(), "GetDrawingPreview", c.args);
    c.ran = r.ok;
    c.result = r.value;
    return c;
}

// Only a real Bool counts, so an integer 1 or the string "true" fails both isTrue and isFalse.
bool isTrue(const QVariant &v)
{
    return v.typeId() == QMetaType::Bool && v.toBool();
}

bool isFalse(const QVariant &v)
{
    return v.typeId() == QMetaType::Bool && !v.toBool();
}

} // namespace

// QtTest runs the slots in declaration order: registration comes first and unregister last. m_dir
// is shared by every slot and removed with its contents when the object is destroyed.
class TestGlimmerpane : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void call_data();
    void call();
    void pathsAsBytes();
    void stringArguments();
    void canUnloadNow();
    void samples_data();
    void samples();
    void unregister();

private:
    bytepaths::TempDir m_dir;
};

// Registration as a user does it: the library is loaded only by CreateObject.
void TestGlimmerpane::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Runs the installed command as a separate process, the way a user would.
    const run::Result r = run::program({KESTRUNE_BIN_DIR "/kestrune", "register"});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    QVERIFY(r.out.contains(QByteArray(kProgId) + ' ' + kLibrary));
    QCOMPARE(kestrune::classregistry::libraryFor(QString::fromLatin1(kProgId)),
             QString::fromLocal8Bit(kLibrary));
    // With RTLD_NOLOAD, dlopen returns a handle only if the library is already loaded. Registering
    // must not load the component into this process.
    QVERIFY2(!::dlopen(kLibrary.constData(), RTLD_NOW | RTLD_NOLOAD), "loaded before CreateObject");
}

void TestGlimmerpane::call_data()
{
    // The three bracketed values are not contents: call() turns them into a folder, a FIFO, or no
    // file at the drawing path.
    QTest::addColumn<QByteArray>("drawing"); // contents; "<folder>", "<fifo>", "<missing>"
    QTest::addColumn<QByteArray>("bitmapName");
    QTest::addColumn<QByteArray>("before");  // what stands at the bitmap path before, if anything
    QTest::addColumn<bool>("expected");
    QTest::addColumn<QSize>("size");

    const Entry header{HeaderData, headerEntry()};
    // Several rows reuse this drawing. The expected QSize in each row matches the picture
    // dimensions given to the builder.
    const QByteArray bmpDwg = dwg("AC1015", {header, {Bmp, dib(9, 5, 8)}}).bytes;
    QTest::newRow("DWG with a BMP") << bmpDwg << QByteArray("a1.bmp") << QByteArray() << true << QSize(9, 5);
    QTest::newRow("DWG with a PNG") << dwg("AC1032", {header, {Png, png(6, 4)}}).bytes
                                    << QByteArray("a2.bmp") << QByteArray() << true << QSize(6, 4);
    QTest::newRow("binary DXF") << binaryDxf(dib(5, 3, 24)) << QByteArray("a3.bmp") << QByteArray()
                                << true << QSize(5, 3);
    // The older file is far longer than the new BMP, yet the result must still load as a 9 by 5
    // bitmap.
    QTest::newRow("an older bitmap replaced") << bmpDwg << QByteArray("a4.bmp")
                                              << QByteArray(100000, 'o') << true << QSize(9, 5);
    QTest::newRow("DWG without a picture") << dwg("AC1032", {header}).bytes << QByteArray("a5.bmp")
                                           << QByteArray() << false << QSize();
    QTest::newRow("no picture: an older bitmap left alone")
        << dwg("AC1032", {header}).bytes << QByteArray("a6.bmp") << QByteArray("older") << false << QSize();
    QTest::newRow("not a drawing") << QByteArray("just text\n") << QByteArray("a7.bmp") << QByteArray()
                                   << false << QSize();
    // Its geometry is drawn instead, at the size of the dialog's preview box.
    QTest::newRow("damaged DXF picture") << asciiDxf(dib(5, 3, 24), 200) << QByteArray("a8.bmp") << QByteArray()
                                         << true << QSize(161, 97);
    QTest::newRow("missing drawing") << QByteArray("<missing>") << QByteArray("a9.bmp") << QByteArray()
                                     << false << QSize();
    QTest::newRow("a folder as the drawing") << QByteArray("<folder>") << QByteArray("a10.bmp")
                                             << QByteArray() << false << QSize();
    QTest::newRow("a FIFO as the drawing") << QByteArray("<fifo>") << QByteArray("a11.bmp")
                                           << QByteArray() << false << QSize();
    QTest::newRow("bitmap in a missing folder") << bmpDwg << QByteArray("missing/a12.bmp") << QByteArray()
                                                << false << QSize();
    // "<fifo>" as the bitmap name makes call() create a FIFO named a.bmp.
    QTest::newRow("bitmap path is a FIFO") << bmpDwg << QByteArray("<fifo>") << QByteArray() << false
                                           << QSize();
    // The bitmap path names the drawing file itself. The call must return False and leave the
    // drawing's bytes unchanged.
    QTest::newRow("bitmap path is the drawing") << bmpDwg << QByteArray("drawing.dwg") << QByteArray()
                                                << false << QSize();
}

void TestGlimmerpane::call()
{
    QFETCH(QByteArray, drawing);
    QFETCH(QByteArray, bitmapName);
    QFETCH(QByteArray, before);
    QFETCH(bool, expected);
    QFETCH(QSize, size);

    // Each row gets its own folder, named after its data tag, so rows cannot see each other's
    // files. mkdir would fail if a tag repeated.
    const QByteArray dir = m_dir.path() + "/" + QTest::currentDataTag();
    QCOMPARE(::mkdir(dir.constData(), 0700), 0);
    const QByteArray drawingPath = dir + "/drawing.dwg";
    if (drawing == "<folder>")
        QCOMPARE(::mkdir(drawingPath.constData(), 0700), 0);
    else if (drawing == "<fifo>") // no writer: a read would wait forever
        QCOMPARE(::mkfifo(drawingPath.constData(), 0600), 0);
    else if (drawing != "<missing>")
        QVERIFY(writeFile(drawingPath, drawing));
    const QByteArray bitmap = dir + "/" + (bitmapName == "<fifo>" ? QByteArray("a.bmp") : bitmapName);
    if (bitmapName == "<fifo>")
        QCOMPARE(::mkfifo(bitmap.constData(), 0600), 0);
    // A null before means nothing stands at the bitmap path beforehand. A non-null value is
    // written there first.
    if (!before.isNull())
        QVERIFY(writeFile(bitmap, before));

    const Call c = getDrawingPreview(drawingPath, bitmap);
    QVERIFY(c.ran);
    QVERIFY2(expected ? isTrue(c.result) : isFalse(c.result), qPrintable(c.result.toString()));
    QCOMPARE(c.args.at(1).toByteArray(), bitmap); // by reference, and left as given

    if (!expected) {
        // Whatever stood at the bitmap path is left as it was.
        struct stat st {};
        if (bitmapName == "<fifo>") {
            QVERIFY(::lstat(bitmap.constData(), &st) == 0 && S_ISFIFO(st.st_mode));
        } else if (bitmap == drawingPath) {
            QCOMPARE(readFile(drawingPath), drawing);
        } else {
            bool exists = false;
            const QByteArray left = readFile(bitmap, &exists);
            // On failure the bitmap path must exist exactly when something stood there before, so
            // no partial file may be left behind.
            QCOMPARE(exists, !before.isNull());
            QCOMPARE(left, before);
        }
        return;
    }
    const QByteArray written = readFile(bitmap);
    QVERIFY(written.startsWith("BM"));
    QImage image;
    QVERIFY(image.loadFromData(written, "BMP"));
    QCOMPARE(image.size(), size);
    // Nothing but the bitmap (and the drawing) is left in the folder.
    QCOMPARE(bytepaths::namesIn(dir).size(), 2);
}

// Paths that are not valid UTF-8 (GBK names from a Windows archive) reach the
// file system as their exact bytes, both ways.
void TestGlimmerpane::pathsAsBytes()
{
    const QByteArray dir = m_dir.path() + "/\xB9\xA4\xB3\xCC"; // 工程 in GBK
    QCOMPARE(::mkdir(dir.constData(), 0700), 0);
    const QByteArray drawing = dir + "/\xCD\xBC\xD6\xBD 1.dwg";
    const QByteArray bitmap = dir + "/\xD4\xA4\xC0\xC0.bmp";
    QVERIFY(writeFile(drawing, dwg("AC1018", {{Bmp, dib(4, 3, 24)}}).bytes));

    const Call c = getDrawingPreview(drawing, bitmap);
    QVERIFY(c.ran);
    QVERIFY(isTrue(c.result));
    QCOMPARE(c.args.at(1).toByteArray(), bitmap);
    QVERIFY(QImage::fromData(readFile(bitmap), "BMP").size() == QSize(4, 3));
}

// A caller that passes text instead of bytes: the paths are taken as UTF-8.
void TestGlimmerpane::stringArguments()
{
    // The source literals are UTF-8, so these names are valid UTF-8 and convert to QString without
    // loss.
    const QByteArray dir = m_dir.path() + "/图纸";
    QCOMPARE(::mkdir(dir.constData(), 0700), 0);
    QVERIFY(writeFile(dir + "/平面图.dxf", asciiDxf(dib(6, 2, 8))));
    const QString drawing = QString::fromUtf8(dir + "/平面图.dxf");
    const QString bitmap = QString::fromUtf8(dir + "/预览.bmp");

    const Call c = getDrawingPreview(drawing, bitmap);
    QVERIFY(c.ran);
    QVERIFY(isTrue(c.result));
    // A string argument must come back as the same string, not turned into bytes.
    QCOMPARE(c.args.at(1).toString(), bitmap);
    QCOMPARE(QImage::fromData(readFile(bitmap.toUtf8()), "BMP").size(), QSize(6, 2));
}

void TestGlimmerpane::canUnloadNow()
{
    QString error;
    kestrune::ObjectPtr first = kestrune::CreateObject(QString::fromLatin1(kProgId), &error);
    QVERIFY2(first, qPrintable(error));
    kestrune::ObjectPtr second = kestrune::CreateObject(QString::fromLatin1(kProgId), &error);
    QVERIFY2(second, qPrintable(error));
    // The two CreateObject calls above have already loaded the library, so NOLOAD finds it. This
    // takes one more reference on it.
    void *handle = ::dlopen(kLibrary.constData(), RTLD_NOW | RTLD_NOLOAD);
    QVERIFY(handle);
    auto canUnload = reinterpret_cast<int (*)()>(::dlsym(handle, "DllCanUnloadNow"));
    QVERIFY(canUnload);
    // The test expects 1 while any object created here is alive, and 0 only after the last one is
    // released.
    QCOMPARE(canUnload(), 1);
    first.reset();
    QCOMPARE(canUnload(), 1);
    second.reset();
    QCOMPARE(canUnload(), 0);
    ::dlclose(handle); // drops only the reference taken here
}

// The sample drawings (where ../shared is at hand): every one with a preview
// gives a BMP of the stated size that Qt loads; the others give False.
void TestGlimmerpane::samples_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QSize>("size");        // empty: no picture
    QTest::addColumn<int>("bmpBytes");      // the stored DIB plus its file header; 0 for PNG
    QTest::addColumn<int>("pixelOffset");

    // Each row is tagged with its file name.
    auto row = [](const char *file, QSize size, int bytes, int offset) {
        QTest::newRow(file) << QString::fromLatin1(file) << size << bytes << offset;
    };
    row("r14_v.dwg", {180, 116}, 21958, 1078);
    row("sample_2000.dwg", {180, 88}, 16918, 1078);
    row("example_2004.dwg", {216, 140}, 31318, 1078);
    row("2007_ATMOS-DC22S.dwg", {256, 160}, 163894, 54);
    row("example_2010.dwg", {672, 448}, 302134, 1078);
    row("example_2013.dwg", {670, 448}, 0, 0);
    row("sample_2018.dwg", {597, 448}, 0, 0);
    row("geoloc.dwg", {256, 113}, 0, 0);
    row("2000_PolyLine3D.dxf", {256, 109}, 28982, 1078);
    row("text_fonts.dxf", {64, 33}, 6390, 54);
    row("text_fonts_binary.dxf", {64, 33}, 6390, 54);
    row("2000_PolyLine2D.dwg", {}, 0, 0);
    row("r11_entities-2d.dwg", {}, 0, 0);
    // No stored picture (or a broken one): drawn at the dialog's preview size.
    row("sample_r14.dxf", {161, 97}, -1, 0);
    row("bin_dxf_r14.dxf", {161, 97}, -1, 0);
    row("sample_2000.dxf", {161, 97}, -1, 0);
    row("2018_Line.dwg", {161, 97}, -1, 0);
}

void TestGlimmerpane::samples()
{
    QFETCH(QString, file);
    QFETCH(QSize, size);
    QFETCH(int, bmpBytes);
    QFETCH(int, pixelOffset);
    if (!QFileInfo::exists(QString::fromLocal8Bit(kSamples)))
        QSKIP("the sample drawings (../shared/fixtures/drawings) are not here");

    const QByteArray drawing = kSamples + "/" + file.toUtf8();
    // The output is named after the sample, so rows do not overwrite each other's bitmaps in the
    // shared folder.
    const QByteArray bitmap = m_dir.path() + "/" + file.toUtf8() + ".bmp";
    const Call c = getDrawingPreview(drawing, bitmap);
    QVERIFY(c.ran);
    if (size.isEmpty()) {
        QVERIFY(isFalse(c.result));
        // A drawing without a picture must not leave a file behind.
        QVERIFY(!bytepaths::exists(bitmap));
        return;
    }
    QVERIFY(isTrue(c.result));
    const QByteArray written = readFile(bitmap);
    const QImage image = QImage::fromData(written, "BMP");
    QCOMPARE(image.size(), size);
    if (bmpBytes < 0) {
        // Drawn at the size asked for.
        const Call sized = getDrawingPreview(drawing, bitmap, {320, 200});
        QVERIFY(isTrue(sized.result));
        QCOMPARE(QImage::fromData(readFile(bitmap), "BMP").size(), QSize(320, 200));
        // A zero width, and a height of 5000, are both refused with False.
        QVERIFY(isFalse(getDrawingPreview(drawing, bitmap, {0, 200}).result));
        QVERIFY(isFalse(getDrawingPreview(drawing, bitmap, {320, 5000}).result));
    } else if (bmpBytes) {
        // For r14_v.dwg, 21958 - 1078 = 20880 = 180 × 116, so the pixel data is one byte per pixel
        // after the offset.
        QCOMPARE(written.size(), bmpBytes);
        QCOMPARE(le32At(written, 2), quint32(bmpBytes));
        QCOMPARE(le32At(written, 10), quint32(pixelOffset));
        // A DWG's stored DIB, unchanged behind its file header.
        if (file.endsWith(QLatin1String(".dwg")))
            QVERIFY(readFile(drawing).contains(written.mid(14)));
    } else {
        // The PNG stored in the drawing, pixel for pixel.
        const QByteArray all = readFile(drawing);
        const qsizetype start = all.indexOf("\x89PNG\r\n\x1a\n");
        // The search starts at the PNG signature. Adding 8 to the position of "IEND" covers the
        // chunk type and its 4-byte CRC.
        const qsizetype end = all.indexOf("IEND", start);
        QVERIFY(start >= 0 && end > start);
        const QImage stored = QImage::fromData(all.mid(start, end + 8 - start), "PNG");
        // Both images are converted to RGB32 so that only the pixels are compared, not Qt's choice
        // of format.
        QCOMPARE(image.convertToFormat(QImage::Format_RGB32), stored.convertToFormat(QImage::Format_RGB32));
    }
}

// Last: `kestrune unregister` takes the class out of the registry again.
void TestGlimmerpane::unregister()
{
    const run::Result r = run::program({KESTRUNE_BIN_DIR "/kestrune", "unregister"});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    QVERIFY(r.out.contains(QByteArray(kProgId) + ' ' + kLibrary));
    // After unregistering, the registry must give no library for the ProgID.
    QVERIFY(kestrune::classregistry::libraryFor(QString::fromLatin1(kProgId)).isEmpty());
}

QTEST_GUILESS_MAIN(TestGlimmerpane)
#include "test_glimmerpane.moc"
