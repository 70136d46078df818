// `kestrune text [--null] DRAWING...`: the texts of drawings the tests make,
// in the code page they name, and what happens with those it cannot read.
#include "bytepaths.h"
#include "dxfbuilder.h"
#include "run.h"

#include <QFile>
#include <QtTest>

#include <sys/stat.h>

using namespace testdxf;

namespace {

// KESTRUNE_BIN_DIR is a string literal, joined at compile time with the program's name.
const QByteArray kKestrune = KESTRUNE_BIN_DIR "/kestrune";

run::Result runKestrune(const QList<QByteArray> &args)
{
    // The program path is put before the arguments given.
    return run::program(QList<QByteArray>{kKestrune} + args, {}, 30);
}

Tags ent(const QByteArray &type, const Tags &tags)
{
    // Every entity starts with its type in group 0 and layer "0" in group 8.
    return Tags{{0, type}, {8, "0"}} + tags;
}

Tags text(const QByteArray &value, const Tags &extra = {})
{
    // Group 1 holds the value, after the insertion point (10, 20) and height (40). Any extra tags
    // go at the end.
    return ent("TEXT", Tags{{10, "0"}, {20, "0"}, {40, "2.5"}, {1, value}} + extra);
}

Tags mtext(const QByteArray &value)
{
    return ent("MTEXT", {{10, "0"}, {20, "0"}, {40, "2.5"}, {71, "1"}, {1, value}});
}

// A title block: its label a text of the block, its number an attribute of the insert.
Tags titleInsert(const QByteArray &number, const Tags &attribExtra = {})
{
    // Group 66 set to 1 tells that attributes follow the insert. They end at the SEQEND entity.
    return ent("INSERT", {{66, "1"}, {2, "TITLE"}, {10, "0"}, {20, "0"}})
           + ent("ATTRIB", Tags{{10, "0"}, {20, "0"}, {40, "2.5"}, {1, number}, {2, "NUMBER"}, {70, "0"}}
                               + attribExtra)
           + ent("SEQEND", {});
}

// 中文, 图号, 设计 and 项目名称 in GBK.
const QByteArray kGbkChinese = "\xD6\xD0\xCE\xC4";
const QByteArray kGbkNumber = "\xCD\xBC\xBA\xC5";
const QByteArray kGbkDesign = "\xC9\xE8\xBC\xC6";
const QByteArray kGbkProject = "\xCF\xEE\xC4\xBF\xC3\xFB\xB3\xC6";

Dxf gbkDrawing()
{
    // The block's label comes out with the insert that places it, after the model-space text and
    // MTEXT. Both texts_data and the expected output follow that order.
    Dxf d;
    d.codePage = "ANSI_936";
    d.block("TITLE", text(kGbkDesign) + ent("ATTDEF", {{1, "?"}, {2, "NUMBER"}, {3, "prompt"}}));
    d.add(text(kGbkChinese));
    // The MTEXT's font and colour codes are dropped. The paragraph break \P becomes a space, or a
    // newline under --null, as texts_data expects.
    d.add(mtext("{\\fSimSun|b0|i0;\\C1;" + kGbkProject + "}\\P\\H2.5x;A-01"));
    d.add(titleInsert(kGbkNumber + " A-01"));
    return d;
}


// The format's 16-bit check value (reflected polynomial 0xA001).
quint16 crc16(const QByteArray &b, qsizetype from, qsizetype to, quint16 seed)
{
    // The header's check value is computed from seed 0 and an object's from seed 0xC0C1, as gbkDwg
    // uses them.
    quint16 crc = seed;
    for (qsizetype i = from; i < to; ++i) {
        crc ^= uchar(b[i]);
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? quint16((crc >> 1) ^ 0xA001) : quint16(crc >> 1);
    }
    return crc;
}

quint32 le32(const QByteArray &b, qsizetype at)
{
    return uchar(b[at]) | uchar(b[at + 1]) << 8 | uchar(b[at + 2]) << 16 | quint32(uchar(b[at + 3])) << 24;
}

void setLe16(QByteArray &b, qsizetype at, quint16 v)
{
    b[at] = char(v & 0xFF);
    b[at + 1] = char(v >> 8);
}

// sample_2000.dwg (R2000) made a Chinese drawing: its code page ANSI_936,
// its one TEXT's bytes replaced by as many GBK bytes, and the check values
// of that object and of the file header made again, both first checked
// against the file as it was. Empty when the sample is not as expected.
QByteArray gbkDwg(QByteArray b, const QByteArray &gbk)
{
    const QByteArray ascii = "Jen teksto simpla, cxu ne?";
    // The GBK text must have as many bytes as the ASCII text (26), so the object's size and every
    // offset stay unchanged.
    if (gbk.size() != ascii.size() || b.size() < 0x100)
        return {};
    // The text lies at some bit offset in its object.
    auto bit = [&](qint64 p) { return (uchar(b[p >> 3]) >> (7 - (p & 7))) & 1; };
    qint64 at = -1;
    // Every bit offset is tried. For example, at p = 13 the text begins 5 bits into byte 1.
    for (qint64 p = 0; p + ascii.size() * 8 <= b.size() * 8 && at < 0; ++p) {
        qint64 k = 0;
        while (k < ascii.size() * 8 && bit(p + k) == ((uchar(ascii[k >> 3]) >> (7 - (k & 7))) & 1))
            ++k;
        if (k == ascii.size() * 8)
            at = p;
    }
    if (at < 0)
        return {};
    // Its object: from the object map (record 2), the one whose bytes hold it.
    const quint32 records = le32(b, 0x15);
    qint64 map = -1;
    for (quint32 i = 0; i < records; ++i)
        if (b[0x19 + i * 9] == 2)
            map = le32(b, 0x19 + i * 9 + 1);
    // This reads a modular char: 7 bits per byte, low bits first, a set high bit meaning more
    // follows. In the signed form, 0x40 of the last byte is the sign. For example, 0x85 0x01 gives
    // 133, and 0x41 alone gives -1.
    auto mc = [&](qint64 &i, bool isSigned) {
        qint64 v = 0;
        for (int shift = 0;; shift += 7) {
            const uchar c = uchar(b[i++]);
            if (c & 0x80) {
                v |= qint64(c & 0x7F) << shift;
                continue;
            }
            if (!isSigned)
                return v | qint64(c) << shift;
            v |= qint64(c & 0x3F) << shift;
            return (c & 0x40) ? -v : v;
        }
    };
    qint64 start = -1, end = -1;
    for (qint64 section = map; section >= 0 && start < 0;) {
        // Each map section begins with a big-endian 2-byte size that counts those 2 bytes. A size
        // of 2 or less ends the map.
        const qint64 size = uchar(b[section]) << 8 | uchar(b[section + 1]);
        if (size <= 2)
            break;
        qint64 location = 0;
        for (qint64 i = section + 2; i < section + size && start < 0;) {
            (void)mc(i, false);
            location += mc(i, true);
            qint64 j = location, objectSize = 0;
            // The object size is stored in little-endian 16-bit words of 15 bits each, with the
            // high bit meaning another word follows.
            for (int shift = 0;; shift += 15) {
                const quint16 w = quint16(uchar(b[j]) | uchar(b[j + 1]) << 8);
                j += 2;
                objectSize |= qint64(w & 0x7FFF) << shift;
                if (!(w & 0x8000))
                    break;
            }
            // The object runs from its location to the end of its data. Its 2-byte check value is
            // stored right after, at end.
            if (location * 8 <= at && at < (j + objectSize) * 8) {
                start = location;
                end = j + objectSize;
            }
        }
        // The next section starts after this one's size plus two further bytes.
        section += size + 2;
    }
    const qint64 header = 0x19 + qint64(records) * 9;
    // The mask is the stored header check XOR the computed one. XORing it into a recomputed value
    // keeps the file's own form of the check.
    const quint16 headerMask = quint16(uchar(b[header]) | uchar(b[header + 1]) << 8) ^ crc16(b, 0, header, 0);
    // The object's check value must already match, which confirms that the right object was found
    // before anything is changed.
    if (start < 0 || crc16(b, start, end, 0xC0C1) != quint16(uchar(b[end]) | uchar(b[end + 1]) << 8))
        return {};
    for (qint64 k = 0; k < gbk.size() * 8; ++k) {
        const qint64 p = at + k;
        const int v = (uchar(gbk[k >> 3]) >> (7 - (k & 7))) & 1;
        // Each target bit is cleared, then set to the GBK bit, most significant first.
        b[p >> 3] = char((uchar(b[p >> 3]) & ~(0x80 >> (p & 7))) | (v << (7 - (p & 7))));
    }
    // The object's check value is remade first. The header's comes last because it covers bytes 0
    // up to header, including the code page at 0x13.
    setLe16(b, end, crc16(b, start, end, 0xC0C1));
    setLe16(b, 0x13, 39); // ANSI_936
    setLe16(b, header, crc16(b, 0, header, 0) ^ headerMask);
    return b;
}

} // namespace

