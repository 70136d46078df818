// The search dialog as a host shows it, timed from inside the process.
//
//   kestrune-ui-bench open ROOT         start to the first painted completion
//                                       text of the scan, then Esc; then the
//                                       scan alone for comparison
//   kestrune-ui-bench search ROOT TEXT  after the scan, a search with the
//                                       window asked to repaint every 16 ms:
//                                       the gaps between its repaints
//
// Settings go to $XDG_CONFIG_HOME (the run script gives a fresh one). One
// line of "key=value" pairs on standard output.
#include "platform/objects.h"
#include "search/scan.h"
#include "search/search.h"
#include "settings/settings.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace kestrune;

namespace {

// The process's peak resident set (VmHWM), KiB; -1 when unknown.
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

QElapsedTimer g_clock; // from the start of main

double ms()
{
    return double(g_clock.nsecsElapsed()) / 1e6;
}

QWidget *form()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->objectName() == QLatin1String("Form1") && w->isVisible())
            return w;
    }
    return nullptr;
}

void pressEsc()
{
    if (QWidget *f = form()) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(f, &press);
    }
}

// Watches every paint of the component's windows.
class Watcher : public QObject {
public:
    bool search = false;
    QString text;
    double shown = -1, painted = -1, scanStart = -1, scanDone = -1, searchStart = -1, searchDone = -1;
    std::vector<double> paints; // of the whole window, while searching
    QTimer repaint;

    Watcher()
    {
        repaint.setInterval(16);
        connect(&repaint, &QTimer::timeout, this, [] {
            if (QWidget *f = form())
                f->update();
        });
    }

    bool eventFilter(QObject *o, QEvent *e) override
    {
        if (e->type() == QEvent::Show && o->objectName() == QLatin1String("Form1") && shown < 0)
            shown = ms();
        if (e->type() == QEvent::Paint) {
            if (o->objectName() == QLatin1String("Form1") && painted < 0)
                painted = ms();
            if (o->objectName() == QLatin1String("Form1") && searchStart >= 0 && searchDone < 0)
                paints.push_back(ms());
            if (o->objectName() == QLatin1String("Label5"))
                label(static_cast<QLabel *>(o)->text());
        }
        return false;
    }

    void label(const QString &t)
    {
        if (scanStart < 0 && t.startsWith(QStringLiteral("正在查找所有目录")))
            scanStart = ms();
        if (scanDone < 0 && t.startsWith(QStringLiteral("目录查找完成"))) {
            scanDone = ms();
            QTimer::singleShot(0, this, [this] { search ? startSearch() : pressEsc(); });
        } else if (searchStart >= 0 && searchDone < 0 && t.startsWith(QStringLiteral("查找完成"))) {
            searchDone = ms();
            status = t;
            repaint.stop();
            QTimer::singleShot(0, this, &pressEsc);
        }
    }

    void startSearch()
    {
        QWidget *f = form();
        f->findChild<QLineEdit *>(QStringLiteral("Txtdwgname"))->setText(text);
        repaint.start();
        searchStart = ms();
        paints.push_back(searchStart);
        f->findChild<QAbstractButton *>(QStringLiteral("Command1"))->click();
    }

    QString status;
};

} // namespace

