// The checklist window's cascade over a large scanned tree: how long one
// toggled mark takes to carry over, and how long the window goes without
// handling its events meanwhile; opening the window and "全部选择"; the filter
// box, each key typed until the rows are painted. Run by hand; prints
// figures and ratios against the targets (a second for the cascade, 100 ms
// between events, 150 ms to open and to select all, 50 ms a key).
//
//   kestrune-checklist-bench [ENTRIES]           (offscreen unless QT_QPA_PLATFORM is set)
#include "ui/shared/module3.h"
#include "ui/folders/checklistmodel.h"
#include "ui/folders/folderwindowsimpl.h"
#include "ui/folders/frmsetsubpath.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QAbstractButton>
#include <QLineEdit>
#include <QListView>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace kestrune;

namespace {

struct Gaps {
    QElapsedTimer clock;
    qint64 last = 0;
    qint64 longest = 0;
    int ticks = 0;
    void tick()
    {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        last = now;
        ++ticks;
    }
    void restart()
    {
        clock.start();
        last = 0;
        longest = 0;
        ticks = 0;
    }
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int entries = argc > 1 ? std::max(3, atoi(argv[1])) : 100000;

    // A scanned tree in pre-order: the root, one folder holding everything
    // else, and its sub-folders two levels deep; plus siblings that share
    // the folder's name as a prefix, which must not take its mark.
    PathList tree{"/data", "/data/proj"};
    for (int i = 0; tree.size() < entries; ++i) {
        const QByteArray sub = "/data/proj/d" + QByteArray::number(i);
        tree.append(sub);
        for (int j = 0; j < 9 && tree.size() < entries - 100; ++j)
            tree.append(sub + "/图纸" + QByteArray::number(j));
        if (i % 1000 == 0 && tree.size() < entries)
            tree.append("/data/project" + QByteArray::number(i));
    }
    module3().Folderlist = tree;

    FolderWindowsImpl windows;
    QElapsedTimer load;
    load.start();
    windows.showChecklist(nullptr, false);
    frmSetsubpath *window = windows.checklist();
    if (!QTest::qWaitForWindowExposed(window))
        std::fputs("the window was not exposed; figures include no painting\n", stderr);
    const double loadMs = load.nsecsElapsed() / 1e6;
    auto *list = window->findChild<QListView *>(QStringLiteral("List1"));
    QAbstractItemModel *model = list->model();
    const auto markOf = [model](int row) {
        return model->index(row, 0).data(Qt::CheckStateRole).value<Qt::CheckState>();
    };
    list->setCurrentIndex(model->index(1, 0));

    // A timer that fires whenever the window handles its events.
    Gaps gaps;
    QTimer ticker;
    ticker.setInterval(0);
    QObject::connect(&ticker, &QTimer::timeout, [&] { gaps.tick(); });
    ticker.start();

    std::vector<double> times, longest;
    int unchanged = 0;
    for (int run = 0; run < 6; ++run) {
        const Qt::CheckState mark = run % 2 ? Qt::Checked : Qt::Unchecked;
        QCoreApplication::processEvents();
        gaps.restart();
        QElapsedTimer clock;
        clock.start();
        // What a user's toggle of the folder's mark runs (keyboard or mouse).
        model->setData(model->index(1, 0), mark, Qt::CheckStateRole);
        times.push_back(clock.nsecsElapsed() / 1e6);
        gaps.tick();
        longest.push_back(gaps.longest / 1e6);
        int wrong = 0;
        for (int i = 1; i < model->rowCount(); ++i) {
            const bool inside = tree[i].startsWith("/data/proj/") || tree[i] == "/data/proj";
            if (inside != (markOf(i) == mark) && inside)
                ++wrong;
            if (!inside && markOf(i) != Qt::Checked)
                ++wrong;
        }
        unchanged += wrong;
    }
    ticker.stop();

    // "全部选择" with half the marks off, painted.
    std::vector<double> selectAll;
    auto *all = window->findChild<QAbstractButton *>(QStringLiteral("Command3"));
    auto *none = window->findChild<QAbstractButton *>(QStringLiteral("Command4"));
    for (int run = 0; run < 5; ++run) {
        none->click();
        QCoreApplication::processEvents();
        QElapsedTimer clock;
        clock.start();
        all->click();
        QCoreApplication::processEvents();
        selectAll.push_back(clock.nsecsElapsed() / 1e6);
    }
    for (int i = 0; i < model->rowCount(); ++i)
        unchanged += markOf(i) != Qt::Checked;

    // The filter box: keys typed one by one (each narrows what the one
    // before showed), a text pasted at once, the box emptied; each until
    // the list is painted. Then pinyin on the model alone.
    auto *filter = window->findChild<QLineEdit *>(QStringLiteral("Txtfilter"));
    const auto timed = [&](const std::function<void()> &step) {
        QCoreApplication::processEvents();
        QElapsedTimer clock;
        clock.start();
        step();
        list->viewport()->repaint();
        return clock.nsecsElapsed() / 1e6;
    };
    std::vector<double> keys;
    for (const char c : QByteArray("d123"))
        keys.push_back(timed([&] { QTest::keyClick(filter, c); }));
    const int typedRows = model->rowCount();
    const double pasted = timed([&] { filter->setText(QStringLiteral("图纸7")); });
    const int pastedRows = model->rowCount();
    const double cleared = timed([&] { filter->clear(); });
    auto *marks = qobject_cast<ChecklistModel *>(model);
    const double pinyin = timed([&] { marks->setFilter(QStringLiteral("tz7"), true); });
    const int pinyinRows = model->rowCount();
    marks->setFilter(QString(), false);

    const double t = median(times);
    const double worst = *std::max_element(times.begin(), times.end());
    const double gap = *std::max_element(longest.begin(), longest.end());
    std::printf("checklist cascade, %d entries (%s)\n", model->rowCount(),
                qPrintable(QGuiApplication::platformName()));
    std::printf("  load and show          %8.1f ms   ratio to 150 ms     %.3f\n", loadMs, loadMs / 150);
    const double all5 = median(selectAll);
    std::printf("  select all, median     %8.1f ms   ratio to 150 ms     %.3f\n", all5, all5 / 150);
    std::printf("  cascade, median of 6   %8.1f ms   ratio to 1 s target %.3f\n", t, t / 1000);
    std::printf("  cascade, slowest       %8.1f ms\n", worst);
    std::printf("  longest event gap      %8.1f ms   ratio to 100 ms     %.3f\n", gap, gap / 100);
    const double slowestKey = *std::max_element(keys.begin(), keys.end());
    std::printf("  filter, keys of d123   %8.1f ms   slowest key, to 50 ms %.3f (first %.1f ms, %d rows left)\n",
                slowestKey, slowestKey / 50, keys.front(), typedRows);
    std::printf("  filter, pasted 图纸7   %8.1f ms   ratio to 50 ms      %.3f (%d rows)\n", pasted, pasted / 50,
                pastedRows);
    std::printf("  filter emptied         %8.1f ms   ratio to 50 ms      %.3f\n", cleared, cleared / 50);
    std::printf("  filter, pinyin tz7     %8.1f ms   ratio to 50 ms      %.3f (%d rows)\n", pinyin, pinyin / 50,
                pinyinRows);
    std::printf("  marks wrong afterwards %8d\n", unchanged);
    windows.unloadChecklist();
    return unchanged == 0 ? 0 : 1;
}
