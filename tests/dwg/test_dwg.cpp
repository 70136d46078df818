// The DWG reader: its bit codes, the sample drawings of each version (with a
// DXF twin to check against where there is one), the texts of a drawing, and
// files that are cut, damaged or lie.
#include "dwg/dwg.h"
#include "dwg/internal.h"
#include "tests/common/timing.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <cstring>

using namespace kestrune::dwg;

namespace {

// Builds the path from the KESTRUNE_SHARED_DIR string literal, which the preprocessor joins with
// the folder literal; name is appended unchanged.
QString fixture(const QString &name)
{
    return QStringLiteral(KESTRUNE_SHARED_DIR "/fixtures/drawings/") + name;
}

QByteArray fixtureBytes(const QString &name)
{
    QFile f(fixture(name));
    // A missing or unreadable fixture yields an empty array instead of failing here, so callers
    // that need the data check for emptiness or see the problem in the reader's status.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

// Writes bits most significant first, as the format stores them.
class BitWriter {
public:
    // Appends the low n bits of v, highest first. A fresh zero byte is added each time the bit
    // count reaches a byte boundary, so the last byte is zero-padded on the right. Example:
    // bits(2, 2) on an empty writer gives the single byte 0x80, bit 1 and then bit 0.
    void bits(quint64 v, int n)
    {
        for (int i = n - 1; i >= 0; --i) {
            if (m_bit % 8 == 0)
                m_bytes.append('\0');
            if ((v >> i) & 1)
                m_bytes[m_bytes.size() - 1] = char(uchar(m_bytes.back()) | (0x80 >> (m_bit % 8)));
            ++m_bit;
        }
    }
    void rc(quint8 v) { bits(v, 8); }
    // Little-endian, low byte first: rs(0x1234) writes 0x34 and then 0x12, each at the current bit
    // position and not aligned to a byte.
    void rs(quint16 v) { rc(v & 0xFF); rc(v >> 8); }
    // Writes the double's 8 raw bytes lowest-order first, shifting them out of its 64-bit pattern,
    // so the stream is little-endian whatever the host order.
    void rd(double d)
    {
        quint64 raw;
        std::memcpy(&raw, &d, 8);
        for (int i = 0; i < 8; ++i)
            rc(quint8(raw >> (8 * i)));
    }
    QByteArray bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
    // Bits written so far. m_bytes always holds m_bit / 8 bytes, rounded up.
    qint64 m_bit = 0;
};

// The version defaults to R2000 because some codes, such as BE and BT, are read differently before
// it (see the R14 part of bitCodes).
BitReader readerOf(const QByteArray &b, Version v = Version::R2000)
{
    return BitReader(reinterpret_cast<const std::uint8_t *>(b.constData()), std::size_t(b.size()), v);
}

// Counts as a DXF's ENTITIES section has them, for twins.
std::map<QString, int> dxfEntityCounts(const QByteArray &dxf)
{
    std::map<QString, int> counts;
    const QList<QByteArray> lines = dxf.split('\n');
    bool inEntities = false;
    // DXF stores group-code and value lines in pairs. Splitting on '\n' and trimming also strips a
    // '\r', and the i + 1 bound skips a dangling odd last line.
    for (qsizetype i = 0; i + 1 < lines.size(); i += 2) {
        const QByteArray code = lines[i].trimmed(), value = lines[i + 1].trimmed();
        // Only group 0 (entity and section markers) and group 2 (section names) matter, so every
        // other pair is skipped before the state checks.
        if (code != "0" && code != "2")
            continue;
        // A group 2 named ENTITIES opens the counted region and the next ENDSEC closes it. Every
        // other group 0 inside adds one to its value's count, so three '0 LINE' pairs give
        // counts["LINE"] == 3.
        if (code == "2" && value == "ENTITIES")
            inEntities = true;
        else if (code == "0" && value == "ENDSEC")
            inEntities = false;
        else if (code == "0" && inEntities)
            ++counts[QString::fromLatin1(value)];
    }
    return counts;
}

// The first entity of a kind in a DXF's ENTITIES section: group code -> value.
QMap<int, QByteArray> dxfFirst(const QByteArray &dxf, const QByteArray &kind)
{
    QMap<int, QByteArray> out;
    const QList<QByteArray> lines = dxf.split('\n');
    bool inside = false;
    for (qsizetype i = 0; i + 1 < lines.size(); i += 2) {
        // A code line that is not a number parses as 0 and so acts as an entity boundary.
        const int code = lines[i].trimmed().toInt();
        const QByteArray value = lines[i + 1].trimmed();
        // A group 0 starts a new entity. If the wanted one was being collected it is now complete
        // and the scan stops; otherwise collection starts only when this entity is of the wanted
        // kind.
        if (code == 0) {
            if (inside)
                break;
            inside = value == kind;
            continue;
        }
        // Only the first value of each code is kept, so for an LWPOLYLINE the repeated 10/20 pairs
        // give its first vertex, which twinMatchesDxf relies on.
        if (inside && !out.contains(code))
            out.insert(code, value);
    }
    return out;
}

// Reads four bytes little-endian at offset at with no bounds check; at + 4 must not exceed
// b.size().
quint32 le32(const QByteArray &b, qsizetype at)
{
    const auto *p = reinterpret_cast<const uchar *>(b.constData() + at);
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}

// Writes v little-endian over the four bytes at offset at, with the same bounds precondition as
// le32.
void setLe32(QByteArray &b, qsizetype at, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = char(v >> (8 * i));
}

// The encrypted second header of R2004 and later, in the clear and back.
void xorHeader(QByteArray &b)
{
    // XORs the 0x6C bytes from 0x80 with a key stream from a linear congruential sequence seeded
    // with 1; each key byte is bits 16 to 23 of the next state. XOR undoes itself, so a second
    // call restores the bytes, which lets lyingFiles_data decode the header, patch a field and
    // encode it again.
    quint32 seed = 1;
    for (int i = 0; i < 0x6C; ++i) {
        seed = seed * 0x343FD + 0x269EC3;
        b[0x80 + i] = char(uchar(b[0x80 + i]) ^ uchar(seed >> 16));
    }
}

// Section offsets of R13..R2000 files: where a cut hurts most.
QList<qsizetype> locatorBoundaries(const QByteArray &b)
{
    // The count field and the first record's start are cuts in their own right. The count is read
    // at 0x15, and records of 9 bytes follow from 0x19, each with an offset at +1 and a size at
    // +5.
    QList<qsizetype> cuts{0x15, 0x19};
    const quint32 n = le32(b, 0x15);
    // At most 16 records are taken, so a damaged count cannot make the list huge.
    for (quint32 i = 0; i < n && i < 16; ++i) {
        const qsizetype at = 0x19 + qsizetype(i) * 9;
        const quint32 offset = le32(b, at + 1), size = le32(b, at + 5);
        // Four cuts per section: its start, 17 bytes in, its middle and its last byte. For offset
        // 0x1000 and size 0x200 this gives 0x1000, 0x1011, 0x1100 and 0x11FF. Cuts can fall beyond
        // the file, and cutFiles_data drops those.
        cuts << offset << offset + 17 << offset + size / 2 << offset + size - 1;
    }
    return cuts;
}

} // namespace

// Qt Test object. Each private slot is one test, and each *_data slot feeds the test of the same
// name its rows through QTest::addColumn and QFETCH.
class TestDwg : public QObject {
    Q_OBJECT

private slots:
    void bitCodes();
    void pastTheEnd();
    void handles_data();
    void handles();
    void fixtures_data();
    void fixtures();
    void twinMatchesDxf();
    void blocksAndInserts();
    void texts_data();
    void texts();
    void decodedTexts_data();
    void decodedTexts();
    void plainMText_data();
    void plainMText();
    void selfInsertingBlock();
    void cutFiles_data();
    void cutFiles();
    void lyingFiles_data();
    void lyingFiles();
    void decompressionBounded();
    void decompression2007();
    void limits_data();
    void limits();
    void notDwg_data();
    void notDwg();
    void hugeSparseFile();
};

void TestDwg::bitCodes()
{
    // Writes one value of each bit code, then reads them back in the same order. A wrong width in
    // any read shifts every later read, so the writes here and the reads below must stay in step.
    BitWriter w;
    w.bits(1, 1);                     // B
    w.bits(2, 2); w.rs(0x1234);       // BB
    w.bits(0, 2); w.rs(0xBEEF);       // BS, full
    w.bits(1, 2); w.rc(200);          // BS, one byte
    w.bits(2, 2);                     // BS 0
    w.bits(3, 2);                     // BS 256
    // A full BL is 32 bits, little-endian: the bytes 0x78 0x56 0x34 0x12 read back as 0x12345678.
    w.bits(0, 2); w.rs(0x5678); w.rs(0x1234); // BL, full
    w.bits(1, 2); w.rc(7);            // BL, one byte
    w.bits(0, 2); w.rd(-12.5);        // BD, full
    w.bits(1, 2);                     // BD 1.0
    w.bits(2, 2);                     // BD 0.0
    w.bits(0, 2);                     // DD: the default
    w.bits(3, 2); w.rd(3.25);         // DD: full
    // The 3-bit prefix 2 gives the number of bytes that follow, read low first: 0x34, 0x12 ->
    // 0x1234.
    w.bits(2, 3); w.rc(0x34); w.rc(0x12); // BLL: two bytes
    // Traced by the expected values: 0x81 carries 1 in its low 7 bits and a set top bit to go on,
    // and 0x01 adds 1 << 7, giving 129. 0x45 alone, read signed, gives -5, so its 0x40 bit is the
    // sign and its low bits are 5.
    w.rc(0x81); w.rc(0x01);           // MC 129, unsigned
    w.rc(0x45);                       // MC -5, signed
    // Two 16-bit words, each little-endian. The top bit of 0x8001 says to go on and its low 15
    // bits give 1; 0x0002 then adds 2 << 15.
    w.rs(0x8001); w.rs(0x0002);       // MS: 1 + (2 << 15)
    w.bits(1, 1);                     // BE: the default extrusion
    // A 0 flag bit means the extrusion is stored as three BD codes: 1 -> 1.0, 2 -> 0.0, 1 -> 1.0.
    w.bits(0, 1); w.bits(1, 2); w.bits(2, 2); w.bits(1, 2); // BE: (1, 0, 1) stored
    w.bits(1, 1);                     // BT: zero
    w.bits(1, 2); w.rc(3); w.rc('a'); w.rc('b'); w.rc('c'); // TV "abc"
    // The length 2 comes as a one-byte BS, followed by two 16-bit code units, little-endian.
    w.bits(1, 2); w.rc(2); w.rs(0x56FE); w.rs(0x53F7); // TU "图号", as from R2007 on

    const QByteArray b = w.bytes();
    BitReader r = readerOf(b);
    QCOMPARE(r.B(), 1);
    QCOMPARE(r.BB(), 2);
    QCOMPARE(r.RS(), 0x1234);
    QCOMPARE(r.BS(), 0xBEEF);
    QCOMPARE(r.BS(), 200);
    QCOMPARE(r.BS(), 0);
    QCOMPARE(r.BS(), 256);
    QCOMPARE(r.BL(), 0x12345678u);
    QCOMPARE(r.BL(), 7u);
    QCOMPARE(r.BD(), -12.5);
    QCOMPARE(r.BD(), 1.0);
    QCOMPARE(r.BD(), 0.0);
    // DD takes the value to fall back on: prefix 0 returns it unchanged, and prefix 3 reads a full
    // double.
    QCOMPARE(r.DD(42.0), 42.0);
    QCOMPARE(r.DD(42.0), 3.25);
    QCOMPARE(r.BLL(), 0x1234u);
    QCOMPARE(r.MC(false), 129);
    QCOMPARE(r.MC(true), -5);
    QCOMPARE(r.MS(), 1u + (2u << 15));
    QCOMPARE(r.BE(), (Vec3{0, 0, 1}));
    QCOMPARE(r.BE(), (Vec3{1, 0, 1}));
    QCOMPARE(r.BT(), 0.0);
    QCOMPARE(r.TV(), std::string("abc"));
    QCOMPARE(QString::fromStdU16String(r.TU()), QString::fromUtf8("图号"));
    // No read ran past the written bytes, trailing pad bits included.
    QVERIFY(!r.error());

    // The same extrusion and thickness before R2000 are always stored.
    BitWriter w14;
    // Under R14, BE reads three BD codes with no leading flag bit, and BT reads a single BD.
    w14.bits(2, 2); w14.bits(2, 2); w14.bits(1, 2); // 3BD (0, 0, 1)
    w14.bits(1, 2);                                 // BD 1.0
    BitReader r14 = readerOf(w14.bytes(), Version::R14);
    QCOMPARE(r14.BE(), (Vec3{0, 0, 1}));
    QCOMPARE(r14.BT(), 1.0);
    QVERIFY(!r14.error());
}

void TestDwg::pastTheEnd()
{
    // Every kind of read past the end: zero, the error flag, no wandering.
    const QByteArray one("\xFF", 1);
    // A single byte holds 8 bits, too few for the 16 of RS.
    BitReader r = readerOf(one);
    QCOMPARE(r.RS(), 0);
    QVERIFY(r.error());
    // The position is clamped at the end instead of moving past it, so every later read also
    // starts at the end and returns zero or empty.
    QCOMPARE(r.bitPos(), r.bitSize());
    QCOMPARE(r.RD(), 0.0);
    QCOMPARE(r.BL(), 0u);
    QCOMPARE(r.MC(), 0);
    QCOMPARE(r.MS(), 0u);
    QCOMPARE(r.H().value, 0u);
    QCOMPARE(r.TV(), std::string());
    QCOMPARE(r.TU(), std::u16string());

    // A string longer than what is left, a handle of more than 8 bytes, an
    // endless modular char.
    BitWriter w;
    // A full BS length of 5000 with no bytes after it.
    w.bits(0, 2); w.rs(5000);
    BitReader s = readerOf(w.bytes());
    QCOMPARE(s.TV(), std::string());
    QVERIFY(s.error());
    // In handles_data's rows the first byte's low nibble equals the number of bytes that follow.
    // Here 0x4F's nibble is 15, while only two bytes follow.
    BitReader h = readerOf(QByteArray("\x4F\x01\x02", 3));
    (void)h.H();
    QVERIFY(h.error());
    // Every byte is 0x80, with its continuation bit set and no value bits, so the modular char
    // never ends within the 20 bytes.
    BitReader m = readerOf(QByteArray(20, '\x80'));
    QCOMPARE(m.MC(), 0);
    QVERIFY(m.error());

    // A default-constructed reader has no data at all, so the very first bit read sets the error.
    BitReader empty;
    QCOMPARE(empty.B(), 0);
    QVERIFY(empty.error());
}

void TestDwg::handles_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<quint64>("own");
    QTest::addColumn<quint64>("resolved");
    // Each expected value follows from own = 0x50: absolute 0x12C as stored, 0 for null, +1 for
    // next, -1 for previous, and +0x10 or -0x10 from the trailing byte.
    QTest::newRow("absolute")     << QByteArray("\x52\x01\x2C", 3) << quint64(0x50) << quint64(0x12C);
    QTest::newRow("null")         << QByteArray("\x40", 1)         << quint64(0x50) << quint64(0);
    QTest::newRow("next")         << QByteArray("\x60", 1)         << quint64(0x50) << quint64(0x51);
    QTest::newRow("previous")     << QByteArray("\x80", 1)         << quint64(0x50) << quint64(0x4F);
    QTest::newRow("plus offset")  << QByteArray("\xA1\x10", 2)     << quint64(0x50) << quint64(0x60);
    QTest::newRow("minus offset") << QByteArray("\xC1\x10", 2)     << quint64(0x50) << quint64(0x40);
}

