// Timing DXF drawing: drawings of 1, 10 and 40 MB of geometry made in a
// scratch folder, each drawn at the dialog's preview size; the median time
// and the memory drawing takes beyond what the process held before.
//
//   kestrune-dxfdraw-bench [--rounds N] [--size WxH] --scratch DIR [MB ...]
#include "drawing/render.h"
#include "drawing/preview.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include <time.h>

using namespace kestrune::drawing;

namespace {

// Finds the first line of /proc/self/status that starts with field and returns the first number
// after it, or -1 if the file cannot be opened or no line matches; for "VmRSS:    12345 kB" the
// field is cut off, the rest trimmed to "12345 kB", and 12345 is returned. Passing the colon with
// the name keeps one field from matching a longer one.
qint64 statusKiB(const char *field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').first().toLongLong();
    return -1;
}

// CPU time of this process: on a busy machine the wall clock says little.
qint64 cpuMs()
{
    timespec t {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    // Whole seconds and nanoseconds both become milliseconds, so 2 s and 345678901 ns give 2345.
    return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Resets the peak of resident memory to what is resident now.
void resetPeak()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

// A drawing of about `megabytes` of entities of every common kind, spread
// over a square, with a few blocks inserted many times.
QByteArray makeDrawing(int megabytes)
{
    // Seeding with the size makes each size give the same drawing on every run, so timings of the
    // same file stay comparable.
    QRandomGenerator random{quint32(megabytes)};
    // Each call draws a uniform value from 0 up to range, written with six decimals.
    auto r = [&](double range) { return QByteArray::number(random.generateDouble() * range, 'f', 6); };
    QByteArray d;
    // The extra 64 KiB covers the header, tables and blocks, and the last entity that carries the
    // size past the target.
    d.reserve(qsizetype(megabytes) * 1024 * 1024 + 65536);
    d += "0\nSECTION\n2\nHEADER\n9\n$ACADVER\n1\nAC1015\n9\n$DWGCODEPAGE\n3\nANSI_936\n0\nENDSEC\n";
    d += "0\nSECTION\n2\nTABLES\n0\nTABLE\n2\nLAYER\n";
    for (int i = 0; i < 8; ++i)
        d += "0\nLAYER\n2\nL" + QByteArray::number(i) + "\n70\n0\n62\n" + QByteArray::number(i + 1) + "\n";
    d += "0\nENDTAB\n0\nENDSEC\n0\nSECTION\n2\nBLOCKS\n";
    // The DOOR block, one line and one arc, is what the INSERT entities place.
    d += "0\nBLOCK\n8\n0\n2\nDOOR\n70\n0\n10\n0\n20\n0\n30\n0\n"
         "0\nLINE\n8\n0\n10\n0\n20\n0\n30\n0\n11\n0\n21\n9\n31\n0\n"
         "0\nARC\n8\n0\n10\n0\n20\n0\n30\n0\n40\n9\n50\n0\n51\n90\n0\nENDBLK\n8\n0\n";
    d += "0\nENDSEC\n0\nSECTION\n2\nENTITIES\n";
    const qsizetype target = qsizetype(megabytes) * 1024 * 1024;
    int n = 0;
    // The size is checked only between entities, so the result ends a little over the target
    // before the closing section.
    while (d.size() < target) {
        const QByteArray layer = "L" + QByteArray::number(n % 8);
        // Every ten entities hold four lines, two closed six-vertex polylines, one circle, one
        // arc, one text and one insert of DOOR.
        switch (n % 10) {
        case 0: case 1: case 2: case 3:
            d += "0\nLINE\n8\n" + layer + "\n10\n" + r(10000) + "\n20\n" + r(10000) + "\n30\n0.0\n11\n" + r(10000)
                 + "\n21\n" + r(10000) + "\n31\n0.0\n";
            break;
        case 4: case 5: {
            d += "0\nLWPOLYLINE\n8\n" + layer + "\n90\n6\n70\n1\n";
            for (int v = 0; v < 6; ++v)
                d += "10\n" + r(10000) + "\n20\n" + r(10000) + "\n42\n" + (v == 2 ? r(1) : QByteArray("0")) + "\n";
            break;
        }
        case 6:
            d += "0\nCIRCLE\n8\n" + layer + "\n10\n" + r(10000) + "\n20\n" + r(10000) + "\n30\n0.0\n40\n" + r(200) + "\n";
            break;
        case 7:
            d += "0\nARC\n8\n" + layer + "\n10\n" + r(10000) + "\n20\n" + r(10000) + "\n30\n0.0\n40\n" + r(200)
                 + "\n50\n" + r(360) + "\n51\n" + r(360) + "\n";
            break;
        case 8:
            d += "0\nTEXT\n8\n" + layer + "\n10\n" + r(10000) + "\n20\n" + r(10000) + "\n30\n0.0\n40\n" + r(50)
                 + "\n1\nROOM \xB7\xBF\xBC\xE4 " + QByteArray::number(n) + "\n";
            break;
        default:
            d += "0\nINSERT\n8\n" + layer + "\n2\nDOOR\n10\n" + r(10000) + "\n20\n" + r(10000) + "\n30\n0.0\n50\n"
                 + r(360) + "\n";
            break;
        }
        ++n;
    }
    d += "0\nENDSEC\n0\nEOF\n";
    return d;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt's messages are dropped so that they never break into the printed table.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    QGuiApplication app(argc, argv);
    int rounds = 7;
    QSize size = kDefaultPictureSize;
    QString scratch;
    std::vector<int> sizes;
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--rounds") && i + 1 < args.size())
            rounds = std::max(1, args[++i].toInt());
        else if (args[i] == QLatin1String("--scratch") && i + 1 < args.size())
            scratch = args[++i];
        else if (args[i] == QLatin1String("--size") && i + 1 < args.size()) {
            const QStringList wh = args[++i].split(u'x');
            // A size without an x, such as "640", gets height 0, because the missing part reads as
            // 0.
            size = QSize(wh.value(0).toInt(), wh.value(1).toInt());
        } else
            sizes.push_back(args[i].toInt());
    }
    if (scratch.isEmpty()) {
        std::fputs("usage: kestrune-dxfdraw-bench [--rounds N] [--size WxH] --scratch DIR [MB ...]\n", stderr);
        return 2;
    }
    if (sizes.empty())
        sizes = {1, 10, 40};
    QDir().mkpath(scratch);
    std::printf("%-8s %10s %10s %10s %12s %10s %11s %s\n", "drawing", "median ms", "max ms", "CPU ms", "extra MiB",
                "entities", "primitives", "limit");
    for (int mb : sizes) {
        const QString path = scratch + QStringLiteral("/geometry-%1MB.dxf").arg(mb);
        // A drawing already in the scratch folder is reused as it is, never made again.
        if (!QFile::exists(path)) {
            QFile f(path);
            if (!f.open(QIODevice::WriteOnly) || f.write(makeDrawing(mb)) < 0)
                return 1;
        }
        std::vector<qint64> times;
        std::vector<qint64> cpu;
        qint64 extra = 0;
        DrawReport report;
        for (int round = 0; round < rounds; ++round) {
            // The peak is reset and the resident size read before drawing, so VmHWM minus before
            // is what this round added; the largest such value over all rounds is reported.
            resetPeak();
            const qint64 before = statusKiB("VmRSS:");
            QElapsedTimer clock;
            clock.start();
            const qint64 cpuBefore = cpuMs();
            QFile f(path);
            f.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
            // The report is filled again each round, so the entities and primitives printed are
            // those of the last round.
            const QImage image = drawDxf(f, {size, false}, &report);
            times.push_back(clock.elapsed());
            cpu.push_back(cpuMs() - cpuBefore);
            extra = std::max(extra, statusKiB("VmHWM:") - before);
            if (image.isNull())
                return 1;
        }
        // After sorting, the middle element is the median, so 7 rounds give the 4th fastest, and
        // the last element is the slowest.
        std::sort(times.begin(), times.end());
        std::sort(cpu.begin(), cpu.end());
        // The extra memory is kept in KiB and divided by 1024 to print MiB.
        std::printf("%-8s %10lld %10lld %10lld %12.1f %10lld %11lld %s\n", qPrintable(QStringLiteral("%1 MB").arg(mb)),
                    times[times.size() / 2], times.back(), cpu[cpu.size() / 2], extra / 1024.0, report.entities,
                    report.primitives, report.limited ? qPrintable(report.limit) : "-");
    }
    return 0;
}
