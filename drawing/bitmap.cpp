// Bitmaps: checking a stored DIB and giving it a file header; PNG to BMP.
#include "drawing/preview.h"
#include "drawing/pictures.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

namespace kestrune::drawing {

namespace {

// Length of the BITMAPFILEHEADER put before a stored DIB.
constexpr qint64 kFileHeaderSize = 14;

// biCompression values of the BMP format.
enum Compression : quint32 { Rgb = 0, Rle8 = 1, Rle4 = 2, BitFields = 3 };

} // namespace

Preview bmpFromDib(const QByteArray &dib)
{
    const auto *p = reinterpret_cast<const uchar *>(dib.constData());
    const qint64 size = dib.size();
    // The fields read below reach biClrUsed at offset 32 to 35, so at least 40 bytes must be
    // present before any is read.
    if (size < 40)
        return failure(Outcome::Damaged, QStringLiteral("bitmap shorter than its header"));
    if (size > kMaxImageBytes)
        return failure(Outcome::Damaged, QStringLiteral("bitmap larger than %1 bytes").arg(kMaxImageBytes));

    const quint32 headerSize = le32(p);
    // Signed 32-bit; a negative height marks rows stored top to bottom.
    const qint64 width = qint32(le32(p + 4));
    const qint64 height = qint32(le32(p + 8));
    const quint16 planes = le16(p + 12);
    const quint16 bpp = le16(p + 14);
    const quint32 compression = le32(p + 16);
    const quint32 colorsUsed = le32(p + 32);

    // BITMAPINFOHEADER and its later extensions (V2, V3, V4, V5).
    if (headerSize != 40 && headerSize != 52 && headerSize != 56 && headerSize != 108
        && headerSize != 124)
        return failure(Outcome::Damaged, QStringLiteral("not a bitmap header (size %1)").arg(headerSize));
    if (planes != 1)
        return failure(Outcome::Damaged, QStringLiteral("bitmap with %1 planes").arg(planes));
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
        return failure(Outcome::Damaged, QStringLiteral("bitmap with %1 bits per pixel").arg(bpp));
    const bool rle = compression == Rle8 || compression == Rle4;
    // Only the pairings the BMP format defines: RLE8 at 8 bits, RLE4 at 4, bit fields at 16 or 32,
    // plain RGB at any depth.
    const bool fitting = compression == Rgb || (compression == Rle8 && bpp == 8)
                         || (compression == Rle4 && bpp == 4)
                         || (compression == BitFields && (bpp == 16 || bpp == 32));
    if (!fitting)
        return failure(Outcome::Damaged,
                       QStringLiteral("bitmap compression %1 at %2 bits").arg(compression).arg(bpp));
    const qint64 rows = height < 0 ? -height : height;
    // RLE bitmaps cannot be top-down, so a negative height with RLE is refused. Both factors are
    // at most 2^31, so the product checked next fits in qint64.
    if (width <= 0 || rows == 0 || (height < 0 && rle))
        return failure(Outcome::Damaged, QStringLiteral("bitmap of %1 x %2").arg(width).arg(height));
    if (width * rows > kMaxPixels)
        return failure(Outcome::Damaged,
                       QStringLiteral("bitmap of %1 x %2 is too large").arg(width).arg(rows));

    // The palette: biClrUsed entries, or all 2^bpp when it is 0; none above 8 bpp
    // unless biClrUsed asks for one.
    const qint64 paletteMax = bpp <= 8 ? (qint64(1) << bpp) : 256;
    // Examples: 4 bpp with biClrUsed 0 gives 16 entries, and 24 bpp gives none. A 24 bpp header
    // asking for 300 exceeds the 256 cap and fails.
    const qint64 colors = colorsUsed != 0 ? qint64(colorsUsed) : (bpp <= 8 ? paletteMax : 0);
    if (colors > paletteMax)
        return failure(Outcome::Damaged, QStringLiteral("bitmap palette of %1 colours").arg(colors));
    // The three colour masks follow a plain 40-byte header; later headers hold them.
    const qint64 masks = compression == BitFields && headerSize == 40 ? 12 : 0;
    // Offset of the pixels inside the DIB. For a 40-byte header at 8 bpp with biClrUsed 0 it is 40
    // + 256 * 4 = 1064. At least one byte must follow it.
    const qint64 pixelOffset = qint64(headerSize) + masks + colors * 4;
    if (pixelOffset >= size)
        return failure(Outcome::Damaged, QStringLiteral("bitmap without pixel data"));
    if (!rle) {
        // Rows are padded to 4 bytes: width 100 at 24 bpp gives (2400 + 31) / 32 * 4 = 300 bytes.
        // RLE data has no length derivable from the dimensions, so it is not checked.
        const qint64 stride = (width * bpp + 31) / 32 * 4;
        if (size - pixelOffset < stride * rows)
            return failure(Outcome::Damaged,
                           QStringLiteral("bitmap holds %1 of %2 pixel bytes")
                               .arg(size - pixelOffset)
                               .arg(stride * rows));
    }

    Preview result;
    result.outcome = Outcome::Picture;
    result.size = QSize(int(width), int(rows));
    // The result is the 14-byte file header, then the DIB unchanged. The header holds "BM", the
    // total length, zero reserved words, and the pixel offset from the file start, 14 + 1064 =
    // 1078 in the example above.
    result.bmp.reserve(kFileHeaderSize + size);
    result.bmp.append("BM", 2);
    appendLe32(result.bmp, quint32(kFileHeaderSize + size));
    appendLe32(result.bmp, 0); // two reserved words
    appendLe32(result.bmp, quint32(kFileHeaderSize + pixelOffset));
    result.bmp.append(dib);
    return result;
}

Preview bmpFromPng(const QByteArray &png)
{
    // The literal holds the 8 signature bytes plus a terminator, so the length is given
    // explicitly.
    static const char signature[] = "\x89PNG\r\n\x1a\n";
    if (!png.startsWith(QByteArrayView(signature, 8)))
        return failure(Outcome::Damaged, QStringLiteral("not a PNG image"));
    if (png.size() > kMaxImageBytes)
        return failure(Outcome::Damaged, QStringLiteral("PNG larger than %1 bytes").arg(kMaxImageBytes));

    QBuffer in;
    in.setData(png);
    in.open(QIODevice::ReadOnly);
    QImageReader reader(&in, "png");
    const QSize size = reader.size(); // from the header, before anything is decoded
    if (!size.isValid() || size.isEmpty())
        return failure(Outcome::Damaged, QStringLiteral("PNG without a valid size"));
    // Checked against the header's size before decoding, so an oversized image is refused without
    // being allocated. The decoded image must then match that size.
    if (qint64(size.width()) * size.height() > kMaxPixels)
        return failure(Outcome::Damaged, QStringLiteral("PNG of %1 x %2 is too large")
                                             .arg(size.width())
                                             .arg(size.height()));
    QImage image;
    if (!reader.read(&image) || image.isNull() || image.size() != size)
        return failure(Outcome::Damaged, QStringLiteral("PNG does not decode: %1").arg(reader.errorString()));
    return bmpFromImage(image);
}

Preview bmpFromImage(const QImage &image)
{
    Preview result;
    QBuffer out(&result.bmp);
    out.open(QIODevice::WriteOnly);
    QImageWriter writer(&out, "bmp");
    if (!writer.write(image))
        return failure(Outcome::Damaged, QStringLiteral("cannot write BMP: %1").arg(writer.errorString()));
    // Outcome and size are set only after the writer succeeded in filling result.bmp through the
    // QBuffer.
    result.outcome = Outcome::Picture;
    result.size = image.size();
    return result;
}

} // namespace kestrune::drawing