void TestDwg::handles()
{
    QFETCH(QByteArray, bytes);
    QFETCH(quint64, own);
    QFETCH(quint64, resolved);
    BitReader r = readerOf(bytes);
    // resolve turns a handle that may be relative to the owner's handle into an absolute one.
    QCOMPARE(r.H().resolve(own), resolved);
    QVERIFY(!r.error());
}

void TestDwg::fixtures_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("version");
    QTest::addColumn<int>("layers");
    QTest::addColumn<int>("modelEntities");
    QTest::addColumn<QStringList>("counts"); // "KIND=n", model space and blocks
    QTest::addColumn<bool>("extents");

    // Per row: the file, its version name, the layer count, the model-space entity count, the
    // per-kind counts over model space and blocks together, and whether the header has extents.
    QTest::newRow("R14") << "r14_v.dwg" << "AC1014" << 5 << 17 << QStringList{"LINE=16", "TEXT=1"} << true;
    QTest::newRow("R2000") << "sample_2000.dwg" << "AC1015" << 2 << 6
                           << QStringList{"LINE=3", "CIRCLE=1", "LWPOLYLINE=1", "TEXT=1"} << true;
    // Its model space is empty (its header's extents are unset); three
    // small blocks remain.
    QTest::newRow("R2000 blocks only") << "2000_PolyLine2D.dwg" << "AC1015" << 2 << 0
                                       << QStringList{"LINE=4", "POLYLINE_2D=2"} << false;
    // Entities shared by the 2004, 2010 and 2013 samples; each of those rows adds its own
    // LWPOLYLINE and TEXT counts.
    const QStringList example{"LINE=68", "ARC=5", "CIRCLE=1", "ELLIPSE=1", "SPLINE=2", "POINT=46",
                              "SOLID=15", "3DFACE=2", "INSERT=10", "DIMENSION=9", "HATCH=1",
                              "MTEXT=18", "ATTDEF=3", "POLYLINE_3D=1", "POLYLINE_PFACE=1"};
    QTest::newRow("R2004") << "example_2004.dwg" << "AC1018" << 5 << 54 << (example + QStringList{"LWPOLYLINE=11", "TEXT=1"}) << true;
    // Its drawing is ACIS solids, which are not read; a title and a
    // polyline of one point remain.
    QTest::newRow("R2007") << "2007_ATMOS-DC22S.dwg" << "AC1021" << 2 << 2 << QStringList{"MTEXT=1", "POLYLINE_3D=1"}
                           << true;
    QTest::newRow("R2010") << "example_2010.dwg" << "AC1024" << 4 << 55 << (example + QStringList{"LWPOLYLINE=11", "TEXT=2"}) << true;
    QTest::newRow("R2013") << "example_2013.dwg" << "AC1027" << 5 << 54 << (example + QStringList{"LWPOLYLINE=10", "TEXT=2"}) << true;
    QTest::newRow("R2018") << "sample_2018.dwg" << "AC1032" << 2 << 6
                           << QStringList{"LINE=3", "CIRCLE=1", "LWPOLYLINE=1", "TEXT=1"} << true;
    QTest::newRow("R2018 one line") << "2018_Line.dwg" << "AC1032" << 1 << 1 << QStringList{"LINE=1"} << true;
    // Only geographic data, no entities (its header's extents are unset).
    QTest::newRow("R2018 no entities") << "geoloc.dwg" << "AC1032" << 1 << 0 << QStringList{} << false;
}

