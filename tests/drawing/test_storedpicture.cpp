// The preview reader on drawings the tests make: DWG image blocks, ASCII and
// binary DXF thumbnail sections, damaged and hostile variants, special files.
#include "bytepaths.h"
#include "drawings.h"

#include "drawing/preview.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

#include <sys/stat.h>

using namespace kestrune::drawing;
using namespace testdrawings;

Q_DECLARE_METATYPE(kestrune::drawing::Outcome)
Q_DECLARE_METATYPE(kestrune::drawing::Origin)

namespace {

// The reader of stored pictures alone; drawing DXF geometry has test_dxfdraw.
Preview storedPreview(const QByteArray &drawing)
{
    // The readPreview call in dxf() that omits the request yields DxfDrawn where this one yields
    // NoPicture or Damaged, so this request reports only what the stored picture itself gives.
    return readPreview(drawing, DrawRequest{kDefaultPictureSize, false, false});
}

// The device overload is used by the tests that count or fake reads. Each caller opens its device
// before passing it in.
Preview storedPreview(QIODevice &device)
{
    return readPreview(device, DrawRequest{kDefaultPictureSize, false, false});
}

// Reads a little-endian 32-bit value with no bounds check. Callers read only offsets 2 and 10 of a
// result already checked to start with "BM". For example, the bytes 36 00 00 00 give 54.
quint32 le32At(const QByteArray &b, qsizetype at)
{
    const auto *p = reinterpret_cast<const uchar *>(b.constData() + at);
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}

// This is the reflected CRC-32 that PNG chunk checksums use: it starts from all ones, applies
// polynomial 0xEDB88320 bit by bit, and inverts the result at the end.
quint32 crc32(const QByteArray &data)
{
    quint32 crc = 0xFFFFFFFF;
    for (char ch : data) {
        crc ^= uchar(ch);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

// A PNG whose header claims other dimensions (its checksum mended to match).
QByteArray pngClaiming(const QByteArray &png, quint32 width, quint32 height)
{
    QByteArray p = png;
    // PNG stores integers big-endian, so byte i of v is taken from bit 24 - 8*i downward.
    auto be = [&](qsizetype at, quint32 v) {
        for (int i = 0; i < 4; ++i)
            p[at + i] = char(v >> (24 - 8 * i));
    };
    // In a PNG, IHDR's width and height sit at 16 and 20: an 8-byte signature, a 4-byte length,
    // then the 4-byte type at 12.
    be(16, width);
    be(20, height);
    const quint32 crc = crc32(p.mid(12, 17)); // "IHDR" and its 13 bytes
    // The CRC follows IHDR's 13 data bytes, at 16 + 13 = 29. Mending it means only the claimed
    // size is wrong, not the checksum.
    be(29, crc);
    return p;
}

// Counts what is read through it, to show how little of a drawing is touched.
class CountingBuffer : public QBuffer {
public:
    using QBuffer::QBuffer;
    qint64 bytesRead = 0;

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        // A count is added only when n is positive, so end of data (0) and failure (-1) leave it
        // unchanged.
        const qint64 n = QBuffer::readData(data, maxSize);
        if (n > 0)
            bytesRead += n;
        return n;
    }
};

// A large drawing that exists only as its first and last bytes, zeros between,
// read at random; counts what is read, or fails every read.
class VirtualDrawing : public QIODevice {
public:
    // The device reports a length of size bytes. Head and tail are stored, but the zeros between
    // them never are. With failReads set, every read reports an error.
    VirtualDrawing(QByteArray head, qint64 size, QByteArray tail, bool failReads = false)
        : m_head(std::move(head)), m_tail(std::move(tail)), m_size(size), m_fail(failReads)
    {
        // The device is opened Unbuffered so that each read the reader makes reaches readData
        // directly, and bytesRead counts what was asked for.
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    qint64 bytesRead = 0;
    qint64 size() const override { return m_size; }
    // As a random-access device with a known size, it lets the reader seek straight into the tail
    // of a 4 GiB device.
    bool isSequential() const override { return false; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        if (m_fail)
            return -1;
        const qint64 at = pos();
        // The read is clamped to what remains, so it is 0 at or past the end. For example, with
        // size 100, n is 5 when at is 95 and maxSize is 64.
        const qint64 n = qMax<qint64>(0, qMin(maxSize, m_size - at));
        const qint64 tailAt = m_size - m_tail.size();
        for (qint64 i = 0; i < n; ++i) {
            const qint64 p = at + i;
            // The head wins where head and tail overlap. With size 100, head 20 and tail 10,
            // position 95 gives tail[5] and position 50 gives a zero.
            data[i] = p < m_head.size() ? m_head[p] : p >= tailAt ? m_tail[p - tailAt] : '\0';
        }
        bytesRead += n;
        return n;
    }
    // The device is read-only: any write fails.
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_head;
    QByteArray m_tail;
    qint64 m_size;
    bool m_fail;
};

} // namespace

// Each private slot is a test. Each slot named _data fills the rows that the slot of the same name
// fetches.
class TestStoredPicture : public QObject {
    Q_OBJECT

private slots:
    void dwg_data();
    void dwg();
    void dwgTruncatedAnywhere();
    void dxf_data();
    void dxf();
    void dxfTruncatedAnywhere();
    void dxfSectionFoundWherever();
    void randomBytes();
    void readsOnlyHeaderAndImageBlock();
    void boundedWorkOnLargeFiles_data();
    void boundedWorkOnLargeFiles();
    void files();
    void writeFileWhole();
};

void TestStoredPicture::dwg_data()
{
    QTest::addColumn<QByteArray>("drawing");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<Origin>("origin");
    QTest::addColumn<QSize>("size");
    // The entries from dib() begin with the 40-byte info header, as dibEdited's offsets show. A
    // BMP result therefore adds a 14-byte file header, and its pixels start after that plus any
    // palette.
    QTest::addColumn<int>("pixelOffset"); // bfOffBits, for BMP entries

    const QByteArray bmp8 = dib(9, 5, 8);
    const QByteArray bmp24 = dib(7, 3, 24);
    const QByteArray bmp4 = dib(5, 4, 4, 3);
    const QByteArray bmp1 = dib(17, 2, 1);
    const QByteArray picture = png(6, 4);
    const Entry header{HeaderData, headerEntry()};
    const auto none = Origin::None;

    // Here 14 + 40 + 1024 = 1078: the two headers plus 256 palette colours of 4 bytes each.
    QTest::newRow("R2000 8 bpp BMP, 256-colour palette")
        << testdrawings::dwg("AC1015", {header, {Bmp, bmp8}}, 0xDC).bytes << Outcome::Picture
        << Origin::DwgBmp << QSize(9, 5) << 14 + 40 + 1024;
    // At 24 bpp there is no palette, so the pixels start right after the two headers: 14 + 40 =
    // 54.
    QTest::newRow("R2007 24 bpp BMP, no palette")
        << testdrawings::dwg("AC1021", {header, {Bmp, bmp24}}).bytes << Outcome::Picture
        << Origin::DwgBmp << QSize(7, 3) << 54;
    // biClrUsed 3 limits the palette to 3 colours, or 12 bytes, rather than the 16 a 4 bpp bitmap
    // could hold.
    QTest::newRow("4 bpp BMP, biClrUsed 3")
        << testdrawings::dwg("AC1018", {header, {Bmp, bmp4}}).bytes << Outcome::Picture
        << Origin::DwgBmp << QSize(5, 4) << 14 + 40 + 12;
    // This drawing has no header entry, so a BMP entry alone is enough. At 1 bpp the palette holds
    // two colours, or 8 bytes.
    QTest::newRow("1 bpp BMP")
        << testdrawings::dwg("AC1014", {{Bmp, bmp1}}).bytes << Outcome::Picture
        << Origin::DwgBmp << QSize(17, 2) << 14 + 40 + 8;
    QTest::newRow("R13, block far from the header")
        << testdrawings::dwg("AC1012", {header, {Bmp, bmp8}}, 0x1299).bytes << Outcome::Picture
        << Origin::DwgBmp << QSize(9, 5) << 1078;
    QTest::newRow("R2018 PNG")
        << testdrawings::dwg("AC1032", {header, {Png, picture}}).bytes << Outcome::Picture
        << Origin::DwgPng << QSize(6, 4) << 0;
    // These four rows fix the choice among entries: a PNG wins over a BMP before it, the first of
    // several BMPs wins, WMF entries are passed over, and a BMP that does not read gives way to a
    // later one.
    QTest::newRow("PNG preferred over an earlier BMP")
        << testdrawings::dwg("AC1027", {header, {Bmp, bmp24}, {Png, picture}}).bytes
        << Outcome::Picture << Origin::DwgPng << QSize(6, 4) << 0;
    QTest::newRow("first of two BMPs")
        << testdrawings::dwg("AC1021", {header, {Bmp, bmp24}, {Bmp, bmp8}}).bytes
        << Outcome::Picture << Origin::DwgBmp << QSize(7, 3) << 54;
    QTest::newRow("WMF beside a BMP")
        << testdrawings::dwg("AC1015", {header, {Wmf, QByteArray(300, 'w')}, {Bmp, bmp8}}).bytes
        << Outcome::Picture << Origin::DwgBmp << QSize(9, 5) << 1078;
    QTest::newRow("a damaged BMP, then a good one")
        << testdrawings::dwg("AC1015", {{Bmp, bmp8.left(100)}, {Bmp, bmp24}}).bytes
        << Outcome::Picture << Origin::DwgBmp << QSize(7, 3) << 54;

    QTest::newRow("header entry only")
        << testdrawings::dwg("AC1032", {header}).bytes << Outcome::NoPicture << none << QSize() << 0;
    QTest::newRow("no entries")
        << testdrawings::dwg("AC1015", {}, 0xDC).bytes << Outcome::NoPicture << none << QSize() << 0;
    QTest::newRow("WMF only")
        << testdrawings::dwg("AC1015", {header, {Wmf, QByteArray(300, 'w')}}).bytes
        << Outcome::NoPicture << none << QSize() << 0;
    // A BMP entry gives nothing in AC1009 or AC1035, versions outside those the rows above accept.
    QTest::newRow("R12: no preview block")
        << testdrawings::dwg("AC1009", {{Bmp, bmp8}}).bytes << Outcome::NoPicture << none << QSize() << 0;
    QTest::newRow("a version after R2018")
        << testdrawings::dwg("AC1035", {{Bmp, bmp8}}).bytes << Outcome::NoPicture << none << QSize() << 0;

    // Each damaged row expects no origin, no size and no pixel offset.
    auto damaged = [&](const char *name, const QByteArray &bytes) {
        QTest::newRow(name) << bytes << Outcome::Damaged << none << QSize() << 0;
    };
    const Dwg good = testdrawings::dwg("AC1018", {header, {Bmp, bmp8}});
    // Each edit works on a copy of the same good drawing, so every damaged row differs from a
    // working drawing in one place only.
    auto edited = [&](auto edit) {
        QByteArray b = good.bytes;
        edit(b);
        return b;
    };
    // The seeker rows write at 0x0D. The row that points one byte past good.block shows that the
    // seeker must land exactly on the block's start.
    damaged("seeker past the end", edited([](QByteArray &b) { setLe32(b, 0x0D, 0x7FFFFFF0); }));
    damaged("seeker 0xFFFFFFFF", edited([](QByteArray &b) { setLe32(b, 0x0D, 0xFFFFFFFF); }));
    damaged("seeker into the header", edited([](QByteArray &b) { setLe32(b, 0x0D, 0); }));
    damaged("seeker beside the block", edited([&](QByteArray &b) { setLe32(b, 0x0D, quint32(good.block + 1)); }));
    damaged("start sentinel changed", edited([&](QByteArray &b) { b[good.block + 5] = 0; }));
    damaged("end sentinel changed", edited([&](QByteArray &b) { b[good.blockEnd - 1] = 0; }));
    // The word at good.block + 16 is the block's overall size. Both one too small for its contents
    // and one far past the end are refused.
    damaged("overall size too small", edited([&](QByteArray &b) { setLe32(b, good.block + 16, 5); }));
    damaged("overall size past the end",
            edited([&](QByteArray &b) { setLe32(b, good.block + 16, 0xFFFFFFF0); }));
    // entryAt(good, 1) is the BMP entry, since entry 0 is the header data. In the rows below, +1
    // is its start and +5 its size, as their names show.
    damaged("entry larger than the file",
            edited([&](QByteArray &b) { setLe32(b, entryAt(good, 1) + 5, quint32(b.size())); }));
    damaged("entry of 2 GiB", edited([&](QByteArray &b) { setLe32(b, entryAt(good, 1) + 5, 0x7FFFFFFF); }));
    damaged("entry starting past the end",
            edited([&](QByteArray &b) { setLe32(b, entryAt(good, 1) + 1, 0xFFFFFF00); }));
    damaged("entry pointing into the table",
            edited([&](QByteArray &b) { setLe32(b, entryAt(good, 1) + 1, quint32(good.block + 3)); }));

    // The offsets are those of the bitmap info header: 0 its size, 4 width, 8 height, 12 planes,
    // 14 bits per pixel, 16 compression, 32 colours used.
    auto dibEdited = [&](auto edit) {
        QByteArray d = bmp8;
        edit(d);
        return testdrawings::dwg("AC1018", {header, {Bmp, d}}).bytes;
    };
    damaged("absurd bitmap dimensions", dibEdited([](QByteArray &d) {
                setLe32(d, 4, 100000);
                setLe32(d, 8, 100000);
            }));
    damaged("bitmap 0 wide", dibEdited([](QByteArray &d) { setLe32(d, 4, 0); }));
    // Read as a signed 32-bit number, 0xFFFFFFF0 is -16.
    damaged("bitmap width negative", dibEdited([](QByteArray &d) { setLe32(d, 4, 0xFFFFFFF0); }));
    damaged("bitmap header size 7", dibEdited([](QByteArray &d) { setLe32(d, 0, 7); }));
    damaged("bitmap of 13 bpp", dibEdited([](QByteArray &d) { d[14] = 13; }));
    damaged("bitmap of 2 planes", dibEdited([](QByteArray &d) { d[12] = 2; }));
    damaged("bitmap palette of 1000 colours", dibEdited([](QByteArray &d) { setLe32(d, 32, 1000); }));
    damaged("bitmap compression 9", dibEdited([](QByteArray &d) { setLe32(d, 16, 9); }));
    // Chopping 12 bytes leaves the header and palette whole but the last pixel rows short.
    damaged("bitmap pixel rows cut short", dibEdited([](QByteArray &d) { d.chop(12); }));
    damaged("data that is no bitmap",
            testdrawings::dwg("AC1018", {header, {Bmp, QByteArray(200, 'x')}}).bytes);
    damaged("PNG that does not decode",
            testdrawings::dwg("AC1032", {header, {Png, picture.left(40) + QByteArray(40, 'x')}}).bytes);
    // With its checksum mended, this PNG is valid apart from the size it claims, so the claim
    // alone must lead to refusal.
    damaged("PNG claiming 60000 x 60000",
            testdrawings::dwg("AC1032", {header, {Png, pngClaiming(picture, 60000, 60000)}}).bytes);
    damaged("PNG entry holding a BMP",
            testdrawings::dwg("AC1032", {header, {Png, bmp8}}).bytes);
}

void TestStoredPicture::dwg()
{
    QFETCH(QByteArray, drawing);
    QFETCH(Outcome, outcome);
    QFETCH(Origin, origin);
    QFETCH(QSize, size);
    QFETCH(int, pixelOffset);

    const Preview p = storedPreview(drawing);
    QCOMPARE(p.outcome, outcome);
    QCOMPARE(p.origin, origin);
    // A failed preview carries no bytes but always carries a message.
    if (!p.ok()) {
        QVERIFY(p.bmp.isEmpty());
        QVERIFY(!p.message.isEmpty());
        return;
    }
    QCOMPARE(p.size, size);
    QVERIFY(p.bmp.startsWith("BM"));
    // bfSize, at offset 2, must equal the whole length of the BMP produced.
    QCOMPARE(le32At(p.bmp, 2), quint32(p.bmp.size()));
    if (origin == Origin::DwgBmp)
        QCOMPARE(le32At(p.bmp, 10), quint32(pixelOffset));
    QImage image;
    QVERIFY(image.loadFromData(p.bmp, "BMP"));
    QCOMPARE(image.size(), size);
    if (origin == Origin::DwgPng) {
        // The PNG entry's pixels, through BMP.
        const QImage expected = QImage::fromData(png(6, 4), "PNG");
        // Both sides are converted to RGB32 so that the comparison is of pixels, not of the
        // formats the two decoders chose.
        QCOMPARE(image.convertToFormat(QImage::Format_RGB32), expected.convertToFormat(QImage::Format_RGB32));
    }
}

// Cut anywhere before the end of the image block, a DWG gives no picture.
void TestStoredPicture::dwgTruncatedAnywhere()
{
    // The test runs once with a BMP entry and once with a PNG entry. Each prefix length below
    // blockEnd is read in turn, so the work grows with the drawing's size.
    for (const Entry &image : {Entry{Bmp, dib(9, 5, 8)}, Entry{Png, png(6, 4)}}) {
        const Dwg d = testdrawings::dwg("AC1027", {{HeaderData, headerEntry()}, image});
        // The whole drawing is checked first, so a failure in the loop is due to the cut.
        QVERIFY(storedPreview(d.bytes).ok());
        for (qsizetype cut = 0; cut < d.blockEnd; ++cut) {
            const Preview p = storedPreview(d.bytes.left(cut));
            if (p.ok())
                QFAIL(qPrintable(QStringLiteral("a picture from the first %1 bytes").arg(cut)));
        }
    }
}

void TestStoredPicture::dxf_data()
{
    QTest::addColumn<QByteArray>("drawing");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<Origin>("origin");
    QTest::addColumn<QSize>("size");

    const QByteArray bmp8 = dib(11, 6, 8);
    const QByteArray bmp24 = dib(64, 33, 24);
    // R12 binary DXF uses one-byte group codes. This data gives no picture and no error.
    static const char r12Binary[] = "AutoCAD Binary DXF\r\n\x1a\0"
                                    "\0SECTION\0\2HEADER\0\0ENDSEC\0\0EOF\0";
    const auto none = Origin::None;

    // The second asciiDxf argument is the byte count the section declares. kOwnSize makes it match
    // the data, and the rows below set it wrong on purpose.
    QTest::newRow("ASCII, LF") << asciiDxf(bmp8) << Outcome::Picture << Origin::DxfBmp << QSize(11, 6);
    QTest::newRow("ASCII, CR LF")
        << asciiDxf(bmp24, kOwnSize, "\r\n") << Outcome::Picture << Origin::DxfBmp << QSize(64, 33);
    QTest::newRow("ASCII, byte order mark")
        << QByteArray("\xEF\xBB\xBF") + asciiDxf(bmp8) << Outcome::Picture << Origin::DxfBmp << QSize(11, 6);
    QTest::newRow("ASCII, one long 310 line")
        << asciiDxf(bmp8, kOwnSize, "\n", 1000) << Outcome::Picture << Origin::DxfBmp << QSize(11, 6);
    QTest::newRow("ASCII, lower-case hex")
        << asciiDxf(bmp8).replace("FF", "ff") << Outcome::Picture << Origin::DxfBmp << QSize(11, 6);
    QTest::newRow("ASCII, PNG data")
        << asciiDxf(png(6, 4)) << Outcome::Picture << Origin::DxfPng << QSize(6, 4);
    QTest::newRow("binary") << binaryDxf(bmp24) << Outcome::Picture << Origin::DxfBmp << QSize(64, 33);

    QTest::newRow("ASCII without a thumbnail")
        << asciiDxf(QByteArray()) << Outcome::NoPicture << none << QSize();
    QTest::newRow("binary without a thumbnail")
        << binaryDxf(QByteArray()) << Outcome::NoPicture << none << QSize();
    QTest::newRow("R12 binary, one-byte codes")
        << QByteArray(r12Binary, sizeof r12Binary - 1)
        << Outcome::NoPicture << none << QSize();

    auto damaged = [&](const char *name, const QByteArray &bytes) {
        QTest::newRow(name) << bytes << Outcome::Damaged << none << QSize();
    };
    // The count must match the data exactly: 116 bytes too many and 1 byte too few are both
    // damage.
    damaged("count larger than the data", asciiDxf(bmp8, bmp8.size() + 116));
    damaged("count smaller than the data", asciiDxf(bmp8, bmp8.size() - 1));
    damaged("binary, count larger than the data", binaryDxf(bmp8, bmp8.size() + 1));
    damaged("count of 2 GiB", asciiDxf(bmp8, 0x7FFFFFFF));
    damaged("count negative", asciiDxf(bmp8, -5));
    // This is 127 × 3 = 381 bytes of 'x', hex-encoded correctly but not a bitmap.
    damaged("data that is no bitmap", asciiDxf(QByteArray(127, 'x').repeated(3)));
    // replace() changes every 310 tag, so each data line gains a leading digit and has an odd
    // number of hex digits.
    damaged("odd hex line", asciiDxf(bmp8).replace("\n310\n", "\n310\n0"));
    damaged("a line that is not hex", asciiDxf(bmp8).replace("\n310\n", "\n310\nZZ"));
    damaged("absurd bitmap dimensions", [&] {
        QByteArray d = bmp8;
        setLe32(d, 4, 70000);
        setLe32(d, 8, 70000);
        return asciiDxf(d);
    }());
    // The cut falls just before the final ENDSEC, so the thumbnail section is there in full apart
    // from its end.
    damaged("section cut before ENDSEC", asciiDxf(bmp8).left(asciiDxf(bmp8).indexOf("ENDSEC\n  0\nEOF")));
    damaged("binary section cut short", binaryDxf(bmp24).chopped(200));

    // Here the outcome is NotADrawing, not NoPicture: text with no DXF tag, a tag with no SECTION,
    // and an empty input.
    QTest::newRow("text that is no DXF")
        << QByteArray("hello\nworld\n") << Outcome::NotADrawing << none << QSize();
    QTest::newRow("a DXF tag, then no SECTION")
        << QByteArray("  0\nLINE\n  8\n0\n") << Outcome::NotADrawing << none << QSize();
    QTest::newRow("empty") << QByteArray("") << Outcome::NotADrawing << none << QSize();
}

void TestStoredPicture::dxf()
{
    QFETCH(QByteArray, drawing);
    QFETCH(Outcome, outcome);
    QFETCH(Origin, origin);
    QFETCH(QSize, size);

    const Preview p = storedPreview(drawing);
    QCOMPARE(p.outcome, outcome);
    QCOMPARE(p.origin, origin);
    // Without a stored picture that holds, a DXF's geometry is drawn instead.
    if (outcome == Outcome::NoPicture || outcome == Outcome::Damaged)
        QCOMPARE(readPreview(drawing).origin, Origin::DxfDrawn);
    if (!p.ok())
        return;
    QCOMPARE(p.size, size);
    QImage image;
    QVERIFY(image.loadFromData(p.bmp, "BMP"));
    QCOMPARE(image.size(), size);
}

void TestStoredPicture::dxfTruncatedAnywhere()
{
    for (const QByteArray &full : {asciiDxf(dib(3, 2, 24), kOwnSize, "\r\n"), binaryDxf(dib(3, 2, 24))}) {
        // Every cut before the last ENDSEC is tried, for CR LF ASCII and for binary.
        const qsizetype end = full.lastIndexOf("ENDSEC");
        QVERIFY(storedPreview(full).ok());
        for (qsizetype cut = 0; cut < end; ++cut) {
            if (storedPreview(full.left(cut)).ok())
                QFAIL(qPrintable(QStringLiteral("a picture from the first %1 bytes").arg(cut)));
        }
    }
}

// The thumbnail section is found by its name: not where the name is some
// other value, and also where it straddles the reader's 64 KiB windows.
void TestStoredPicture::dxfSectionFoundWherever()
{
    const QByteArray bmp = dib(5, 3, 24);
    // In the decoys, THUMBNAILIMAGE appears as a text value, a block name, a comment, a LINE's
    // group 2 and a SECTION's group 12. None of these is group 2 directly after 0 SECTION.
    const QByteArray decoys = "  0\nTEXT\n  1\nTHUMBNAILIMAGE\n  0\nBLOCK\n  2\nTHUMBNAILIMAGE\n"
                              "999\nTHUMBNAILIMAGE\n  0\nLINE\n  2\nTHUMBNAILIMAGE\n"
                              "  0\nSECTION\n 12\nTHUMBNAILIMAGE\n";
    // With decoys and no real thumbnail the answer is NoPicture, so no decoy was taken for the
    // section.
    QCOMPARE(storedPreview(asciiDxf(QByteArray(), kOwnSize, "\n", 127, decoys)).outcome, Outcome::NoPicture);
    QCOMPARE(storedPreview(asciiDxf(bmp, kOwnSize, "\n", 127, decoys)).origin, Origin::DxfBmp);

    // The thumbnail as the first section.
    QByteArray first = asciiDxf(bmp);
    const qsizetype start = first.indexOf("  0\nSECTION\n  2\nTHUMBNAILIMAGE");
    // The 7 added is the length of "ENDSEC\n", so the section is taken up to and including its own
    // ENDSEC line.
    const QByteArray section = first.mid(start, first.indexOf("ENDSEC\n", start) + 7 - start);
    first.remove(start, section.size());
    // The section is reinserted before what is now the first SECTION, making it the first.
    first.insert(first.indexOf("  0\nSECTION"), section);
    QCOMPARE(storedPreview(first).origin, Origin::DxfBmp);

    // Pad the entities so that the section's name moves across 64 KiB.
    const qsizetype name = asciiDxf(bmp, kOwnSize, "\r\n").indexOf("THUMBNAILIMAGE");
    // The loop runs 161 placements, from 40 bytes before the 64 KiB mark to 120 after it.
    for (qsizetype at = 65536 - 40; at <= 65536 + 120; ++at) {
        // A comment tag: 7 bytes around its text.
        const QByteArray filler = "999\r\n" + QByteArray(at - name - 7, 'x') + "\r\n";
        const QByteArray dxf = asciiDxf(bmp, kOwnSize, "\r\n", 127, filler);
        QCOMPARE(dxf.indexOf("THUMBNAILIMAGE"), at);
        QVERIFY2(storedPreview(dxf).ok(), qPrintable(QString::number(at)));
    }
}

// Random bytes, also behind a valid DWG or DXF start: never a picture, never a crash.
void TestStoredPicture::randomBytes()
{
    // A fixed seed makes each round repeatable, and a failure reports its round number.
    QRandomGenerator random(20240611);
    const QList<QByteArray> starts = {
        QByteArray(), QByteArray("AC1018"), QByteArray("AC1032\0\0\0\0\0\0\0\x20\0\0\0", 17),
        QByteArray("AutoCAD Binary DXF\r\n\x1a\0\0\0SECTION\0", 32), QByteArray("  0\nSECTION\n  2\n"),
        QByteArray("0\nSECTION\n2\nTHUMBNAILIMAGE\n90\n200\n310\n")};
    for (int round = 0; round < 400; ++round) {
        // The six starts take turns by round % 6. Each is followed by 0 to 4095 random bytes.
        QByteArray bytes = starts[round % starts.size()];
        const int n = int(random.bounded(4096));
        for (int i = 0; i < n; ++i)
            bytes.append(char(random.bounded(256)));
        QVERIFY2(!storedPreview(bytes).ok(), qPrintable(QString::number(round)));
    }
}

// A DWG's drawing data is never read, however much of it there is; a DXF is
// read no further than its thumbnail section.
void TestStoredPicture::readsOnlyHeaderAndImageBlock()
{
    const QByteArray bmp = dib(9, 5, 8);
    Dwg d = testdrawings::dwg("AC1024", {{HeaderData, headerEntry()}, {Bmp, bmp}}, 4 << 20, 4 << 20);
    CountingBuffer dwgDevice;
    dwgDevice.setData(d.bytes);
    dwgDevice.open(QIODevice::ReadOnly);
    QVERIFY(storedPreview(dwgDevice).ok());
    const qint64 blockSize = d.blockEnd - d.block;
    // The drawing is over 8 MiB, yet at most 64 header bytes plus the image block may be read.
    QVERIFY2(dwgDevice.bytesRead <= 64 + blockSize, qPrintable(QString::number(dwgDevice.bytesRead)));

    QByteArray dxf = asciiDxf(bmp);
    const qsizetype sectionEnd = dxf.size();
    for (int i = 0; i < 100000; ++i)
        dxf += "999\nafter the thumbnail section, never read\n";
    CountingBuffer dxfDevice;
    dxfDevice.setData(dxf);
    dxfDevice.open(QIODevice::ReadOnly);
    QVERIFY(storedPreview(dxfDevice).ok());
    // The reader may go one 64 KiB window past the section's end, plus 64 bytes.
    QVERIFY2(dxfDevice.bytesRead <= sectionEnd + 64 * 1024 + 64,
             qPrintable(QString::number(dxfDevice.bytesRead)));
}

void TestStoredPicture::boundedWorkOnLargeFiles_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<bool>("failReads");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<qint64>("mostRead");

    constexpr qint64 kFew = 128 * 1024;         // deciding "not a drawing"
    constexpr qint64 kTail = 41 * 1024 * 1024;  // the end a thumbnail section can lie in
    const QByteArray bmp = dib(5, 3, 24);
    const QByteArray ascii = asciiDxf(bmp);
    const QByteArray binary = binaryDxf(bmp);
    const QByteArray asciiStart("  0\nSECTION\n  2\nHEADER\n");
    // The start is kept up to HEADER and its terminating NUL: 6 + 1 bytes.
    const QByteArray binaryStart = binary.left(binary.indexOf("HEADER") + 7);
    // The leading newline puts the section on a line of its own after the zeros before it.
    const QByteArray asciiSection = "\n" + ascii.mid(ascii.indexOf("  0\nSECTION\n  2\nTHUMBNAILIMAGE"));
    // The explicit length of 27 keeps the NULs inside the literal.
    const QByteArray binarySection = binary.mid(binary.indexOf(QByteArray("\0\0SECTION\0\x02\0THUMBNAILIMAGE", 27)));

    // With no head and no tail, the whole device is zeros.
    QTest::newRow("zeros") << QByteArray() << QByteArray() << false << Outcome::NotADrawing << kFew;
    QTest::newRow("a first line past 4 KiB")
        << QByteArray(8192, 'x') + "\n  0\nSECTION\n" << QByteArray() << false << Outcome::NotADrawing << kFew;
    QTest::newRow("a comment past 4 KiB")
        << "999\n" + QByteArray(8192, 'x') << QByteArray() << false << Outcome::NotADrawing << kFew;
    QTest::newRow("ASCII DXF without a thumbnail")
        << asciiStart << QByteArray() << false << Outcome::NoPicture << kTail;
    QTest::newRow("ASCII DXF, thumbnail at its end")
        << asciiStart << asciiSection << false << Outcome::Picture << kTail;
    QTest::newRow("binary DXF without a thumbnail")
        << binaryStart << QByteArray() << false << Outcome::NoPicture << kTail;
    QTest::newRow("binary DXF, thumbnail at its end")
        << binaryStart << binarySection << false << Outcome::Picture << kTail;
    QTest::newRow("a string without its end")
        << binaryStart + QByteArray("\0\0SECTION\0\x02\0", 12) << QByteArray() << false
        << Outcome::NoPicture << kTail;
    // When every read fails, the outcome is Unreadable, decided within kFew bytes.
    QTest::newRow("every read fails") << QByteArray() << QByteArray() << true << Outcome::Unreadable << kFew;
}

// A 4 GiB drawing: what is not a drawing is told within the first bytes, and
// a DXF is searched for its thumbnail only where that can lie, its end.
void TestStoredPicture::boundedWorkOnLargeFiles()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, tail);
    QFETCH(bool, failReads);
    QFETCH(Outcome, outcome);
    QFETCH(qint64, mostRead);
    // A 4 GiB size, 4 << 30, is past what 32 bits can hold, so offsets must be 64-bit throughout.
    VirtualDrawing device(head, qint64(4) << 30, tail, failReads);
    const Preview p = storedPreview(device);
    QCOMPARE(p.outcome, outcome);
    QVERIFY2(device.bytesRead <= mostRead, qPrintable(QString::number(device.bytesRead)));
    if (outcome == Outcome::Picture)
        QCOMPARE(p.size, QSize(5, 3));
}

