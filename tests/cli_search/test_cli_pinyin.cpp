// kestrune search --pinyin end to end: the built binary on a temporary tree.
#include "tests/common/tree.h"

#include <QProcess>
#include <QTest>

using namespace kestrune::test;

namespace {

struct Run {
    int exit = -1;
    QByteArray out;
    QString err;
};

// Runs the built binary with "search" before the given arguments. A run that does not end within
// 60 s returns the default Run, so exit stays -1 and both outputs stay empty. A crash also gives
// exit -1, because the exit code is only read after a normal exit.
Run search(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral(KESTRUNE_BIN_DIR "/kestrune"), QStringList{"search"} + args);
    if (!p.waitForFinished(60000))
        return {};
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
            QString::fromUtf8(p.readAllStandardError())};
}

} // namespace

class TestCliPinyin : public QObject {
    Q_OBJECT

private slots:
    void pinyin_data();
    void pinyin();
};

void TestCliPinyin::pinyin_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QList<QByteArray>>("hits"); // relative to the tree, in output order
    const QList<QByteArray> none;
    // The text "pmt" with --pinyin is taken as syllable initials. It hits the three names that
    // contain 平面图, including the GBK-encoded one in B. The name 平面.dwt is left out by the default
    // extension as well as by its initials.
    QTest::newRow("initials") << QStringList{"--pinyin", "pmt"}
                              << QList<QByteArray>{"A/1F平面图.dwg", "A/一层平面图.DWG", "B/" + kGbkPlan + ".dwg"};
    // Without --pinyin the same text is matched literally, and no name in the tree contains "pmt".
    QTest::newRow("off: plain rule only") << QStringList{"pmt"} << none;
    QTest::newRow("plain hits stay") << QStringList{"--pinyin", "plan"} << QList<QByteArray>{"A/plan.dwg"};
    QTest::newRow("with --ext") << QStringList{"--pinyin", "--ext", "dwt", "pingm"}
                                << QList<QByteArray>{"A/平面.dwt"};
    // Under --pinyin a star is an ordinary character, so p*t does not stand for the initials p…t.
    QTest::newRow("* is literal") << QStringList{"--pinyin", "p*t"} << none;
    QTest::newRow("xyz") << QStringList{"--pinyin", "xyz"} << none;
}

void TestCliPinyin::pinyin()
{
    QFETCH(QStringList, args);
    QFETCH(QList<QByteArray>, hits);
    Tree tree;
    tree.add({"A/1F平面图.dwg", "A/一层平面图.DWG", "A/平面.dwt", "A/立面图.dwg", "A/plan.dwg",
              "B/" + kGbkPlan + ".dwg"});
    // --root goes first and the row's own arguments follow it, so each row tests only its options
    // and text.
    const Run run = search(QStringList{"--root", QString::fromUtf8(tree.root())} + args);
    QByteArray expected;
    for (const QByteArray &hit : hits)
        expected += tree.at(hit) + '\n';
    QCOMPARE(run.out, expected);
    // The exit status is 1 when nothing matched and 0 when at least one name did.
    QCOMPARE(run.exit, hits.isEmpty() ? 1 : 0);
    // The count on stderr follows the hits list, so the initials row must report 共找到3个文件.
    QVERIFY2(run.err.contains(QStringLiteral("共找到%1个文件").arg(hits.size())), qPrintable(run.err));
}

QTEST_GUILESS_MAIN(TestCliPinyin)
#include "test_cli_pinyin.moc"
