// The main window's "拼音" check box: where it sits, the setting it keeps
// from one showing to the next, and that the search follows it.
#include "fixture.h"

#include "ui/main/form1.h"
#include "ui/shared/twips.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QtTest>

#include <memory>

using namespace kestrune;
using namespace kestrune::test;

// Drives the main window Form1 through its named child controls to check the 拼音 check box. The
// tests cover its position in twips at several window sizes, how the stored pinyin setting decides
// its initial state and is written back when the window unloads, and how ticking it adds
// Chinese-named drawings to the hits for a Latin search. init gives each test a fresh state and a
// fresh Messages. open builds and shows the window, then waits until it is no longer busy. cleanup
// destroys the window before the Messages.
class TestPinyinBox : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void place_data();
    void place();
    void settingSurvivesShowing_data();
    void settingSurvivesShowing();
    void searchFollowsIt();

private:
    void open();
    template <class T = QWidget>
    T *c(const char *name) const;

    std::unique_ptr<Messages> m_messages;
    std::unique_ptr<Form1> m_form;
};

void TestPinyinBox::init()
{
    freshState();
    m_messages = std::make_unique<Messages>();
}

void TestPinyinBox::cleanup()
{
    // The window is destroyed before Messages, the reverse of the order in which they are made.
    m_form.reset();
    m_messages.reset();
}

void TestPinyinBox::open()
{
    m_form = std::make_unique<Form1>();
    m_form->show();
    // A few rounds of events run first; QTRY_VERIFY then keeps processing events until isBusy
    // turns false or the wait times out.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    QTRY_VERIFY(!m_form->isBusy());
}

template <class T>
T *TestPinyinBox::c(const char *name) const
{
    // Controls are looked up by object name, and a missing one aborts the whole run with qFatal
    // instead of failing a single test.
    T *w = m_form->findChild<T *>(QLatin1String(name));
    if (!w)
        qFatal("no control %s", name);
    return w;
}

void TestPinyinBox::place_data()
{
    QTest::addColumn<QSize>("outer"); // twips; empty: as designed
    QTest::newRow("designed") << QSize();
    // The smallest outer size the window allows, taken from Form1's own constants.
    QTest::newRow("minimum") << QSize(Form1::kMinWidthTw, Form1::kMinHeightTw);
    QTest::newRow("larger") << QSize(12000, 9000);
}

// Beside "显示预览图像", clear of the picture and the status line, whole
// caption shown, at any window size.
void TestPinyinBox::place()
{
    QFETCH(QSize, outer);
    open();
    if (outer.isValid()) {
        // frame is the outer size minus the client size, both in twips, so asking for outer minus
        // frame in client pixels gives the wanted outer size; both conversions round, hence the
        // 15-twip tolerance.
        const QSize frame = m_form->outerSizeTwips()
                            - QSize(twips::fromPixelsX(m_form->width(), m_form.get()),
                                    twips::fromPixelsY(m_form->height(), m_form.get()));
        m_form->resize(twips::toPixelsX(outer.width() - frame.width(), m_form.get()),
                       twips::toPixelsY(outer.height() - frame.height(), m_form.get()));
        QTRY_VERIFY(qAbs(m_form->outerSizeTwips().width() - outer.width()) <= 15);
    }
    auto *box = c<QCheckBox>("Chkpinyin");
    QCOMPARE(box->text(), QStringLiteral("拼音"));
    QCOMPARE(box->parentWidget()->objectName(), QStringLiteral("Frame2"));
    QVERIFY(box->isVisible());
    const QRect at = m_form->twipsGeometry(box);
    // The box's top-left corner in twips must lie within 15 of this spot at every size tried; the
    // failure message prints where it actually is.
    QVERIFY2(qAbs(at.left() - 1785) <= 15 && qAbs(at.top() - 240) <= 15, qPrintable(QStringLiteral("%1,%2").arg(at.left()).arg(at.top())));
    // A width no smaller than the size hint means the caption is not clipped.
    QVERIFY(box->sizeHint().width() <= box->width());
    QVERIFY(!box->geometry().intersects(c("Image1")->geometry()));
    QVERIFY(!box->geometry().intersects(c("Label5")->geometry()));
    auto *preview = c<QCheckBox>("Chkshowbmp");
    // The preview box's caption must end at or before this box's left edge.
    QVERIFY(preview->x() + preview->sizeHint().width() <= box->x());
}

void TestPinyinBox::settingSurvivesShowing_data()
{
    QTest::addColumn<QString>("stored"); // "<none>": no such key
    QTest::addColumn<bool>("checked");
    QTest::newRow("none") << "<none>" << false;
    QTest::newRow("0") << "0" << false;
    QTest::newRow("1") << "1" << true;
    // Any nonzero number counts as checked; text that is not a number counts as unchecked.
    QTest::newRow("other number") << "-1" << true;
    QTest::newRow("not a number") << "yes" << false;
}

void TestPinyinBox::settingSurvivesShowing()
{
    QFETCH(QString, stored);
    QFETCH(bool, checked);
    if (stored != QLatin1String("<none>"))
        settings::save(QStringLiteral("pinyin"), stored);
    open();
    QCOMPARE(c<QCheckBox>("Chkpinyin")->isChecked(), checked);
    // The box is flipped before exiting, so the saved value has to reflect the change and not the
    // value that was loaded.
    c<QCheckBox>("Chkpinyin")->setChecked(!checked);
    c<QPushButton>("Cmdexit")->click();
    QTRY_VERIFY(m_form->isUnloaded());
    // Checked saves 1 and unchecked saves 0, whatever form was read in; for example the -1 row
    // loads checked, is cleared, and saves 0.
    QCOMPARE(setting("pinyin"), checked ? QStringLiteral("0") : QStringLiteral("1"));
    // The other keys are written as before.
    QCOMPARE(setting("openwhileone"), QStringLiteral("0"));

    // A second window must read back the value the first one saved.
    m_form.reset();
    open();
    QCOMPARE(c<QCheckBox>("Chkpinyin")->isChecked(), !checked);
}

void TestPinyinBox::searchFollowsIt()
{
    Tree tree;
    tree.add({"A/一层平面图.dwg", "A/立面图.dwg", "A/pmt.dwg", "B/" + kGbkPlan + ".dwg"});
    setRoots({tree.rootText()});
    open();
    auto search = [this](const QString &text) {
        c<QLineEdit>("Txtdwgname")->setText(text);
        c<QPushButton>("Command1")->click();
        QStringList rows;
        auto *list = c<QListView>("List1");
        for (int i = 0; i < rowCount(list); ++i)
            rows.append(rowText(list, i));
        return rows;
    };
    const QString plain = QFile::decodeName(tree.at("A/pmt.dwg"));
    // Unticked, only the Latin file name matches pmt.
    QCOMPARE(search("pmt"), QStringList{plain});
    c<QCheckBox>("Chkpinyin")->setChecked(true);
    // Ticked, the two Chinese names match as well, and the GBK-named file is listed third under
    // its readable text.
    QCOMPARE(search("pmt"), (QStringList{plain, QFile::decodeName(tree.at("A/一层平面图.dwg")),
                                         QFile::decodeName(tree.root()) + QStringLiteral("/B/平面图1.dwg")}));
    // The third row's raw bytes still equal the file's name on disk, not the decoded text.
    QCOMPARE(m_form->hitBytes(2), tree.at("B/" + kGbkPlan + ".dwg"));
    QVERIFY(c<QLabel>("Label5")->text().startsWith(QStringLiteral("查找完成！共找到3个文件。")));
}

QTEST_MAIN(TestPinyinBox)
#include "test_pinyinbox.moc"