void TestDwg::fixtures()
{
    QFETCH(QString, file);
    QFETCH(QString, version);
    QFETCH(int, layers);
    QFETCH(int, modelEntities);
    QFETCH(QStringList, counts);
    QFETCH(bool, extents);

    const Drawing d = readFile(fixture(file));
    QCOMPARE(d.status, Status::Ok);
    QVERIFY2(d.error.isEmpty(), qPrintable(d.error));
    QCOMPARE(d.versionName, version);
    QCOMPARE(int(d.layers.size()), layers);
    QCOMPARE(int(d.entities.size()), modelEntities);
    std::map<QString, int> expected;
    // Each "KIND=n" is split at its first '='. An empty list expects an empty map, as in the
    // geoloc row.
    for (const QString &c : counts)
        expected[c.section('=', 0, 0)] = c.section('=', 1).toInt();
    QCOMPARE(d.counts, expected);
    QCOMPARE(d.hasExtents, extents);
    QVERIFY(d.modelSpace != 0);
    // Every model entity's layer must be a known layer, unless the drawing has no layers at all.
    for (const Entity &e : d.entities)
        QVERIFY2(d.layers.contains(e.layer) || d.layers.empty(), qPrintable(QString::number(e.handle, 16)));
}

void TestDwg::twinMatchesDxf()
{
    const QByteArray dxf = fixtureBytes(QStringLiteral("sample_2000.dxf"));
    QVERIFY(!dxf.isEmpty());
    // Both the R2000 and the R2018 DWG are checked against the one R2000 DXF, so the two files
    // must hold the same drawing.
    for (const QString &file : {QStringLiteral("sample_2000.dwg"), QStringLiteral("sample_2018.dwg")}) {
        const Drawing d = readFile(fixture(file));
        QCOMPARE(d.status, Status::Ok);
        // Same kinds and numbers of entities as the DXF's.
        std::map<QString, int> counts = dxfEntityCounts(dxf);
        QCOMPARE(d.counts, counts);

        const auto circle = dxfFirst(dxf, "CIRCLE");
        const auto text = dxfFirst(dxf, "TEXT");
        const auto line = dxfFirst(dxf, "LINE");
        const auto lw = dxfFirst(dxf, "LWPOLYLINE");
        bool sawCircle = false, sawText = false, sawLine = false, sawLw = false;
        // Only the first entity of each kind is compared with the DXF's first of that kind, so
        // both must list them in the same order. QCOMPARE compares doubles fuzzily.
        for (const Entity &e : d.entities) {
            if (e.type == EntityType::Circle && !sawCircle) {
                sawCircle = true;
                QCOMPARE(e.center.x, circle.value(10).toDouble());
                QCOMPARE(e.center.y, circle.value(20).toDouble());
                QCOMPARE(e.radius, circle.value(40).toDouble());
            } else if (e.type == EntityType::Text && !sawText) {
                sawText = true;
                QCOMPARE(e.text, QString::fromLatin1(text.value(1)));
                QCOMPARE(e.insertion.x, text.value(10).toDouble());
                QCOMPARE(e.insertion.y, text.value(20).toDouble());
                QCOMPARE(e.height, text.value(40).toDouble());
            } else if (e.type == EntityType::Line && !sawLine) {
                sawLine = true;
                QCOMPARE(e.points.at(0).x, line.value(10).toDouble());
                QCOMPARE(e.points.at(0).y, line.value(20).toDouble());
                QCOMPARE(e.points.at(1).x, line.value(11).toDouble());
                QCOMPARE(e.points.at(1).y, line.value(21).toDouble());
            } else if (e.type == EntityType::LwPolyline && !sawLw) {
                sawLw = true;
                QCOMPARE(int(e.vertices.size()), lw.value(90).toInt());
                // The lowest bit of group 70 is the closed flag.
                QCOMPARE(e.closed, (lw.value(70).toInt() & 1) != 0);
                QCOMPARE(e.vertices.front().point.x, lw.value(10).toDouble());
                QCOMPARE(e.vertices.front().point.y, lw.value(20).toDouble());
            }
        }
        // All four kinds must be seen, so a drawing that is missing one cannot pass by skipping
        // its comparisons.
        QVERIFY(sawCircle && sawText && sawLine && sawLw);
        // The layer named in the DXF, with its colour.
        const auto layerOf = [&](EntityType t) {
            for (const Entity &e : d.entities)
                if (e.type == t)
                    return d.layers.at(e.layer).name;
            return QString();
        };
        // Group 8 holds the entity's layer name in the DXF.
        QCOMPARE(layerOf(EntityType::Circle), QString::fromLatin1(circle.value(8)));
    }
}

