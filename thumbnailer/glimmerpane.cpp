/*
 * Counts live Glimmerpane objects in one atomic counter, which the constructor raises, the
 * destructor lowers and liveObjects reads, and turns the preview stored in a drawing into a BMP
 * file.
 */
#include "thumbnailer/glimmerpane.h"

#include "thumbnailer/preview.h"

#include <atomic>

namespace kestrune {

namespace {
std::atomic<int> g_live{0};
}

Glimmerpane::Glimmerpane()
{
    setObjectName(QStringLiteral("Glimmerpane"));
    ++g_live;
}

Glimmerpane::~Glimmerpane()
{
    --g_live;
}

int Glimmerpane::liveObjects()
{
    return g_live.load();
}

QVariant Glimmerpane::GetDrawingPreview(const QByteArray &drawing, QByteArray &bitmap)
{
    // Whatever happens inside, the caller gets an answer, never an exception.
    try {
        const thumbnail::Preview preview = thumbnail::readPreviewFile(drawing);
        // writeFileWhole runs only when the preview was read successfully, because && stops at the
        // first false.
        return QVariant(preview.ok() && thumbnail::writeFileWhole(bitmap, preview.bmp));
    } catch (...) {
        return QVariant(false);
    }
}

} // namespace kestrune
