// How a hit is drawn in the list: what the delegate hands the style, for
// paths near the list's width and past it.
#include "ui/main/hitlist.h"
#include "ui/main/hitmodel.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QListView>
#include <QPainter>
#include <QPixmap>
#include <QProxyStyle>
#include <QStyleOptionViewItem>
#include <QTest>

#include <cmath>

using namespace kestrune;

namespace {

// Records the item the delegate asks the style to draw.
class RecordingStyle : public QProxyStyle {
public:
    void drawControl(ControlElement element, const QStyleOption *option, QPainter *painter,
                     const QWidget *widget) const override
    {
        if (element == CE_ItemViewItem)
            if (const auto *item = qstyleoption_cast<const QStyleOptionViewItem *>(option)) {
                drawn = *item;
                // The room the style lays the text out in: its text rectangle
                // for a text wider than the row, less the margin it keeps on
                // both sides.
                const int margin = pixelMetric(PM_FocusFrameHMargin, nullptr, widget) + 1;
                QStyleOptionViewItem wide(*item);
                wide.text = QString(item->rect.width() + 1, QLatin1Char('M'));
                room = subElementRect(SE_ItemViewItemText, &wide, widget).width() - 2 * margin;
            }
        QProxyStyle::drawControl(element, option, painter, widget);
    }
    mutable QStyleOptionViewItem drawn;
    mutable int room = 0;
};

} // namespace

class TestHitDelegate : public QObject {
    Q_OBJECT
private slots:
    void nameKeptWhole_data();
    void nameKeptWhole();
};

void TestHitDelegate::nameKeptWhole_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("overPx"); // how much wider than the list's text room the path is
    const QString latin = QStringLiteral("/mnt/archive/B2/site/1F notes.dwg");
    const QString chinese = QStringLiteral("/mnt/图纸/B2/节点/总平面图 第二版.dwg");
    for (const QString &path : {latin, chinese})
        for (int over : {-2, -1, 0, 1, 2, 3, 8, 40}) {
            const QByteArray name = (path == latin ? "latin " : "chinese ") + QByteArray::number(over) + " px";
            QTest::newRow(name.constData()) << path << over;
        }
    // A file name that alone is wider than the list.
    QTest::newRow("name alone wider") << QStringLiteral("/r/结构设计总说明（含基础及地下室）第三版修改稿.dwg") << 200;
}

// The whole file name with its extension shows in every row; a path that
// does not fit loses the middle of its folders, a name too wide alone its
// own middle, and the style is told to cut nothing more: a path a fraction
// of a pixel wider than the list is not cut at its end.
void TestHitDelegate::nameKeptWhole()
{
    QFETCH(QString, path);
    QFETCH(int, overPx);
    RecordingStyle style;
    QListView list;
    list.setStyle(&style);
    list.setItemDelegate(new HitDelegate(&list));
    HitModel model;
    model.setHits({path.toUtf8()});
    list.setModel(&model);

    // First find the text room of a row of some width, then draw the row as
    // wide as the path needs, give or take `overPx`.
    QPixmap canvas(800, 40);
    QPainter painter(&canvas);
    const auto draw = [&](int width) {
        QStyleOptionViewItem option;
        option.initFrom(list.viewport());
        option.widget = &list;
        option.font = list.font();
        option.fontMetrics = list.fontMetrics();
        option.rect = QRect(0, 0, width, 20);
        list.itemDelegate()->paint(&painter, option, model.index(0));
    };
    draw(300);
    const int slack = 300 - style.room;
    const QFontMetricsF metrics(list.font());
    const int pathPx = int(std::ceil(metrics.horizontalAdvance(path)));
    draw(pathPx - overPx + slack);
    const int room = pathPx - overPx;
    QCOMPARE(style.room, room);

    const QString shown = style.drawn.text;
    const QString name = path.section(QLatin1Char('/'), -1);
    QCOMPARE(style.drawn.textElideMode, Qt::ElideNone);
    QVERIFY2(metrics.horizontalAdvance(shown) <= room, qPrintable(shown));
    if (metrics.horizontalAdvance(path) <= room) {
        QCOMPARE(shown, path);
    } else if (overPx < 100) {
        QVERIFY2(shown.endsWith(QLatin1Char('/') + name), qPrintable(shown));
        QVERIFY2(shown.contains(QChar(0x2026)), qPrintable(shown));
        QVERIFY2(shown.startsWith(path.left(2)), qPrintable(shown));
    } else {
        // The name's middle left out: its start and its extension stay.
        QVERIFY2(shown.endsWith(QStringLiteral(".dwg")), qPrintable(shown));
        QVERIFY2(shown.startsWith(name.left(1)), qPrintable(shown));
        QVERIFY2(shown.contains(QChar(0x2026)), qPrintable(shown));
    }
}

QTEST_MAIN(TestHitDelegate)
#include "test_hitdelegate.moc"