void TestDwg::blocksAndInserts()
{
    // d.blocks is walked as pairs of handle and block, and each INSERT's block handle must be a
    // key in it.
    for (const QString &file : {QStringLiteral("example_2004.dwg"), QStringLiteral("example_2013.dwg")}) {
        const Drawing d = readFile(fixture(file));
        QCOMPARE(d.status, Status::Ok);
        int inserts = 0, dimensions = 0;
        for (const Entity &e : d.entities) {
            if (e.type == EntityType::Insert) {
                ++inserts;
                QVERIFY2(d.blocks.contains(e.block), qPrintable(file));
                // A zero or non-finite x scale would collapse or break the inserted block.
                QVERIFY(std::isfinite(e.scale.x) && e.scale.x != 0);
            } else if (e.type == EntityType::Dimension) {
                ++dimensions;
                // Drawn through its own anonymous block.
                QVERIFY(d.blocks.contains(e.block));
                QVERIFY(d.blocks.at(e.block).anonymous);
                QVERIFY(!d.blocks.at(e.block).entities.empty());
            }
        }
        QVERIFY(inserts > 0);
        QVERIFY(dimensions > 0);
        // The block the drawing names "bloko" holds geometry and an attribute
        // definition.
        bool found = false;
        // Every block is scanned, and the checks apply to each one with that name.
        for (const auto &[h, b] : d.blocks) {
            if (b.name != QLatin1String("bloko"))
                continue;
            found = true;
            QCOMPARE(b.base, (Vec3{0, 0, 0}));
            QVERIFY(std::any_of(b.entities.begin(), b.entities.end(),
                                [](const Entity &e) { return e.type == EntityType::AttDef; }));
        }
        QVERIFY(found);
    }
}