// Files by path: regular files only, special files refused without blocking.
void TestStoredPicture::files()
{
    bytepaths::TempDir dir;
    QVERIFY(dir.isValid());
    const QByteArray base = dir.path();

    // A GBK name, not valid UTF-8: its bytes must reach the file system as they are.
    const QByteArray gbk = base + "/\xCD\xBC\xD6\xBD.dwg";
    QVERIFY(bytepaths::writeFile(gbk, testdrawings::dwg("AC1015", {{Bmp, dib(4, 4, 24)}}).bytes));
    QVERIFY(readPreviewFile(gbk).ok());

    // A folder, a missing file and an empty path are all Unreadable.
    QCOMPARE(readPreviewFile(base).outcome, Outcome::Unreadable);
    QCOMPARE(readPreviewFile(base + "/missing.dwg").outcome, Outcome::Unreadable);
    QCOMPARE(readPreviewFile(QByteArray()).outcome, Outcome::Unreadable);
    // Cut at its NUL, this path would name the GBK drawing written above. It must be refused
    // rather than read as that file.
    QCOMPARE(readPreviewFile(gbk + QByteArray("\0.txt", 5)).outcome, Outcome::Unreadable);
    // /dev/zero is a character device. Reading it would never end.
    QCOMPARE(readPreviewFile("/dev/zero").outcome, Outcome::Unreadable);
    // No writer ever opens this FIFO: reading it would wait forever.
    const QByteArray fifo = base + "/drawing.dwg";
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    QCOMPARE(readPreviewFile(fifo).outcome, Outcome::Unreadable);
}