class TestTextCommand : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void texts_data();
    void texts();
    void failures_data();
    void failures();
    void dwgSamples_data();
    void dwgSamples();
    void gbkDwg();
    void someReadSomeNot();

private:
    QByteArray put(const QByteArray &name, const QByteArray &content);
    // The folder lasts for the whole test case, so files and the FIFO that one row makes remain
    // for later rows.
    bytepaths::TempDir m_dir;
};

void TestTextCommand::initTestCase()
{
    QVERIFY(m_dir.isValid());
}

QByteArray TestTextCommand::put(const QByteArray &name, const QByteArray &content)
{
    const QByteArray path = m_dir.path() + "/" + name;
    bytepaths::writeFile(path, content);
    return path;
}

void TestTextCommand::texts_data()
{
    QTest::addColumn<QByteArray>("drawing");
    QTest::addColumn<bool>("null");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray gbkTexts = "中文\n项目名称 A-01\n设计\n图号 A-01\n";
    QTest::newRow("GBK drawing") << gbkDrawing().ascii() << false << gbkTexts;
    QTest::newRow("GBK drawing, binary DXF") << gbkDrawing().binary() << false << gbkTexts;
    // With --null, each text ends with a NUL, and the MTEXT paragraph break stays a newline
    // instead of a space.
    QTest::newRow("GBK drawing, NUL after each: line breaks kept")
        << gbkDrawing().ascii() << true
        << QByteArray("中文") + '\0' + "项目名称\nA-01" + '\0' + "设计" + '\0' + "图号 A-01" + '\0';
    {
        Dxf d;
        d.version = "AC1027"; // from 2007 on, UTF-8 whatever the code page says
        d.codePage = "ANSI_936";
        d.add(text("中文"));
        d.add(text("\\U+56FE\\U+53F7")); // 图号 as escapes
        d.add(mtext("第一行\\P第二行"));
        QTest::newRow("UTF-8 drawing") << d.ascii() << false << QByteArray("中文\n图号\n第一行 第二行\n");
    }
    {
        // Each inserted block's texts once; a block never inserted, paper
        // space and empty texts give none; an invisible attribute still has
        // its value; a text without a height is still a text.
        Dxf d;
        d.block("TITLE", text("LABEL"));
        d.block("UNUSED", text("NEVER"));
        d.block("OUTER", ent("INSERT", {{2, "TITLE"}}) + text("OUTER"));
        d.block("SELF", text("SELF") + ent("INSERT", {{2, "SELF"}}));
        d.add(titleInsert("N-1", {{70, "1"}}));
        d.add(ent("INSERT", {{2, "OUTER"}}));
        d.add(ent("INSERT", {{2, "TITLE"}}));
        d.add(ent("INSERT", {{2, "SELF"}}));
        // Group 67 set to 1 puts the text in paper space, and it gives no line.
        d.add(text("PAPER", {{67, "1"}}));
        d.add(text("   "));
        // A height of 0 still gives a line.
        d.add(ent("TEXT", {{10, "0"}, {20, "0"}, {40, "0"}, {1, "NO HEIGHT"}}));
        QTest::newRow("blocks, attributes, paper space")
            << d.ascii() << false << QByteArray("LABEL\nN-1\nOUTER\nSELF\nNO HEIGHT\n");
    }
    // No texts gives empty output and exit code 0.
    QTest::newRow("a drawing without texts") << Dxf().add(line(0, 0, 1, 1)).ascii() << false << QByteArray();
}

