// DWG drawn through the drawing model: each version among the sample
// drawings, and the one with a DXF twin drawn like its twin.
#include "drawing/budget.h"
#include "drawing/preview.h"
#include "drawing/reader.h"
#include "drawing/render.h"

#include <QFile>
#include <QtTest>

using namespace kestrune::drawing;

namespace {

QString fixture(const QString &name)
{
    return QStringLiteral(KESTRUNE_SHARED_DIR "/fixtures/drawings/") + name;
}

// The geometry of a drawing of either format at side × side pixels, fitted.
QImage drawFile(const QString &path, int side, ModelRead *outcome = nullptr)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    DrawReport report;
    Budget budget(&report);
    Model model;
    const ModelRead read = readModel(file, model, budget);
    if (outcome)
        *outcome = read;
    if (read != ModelRead::Read)
        return {};
    return drawModel(model, DrawRequest{QSize(side, side), false}, budget);
}

bool litAt(const QImage &image, int x, int y)
{
    const QRgb c = image.pixel(x, y);
    return std::max({qRed(c), qGreen(c), qBlue(c)}) > 30;
}

int litPixels(const QImage &image)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += litAt(image, x, y);
    return n;
}

// How well the lit pixels of two pictures agree, each allowed to be off by a
// pixel: the harmonic mean of the share of a's lit pixels near one of b's
// and the other way round.
double litF1(const QImage &a, const QImage &b)
{
    auto near = [](const QImage &from, const QImage &to) {
        int lit = 0, matched = 0;
        for (int y = 0; y < from.height(); ++y)
            for (int x = 0; x < from.width(); ++x) {
                if (!litAt(from, x, y))
                    continue;
                ++lit;
                bool found = false;
                for (int dy = -1; dy <= 1 && !found; ++dy)
                    for (int dx = -1; dx <= 1 && !found; ++dx)
                        found = to.rect().contains(x + dx, y + dy) && litAt(to, x + dx, y + dy);
                matched += found;
            }
        return lit ? double(matched) / lit : 0.0;
    };
    const double p = near(a, b), r = near(b, a);
    return p + r > 0 ? 2 * p * r / (p + r) : 0;
}

} // namespace

class TestDwgDraw : public QObject {
    Q_OBJECT
private slots:
    void versions_data();
    void versions();
    void twin();
    void previews();
    void notRead_data();
    void notRead();
};

void TestDwgDraw::versions_data()
{
    QTest::addColumn<QString>("file");
    QTest::newRow("R14") << "r14_v.dwg";
    QTest::newRow("R2000") << "sample_2000.dwg";
    QTest::newRow("R2000, no picture") << "2000_PolyLine2D.dwg";
    QTest::newRow("R2004") << "example_2004.dwg";
    QTest::newRow("R2007") << "2007_ATMOS-DC22S.dwg";
    QTest::newRow("R2010") << "example_2010.dwg";
    QTest::newRow("R2013") << "example_2013.dwg";
    QTest::newRow("R2018") << "sample_2018.dwg";
    QTest::newRow("R2018, geolocated") << "geoloc.dwg";
    QTest::newRow("R2018, no picture") << "2018_Line.dwg";
}

void TestDwgDraw::versions()
{
    QFETCH(QString, file);
    if (!QFile::exists(fixture(file)))
        QSKIP("sample drawings not present");
    ModelRead outcome = ModelRead::NotADrawing;
    const QImage image = drawFile(fixture(file), 256, &outcome);
    // These two hold nothing in model space (their headers' extents are
    // unset too): nothing drawn, so the facts are shown instead.
    if (file == QLatin1String("2000_PolyLine2D.dwg") || file == QLatin1String("geoloc.dwg")) {
        QCOMPARE(int(outcome), int(ModelRead::Unsupported));
        QVERIFY(image.isNull());
        return;
    }
    QCOMPARE(int(outcome), int(ModelRead::Read));
    QVERIFY(!image.isNull());
    // This one's drawing is ACIS solids, which are not drawn: its title is.
    if (file == QLatin1String("2007_ATMOS-DC22S.dwg")) {
        QVERIFY(litPixels(image) > 20);
        return;
    }
    // Fitted to its extents: something drawn, not all of it lit, and the
    // drawing reaching across most of the picture one way or the other.
    const int lit = litPixels(image);
    QVERIFY2(lit > 100 && lit < image.width() * image.height() / 2, qPrintable(QString::number(lit)));
    int left = image.width(), right = -1, top = image.height(), bottom = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (litAt(image, x, y)) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    QVERIFY2(right - left > 128 || bottom - top > 128,
             qPrintable(QStringLiteral("%1,%2 to %3,%4").arg(left).arg(top).arg(right).arg(bottom)));
}

void TestDwgDraw::twin()
{
    if (!QFile::exists(fixture("sample_2000.dwg")) || !QFile::exists(fixture("sample_2000.dxf")))
        QSKIP("sample drawings not present");
    const QImage dwg = drawFile(fixture("sample_2000.dwg"), 256);
    const QImage dxf = drawFile(fixture("sample_2000.dxf"), 256);
    QVERIFY(!dwg.isNull() && !dxf.isNull());
    const double f1 = litF1(dwg, dxf);
    qInfo("lit-pixel F1 against the DXF twin at 256 px: %.3f", f1);
    QVERIFY2(f1 > 0.8, qPrintable(QString::number(f1)));
}

void TestDwgDraw::previews()
{
    // A stored picture wins unless the geometry is asked for; without one
    // the geometry is drawn.
    if (!QFile::exists(fixture("sample_2000.dwg")) || !QFile::exists(fixture("2018_Line.dwg")))
        QSKIP("sample drawings not present");
    DrawRequest request{QSize(128, 128), true};
    QCOMPARE(int(readPreviewFile(QFile::encodeName(fixture("sample_2000.dwg")), request).origin), int(Origin::DwgBmp));
    const Preview line = readPreviewFile(QFile::encodeName(fixture("2018_Line.dwg")), request);
    QVERIFY2(line.ok(), qPrintable(line.message));
    QCOMPARE(int(line.origin), int(Origin::DwgDrawn));
    request.preferGeometry = true;
    const Preview drawn = readPreviewFile(QFile::encodeName(fixture("sample_2000.dwg")), request);
    QCOMPARE(int(drawn.origin), int(Origin::DwgDrawn));
    QVERIFY(litPixels(QImage::fromData(drawn.bmp, "BMP")) > 100);
    request.geometry = false;
    QCOMPARE(int(readPreviewFile(QFile::encodeName(fixture("2018_Line.dwg")), request).outcome),
             int(Outcome::NoPicture));
}

void TestDwgDraw::notRead_data()
{
    QTest::addColumn<QString>("file");
    QTest::newRow("R12") << "r11_entities-2d.dwg";
}

void TestDwgDraw::notRead()
{
    // A DWG of a version the reader does not know: told apart from no drawing.
    QFETCH(QString, file);
    if (!QFile::exists(fixture(file)))
        QSKIP("sample drawings not present");
    ModelRead outcome = ModelRead::Read;
    QVERIFY(drawFile(fixture(file), 64, &outcome).isNull());
    QCOMPARE(int(outcome), int(ModelRead::Unsupported));
}

QTEST_MAIN(TestDwgDraw)
#include "test_dwgdraw.moc"