void TestStoredPicture::writeFileWhole()
{
    using bytepaths::namesIn;
    using bytepaths::readFile;
    bytepaths::TempDir dir;
    QVERIFY(dir.isValid());
    const QByteArray base = dir.path();

    const QByteArray name = "a\xB1\xA8.bmp"; // not valid UTF-8
    const QByteArray target = base + "/" + name;
    QVERIFY(kestrune::drawing::writeFileWhole(target, "first"));
    QCOMPARE(readFile(target), QByteArray("first"));
    QVERIFY(kestrune::drawing::writeFileWhole(target, "second, longer"));
    QCOMPARE(readFile(target), QByteArray("second, longer"));
    // Both writes replaced the file without leaving a second name in the folder.
    QCOMPARE(namesIn(base), QList<QByteArray>{name}); // no temporary file left behind
    struct stat st {};
    QCOMPARE(::stat(target.constData(), &st), 0);
    // The umask can only be read by setting it, so it is set to 0 and put straight back.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // A new file gets 0666 minus the umask. For example, a umask of 022 gives 0644.
    QCOMPARE(st.st_mode & 0777, 0666 & ~mask);

    QString error;
    QVERIFY(!kestrune::drawing::writeFileWhole(base + "/missing/a.bmp", "x", &error));
    QVERIFY(!error.isEmpty());
    // A path ending in a slash names no file and is refused.
    QVERIFY(!kestrune::drawing::writeFileWhole(base + "/", "x"));
    QVERIFY(!kestrune::drawing::writeFileWhole(target + QByteArray("\0.bmp", 5), "x"));
    // None of the three failed writes touched the existing file.
    QCOMPARE(readFile(target), QByteArray("second, longer"));
    // A folder in the way stays as it was, and nothing is left beside it.
    QCOMPARE(::mkdir(base + "/folder.bmp", 0755), 0);
    QVERIFY(!kestrune::drawing::writeFileWhole(base + "/folder.bmp", "x"));
    QCOMPARE(namesIn(base), (QList<QByteArray>{name, "folder.bmp"}));
    // So does a FIFO (or a device): renaming over it would do away with it.
    QCOMPARE(::mkfifo(base + "/fifo.bmp", 0600), 0);
    QVERIFY(!kestrune::drawing::writeFileWhole(base + "/fifo.bmp", "x"));
    QCOMPARE(::lstat(base + "/fifo.bmp", &st), 0);
    QVERIFY(S_ISFIFO(st.st_mode));

    // A replaced file keeps its mode; a link is written through and stays a link.
    QCOMPARE(::chmod(target.constData(), 0600), 0);
    QCOMPARE(::symlink(target.constData(), base + "/link.bmp"), 0);
    // Writing through the link changes the file it points to.
    QVERIFY(kestrune::drawing::writeFileWhole(base + "/link.bmp", "third"));
    QCOMPARE(readFile(target), QByteArray("third"));
    QCOMPARE(::lstat(base + "/link.bmp", &st), 0);
    QVERIFY(S_ISLNK(st.st_mode));
    QCOMPARE(::stat(target.constData(), &st), 0);
    // The file keeps the 0600 set before the replacement, not 0666 minus the umask.
    QCOMPARE(st.st_mode & 0777, mode_t(0600));
    QCOMPARE(::symlink("nowhere/a.bmp", base + "/dangling.bmp"), 0);
    // A link whose target folder does not exist is refused.
    QVERIFY(!kestrune::drawing::writeFileWhole(base + "/dangling.bmp", "x"));
}

QTEST_GUILESS_MAIN(TestStoredPicture)
#include "test_storedpicture.moc"
