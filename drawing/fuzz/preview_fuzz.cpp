// libFuzzer target: the preview reader on arbitrary bytes. Besides crashes and
// memory errors it stops on a picture that Qt cannot load back.
#include "drawing/preview.h"

#include <QImage>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace kestrune::drawing;
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    const Preview p = readPreview(bytes);
    if (!p.ok())
        return 0;
    const QImage image = QImage::fromData(p.bmp, "BMP");
    if (image.isNull() || image.size() != p.size) {
        std::fprintf(stderr, "picture %dx%d does not load back (%dx%d)\n", p.size.width(),
                     p.size.height(), image.width(), image.height());
        std::abort();
    }
    return 0;
}