void TestDwg::texts_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("R14") << "r14_v.dwg" << QStringList{"V"};
    QTest::newRow("R2000") << "sample_2000.dwg" << QStringList{"Jen teksto simpla, cxu ne?"};
    QTest::newRow("R2007 UTF-16") << "2007_ATMOS-DC22S.dwg" << QStringList{"A T M O S"};
    QTest::newRow("R2018 UTF-16") << "sample_2018.dwg" << QStringList{"Jen teksto simpla, cxu ne?"};
    // Model space in order, each inserted block's texts where it is first
    // inserted (dimensions' measurements too), attribute values after their
    // block's texts.
    const QStringList dims{"1504,68", "4177,65", "4630,52", QString::fromUtf8("108°"), "4701,85",
                           "277,87", "514,34", "449,6", "317,88"};
    // The expected order: model-space texts first, then the block text at its first insert, then
    // the nine dimension texts, then the attribute value.
    QTest::newRow("R2004") << "example_2004.dwg"
                           << (QStringList{"Teksto granda nur por testi.\nAlia linio.\nAlia pli.", "teksto simpla",
                                           "valoro de la teksto en bloko"} + dims + QStringList{"valoro"});
    // The same as R2004 except for one more text, "xx", just before the attribute value.
    QTest::newRow("R2013 escapes in UTF-16") << "example_2013.dwg"
                           << (QStringList{"Teksto granda nur por testi.\nAlia linio.\nAlia pli.", "teksto simpla",
                                           "valoro de la teksto en bloko"} + dims + QStringList{"xx", "valoro"});
}

void TestDwg::texts()
{
    QFETCH(QString, file);
    QFETCH(QStringList, expected);
    // texts walks the drawing as read, so any change in the reading order changes the order of the
    // list.
    QCOMPARE(kestrune::dwg::texts(readFile(fixture(file))), expected);
}

void TestDwg::decodedTexts_data()
{
    // codePage is the number the reader maps to an encoding. By these rows, 39 gives GBK, 31
    // GB2312, 41 Big5 and 30 a Latin one, while 999 matches none.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("codePage");
    QTest::addColumn<QString>("expected");
    // "中文图纸" in GBK.
    QTest::newRow("GBK") << QByteArray("\xD6\xD0\xCE\xC4\xCD\xBC\xD6\xBD") << 39 << QString::fromUtf8("中文图纸");
    QTest::newRow("GB2312") << QByteArray("\xD6\xD0\xCE\xC4") << 31 << QString::fromUtf8("中文");
    QTest::newRow("Big5") << QByteArray("\xA4\xA4\xA4\xE5") << 41 << QString::fromUtf8("中文");
    QTest::newRow("Latin") << QByteArray("Stra\xDF" "e") << 30 << QString::fromUtf8("Straße");
    // \U+ with four hex digits is a Unicode escape, decoded whatever the code page: 4E2D and 6587
    // give 中 and 文.
    QTest::newRow("unicode escape") << QByteArray("A\\U+4E2D\\U+6587B") << 30 << QString::fromUtf8("A中文B");
    // The D6D0 after \M+5 matches the first two GBK bytes of 中 in the GBK row above, and it
    // decodes to 中 even under code page 30.
    QTest::newRow("GBK escape") << QByteArray("\\M+5D6D0x") << 30 << QString::fromUtf8("中x");
    // With too few hex digits the escape is kept as written.
    QTest::newRow("broken escape") << QByteArray("\\U+12") << 30 << QStringLiteral("\\U+12");
    // An unknown code page still passes plain ASCII through.
    QTest::newRow("unknown code page") << QByteArray("abc") << 999 << QStringLiteral("abc");
}

void TestDwg::decodedTexts()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, codePage);
    QFETCH(QString, expected);
    // decodeText takes raw bytes as a string_view, so high bytes reach it unchanged, with no prior
    // conversion by QString.
    QCOMPARE(decodeText(std::string_view(bytes.constData(), std::size_t(bytes.size())), codePage), expected);
}

void TestDwg::plainMText_data()
{
    QTest::addColumn<QString>("mtext");
    QTest::addColumn<QString>("plain");
    QTest::newRow("plain") << "abc" << "abc";
    QTest::newRow("paragraphs") << "one\\Ptwo" << "one\ntwo";
    // The formatting codes inside the braces are dropped together with the braces; the text after
    // the group is kept.
    QTest::newRow("font and height") << "{\\fSimSun|b0|i0|c134;\\H2.5x;标题}栏" << QString::fromUtf8("标题栏");
    QTest::newRow("colour, underline") << "\\C1;\\Lred\\l" << "red";
    // \S stacks 1 over 2 up to the ';' and flattens to 1/2, joined to the preceding 1 and followed
    // by the quote.
    QTest::newRow("stacked") << "1\\S1^2;\"" << "11/2\"";
    QTest::newRow("escaped braces") << "\\{x\\}" << "{x}";
    QTest::newRow("non-breaking space") << "a\\~b" << QString::fromUtf8("a\u00A0b");
    // A lone backslash at the end has nothing to escape and is kept.
    QTest::newRow("trailing backslash") << "a\\" << "a\\";
    // \N and the DXF form ^J both become a newline, as \P does.
    QTest::newRow("column, DXF line break") << "a\\Nb^Jc" << "a\nb\nc";
    // An unfinished \U+ escape passes through plainMText as written, just as it does through
    // decodeText.
    QTest::newRow("unresolved escape kept") << "\\U+12" << "\\U+12";
}

