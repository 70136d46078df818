// libFuzzer target: DXF geometry drawn from arbitrary bytes, with fonts (a GUI
// application on the offscreen platform), and the same bytes' texts listed.
// Besides crashes, memory errors and undefined behaviour it stops on a drawing
// that outlasts the time limit.
#include "drawing/render.h"
#include "drawing/texts.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QGuiApplication>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QGuiApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace kestrune::drawing;
    QBuffer buffer;
    buffer.setData(reinterpret_cast<const char *>(data), qsizetype(size));
    buffer.open(QIODevice::ReadOnly);
    QElapsedTimer clock;
    clock.start();
    DrawReport report;
    const QImage image = drawDxf(buffer, {QSize(161, 97), false}, &report);
    // Sanitizers slow everything several times over; the limit still holds at a multiple.
    if (clock.elapsed() > 8 * limits::kMilliseconds) {
        std::fprintf(stderr, "drawing took %lld ms\n", qint64(clock.elapsed()));
        std::abort();
    }
    if (!image.isNull() && image.size() != QSize(161, 97))
        std::abort();
    // The listing also keeps what is not drawn (invisible attributes).
    buffer.seek(0);
    clock.restart();
    const DrawingTexts texts = readTexts(buffer);
    if (clock.elapsed() > 8 * limits::kMilliseconds) {
        std::fprintf(stderr, "listing texts took %lld ms\n", qint64(clock.elapsed()));
        std::abort();
    }
    if ((texts.outcome == DrawingTexts::Outcome::Read) != !image.isNull())
        std::abort();
    return 0;
}