int main(int argc, char **argv)
{
    g_clock.start();
    if (argc < 3 || (QByteArray(argv[1]) == "search" && argc < 4)) {
        std::fputs("usage: kestrune-ui-bench open ROOT | search ROOT TEXT\n", stderr);
        return 2;
    }
    const bool searching = QByteArray(argv[1]) == "search";
    const QByteArray root = argv[2];
    QApplication app(argc, argv);
    const double appMade = ms();
    settings::save(QStringLiteral("Dwgpath"), QFile::decodeName(root) + settings::kCrLf);
    settings::save(QStringLiteral("openwhileone"), QStringLiteral("0"));
    settings::save(QStringLiteral("usesaveDwgpath"), QStringLiteral("0"));
    settings::save(QStringLiteral("sDwgpath"), QString());

    // The scan alone, warm, as the dialog's walk runs it but without a window;
    // before and after the dialog, so neither side has the cache to itself.
    QElapsedTimer t;
    t.start();
    PathList folders;
    Collectfolders(root, folders);
    double scanAlone = double(t.nsecsElapsed()) / 1e6;

    Watcher watcher;
    watcher.search = searching;
    if (searching)
        watcher.text = QString::fromLocal8Bit(argv[3]);
    app.installEventFilter(&watcher);

    const double before = ms();
    ObjectPtr quendrix = CreateObject(QStringLiteral("Velbrook.Quendrix"));
    if (!quendrix) {
        std::fputs("kestrune-ui-bench: Velbrook.Quendrix not available\n", stderr);
        return 1;
    }
    QVariantList args{QVariant()};
    const CallResult r = callByName(quendrix.get(), "Showform", args);
    const double closed = ms();
    // The dialog's own peak, before this process searches again alone.
    const double peakMiB = double(peakRssKiB()) / 1024;
    app.removeEventFilter(&watcher);
    if (!r.ok || watcher.scanDone < 0) {
        std::fputs("kestrune-ui-bench: the dialog did not complete its scan\n", stderr);
        return 1;
    }

    t.restart();
    folders.clear();
    Collectfolders(root, folders);
    scanAlone = (scanAlone + double(t.nsecsElapsed()) / 1e6) / 2;

    if (!searching) {
        // Times from the call of Showform, as a host sees the dialog.
        std::printf("app_ms=%.1f shown_ms=%.1f painted_ms=%.1f scan_start_ms=%.1f done_ms=%.1f "
                    "closed_ms=%.1f scan_in_dialog_ms=%.1f scan_alone_ms=%.1f folders=%lld\n",
                    appMade, watcher.shown - before, watcher.painted - before,
                    watcher.scanStart - before, watcher.scanDone - before, closed - before,
                    watcher.scanDone - watcher.scanStart, scanAlone, qlonglong(folders.size()));
        return 0;
    }
    if (watcher.searchDone < 0) {
        std::fputs("kestrune-ui-bench: the search did not complete\n", stderr);
        return 1;
    }
    std::vector<double> &p = watcher.paints;
    p.push_back(watcher.searchDone);
    std::vector<double> gaps;
    for (size_t i = 1; i < p.size(); ++i)
        gaps.push_back(p[i] - p[i - 1]);
    if (qEnvironmentVariableIsSet("KESTRUNE_BENCH_VERBOSE")) {
        for (size_t i = 1; i < p.size(); ++i) {
            if (p[i] - p[i - 1] > 50)
                std::fprintf(stderr, "gap %.1f ms ending %.1f ms after the start\n", p[i] - p[i - 1],
                             p[i] - watcher.searchStart);
        }
    }
    std::sort(gaps.begin(), gaps.end());
    const double p99 = gaps.empty() ? 0 : gaps[std::min(gaps.size() - 1, size_t(gaps.size() * 0.99))];
    t.restart();
    const SearchOutcome alone = Findinfolders(folders, SearchQuery{watcher.text, {QStringLiteral("dwg")}});
    const double searchAlone = double(t.nsecsElapsed()) / 1e6;
    std::printf("search_ms=%.1f search_alone_ms=%.1f paints=%zu max_gap_ms=%.1f p99_gap_ms=%.1f "
                "peak_rss_mib=%.1f hits=%lld folders=%lld status=%s\n",
                watcher.searchDone - watcher.searchStart, searchAlone, p.size(),
                gaps.empty() ? 0.0 : gaps.back(), p99, peakMiB, qlonglong(alone.hits.size()),
                qlonglong(folders.size()), watcher.status.toUtf8().constData());
    return 0;
}