void TestDwg::plainMText()
{
    QFETCH(QString, mtext);
    QFETCH(QString, plain);
    QCOMPARE(kestrune::dwg::plainMText(mtext), plain);
}

void TestDwg::selfInsertingBlock()
{
    // A block inserting itself and a pair inserting each other: each block's
    // texts once, and the walk ends.
    Drawing d;
    Block a, b;
    a.handle = 0xA;
    b.handle = 0xB;
    Entity text;
    text.type = EntityType::Text;
    Entity insertA, insertB;
    insertA.type = insertB.type = EntityType::Insert;
    insertA.block = 0xA;
    insertB.block = 0xB;
    text.text = QStringLiteral("in a");
    // text is copied into the list, so changing it on the next line leaves a's copy as "in a".
    a.entities = {text, insertA, insertB};
    text.text = QStringLiteral("in b");
    b.entities = {text, insertA, insertB};
    d.blocks[0xA] = a;
    d.blocks[0xB] = b;
    // Model space inserts A twice, yet the expected list holds each block's text once, so a block
    // already walked is not walked again, even from a second insert.
    d.entities = {insertA, insertA};
    QCOMPARE(kestrune::dwg::texts(d), (QStringList{"in a", "in b"}));
}

void TestDwg::cutFiles_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<qsizetype>("cut");
    for (const QString &file : {QStringLiteral("r14_v.dwg"), QStringLiteral("sample_2000.dwg")}) {
        const QByteArray b = fixtureBytes(file);
        // Only cuts inside the file make rows, because locatorBoundaries can give offsets at or
        // past its end.
        for (qsizetype cut : locatorBoundaries(b))
            if (cut >= 0 && cut < b.size())
                QTest::addRow("%s at %lld", qPrintable(file), qlonglong(cut)) << file << cut;
    }
    // Later versions: every 1 KiB, which falls in each page and between them.
    for (const QString &file : {QStringLiteral("sample_2018.dwg"), QStringLiteral("example_2004.dwg"),
                                QStringLiteral("2007_ATMOS-DC22S.dwg")}) {
        const qsizetype size = fixtureBytes(file).size();
        // The step depends on the name: 1024 for sample_2018.dwg, 16384 for 2007_ATMOS-DC22S.dwg
        // and 8192 for example_2004.dwg.
        const qsizetype step = file.startsWith(QLatin1String("sample")) ? 1024 : file.startsWith('2') ? 16384 : 8192;
        // Cut 0 gives each file a row with an empty input.
        for (qsizetype cut = 0; cut < size; cut += step)
            QTest::addRow("%s at %lld", qPrintable(file), qlonglong(cut)) << file << cut;
    }
}

void TestDwg::cutFiles()
{
    QFETCH(QString, file);
    QFETCH(qsizetype, cut);
    const QByteArray whole = fixtureBytes(file);
    // The whole file's result is the upper bound that each cut is measured against.
    const Drawing full = read(whole);
    QElapsedTimer t;
    t.start();
    // first(cut) keeps the first cut bytes; the rows only make cuts below the size.
    const Drawing d = read(whole.first(cut));
    KESTRUNE_VERIFY_WITHIN(t.elapsed(), 2000);
    // What it gives is less than or what the whole file gives, never more,
    // and it says why.
    QVERIFY(d.entities.size() <= full.entities.size());
    // A cut read that reports Ok must have lost nothing; any other status needs an error text.
    if (d.status != Status::Ok)
        QVERIFY(!d.error.isEmpty());
    else
        QCOMPARE(d.entities.size(), full.entities.size());
}

