/*
 * Glimmerpane renders a preview picture of a drawing file and writes it to a second path,
 * answering with a QVariant holding a bool. A process-wide atomic counter tracks live instances,
 * so the library's unload check knows when none remain. The two-argument overload fills in the
 * default picture size.
 */
#include "glimmerpane/glimmerpane.h"

#include "drawing/preview.h"

#include <atomic>

#include <sys/stat.h>

namespace kestrune {

namespace {

std::atomic<int> g_live{0};

// Compares device and inode, so two paths to one file through a link count as the same. If either
// stat fails, for instance when the bitmap does not exist yet, the result is false.
bool sameFile(const QByteArray &a, const QByteArray &b)
{
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.constData(), &sa) == 0 && ::stat(b.constData(), &sb) == 0
           && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace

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
    return GetDrawingPreview(drawing, bitmap, drawing::kDefaultPictureSize.width(),
                             drawing::kDefaultPictureSize.height());
}

QVariant Glimmerpane::GetDrawingPreview(const QByteArray &drawing, QByteArray &bitmap, int width, int height)
{
    // Any side outside 1..kMaxPictureSide is refused before the drawing is read.
    if (width < 1 || height < 1 || width > drawing::kMaxPictureSide || height > drawing::kMaxPictureSide)
        return QVariant(false);
    // Whatever happens inside, the caller gets an answer, never an exception.
    try {
        const drawing::Preview preview = drawing::readPreviewFile(drawing, {QSize(width, height), false});
        // Never write the picture over the drawing it came from.
        if (!preview.ok() || sameFile(drawing, bitmap))
            return QVariant(false);
        // The answer is the write's own success or failure.
        return QVariant(drawing::writeFileWhole(bitmap, preview.bmp));
    } catch (...) {
        return QVariant(false);
    }
}

} // namespace kestrune
