// The main window with the real preview component and real drawings.
#include "fixture.h"

#include "platform/objects.h"
#include "preview/facts.h"
#include "preview/preview.h"
#include "ui/main/form1.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace kestrune;
using namespace kestrune::test;

// Runs the preview against the real component library, libglimmerpane.so, registered under
// kPreviewProgId, using real drawings. Two tests drive the whole main window: a search lists
// either a whole and a truncated copy of one DWG, or a DXF that freecadcmd exports during the
// test, and selecting a row must fill Image1 with a picture and facts once the background fetch
// ends. Two more call the preview module directly: readFacts, factsText and fetch on each sample
// DWG, and the notes fetch draws for a missing, empty or entity-free drawing.
class TestRealPreview : public QObject {
    Q_OBJECT

private slots:
    void drawings();
    void freecadDrawing();
    void dwgFacts_data();
    void dwgFacts();
    void saidInWords_data();
    void saidInWords();
};

namespace {

// Counts pixels whose grey level is above 40 out of 255, so near-black pixels are ignored; used to
// tell a drawn picture from an empty one.
int litPixels(const QImage &image)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += qGray(image.pixel(x, y)) > 40;
    return n;
}

// FreeCAD's own DXF writer: a few shapes, no stored picture.
const char kFreecadExport[] = R"(
import sys, FreeCAD, Part, Import
doc = FreeCAD.newDocument("shapes")
V = FreeCAD.Vector
shapes = [Part.makeCircle(20, V(50, 50, 0)),
          Part.makePolygon([V(0, 0, 0), V(100, 0, 0), V(100, 60, 0), V(0, 60, 0), V(0, 0, 0)]),
          Part.makeCircle(10, V(20, 20, 0), V(0, 0, 1), 0, 180)]
objects = []
for i, shape in enumerate(shapes):
    o = doc.addObject("Part::Feature", "shape%d" % i)
    o.Shape = shape
    objects.append(o)
doc.recompute()
Import.writeDXFObject(objects, sys.argv[-1])
)";

} // namespace

void TestRealPreview::drawings()
{
    const QString fixtures = QStringLiteral(KESTRUNE_SHARED_DIR "/fixtures/drawings");
    const QString component = QStringLiteral(KESTRUNE_LIB_DIR "/libglimmerpane.so");
    // This test needs both the fixture and the built library, and it skips rather than fails when
    // either is absent.
    if (!QFileInfo::exists(fixtures + QStringLiteral("/r14_v.dwg")))
        QSKIP("the drawing fixtures are not there (shared/fixtures/drawings)");
    if (!QFileInfo::exists(component))
        QSKIP("libglimmerpane.so is not built");
    QVERIFY(classregistry::registerClass(QString::fromLatin1(preview::kPreviewProgId), component));
    freshState();
    Messages messages;

    // A drawing with a 180 x 116 preview, and the same drawing cut short.
    Tree tree;
    tree.add({"good/", "cut/"});
    QVERIFY(QFile::copy(fixtures + QStringLiteral("/r14_v.dwg"), QFile::decodeName(tree.at("good/r14_v.dwg"))));
    QFile whole(fixtures + QStringLiteral("/r14_v.dwg"));
    QVERIFY(whole.open(QIODevice::ReadOnly));
    QFile cut(QFile::decodeName(tree.at("cut/r14_v.dwg")));
    QVERIFY(cut.open(QIODevice::WriteOnly));
    // Only the first 200 bytes are copied, which matches the 200-byte size the tooltip reports
    // below.
    cut.write(whole.read(200));
    cut.close();
    setRoots({tree.rootText()});

    Form1 form;
    form.show();
    // The scan of the roots must finish before a search can find the two copies.
    QTRY_VERIFY(module3().Scandone);
    QTRY_VERIFY(!form.isBusy());
    form.findChild<QLineEdit *>(QStringLiteral("Txtdwgname"))->setText(QStringLiteral("r14"));
    form.findChild<QPushButton *>(QStringLiteral("Command1"))->click();
    auto *list = form.findChild<QListView *>(QStringLiteral("List1"));
    QCOMPARE(rowCount(list), 2);
    auto *image = form.findChild<QLabel *>(QStringLiteral("Image1"));
    // Both rows have the same file name, so the whole copy is found by its raw path rather than by
    // row order.
    const int good = form.hitBytes(0).contains("/good/") ? 0 : 1;

    selectRow(list, good);
    // Checking the pixmap only after previewInFlight clears avoids reading it before the fetch has
    // delivered.
    QTRY_VERIFY(!form.previewInFlight()); // fetched off the window's thread
    QVERIFY(!image->pixmap().isNull());
    // The stored preview arrives at its own 180 by 116 size, not scaled to the box.
    QCOMPARE(image->pixmap().size(), QSize(180, 116));
    // The facts of every drawing over the box.
    QVERIFY2(image->toolTip().contains(QStringLiteral("格式：DWG R14")), qPrintable(image->toolTip()));
    // The tooltip gives the fixture's size as 26.2 KB.
    QVERIFY2(image->toolTip().contains(QStringLiteral("大小：26.2 KB")), qPrintable(image->toolTip()));
    QVERIFY(image->toolTip().contains(QStringLiteral("修改时间：")));
    // A cut drawing: no picture from the component; its facts drawn in the box instead.
    selectRow(list, 1 - good);
    QTRY_VERIFY(!form.previewInFlight());
    QVERIFY(!image->pixmap().isNull());
    // The facts picture fills the box's contents in device pixels, so on a screen with a ratio of
    // 2 it is twice the contents size.
    QCOMPARE(image->pixmap().size(), image->contentsRect().size() * image->devicePixelRatio());
    QVERIFY2(image->toolTip().contains(QStringLiteral("大小：200 字节")), qPrintable(image->toolTip()));
    QVERIFY(form.findChild<QPushButton *>(QStringLiteral("Command2"))->isEnabled());
    // After two fetches, at most one bitmap remains in the private folder.
    QVERIFY(QDir(QFile::decodeName(preview::privateFolder())).entryList(QDir::Files).size() <= 1);
    QVERIFY(messages.requests.isEmpty());
    form.close();
}

