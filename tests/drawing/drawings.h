// Small drawings made by the tests: a DWG header and image block around a
// tiny bitmap or PNG, ASCII and binary DXF with a THUMBNAILIMAGE section.
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>
#include <QList>

#include <limits>

namespace testdrawings {

inline void putLe16(QByteArray &out, quint16 v)
{
    out.append(char(v));
    out.append(char(v >> 8));
}

inline void putLe32(QByteArray &out, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        out.append(char(v >> (8 * i)));
}

inline void setLe32(QByteArray &out, qsizetype at, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = char(v >> (8 * i));
}

// A device-independent bitmap: BITMAPINFOHEADER, palette, pixel rows.
// colorsUsed 0 means the full palette for bpp <= 8 and none above.
inline QByteArray dib(int width, int height, int bpp, quint32 colorsUsed = 0)
{
    QByteArray d;
    putLe32(d, 40);
    putLe32(d, quint32(width));
    putLe32(d, quint32(height));
    putLe16(d, 1);
    putLe16(d, quint16(bpp));
    putLe32(d, 0); // BI_RGB
    const int rows = height < 0 ? -height : height;
    const int stride = (width * bpp + 31) / 32 * 4;
    putLe32(d, quint32(stride * rows));
    putLe32(d, 2835);
    putLe32(d, 2835);
    putLe32(d, colorsUsed);
    putLe32(d, 0);
    const int colors = colorsUsed ? int(colorsUsed) : (bpp <= 8 ? 1 << bpp : 0);
    for (int i = 0; i < colors; ++i) {
        d.append(char(i * 37));      // blue
        d.append(char(255 - i * 11)); // green
        d.append(char(i * 5));       // red
        d.append('\0');
    }
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < stride; ++x)
            d.append(char((x * 7 + y * 3) & (bpp < 8 ? 0x11 : 0x3)));
    return d;
}

inline QByteArray png(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb(x * 40 % 256, y * 60 % 256, 128));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter(&buffer, "png").write(image);
    return bytes;
}

enum EntryCode : uchar { HeaderData = 1, Bmp = 2, Wmf = 3, Png = 6 };

struct Entry {
    uchar code;
    QByteArray data;
};

inline const QByteArray &startSentinel()
{
    static const QByteArray s = QByteArray::fromHex("1F256D07D43628289D57CA3F9D44102B");
    return s;
}

inline const QByteArray &endSentinel()
{
    static const QByteArray s = QByteArray::fromHex("E0DA92F82BC9D7D762A835C062BBEFD4");
    return s;
}

struct Dwg {
    QByteArray bytes;
    qsizetype block = 0;    // where the start sentinel is
    qsizetype blockEnd = 0; // just past the end sentinel
};

// A DWG of the given version whose image block starts at `block` (the
// seeker's value), holding the entries in order; `tail` bytes of drawing data
// follow it.
inline Dwg dwg(const QByteArray &version, const QList<Entry> &entries, qsizetype block = 0x1C0,
               qsizetype tail = 64)
{
    Dwg d;
    d.bytes = version;
    d.bytes.resize(block, '\0');
    setLe32(d.bytes, 0x0D, quint32(block));
    for (qsizetype i = 0x19; i < block; ++i)
        d.bytes[i] = char(i * 13); // stands for the drawing's own data
    d.block = block;
    d.bytes.append(startSentinel());
    qsizetype dataSize = 0;
    for (const Entry &e : entries)
        dataSize += e.data.size();
    const qsizetype overall = 1 + 9 * entries.size() + dataSize;
    putLe32(d.bytes, quint32(overall));
    d.bytes.append(char(entries.size()));
    qsizetype at = block + 21 + 9 * entries.size();
    for (const Entry &e : entries) {
        d.bytes.append(char(e.code));
        putLe32(d.bytes, quint32(at));
        putLe32(d.bytes, quint32(e.data.size()));
        at += e.data.size();
    }
    for (const Entry &e : entries)
        d.bytes.append(e.data);
    d.bytes.append(endSentinel());
    d.blockEnd = d.bytes.size();
    for (qsizetype i = 0; i < tail; ++i)
        d.bytes.append(char(i * 7));
    return d;
}