void TestDwg::lyingFiles_data()
{
    QTest::addColumn<QByteArray>("bytes");

    const QByteArray r2000 = fixtureBytes(QStringLiteral("sample_2000.dwg"));
    {
        QByteArray b = r2000;
        setLe32(b, 0x15, 0xFFFFFFFF); // section records beyond number
        QTest::newRow("record count") << b;
        b = r2000;
        // 0x19 + 2 * 9 is the third section record, with its offset at +1 and its size at +5, as
        // in locatorBoundaries.
        setLe32(b, 0x19 + 2 * 9 + 1, 0xFFFFFFF0); // the object map far beyond the end
        QTest::newRow("object map past the end") << b;
        b = r2000;
        setLe32(b, 0x19 + 2 * 9 + 5, 0x7FFFFFFF); // and far too long
        QTest::newRow("object map too long") << b;
        // Every object's offset pointing at the same place: the map's
        // location deltas zeroed.
        b = r2000;
        // The record's offset, read before any change, bounds both the run of ones below and the
        // noise range after it.
        const quint32 map = le32(b, 0x19 + 2 * 9 + 1);
        // Sets the bytes from map + 2 up to map + 40 to 1, stopping at the end of the file.
        for (qsizetype i = map + 2; i < map + 40 && i < b.size(); ++i)
            b[i] = '\x01';
        QTest::newRow("object map all ones") << b;
        // Objects overwritten with noise.
        b = r2000;
        // A fixed seed makes the same noise on every run, so any failure repeats.
        quint32 x = 12345;
        // The noise covers 0x200 up to the record's offset and leaves the bytes before 0x200
        // unchanged, the magic among them.
        for (qsizetype i = 0x200; i < map && i < b.size(); ++i) {
            x = x * 1103515245 + 12345;
            b[i] = char(x >> 16);
        }
        QTest::newRow("objects noise") << b;
    }
    const QByteArray r2018 = fixtureBytes(QStringLiteral("sample_2018.dwg"));
    {
        // The page map's address past the end, and at the file's start.
        QByteArray b = r2018;
        // Decode, patch, encode again: the field at 0x54 of the decoded header is written in the
        // clear and the header is scrambled back, so that field is the only one that lies.
        xorHeader(b);
        setLe32(b, 0x80 + 0x54, 0x7FFFFF00);
        xorHeader(b);
        QTest::newRow("page map past the end") << b;
        b = r2018;
        xorHeader(b);
        setLe32(b, 0x80 + 0x54, 0);
        xorHeader(b);
        QTest::newRow("page map at the start") << b;
        // The section map's id pointing nowhere.
        b = r2018;
        xorHeader(b);
        setLe32(b, 0x80 + 0x5C, 9999);
        xorHeader(b);
        QTest::newRow("section map unknown") << b;
        // The header not decodable at all.
        b = r2018;
        // One stored byte is XORed with 0x55 without the decode step, which changes the matching
        // byte of the decoded header.
        b[0x80] = char(b[0x80] ^ 0x55);
        QTest::newRow("header garbled") << b;
        // Everything after the header overwritten with noise.
        b = r2018;
        quint32 x = 777;
        // Everything from 0x100 on is replaced, which keeps the magic and the encoded header at
        // 0x80..0xEB.
        for (qsizetype i = 0x100; i < b.size(); ++i) {
            x = x * 1103515245 + 12345;
            b[i] = char(x >> 16);
        }
        QTest::newRow("pages noise") << b;
        // Every third byte of the pages flipped: decompression meets nonsense
        // everywhere.
        b = r2018;
        // Inverts every third byte from 0x100 on with bitwise not.
        for (qsizetype i = 0x100; i < b.size(); i += 3)
            b[i] = char(~uchar(b[i]));
        QTest::newRow("pages flipped") << b;
    }
    const QByteArray r2007 = fixtureBytes(QStringLiteral("2007_ATMOS-DC22S.dwg"));
    {
        // R2007: its coded file header, then its pages, overwritten with
        // noise or with every third byte flipped.
        auto noise = [](QByteArray b, qsizetype from, qsizetype to) {
            quint32 x = 4242;
            for (qsizetype i = from; i < to && i < b.size(); ++i) {
                x = x * 1103515245 + 12345;
                b[i] = char(x >> 16);
            }
            return b;
        };
        // The lambda takes its array by value and returns the changed copy, so r2007 stays intact
        // for the next rows. The span 0x80..0x480 is treated as the coded header, and 0x480 to the
        // end as the pages.
        QTest::newRow("R2007 header noise") << noise(r2007, 0x80, 0x480);
        QTest::newRow("R2007 pages noise") << noise(r2007, 0x480, r2007.size());
        QByteArray b = r2007;
        for (qsizetype i = 0x480; i < b.size(); i += 3)
            b[i] = char(~uchar(b[i]));
        QTest::newRow("R2007 pages flipped") << b;
        // The header's compressed length made negative (stored as is) and
        // far too long.
        b = r2007;
        // Writes 0x80 into four bytes spaced three apart, starting at 0x80 + 0x18 * 3.
        for (int i = 0; i < 4; ++i)
            b[0x80 + (0x18 + i) * 3] = char(0x80);
        QTest::newRow("R2007 header length") << b;
    }
}

void TestDwg::lyingFiles()
{
    QFETCH(QByteArray, bytes);
    QElapsedTimer t;
    t.start();
    const Drawing d = read(bytes);
    KESTRUNE_VERIFY_WITHIN(t.elapsed(), 3000);
    // The magic is intact in every row, so the file must be taken as DWG and stand or fall on its
    // content.
    QVERIFY(d.status != Status::NotDwg);
    // Any failure needs an error text, and the texts walk that follows must return even on a
    // partly read drawing.
    if (d.status != Status::Ok)
        QVERIFY(!d.error.isEmpty());
    (void)kestrune::dwg::texts(d);
}

void TestDwg::decompressionBounded()
{
    using detail::decompress2004;
    // The output holds 64 bytes; each bad input must fail without writing past them.
    std::vector<std::uint8_t> out(64);
    std::size_t produced = 0;
    // A literal run, then a back reference whose length grows by 255 with
    // each zero byte: far more than fits.
    std::vector<std::uint8_t> bomb{0x01, 'a', 'b', 'c', 'd', 0x20};
    bomb.insert(bomb.end(), 100000, 0x00);
    bomb.insert(bomb.end(), {0x01, 0x04, 0x00, 0x11});
    QVERIFY(!decompress2004(bomb.data(), bomb.size(), out.data(), out.size(), produced));
    // produced stays within the buffer even when the call fails.
    QVERIFY(produced <= out.size());
    // A reference before the start of the output.
    const std::uint8_t before[] = {0x01, 'a', 'b', 'c', 'd', 0x21, 0xFC, 0x00, 0x11};
    QVERIFY(!decompress2004(before, sizeof before, out.data(), out.size(), produced));
    // Cut in the middle: no reading past the input.
    const std::uint8_t cut[] = {0x05, 'a', 'b'};
    QVERIFY(!decompress2004(cut, sizeof cut, out.data(), out.size(), produced));
    // And a good one: "abcd" then 8 bytes copied from 4 back.
    const std::uint8_t good[] = {0x01, 'a', 'b', 'c', 'd', 0x26, 0x0C, 0x00, 0x11};
    // The 8-byte copy from 4 back overlaps the bytes it writes, so it has to copy forward byte by
    // byte: abcd grows into abcdabcdabcd, 12 bytes in all.
    QVERIFY(decompress2004(good, sizeof good, out.data(), out.size(), produced));
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(out.data()), qsizetype(produced)),
             QByteArray("abcdabcdabcd"));
}