// A DXF exported by FreeCAD stores no picture: the dialog shows its geometry,
// drawn at the size of its preview box.
void TestRealPreview::freecadDrawing()
{
    // findExecutable searches PATH and returns an empty string when nothing is found.
    const QString freecad = QStandardPaths::findExecutable(QStringLiteral("freecadcmd"));
    if (freecad.isEmpty())
        QSKIP("freecadcmd is not installed");
    const QString component = QStringLiteral(KESTRUNE_LIB_DIR "/libglimmerpane.so");
    QVERIFY(classregistry::registerClass(QString::fromLatin1(preview::kPreviewProgId), component));
    freshState();
    Messages messages;
    Tree tree;
    tree.add({"cad/"});
    const QString script = QFile::decodeName(tree.at("export.py"));
    {
        QFile f(script);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The script writes its DXF to its last argument, which is the dxf path passed below.
        f.write(kFreecadExport);
    }
    const QString dxf = QFile::decodeName(tree.at("cad/shapes.dxf"));
    QProcess p;
    p.start(freecad, {script, dxf});
    // The export may take up to 180 seconds; if no DXF appears, the process's output becomes the
    // failure message.
    QVERIFY(p.waitForFinished(180000));
    QVERIFY2(QFileInfo::exists(dxf), p.readAll().constData());
    setRoots({tree.rootText()});

    Form1 form;
    form.show();
    QTRY_VERIFY(module3().Scandone);
    QTRY_VERIFY(!form.isBusy());
    form.findChild<QLineEdit *>(QStringLiteral("Txtfil"))->setText(QStringLiteral("dxf"));
    form.findChild<QLineEdit *>(QStringLiteral("Txtdwgname"))->setText(QStringLiteral("shapes"));
    form.findChild<QPushButton *>(QStringLiteral("Command1"))->click();
    auto *list = form.findChild<QListView *>(QStringLiteral("List1"));
    QTRY_COMPARE(rowCount(list), 1);
    auto *image = form.findChild<QLabel *>(QStringLiteral("Image1"));
    selectRow(list, 0);
    QTRY_VERIFY(!form.previewInFlight());
    QVERIFY(!image->pixmap().isNull());
    const QImage picture = image->pixmap().toImage();
    // With no stored picture, the geometry is drawn at the box's device-pixel size.
    QCOMPARE(picture.size(), image->contentsRect().size() * image->devicePixelRatio());
    const int lit = litPixels(picture);
    // More than 100 lit pixels but under a third of the area, so neither a blank box nor a filled
    // one passes.
    QVERIFY2(lit > 100 && lit < picture.width() * picture.height() / 3, qPrintable(QString::number(lit)));
    QVERIFY2(image->toolTip().contains(QStringLiteral("格式：DXF R14")), qPrintable(image->toolTip()));
    QVERIFY(messages.requests.isEmpty());
    form.close();
}

// The format version each sample DWG's header names; those without a stored
// picture get their facts drawn.
void TestRealPreview::dwgFacts_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("stored");
    QTest::addColumn<bool>("drawn"); // no stored picture, its geometry drawn
    QTest::newRow("R14") << "r14_v.dwg" << "DWG R14" << true << false;
    QTest::newRow("2000") << "sample_2000.dwg" << "DWG 2000" << true << false;
    // When stored and drawn are both false, fetch falls back to drawing the facts picture; no row
    // sets both to true.
    QTest::newRow("2000, no picture") << "2000_PolyLine2D.dwg" << "DWG 2000" << false << false;
    QTest::newRow("2004") << "example_2004.dwg" << "DWG 2004" << true << false;
    QTest::newRow("2007") << "2007_ATMOS-DC22S.dwg" << "DWG 2007" << true << false;
    QTest::newRow("2010") << "example_2010.dwg" << "DWG 2010" << true << false;
    QTest::newRow("2013") << "example_2013.dwg" << "DWG 2013" << true << false;
    QTest::newRow("2018") << "sample_2018.dwg" << "DWG 2018" << true << false;
    QTest::newRow("2018, no picture, drawn") << "2018_Line.dwg" << "DWG 2018" << false << true;
    QTest::newRow("R12, no picture") << "r11_entities-2d.dwg" << "DWG R12" << false << false;
}