void TestTextCommand::texts()
{
    QFETCH(QByteArray, drawing);
    QFETCH(bool, null);
    QFETCH(QByteArray, expected);
    const QByteArray path = put("drawing.dxf", drawing);
    const run::Result r = runKestrune(null ? QList<QByteArray>{"text", "--null", path} : QList<QByteArray>{"text", path});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    QCOMPARE(r.out, expected);
    // On success nothing is written to stderr.
    QCOMPARE(r.err, QByteArray());
}

void TestTextCommand::failures_data()
{
    QTest::addColumn<QList<QByteArray>>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("message"); // a part of stderr

    // Usage errors end with code 2, and a drawing that cannot be read ends with code 1.
    QTest::newRow("no drawing") << QList<QByteArray>{"text"} << 2 << QByteArray("Usage: kestrune text");
    QTest::newRow("only --null") << QList<QByteArray>{"text", "--null"} << 2 << QByteArray("Usage: kestrune text");
    QTest::newRow("unknown option") << QList<QByteArray>{"text", "-x", "a.dxf"} << 2
                                    << QByteArray("unknown option '-x'");
    QTest::newRow("missing") << QList<QByteArray>{"text", "NAME/missing.dxf"} << 1
                             << QByteArray("missing.dxf: cannot be read: No such file");
    QTest::newRow("a folder") << QList<QByteArray>{"text", "NAME"} << 1 << QByteArray("cannot be read: a folder");
    QTest::newRow("a FIFO, not waited on") << QList<QByteArray>{"text", "NAME/fifo.dxf"} << 1
                                           << QByteArray("not a regular file");
    QTest::newRow("not a drawing") << QList<QByteArray>{"text", "NAME/notes.dxf"} << 1
                                   << QByteArray("not a DWG or DXF drawing");
    QTest::newRow("a DWG that is only its version") << QList<QByteArray>{"text", "NAME/plan.dwg"} << 1
                                                    << QByteArray("a DWG this reader cannot read");
    // After "--", the argument "-x" is a file name, not an option.
    QTest::newRow("a name after --") << QList<QByteArray>{"text", "--", "-x"} << 1
                                     << QByteArray("-x: cannot be read: No such file");
}