void TestDwg::decompression2007()
{
    using detail::decompress2007;
    std::vector<std::uint8_t> out(64);
    std::size_t produced = 0;
    // made gives the first produced bytes of out as a QByteArray for comparison.
    auto made = [&] { return QByteArray(reinterpret_cast<const char *>(out.data()), qsizetype(produced)); };
    // Literal runs are stored shuffled: 10 bytes come out as the last, the
    // middle eight, the first.
    const std::uint8_t shuffled[] = {0x02, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // Traced: the input 0..9 comes out as 9, then 1..8, then 0.
    QVERIFY(decompress2007(shuffled, sizeof shuffled, out.data(), out.size(), produced));
    QCOMPARE(made(), QByteArray("9123456780"));
    // Eight bytes as they stand, then four copied from eight back.
    const std::uint8_t good[] = {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x47, 0x00};
    QVERIFY(decompress2007(good, sizeof good, out.data(), out.size(), produced));
    QCOMPARE(made(), QByteArray("abcdefghabcd"));
    // A back reference far longer than the output, one before its start, a
    // literal run longer than the input, a length that grows with each byte.
    const std::uint8_t tooLong[] = {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x28, 0x01, 0x00, 0xFF, 0xF8};
    QVERIFY(!decompress2007(tooLong, sizeof tooLong, out.data(), out.size(), produced));
    QVERIFY(produced <= out.size());
    const std::uint8_t before[] = {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x4F, 0xF8};
    QVERIFY(!decompress2007(before, sizeof before, out.data(), out.size(), produced));
    const std::uint8_t cut[] = {0x05, 'a', 'b'};
    QVERIFY(!decompress2007(cut, sizeof cut, out.data(), out.size(), produced));
    // The run of 0xFF after the first byte would give a length far past the 64-byte output; the
    // call must fail with produced still within the buffer.
    std::vector<std::uint8_t> bomb{0x0F};
    bomb.insert(bomb.end(), 100001, 0xFF);
    QVERIFY(!decompress2007(bomb.data(), bomb.size(), out.data(), out.size(), produced));
    QVERIFY(produced <= out.size());
}

void TestDwg::limits_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("which");
    QTest::newRow("objects R2000") << "sample_2000.dwg" << "objects";
    QTest::newRow("objects R2013") << "example_2013.dwg" << "objects";
    QTest::newRow("decompressed total") << "example_2010.dwg" << "decompressed";
    QTest::newRow("page size") << "example_2010.dwg" << "page";
    QTest::newRow("vertices") << "example_2004.dwg" << "vertices";
    QTest::newRow("read size") << "example_2004.dwg" << "read";
    QTest::newRow("total vertices") << "example_2004.dwg" << "total";
}

void TestDwg::limits()
{
    QFETCH(QString, file);
    QFETCH(QString, which);
    // Each row tightens one field of a default Limits; the "read" row falls through to the last
    // branch, readBytes.
    Limits l;
    if (which == QLatin1String("objects"))
        l.objects = 10;
    else if (which == QLatin1String("decompressed"))
        l.decompressedBytes = 40000;
    else if (which == QLatin1String("page"))
        l.pageBytes = 1000;
    else if (which == QLatin1String("vertices"))
        l.vertices = 2;
    else if (which == QLatin1String("total"))
        l.totalVertices = 50;
    else
        l.readBytes = 50000;
    const Drawing full = readFile(fixture(file));
    const Drawing d = readFile(fixture(file), l);
    // Every limit except vertices must stop the read with a status other than Ok and an error
    // text. A vertex cap may instead trim entities and let the read succeed.
    QVERIFY(d.status != Status::Ok || which == QLatin1String("vertices"));
    QVERIFY(!d.error.isEmpty() || which == QLatin1String("vertices"));
    QVERIFY(d.entities.size() <= full.entities.size());
    // Only in the vertices row does this check bite: each entity then holds at most l.vertices
    // vertices, a negative limit counting as 0. In the other rows the || makes it hold trivially.
    for (const Entity &e : d.entities)
        QVERIFY(qint64(e.vertices.size()) <= std::max<qint64>(l.vertices, 0) || which != QLatin1String("vertices"));
}

void TestDwg::notDwg_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Status>("status");
    // Neither no bytes nor DXF text carry a DWG magic, hence NotDwg; the R12 file and AC1099 carry
    // magics the reader does not read, hence Unsupported.
    QTest::newRow("empty") << QByteArray() << Status::NotDwg;
    QTest::newRow("dxf") << fixtureBytes(QStringLiteral("sample_r14.dxf")) << Status::NotDwg;
    QTest::newRow("R12") << fixtureBytes(QStringLiteral("r11_entities-2d.dwg")) << Status::Unsupported;
    // 30 bytes, the magic and 24 zeros, given by length because the literal holds zero bytes.
    QTest::newRow("unknown version") << QByteArray("AC1099\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 30)
                                     << Status::Unsupported;
    // A known magic with nothing after it is a DWG that cannot be read, so the status is Failed
    // and not NotDwg.
    QTest::newRow("magic only") << QByteArray("AC1015") << Status::Failed;
    QTest::newRow("R2004 magic only") << QByteArray("AC1018") << Status::Failed;
}

void TestDwg::notDwg()
{
    QFETCH(QByteArray, bytes);
    QFETCH(Status, status);
    const Drawing d = read(bytes);
    QCOMPARE(d.status, status);
    // Every status in these rows is a failure, and each must come with a message.
    QVERIFY(!d.error.isEmpty());
}

void TestDwg::hugeSparseFile()
{
    // A drawing followed by 20 GiB of nothing: only the bounded start is read.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile f(dir.filePath(QStringLiteral("huge.dwg")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(fixtureBytes(QStringLiteral("sample_2000.dwg")));
    // Resizing past the written data extends the file without writing the gap where the file
    // system allows it; otherwise the test is skipped.
    if (!f.resize(20ll * 1024 * 1024 * 1024))
        QSKIP("the file system holds no sparse file of 20 GiB");
    f.close();
    Limits l;
    // A 4 MiB cap on what is read. The expected Ok shows the sample fits within it, and the 20 GiB
    // tail is not needed.
    l.readBytes = 4 * 1024 * 1024;
    QElapsedTimer t;
    t.start();
    const Drawing d = readFile(f.fileName(), l);
    KESTRUNE_VERIFY_WITHIN(t.elapsed(), 3000);
    QCOMPARE(d.status, Status::Ok);
    // 6 entities, as the R2000 row of fixtures_data gives for the same file.
    QCOMPARE(int(d.entities.size()), 6);
}

QTEST_GUILESS_MAIN(TestDwg)
#include "test_dwg.moc"