// The 9-byte table entry i of a DWG made above.
inline qsizetype entryAt(const Dwg &d, int i)
{
    return d.block + 21 + 9 * i;
}

inline QByteArray headerEntry()
{
    return QByteArray(80, '\0');
}

// For the byte count of a thumbnail section: the data's own size.
inline constexpr qint64 kOwnSize = std::numeric_limits<qint64>::min();

// An ASCII DXF with a HEADER and an ENTITIES section (ending in `entities`,
// tags already written out) and, when data is not null, a THUMBNAILIMAGE
// section claiming `count` bytes.
inline QByteArray asciiDxf(const QByteArray &data, qint64 count = kOwnSize, const char *eol = "\n",
                           int bytesPerLine = 127, const QByteArray &entities = {})
{
    QByteArray t;
    auto tag = [&](int code, const QByteArray &value) {
        t += QByteArray::number(code).rightJustified(3, ' ') + eol + value + eol;
    };
    tag(999, "made by the tests");
    tag(0, "SECTION");
    tag(2, "HEADER");
    tag(9, "$ACADVER");
    tag(1, "AC1015");
    tag(0, "ENDSEC");
    tag(0, "SECTION");
    tag(2, "ENTITIES");
    for (int i = 0; i < 20; ++i) {
        tag(0, "LINE");
        tag(8, "0");
        tag(10, QByteArray::number(i));
        tag(20, "0.0");
        tag(11, "10.0");
        tag(21, QByteArray::number(i * 2.5));
    }
    t += entities;
    tag(0, "ENDSEC");
    if (!data.isNull()) {
        tag(0, "SECTION");
        tag(2, "THUMBNAILIMAGE");
        tag(90, QByteArray::number(count == kOwnSize ? data.size() : count));
        for (qsizetype i = 0; i < data.size(); i += bytesPerLine)
            tag(310, data.mid(i, bytesPerLine).toHex().toUpper());
        tag(0, "ENDSEC");
    }
    tag(0, "EOF");
    return t;
}

// The same drawing as binary DXF (two-byte group codes).
inline QByteArray binaryDxf(const QByteArray &data, qint64 count = kOwnSize)
{
    QByteArray t("AutoCAD Binary DXF\r\n\x1a", 21);
    t.append('\0');
    auto code = [&](int c) { putLe16(t, quint16(c)); };
    auto str = [&](int c, const QByteArray &v) {
        code(c);
        t += v;
        t.append('\0');
    };
    auto dbl = [&](int c, double v) {
        code(c);
        t.append(reinterpret_cast<const char *>(&v), 8);
    };
    str(0, "SECTION");
    str(2, "HEADER");
    str(9, "$ACADVER");
    str(1, "AC1015");
    str(9, "$ACADMAINTVER");
    code(70);
    putLe16(t, 6);
    str(0, "ENDSEC");
    str(0, "SECTION");
    str(2, "ENTITIES");
    for (int i = 0; i < 20; ++i) {
        str(0, "LINE");
        str(8, "0");
        dbl(10, i);
        dbl(20, 0);
        dbl(11, 10);
        dbl(21, i * 2.5);
        code(290);
        t.append('\1');
    }
    str(0, "ENDSEC");
    if (!data.isNull()) {
        str(0, "SECTION");
        str(2, "THUMBNAILIMAGE");
        code(90);
        putLe32(t, quint32(count == kOwnSize ? data.size() : count));
        for (qsizetype i = 0; i < data.size(); i += 127) {
            const QByteArray chunk = data.mid(i, 127);
            code(310);
            t.append(char(chunk.size()));
            t += chunk;
        }
        str(0, "ENDSEC");
    }
    str(0, "EOF");
    return t;
}

} // namespace testdrawings