void TestRealPreview::dwgFacts()
{
    QFETCH(QString, file);
    QFETCH(QString, format);
    QFETCH(bool, stored);
    QFETCH(bool, drawn);
    const QString path = QStringLiteral(KESTRUNE_SHARED_DIR "/fixtures/drawings/") + file;
    if (!QFileInfo::exists(path))
        QSKIP("the drawing fixtures are not there (shared/fixtures/drawings)");
    // The facts come from the file alone, before the component is involved, and their size and
    // modification time must match the file system's.
    const preview::DrawingFacts facts = preview::readFacts(QFile::encodeName(path));
    QVERIFY(facts.known && facts.dwg);
    QCOMPARE(facts.format, format);
    QCOMPARE(facts.bytes, QFileInfo(path).size());
    QCOMPARE(facts.modified, QFileInfo(path).lastModified());
    QVERIFY(preview::factsText(facts).contains(QStringLiteral("格式：") + format));

    QVERIFY(classregistry::registerClass(QString::fromLatin1(preview::kPreviewProgId),
                                         QStringLiteral(KESTRUNE_LIB_DIR "/libglimmerpane.so")));
    // The requested 161 by 97 size applies only to drawn pictures, never to stored ones.
    const preview::Outcome out = preview::fetch(QFile::encodeName(path), QSize(161, 97));
    // Every sample yields a picture, whether it is stored, drawn from geometry or drawn from the
    // facts.
    QCOMPARE(out.picture, preview::Outcome::Picture::Loaded);
    QCOMPARE(out.facts, preview::factsText(facts));
    if (stored) {
        QVERIFY(out.image.size() != QSize(161, 97));
    } else if (drawn) {
        // Its geometry, at the size asked for; the facts stay as the tooltip.
        QCOMPARE(out.image.size(), QSize(161, 97));
        // It must differ from the facts picture, so the geometry was drawn, and have more than 20
        // lit pixels, so it is not blank.
        QVERIFY(out.image != preview::factsPicture(facts, QSize(161, 97)));
        QVERIFY(litPixels(out.image) > 20);
    } else {
        // The facts and the line about the missing preview, drawn at the size asked for.
        QCOMPARE(out.image.size(), QSize(161, 97));
        QCOMPARE(out.image, preview::factsPicture(facts, QSize(161, 97)));
        // Here the output is exactly the facts picture, and its text needs more than 200 lit
        // pixels.
        QVERIFY(litPixels(out.image) > 200);
    }
}

void TestRealPreview::saidInWords_data()
{
    QTest::addColumn<QByteArray>("content"); // empty: no such file
    QTest::addColumn<QString>("note");
    QTest::newRow("missing") << QByteArray() << QStringLiteral("无法读取该图形文件");
    // QByteArray("") is empty but not null, so this row writes a 0-byte file, while the null array
    // above writes no file at all.
    QTest::newRow("0 bytes") << QByteArray("") << QStringLiteral("文件为空（0 字节），不是有效的图形");
    // A minimal DXF with a header and an ENTITIES section that holds nothing.
    QTest::newRow("empty model space")
        << QByteArray("0\nSECTION\n2\nHEADER\n9\n$ACADVER\n1\nAC1009\n0\nENDSEC\n"
                      "0\nSECTION\n2\nENTITIES\n0\nENDSEC\n0\nEOF\n")
        << QStringLiteral("图形为空：模型空间中没有图元");
}

// A drawing that cannot be read, an empty file and a drawing with nothing
// in it each say so in the preview, instead of a blank box.
void TestRealPreview::saidInWords()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, note);
    QVERIFY(classregistry::registerClass(QString::fromLatin1(preview::kPreviewProgId),
                                         QStringLiteral(KESTRUNE_LIB_DIR "/libglimmerpane.so")));
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("plan.dxf")));
    // isNull, not isEmpty, is what separates the missing file from the 0-byte one.
    if (!content.isNull()) {
        QFile file(QFile::decodeName(path));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    // plan.dxf is fetched even when it does not exist; the note alone tells the three cases apart.
    const preview::Outcome out = preview::fetch(path, QSize(161, 97));
    QCOMPARE(out.note, note);
    // Each case still reports a loaded picture at the requested size, with enough lit pixels to
    // hold the note.
    QCOMPARE(out.picture, preview::Outcome::Picture::Loaded);
    QCOMPARE(out.image.size(), QSize(161, 97));
    QVERIFY(litPixels(out.image) > 100);
}

QTEST_MAIN(TestRealPreview)
#include "test_realpreview.moc"
