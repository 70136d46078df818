// kestrune thumbnail: the freedesktop thumbnailer. File managers run it in a
// sandbox that sees only /usr (GNOME's bubblewrap), so the preview reader is
// used directly, never through the class registry in the home folder.
#include "app/cli.h"
#include "app/options.h"

#include "drawing/preview.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include <algorithm>
#include <cstdio>

#include <sys/stat.h>

namespace kestrune::cli {

namespace {

const char kThumbnailUsage[] = "Usage: kestrune thumbnail [-s SIZE] [--geometry] DRAWING OUT.png\n";
constexpr int kDefaultSize = 256;
constexpr int kMaxSize = 4096;

void complain(const QByteArray &path, const QString &what)
{
    std::fprintf(stderr, "kestrune: %s: %s\n", path.constData(), what.toLocal8Bit().constData());
}

bool parseSize(const QByteArray &text, int *size)
{
    bool ok = false;
    const int n = text.toInt(&ok);
    if (!ok || n < 1 || n > kMaxSize)
        return false;
    *size = n;
    return true;
}

bool sameFile(const QByteArray &a, const QByteArray &b)
{
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.constData(), &sa) == 0 && ::stat(b.constData(), &sb) == 0
           && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

QSize thumbnailSize(const QSize &stored, int size)
{
    if (stored.isEmpty() || size < 1)
        return {};
    // Fit the box, but blow a small preview up no more than twice: beyond that
    // it is only blur.
    const double factor = std::min({double(size) / stored.width(), double(size) / stored.height(), 2.0});
    return {std::clamp(qRound(stored.width() * factor), 1, size),
            std::clamp(qRound(stored.height() * factor), 1, size)};
}

QImage thumbnailImage(const QImage &preview, int size)
{
    const QSize target = thumbnailSize(preview.size(), size);
    if (target.isEmpty())
        return {};
    if (target == preview.size())
        return preview;
    // Indexed pictures would come out of smooth scaling with an alpha channel
    // they never had.
    const QImage full = preview.convertToFormat(preview.hasAlphaChannel() ? QImage::Format_ARGB32
                                                                          : QImage::Format_RGB32);
    return full.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

} // namespace

int thumbnail(const Args &args)
{
    int size = kDefaultSize;
    bool geometry = false;
    const ParsedArgs parsed = readOptions(args, {{"--geometry"}, {"--size", "-s", true}});
    if (!parsed.error.isEmpty()) {
        std::fprintf(stderr, "kestrune: thumbnail: %s\n%s", parsed.error.constData(), kThumbnailUsage);
        return Usage;
    }
    for (const ParsedOption &o : parsed.options) {
        if (o.name == "--geometry") {
            geometry = true;
        } else if (!parseSize(o.value, &size)) {
            std::fprintf(stderr, "kestrune: thumbnail: SIZE must be a whole number from 1 to %d\n%s",
                         kMaxSize, kThumbnailUsage);
            return Usage;
        }
    }
    const Args &files = parsed.operands;
    if (files.size() != 2 || files[0].isEmpty() || files[1].isEmpty()) {
        std::fputs(kThumbnailUsage, stderr);
        return Usage;
    }
    const QByteArray &drawing = files[0];
    const QByteArray &out = files[1];

    // Refuses FIFOs, devices and folders without waiting on them.
    drawing::DrawRequest request{QSize(size, size), true};
    request.preferGeometry = geometry;
    const drawing::Preview preview = drawing::readPreviewFile(drawing, request);
    if (preview.outcome == drawing::Outcome::Unreadable) {
        complain(drawing, preview.message);
        return Usage;
    }
    if (!preview.ok()) {
        complain(drawing, QStringLiteral("holds no preview picture (or is not a drawing)"));
        return Nothing;
    }
    const QImage picture = thumbnailImage(QImage::fromData(preview.bmp, "BMP"), size);
    if (picture.isNull()) {
        complain(drawing, QStringLiteral("its preview picture cannot be decoded"));
        return Nothing;
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    // zlib's fastest level: file managers make thumbnails by the hundred and
    // keep them; a few percent more bytes cost less than the time.
    writer.setQuality(80);
    if (!writer.write(picture)) {
        complain(out, writer.errorString());
        return Usage;
    }
    if (sameFile(drawing, out)) {
        complain(out, QStringLiteral("is the drawing itself"));
        return Usage;
    }
    QString error;
    if (!drawing::writeFileWhole(out, png, &error)) {
        complain(out, QStringLiteral("cannot be written: ") + error);
        return Usage;
    }
    return Ok;
}

} // namespace kestrune::cli
