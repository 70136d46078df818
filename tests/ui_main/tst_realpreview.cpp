// The main window with the real preview component and real drawings.
#include "fixture.h"

#include "platform/objects.h"
#include "preview/preview.h"
#include "ui/main/form1.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QtTest>

#include <memory>

using namespace kestrune;
using namespace kestrune::test;

class TestRealPreview : public QObject {
    Q_OBJECT

private slots:
    void drawings();
};

// Registers the real preview component and scans a tree holding a good copy and a truncated copy
// of one drawing. It then searches for "r14" and checks the picture shown for each of the two
// hits.
void TestRealPreview::drawings()
{
    const QString fixtures = QStringLiteral(KESTRUNE_SHARED_DIR "/fixtures/drawings");
    const QString component = QStringLiteral(KESTRUNE_LIB_DIR "/libglimmerpane.so");
    // Missing fixtures or a library that was not built skip the test rather than fail it.
    if (!QFileInfo::exists(fixtures + QStringLiteral("/r14_v.dwg")))
        QSKIP("the drawing fixtures are not there (shared/fixtures/drawings)");
    if (!QFileInfo::exists(component))
        QSKIP("libglimmerpane.so is not built");
    // Registers the built library as the class for preview::kPreviewProgId before the form is
    // created.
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
    // The cut copy keeps only the drawing's first 200 bytes.
    cut.write(whole.read(200));
    cut.close();
    setRoots({tree.rootText()});

    Form1 form;
    form.show();
    // Waits for the startup scan, then for the form to be idle, before typing the search.
    QTRY_VERIFY(module3().Scandone);
    QTRY_VERIFY(!form.isBusy());
    form.findChild<QLineEdit *>(QStringLiteral("Txtdwgname"))->setText(QStringLiteral("r14"));
    form.findChild<QPushButton *>(QStringLiteral("Command1"))->click();
    auto *list = form.findChild<QListWidget *>(QStringLiteral("List1"));
    QCOMPARE(list->count(), 2);
    auto *image = form.findChild<QLabel *>(QStringLiteral("Image1"));
    // The hits may come in either order, so the good drawing's row is found from its path bytes.
    const int good = form.hitBytes(0).contains("/good/") ? 0 : 1;

    list->setCurrentRow(good);
    QTRY_VERIFY(!form.previewInFlight()); // fetched off the window's thread
    QVERIFY(!image->pixmap().isNull());
    QCOMPARE(image->pixmap().size(), QSize(180, 116));
    // The picture of a cut drawing: the component says no, the box is cleared.
    list->setCurrentRow(1 - good);
    QTRY_VERIFY(!form.previewInFlight());
    QVERIFY(image->pixmap().isNull());
    // After a failed preview, Command2 is still enabled.
    QVERIFY(form.findChild<QPushButton *>(QStringLiteral("Command2"))->isEnabled());
    // After both previews, the component's private folder holds at most one file.
    QVERIFY(QDir(QFile::decodeName(preview::privateFolder())).entryList(QDir::Files).size() <= 1);
    QVERIFY(messages.requests.isEmpty());
    form.close();
}

QTEST_MAIN(TestRealPreview)
#include "tst_realpreview.moc"