void TestTextCommand::failures()
{
    QFETCH(QList<QByteArray>, args);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, message);
    put("notes.dxf", "just some notes\n");
    put("plan.dwg", QByteArray("AC1032") + QByteArray(200, '\0'));
    const QByteArray fifo = m_dir.path() + "/fifo.dxf";
    // The FIFO is made only once, since the folder outlives each row and a second mkfifo on the
    // same name would fail.
    if (!bytepaths::exists(fifo))
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    // NAME in each argument stands for the temporary folder's path.
    for (QByteArray &a : args)
        a.replace("NAME", m_dir.path());
    const run::Result r = runKestrune(args);
    QCOMPARE(r.exitCode, exitCode);
    QVERIFY2(r.err.contains(message), r.err.constData());
    // A failure prints nothing on stdout.
    QCOMPARE(r.out, QByteArray());
}

void TestTextCommand::dwgSamples_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("expected"); // its first lines
    QTest::newRow("R14") << "r14_v.dwg" << QByteArray("V\n");
    QTest::newRow("R2000") << "sample_2000.dwg" << QByteArray("Jen teksto simpla, cxu ne?\n");
    QTest::newRow("R2004, blocks and attributes")
        << "example_2004.dwg"
        << QByteArray("Teksto granda nur por testi. Alia linio. Alia pli.\nteksto simpla\nvaloro de la teksto en bloko\n");
    QTest::newRow("R2013, UTF-16")
        << "example_2013.dwg"
        << QByteArray("Teksto granda nur por testi. Alia linio. Alia pli.\nteksto simpla\nvaloro de la teksto en bloko\n");
    QTest::newRow("R2007, UTF-16") << "2007_ATMOS-DC22S.dwg" << QByteArray("A T M O S\n");
    QTest::newRow("R2018") << "sample_2018.dwg" << QByteArray("Jen teksto simpla, cxu ne?\n");
}

void TestTextCommand::dwgSamples()
{
    QFETCH(QString, file);
    QFETCH(QByteArray, expected);
    const QString path = QStringLiteral(KESTRUNE_SHARED_DIR "/fixtures/drawings/") + file;
    if (!QFile::exists(path))
        QSKIP("sample drawings not present");
    const run::Result r = runKestrune({"text", QFile::encodeName(path)});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    // Only the first lines are compared, so later texts of a sample do not matter.
    QVERIFY2(r.out.startsWith(expected), r.out.constData());
}

void TestTextCommand::gbkDwg()
{
    const QString path = QStringLiteral(KESTRUNE_SHARED_DIR "/fixtures/drawings/sample_2000.dwg");
    if (!QFile::exists(path))
        QSKIP("sample drawings not present");
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // 图纸名称：总平面布置图之一 in GBK: 13 characters, 26 bytes.
    const QString chinese = QString::fromUtf8("图纸名称：总平面布置图之一");
    const QByteArray gbk = "\xCD\xBC\xD6\xBD\xC3\xFB\xB3\xC6\xA3\xBA\xD7\xDC\xC6\xBD\xC3\xE6\xB2\xBC"
                           "\xD6\xC3\xCD\xBC\xD6\xAE\xD2\xBB";
    // The leading :: picks the namespace-level function, which the member slot of the same name
    // would otherwise hide.
    const QByteArray drawing = ::gbkDwg(f.readAll(), gbk);
    QVERIFY(!drawing.isEmpty());
    const run::Result r = runKestrune({"text", put("gbk.dwg", drawing)});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    // The texts are printed in UTF-8, so the GBK bytes come out as these 13 characters and a
    // newline.
    QCOMPARE(QString::fromUtf8(r.out), chinese + u'\n');
}

void TestTextCommand::someReadSomeNot()
{
    // The drawings that can be read are printed; the status says one could not.
    const QByteArray good = put("good.dxf", Dxf().add(text("ONE")).ascii());
    // The missing file sits between two readable ones, so the test shows that both are still
    // printed and the exit code still reports the failure.
    const run::Result r = runKestrune({"text", good, m_dir.path() + "/missing.dxf", good});
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.out, QByteArray("ONE\nONE\n"));
    QVERIFY2(r.err.contains("missing.dxf: cannot be read"), r.err.constData());
}

QTEST_MAIN(TestTextCommand)
#include "test_text_command.moc"
