// Listing hits on the window's thread: the hit list's model and view against
// the item list the dialog filled before, in the same build.
//
//   kestrune-hitlist-bench model|items [HITS]   (offscreen unless QT_QPA_PLATFORM is set)
//
// Times setting the list and showing it painted, median of 5 after one
// round not counted (the first paint loads fonts whatever the list), and the
// process's peak RSS; one way per process so the RSS is its own.
#include "search/paths.h"
#include "ui/main/hitlist.h"
#include "ui/main/hitmodel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QListView>
#include <QListWidget>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace kestrune;

namespace {

long peakRssKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const bool items = argc > 1 && QByteArray(argv[1]) == "items";
    const int count = argc > 2 ? std::max(1, atoi(argv[2])) : 100000;

    // Paths as a search gives them: folder by folder, some names not UTF-8.
    PathList hits;
    hits.reserve(count);
    for (int i = 0; i < count; ++i) {
        QByteArray name = i % 10 == 0 ? QByteArray::fromHex("d6dcb1dfc6bdc3e6cdbc") : QByteArray("平面图");
        hits.append("/data/proj/d" + QByteArray::number(i / 10) + "/图纸/" + name + QByteArray::number(i) + ".dwg");
    }

    QListView *view = nullptr;
    HitModel *model = nullptr;
    QListWidget *widget = nullptr;
    if (items) {
        widget = new QListWidget;
        view = widget;
    } else {
        view = new QListView;
        model = new HitModel(view);
        view->setModel(model);
    }
    view->setUniformItemSizes(true);
    view->setItemDelegate(new HitDelegate(view));
    view->resize(600, 400);
    view->show();
    if (!QTest::qWaitForWindowExposed(view))
        std::fputs("the list was not exposed; figures include no painting\n", stderr);

    std::vector<double> times;
    for (int run = 0; run < 6; ++run) {
        if (widget)
            widget->clear();
        else
            model->clear();
        QCoreApplication::processEvents();
        QElapsedTimer clock;
        clock.start();
        if (widget) {
            // What the dialog did before: a text per hit, then the items.
            QStringList texts;
            texts.reserve(hits.size());
            for (const QByteArray &hit : std::as_const(hits))
                texts.append(readableText(hit));
            widget->addItems(texts);
        } else {
            model->setHits(hits);
        }
        view->repaint();
        QCoreApplication::processEvents();
        if (run > 0)
            times.push_back(clock.nsecsElapsed() / 1e6);
    }
    std::sort(times.begin(), times.end());
    std::printf("way=%s hits=%d list_ms_median=%.1f list_ms_max=%.1f rows=%d peak_rss_mib=%.1f\n",
                items ? "items" : "model", count, times[times.size() / 2], times.back(),
                view->model()->rowCount(), peakRssKiB() / 1024.0);
    delete view;
    return 0;
}
