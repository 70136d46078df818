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

const QByteArray kKestrune = KESTRUNE_BIN_DIR "/kestrune";

run::Result runKestrune(const QList<QByteArray> &args)
{
    return run::program(QList<QByteArray>{kKestrune} + args, {}, 30);
}

Tags ent(const QByteArray &type, const Tags &tags)
{
    return Tags{{0, type}, {8, "0"}} + tags;
}

Tags text(const QByteArray &value, const Tags &extra = {})
{
    return ent("TEXT", Tags{{10, "0"}, {20, "0"}, {40, "2.5"}, {1, value}} + extra);
}

Tags mtext(const QByteArray &value)
{
    return ent("MTEXT", {{10, "0"}, {20, "0"}, {40, "2.5"}, {71, "1"}, {1, value}});
}

// A title block: its label a text of the block, its number an attribute of the insert.
Tags titleInsert(const QByteArray &number, const Tags &attribExtra = {})
{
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
    Dxf d;
    d.codePage = "ANSI_936";
    d.block("TITLE", text(kGbkDesign) + ent("ATTDEF", {{1, "?"}, {2, "NUMBER"}, {3, "prompt"}}));
    d.add(text(kGbkChinese));
    d.add(mtext("{\\fSimSun|b0|i0;\\C1;" + kGbkProject + "}\\P\\H2.5x;A-01"));
    d.add(titleInsert(kGbkNumber + " A-01"));
    return d;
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
    void someReadSomeNot();

private:
    QByteArray put(const QByteArray &name, const QByteArray &content);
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
        d.add(text("PAPER", {{67, "1"}}));
        d.add(text("   "));
        d.add(ent("TEXT", {{10, "0"}, {20, "0"}, {40, "0"}, {1, "NO HEIGHT"}}));
        QTest::newRow("blocks, attributes, paper space")
            << d.ascii() << false << QByteArray("LABEL\nN-1\nOUTER\nSELF\nNO HEIGHT\n");
    }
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
    QCOMPARE(r.err, QByteArray());
}

void TestTextCommand::failures_data()
{
    QTest::addColumn<QList<QByteArray>>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("message"); // a part of stderr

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
    if (!bytepaths::exists(fifo))
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    for (QByteArray &a : args)
        a.replace("NAME", m_dir.path());
    const run::Result r = runKestrune(args);
    QCOMPARE(r.exitCode, exitCode);
    QVERIFY2(r.err.contains(message), r.err.constData());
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
    QVERIFY2(r.out.startsWith(expected), r.out.constData());
}

void TestTextCommand::someReadSomeNot()
{
    // The drawings that can be read are printed; the status says one could not.
    const QByteArray good = put("good.dxf", Dxf().add(text("ONE")).ascii());
    const run::Result r = runKestrune({"text", good, m_dir.path() + "/missing.dxf", good});
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.out, QByteArray("ONE\nONE\n"));
    QVERIFY2(r.err.contains("missing.dxf: cannot be read"), r.err.constData());
}

QTEST_MAIN(TestTextCommand)
#include "test_text_command.moc"
