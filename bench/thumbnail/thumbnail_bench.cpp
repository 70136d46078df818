// Timing `kestrune thumbnail` against `kestrune preview` plus the PNG encoding
// of its picture, on the sample drawings that hold a preview.
//
//   kestrune-thumbnail-bench [--rounds N] --kestrune PATH --scratch DIR SAMPLES_DIR
//
// In process: the thumbnail command's own function (read, decode, scale,
// encode, write) against the preview component's work (read, write the BMP)
// plus encoding that picture as PNG at its stored size and writing it. As
// processes: the `kestrune thumbnail` and `kestrune preview` commands (the
// latter through a class registry made for the run) plus the same encoding.
// Warm cache; each round runs every case once, the order rotating.
#include "app/cli.h"
#include "drawing/preview.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QImageWriter>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

using namespace kestrune;

namespace {

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double timeMs(const std::function<void()> &f)
{
    QElapsedTimer t;
    t.start();
    f();
    return t.nsecsElapsed() / 1e6;
}

bool runProcess(const QString &program, const QStringList &args, const QProcessEnvironment &env)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int rounds = 100;
    QString kestrune, scratch, samples;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc)
            rounds = std::max(3, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--kestrune") && i + 1 < argc)
            kestrune = QString::fromLocal8Bit(argv[++i]);
        else if (!std::strcmp(argv[i], "--scratch") && i + 1 < argc)
            scratch = QString::fromLocal8Bit(argv[++i]);
        else
            samples = QString::fromLocal8Bit(argv[i]);
    }
    if (kestrune.isEmpty() || scratch.isEmpty() || samples.isEmpty()) {
        std::fputs("usage: kestrune-thumbnail-bench [--rounds N] --kestrune PATH --scratch DIR SAMPLES_DIR\n", stderr);
        return 2;
    }
    QDir().mkpath(scratch);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), scratch + QStringLiteral("/config"));
    if (!runProcess(kestrune, {QStringLiteral("register")}, env)) {
        std::fputs("kestrune register failed\n", stderr);
        return 1;
    }
    const QByteArray bmpOut = QFile::encodeName(scratch + QStringLiteral("/preview.bmp"));
    const QByteArray pngOut = QFile::encodeName(scratch + QStringLiteral("/encoded.png"));
    const QByteArray thumbOut = QFile::encodeName(scratch + QStringLiteral("/thumbnail.png"));

    // The PNG encoding of a preview picture at its stored size, written out.
    auto encode = [&](const QByteArray &bmp) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter(&buffer, "png").write(QImage::fromData(bmp, "BMP"));
        drawing::writeFileWhole(pngOut, png);
    };

    std::printf("%-24s %9s | %8s %8s %8s %6s | %8s %8s %8s %6s\n", "drawing (DWG)", "stored",
                "preview", "+png", "thumb", "ratio", "preview", "+png", "thumb", "ratio");
    std::printf("%-24s %9s | %35s | %35s\n", "", "", "in process, median ms", "as processes, median ms");
    std::vector<double> ratiosIn, ratiosProc;
    const QStringList names = QDir(samples).entryList({QStringLiteral("*.dwg")}, QDir::Files, QDir::Name);
    for (const QString &name : names) {
        const QByteArray path = QFile::encodeName(samples + QLatin1Char('/') + name);
        const drawing::Preview stored = drawing::readPreviewFile(path);
        if (!stored.ok())
            continue;
        const cli::Args thumbArgs{"-s", "256", path, thumbOut};
        std::vector<std::function<void()>> cases = {
            [&] { drawing::writeFileWhole(bmpOut, drawing::readPreviewFile(path).bmp); },
            [&] { encode(stored.bmp); },
            [&] { cli::thumbnail(thumbArgs); },
            [&] { runProcess(kestrune, {QStringLiteral("preview"), QFile::decodeName(path), QFile::decodeName(bmpOut)}, env); },
            [&] { runProcess(kestrune, {QStringLiteral("thumbnail"), QStringLiteral("-s"), QStringLiteral("256"),
                                        QFile::decodeName(path), QFile::decodeName(thumbOut)}, env); },
        };
        std::vector<std::vector<double>> times(cases.size());
        for (int round = 0; round <= rounds; ++round) {
            for (size_t k = 0; k < cases.size(); ++k) {
                const size_t c = (k + size_t(round)) % cases.size();
                const double ms = timeMs(cases[c]);
                if (round > 0) // the first round warms up
                    times[c].push_back(ms);
            }
        }
        const double p = median(times[0]), e = median(times[1]), t = median(times[2]);
        const double pp = median(times[3]), tp = median(times[4]);
        ratiosIn.push_back(t / (p + e));
        ratiosProc.push_back(tp / (pp + e));
        std::printf("%-24s %4dx%-4d | %8.3f %8.3f %8.3f %5.2fx | %8.2f %8.3f %8.2f %5.2fx\n", qPrintable(name),
                    stored.size.width(), stored.size.height(), p, e, t, t / (p + e), pp, e, tp, tp / (pp + e));
    }
    std::printf("worst ratio (target <= 2.00): in process %.2fx, as processes %.2fx\n",
                ratiosIn.empty() ? 0 : *std::max_element(ratiosIn.begin(), ratiosIn.end()),
                ratiosProc.empty() ? 0 : *std::max_element(ratiosProc.begin(), ratiosProc.end()));
    return 0;
}
