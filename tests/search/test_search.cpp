// The file name search: the pattern and containment rules, and searches of
// folder lists on real trees.
#include "search/scan.h"
#include "search/search.h"
#include "tests/common/tree.h"

#include <QDir>
#include <QThread>
#include <QTest>

#include <algorithm>
#include <thread>

using namespace kestrune;
using namespace kestrune::test;

namespace {

// The real folders, except those it is told to fail.
class FailingFolders : public FolderSystem {
public:
    QList<QByteArray> failing;
    // Every subfolder listing fails; only file listing is made selective.
    bool listSubfolders(const QByteArray &, QList<QByteArray> *) override { return false; }
    bool listFiles(const QByteArray &path, QList<QByteArray> *names) override
    {
        // A path in failing fails before the base class is asked; any other path is listed by
        // FolderSystem's own listFiles.
        return !failing.contains(path) && FolderSystem::listFiles(path, names);
    }
};

PathList hitsOf(const PathList &folders, const QString &text, const QString &extension = "dwg")
{
    // The extension text goes through extensionsFromText, as user input does; only the hits are
    // kept and the counts are dropped.
    const SearchOutcome outcome = Findinfolders(folders, {text, extensionsFromText(extension)});
    return outcome.hits;
}

} // namespace

class TestSearch : public QObject {
    Q_OBJECT

private slots:
    void pattern_data();
    void pattern();
    void filesOnly();
    void hitsInListOrderThenNameOrder();
    void separatorRule_data();
    void separatorRule();
    void gbkNames();
    void folderThatCannotBeListed();
    void abandoned();
    void abandonedFarFromTheEnd();
    void ownSnapshot();
    void sinkGetsTheSameHits();
    void manyFoldersOnThreads();
};

void TestSearch::pattern_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("hit");
    // The text and extension become QString from UTF-8 literals, while the name stays raw bytes,
    // as a file name on disk is.
    auto row = [](const char *tag, const char *text, const char *ext, const QByteArray &name, bool hit) {
        QTest::newRow(tag) << QString::fromUtf8(text) << QString::fromUtf8(ext) << name << hit;
    };
    row("plan.dwg", "plan", "dwg", "plan.dwg", true);
    // Both the text and the extension are matched regardless of case.
    row("Floorplan2.DWG", "plan", "dwg", "Floorplan2.DWG", true);
    // Only the final ".dwg" is the extension; the dots before it belong to the part where the text
    // is looked for.
    row("site plan.old.dwg", "plan", "dwg", "site plan.old.dwg", true);
    // The name must end in the extension, so a trailing ".bak" fails it.
    row("plan.dwg.bak", "plan", "dwg", "plan.dwg.bak", false);
    row("planning.dwt", "plan", "dwg", "planning.dwt", false);
    row("PLAN finds floorplan", "PLAN", "DWG", "floorplan.dwg", true);
    row("PLAN finds Plan-2.Dwg", "PLAN", "DWG", "Plan-2.Dwg", true);
    // The text is looked for only before the extension, never inside it.
    row("plan only in the extension", "plan", "plan", "a.plan", false);
    row("text in the name and the extension", "dwg", "dwg", "dwg.dwg", true);
    row("text longer than the name", "planplanplan", "dwg", "plan.dwg", false);
    // A leading dot is part of the name; it does not start an extension.
    row("hidden", "plan", "dwg", ".plan.dwg", true);
    row("Chinese", "平面", "dwg", "1F 平面图 - 副本.dwg", true);
    row("Chinese, other text", "平面", "dwg", "立面图.dwg", false);
    row("Unicode case: é finds É", "é", "dwg", "CAFÉ.dwg", true);
    row("Unicode case: É finds é", "É", "DWG", "café.DWG", true);
    row("Kelvin sign folds to k", "k", "dwg", "\xe2\x84\xaa" "1.dwg", true);
    row("long s folds to s", "SS", "dwg", "\xc5\xbf" "s.dwg", true);
    row("Kelvin sign in the text", "\xe2\x84\xaa", "dwg", "K1.dwg", true);
    // A "*" or "?" in the text is a wildcard, as in the pattern; a name
    // holding a real one still matches itself.
    row("* in the text", "p*n", "dwg", "plan.dwg", true);
    // A wildcard in the text also matches the literal character it stands for.
    row("* in the text, name holds it", "p*n", "dwg", "p*n.dwg", true);
    row("? in the text", "平面?", "dwg", "平面图.dwg", true);
    row("? in the text, name holds it", "平面?", "dwg", "平面?.dwg", true);
    row("pump* finds pump.dwg", "pump*", "dwg", "pump.dwg", true);
    row("p?mp finds pump.dwg", "p?mp", "dwg", "pump.dwg", true);
    // "?" needs exactly one character, so "pmp" fails.
    row("p?mp takes one character", "p?mp", "dwg", "pmp.dwg", false);
    row("s*2000 finds sample_2000.dwg", "s*2000", "dwg", "sample_2000.dwg", true);
    // The parts around "*" must appear in the text's order.
    row("s*2000 keeps its order", "s*2000", "dwg", "2000s.dwg", false);
    row("* alone finds every name", "*", "dwg", "pump.dwg", true);
    row("* alone, other extension", "*", "dwg", "pump.dxf", false);
    row("wildcard text ignores case", "PU?P*", "DWG", "pump.Dwg", true);
    row("wildcard text, Unicode case", "é*", "dwg", "CAFÉ.dwg", true);
    // "*" cannot reach into the extension: the part before ".dwg" is only "a".
    row("wildcard text stays before the extension", "g*", "dwg", "a.dwg", false);
    row("wildcard text, other text", "x*plan", "dwg", "plan.dwg", false);
    // Wildcards are matched against the GBK name's readable form.
    row("wildcard text, GBK name", "平?图", "dwg", kGbkPlan + ".dwg", true);
    row("wildcard text, GBK name, ASCII text", "x*", "dwg", kGbkPlan + ".dwg", false);
    // One leading dot of an extension is dropped.
    row(".dwg finds plan.dwg", "plan", ".dwg", "plan.dwg", true);
    row(".DWG finds plan.dwg", "plan", ".DWG", "plan.dwg", true);
    // Dropping one dot leaves ".dwg", so the name must end in "..dwg".
    row("..dwg: one dot dropped", "plan", "..dwg", "plan.dwg", false);
    // The part before ".dwg" here is "plan.", which still contains the text.
    row("..dwg finds plan..dwg", "plan", "..dwg", "plan..dwg", true);
    row(".dw?, wildcard text", "p*n", ".dw?", "plan.dwt", true);
    // Several extensions: a hit by any of them.
    row("dwg;dxf finds dwg", "plan", "dwg;dxf", "plan.dwg", true);
    row("dwg;dxf finds dxf", "plan", "dwg;dxf", "plan.DXF", true);
    row("dwg;dxf finds not dwt", "plan", "dwg;dxf", "plan.dwt", false);
    row("dwg, dxf finds dxf", "plan", "dwg, dxf", "plan.dxf", true);
    // Commas, spaces and semicolons all separate extensions.
    row("dwg dxf finds dxf", "plan", "dwg dxf", "plan.dxf", true);
    row("full-width semicolon", "plan", "dwg\xef\xbc\x9b" "dxf", "plan.dxf", true);
    row("several, one with ?", "plan", "dxf;dw?", "plan.dwt", true);
    row("several, with dots", "plan", ".dwg; .dxf", "plan.dxf", true);
    row("several, wildcard text", "p?an", "dwg,dxf", "Floorplan.DXF", true);
    row("several, the text still holds", "plan", "dwg;dxf", "site.dxf", false);
    // A trailing separator adds no empty extension, so a name ending in a bare dot fails.
    row("dwg; ends in no empty one", "plan", "dwg;", "plan.", false);
    // With nothing but separators there is no extension, which acts like the empty extension: the
    // name must end in a dot.
    row("only separators: ends in a dot", "plan", " ; ", "plan.", true);
    // "?" is one character, not one byte.
    row("? takes one Chinese character", "平面", "d?g", "平面.d图g", true);
    row("?? takes two Chinese characters", "平面", "??", "平面.图纸", true);
    row("?? takes not three", "平面", "??", "平面.图纸本", false);
    // "?" cannot match nothing, so "dwg?" needs a fourth character.
    row("? takes not none", "plan", "dwg?", "plan.dwg", false);
    row("dw? takes dwg", "plan", "dw?", "plan.dwg", true);
    row("dw? takes dwt", "plan", "dw?", "plan.DWT", true);
    row("dw? takes not dwl2", "plan", "dw?", "plan.dwl2", false);
    row("* takes every extension", "plan", "*", "plan.pdf", true);
    // "*" matches any extension, but the dot before it is still required.
    row("* needs a dot", "plan", "*", "plan", false);
    row("empty extension: ends in a dot", "plan", "", "plan.", true);
    row("empty extension: not plan.dwg", "plan", "", "plan.dwg", false);
    row("empty extension: not plan", "plan", "", "plan", false);
    row("GBK name, Chinese text", "平面", "dwg", kGbkPlan + ".dwg", true);
    // The text is found in the ASCII part before the GBK bytes.
    row("GBK name, ASCII text", "PLAN", "dwg", "plan" + kGbkPlan + ".dwg", true);
    row("GBK name, other text", "plan", "dwg", kGbkPlan + ".dwg", false);
    // A byte that is neither UTF-8 nor GBK does not stop "plan" from matching.
    row("neither UTF-8 nor GBK", "plan", "dwg", "plan\xff.dwg", true);
}

void TestSearch::pattern()
{
    QFETCH(QString, text);
    QFETCH(QString, extension);
    QFETCH(QByteArray, name);
    QFETCH(bool, hit);
    // Tests the matching rule on a bare name, without touching the disk.
    QCOMPARE(nameMatches(name, {text, extensionsFromText(extension)}), hit);
}

void TestSearch::filesOnly()
{
    Tree tree;
    // The entries include a folder named like a hit, a hidden file, a file in a subfolder, links
    // to a file, to nowhere and to a folder, and a folder "fifo plan.dwg".
    tree.add({"plan.dwg/", "real plan.dwg", ".hidden plan.dwg", "sub/other.dwg", "link plan.dwg -> real plan.dwg",
              "dangling plan.dwg -> nowhere.dwg", "folder link plan.dwg -> sub", "fifo plan.dwg/x.dwg"});
    const PathList hits = hitsOf({tree.root()}, "plan");
    // Only regular files and a link to a file count; only the root is listed, so sub/other.dwg is
    // never reached.
    QCOMPARE(relative(hits, tree.root()),
             (QList<QByteArray>{".hidden plan.dwg", "link plan.dwg", "real plan.dwg"}));
}

void TestSearch::hitsInListOrderThenNameOrder()
{
    Tree tree;
    tree.add({"B/plan b.dwg", "B/Plan a.dwg", "B/plan 10.dwg", "B/plan 9.dwg", "A/平面 plan.dwg",
              "A/PLAN.DWG", "A/plan.dwg", "A/ÉPLAN.dwg", "A/eplan.dwg"});
    // The list's order rules, not the names'; a folder listed twice is
    // searched twice; empty entries are skipped.
    const PathList folders{tree.at("B"), QByteArray(), tree.at("A"), tree.at("B")};
    // Folded names code point by code point (no natural numbers, É after
    // every ASCII letter), ties by bytes.
    const QList<QByteArray> b{"B/plan 10.dwg", "B/plan 9.dwg", "B/Plan a.dwg", "B/plan b.dwg"};
    // PLAN.DWG and plan.dwg fold equal, so the byte tie-break puts 'P' first.
    const QList<QByteArray> a{"A/eplan.dwg", "A/PLAN.DWG", "A/plan.dwg", "A/ÉPLAN.dwg", "A/平面 plan.dwg"};
    const SearchOutcome outcome = Findinfolders(folders, {"plan", {"dwg"}});
    // B's hits appear twice and the empty entry adds nothing.
    QCOMPARE(relative(outcome.hits, tree.root()), b + a + b);
    // The empty entry is not counted as unreadable.
    QCOMPARE(outcome.unreadable, 0);

    // With several extensions, names keep that order whatever extension matched.
    Tree mixed;
    mixed.add({"plan b.dwg", "Plan a.dxf", "plan c.DXF", "plan 1.dwt", "plan 2.dwg"});
    // "plan 1.dwt" matches neither extension; the others sort by the whole name, so "plan 2.dwg"
    // leads because '2' is below 'a'.
    QCOMPARE(relative(Findinfolders({mixed.root()}, {"plan", {"dxf", "dwg"}}).hits, mixed.root()),
             (QList<QByteArray>{"plan 2.dwg", "Plan a.dxf", "plan b.dwg", "plan c.DXF"}));
}

void TestSearch::separatorRule_data()
{
    QTest::addColumn<QByteArray>("suffix");
    QTest::newRow("without separator") << QByteArray();
    QTest::newRow("ending in the separator") << QByteArray("/");
}

void TestSearch::separatorRule()
{
    QFETCH(QByteArray, suffix);
    Tree tree;
    tree.add({"A/plan.dwg"});
    // With or without a trailing separator, the hit is joined with a single '/'.
    QCOMPARE(hitsOf({tree.at("A") + suffix}, "plan"), PathList{tree.at("A/plan.dwg")});
}

void TestSearch::gbkNames()
{
    Tree tree;
    const QByteArray folder = kGbkPlan + "\xb8\xb1\xb1\xbe"; // + 副本
    // The GBK folder holds a GBK-named file and plan.dwg; "plain" holds a GBK file with an
    // upper-case extension.
    tree.add({folder + "/" + kGbkPlan + ".dwg", folder + "/plan.dwg", "plain/" + kGbkPlan + ".DWG"});
    PathList folders;
    Collectfolders(tree.root(), folders);
    // The folder reads 平面图1副本: after "plain" by its readable name.
    QCOMPARE(relative(folders, tree.root()), (QList<QByteArray>{"", "plain", folder}));
    // Hits keep their exact bytes, so they can be opened.
    const PathList hits = hitsOf(folders, "平面图");
    // plan.dwg is not a hit because the text is Chinese; "plain" comes first because it comes
    // first in the folder list.
    QCOMPARE(hits, (PathList{tree.at("plain/" + kGbkPlan + ".DWG"), tree.at(folder + "/" + kGbkPlan + ".dwg")}));
    for (const QByteArray &hit : hits)
        QVERIFY2(::access(hit.constData(), F_OK) == 0, hit.constData());
    QCOMPARE(readableText(kGbkPlan), QStringLiteral("平面图1"));
}

void TestSearch::folderThatCannotBeListed()
{
    Tree tree;
    tree.add({"A/plan1.dwg", "B/plan2.dwg", "C/plan3.dwg"});
    // A missing folder and a file are listed among the real folders.
    const PathList folders{tree.at("A"), tree.at("missing"), tree.at("B"), tree.at("C"), tree.at("A/plan1.dwg")};
    SearchOutcome outcome = Findinfolders(folders, {"plan", {"dwg"}});
    QCOMPARE(relative(outcome.hits, tree.root()), (QList<QByteArray>{"A/plan1.dwg", "B/plan2.dwg", "C/plan3.dwg"}));
    QCOMPARE(outcome.unreadable, 2); // the missing folder and the file

    FailingFolders fs;
    fs.failing = {tree.at("B")};
    // Default hooks and no sink; fs fails only B's file listing.
    outcome = Findinfolders(folders, {"plan", {"dwg"}}, {}, {}, &fs);
    QCOMPARE(relative(outcome.hits, tree.root()), (QList<QByteArray>{"A/plan1.dwg", "C/plan3.dwg"}));
    // B is the third unreadable entry, after the missing folder and the file.
    QCOMPARE(outcome.unreadable, 3);
}

void TestSearch::abandoned()
{
    Tree tree;
    PathList folders;
    for (int i = 0; i < 200; ++i) {
        tree.add({QByteArray::number(1000 + i) + "/plan.dwg"});
        folders.append(tree.at(QByteArray::number(1000 + i)));
    }
    int asked = 0;
    // abandoned answers false three times and then true.
    const SearchOutcome outcome = Findinfolders(folders, {"plan", {"dwg"}}, {.abandoned = [&] { return ++asked > 3; }});
    QVERIFY(outcome.abandoned);
    // Stopping early leaves fewer hits than folders, each of which holds one plan.dwg.
    QVERIFY(outcome.hits.size() < folders.size());
    for (qsizetype i = 0; i < outcome.hits.size(); ++i) // a prefix of the full result
        QCOMPARE(outcome.hits[i], folders[i] + "/plan.dwg");
}

// Long lists let the workers run far ahead and wait there; abandoning must
// still end at once.
void TestSearch::abandonedFarFromTheEnd()
{
    Tree tree;
    tree.add({"A/plan.dwg", "B/x.dwg"});
    PathList folders;
    for (int i = 0; i < 60000; ++i)
        folders.append(tree.at(i % 2 ? "A" : "B"));
    int delivered = 0;
    // The first pause (a dialog opened from the window, say) is long
    // enough for the workers to reach their limit.
    const SearchOutcome outcome = Findinfolders(
        folders, {"plan", {"dwg"}},
        {.letEventsRun = [&] { if (++delivered == 1) QThread::msleep(1000); }, .abandoned = [&] { return delivered >= 2; }});
    QVERIFY(outcome.abandoned);
    // Abandoning stops well short of all 30000 hits, even though the workers had been left to run
    // ahead.
    QVERIFY(outcome.hits.size() < 30000);
}

void TestSearch::ownSnapshot()
{
    Tree tree;
    PathList folders;
    for (int i = 0; i < 300; ++i) {
        tree.add({QByteArray::number(i) + "/plan.dwg"});
        folders.append(tree.at(QByteArray::number(i)));
    }
    // The search gets a copy, while the handler below changes shared.
    PathList shared = folders;
    // A nested handler replaces the list while the search runs.
    const SearchOutcome outcome = Findinfolders(shared, {"plan", {"dwg"}}, {.letEventsRun = [&] {
        shared.clear();
        shared.append("elsewhere");
    }});
    // All 300 hits arrive even though the list was replaced during the run.
    QCOMPARE(outcome.hits.size(), 300);
    // The last hit comes from the last folder given, not from "elsewhere".
    QCOMPARE(outcome.hits.back(), folders.back() + "/plan.dwg");
}

void TestSearch::sinkGetsTheSameHits()
{
    Tree tree;
    tree.add({"A/plan.dwg", "A/b plan.dwg", "B/x.dwg", "C/plan.dwg"});
    // The root holds only folders, so listing it adds no hits.
    const PathList folders{tree.root(), tree.at("A"), tree.at("B"), tree.at("C")};
    PathList sunk;
    qsizetype lastHits = 0;
    const SearchOutcome outcome = Findinfolders(
        folders, {"plan", {"dwg"}}, {.progress = [&](qsizetype, qsizetype hits) { lastHits = hits; }},
        [&](QByteArrayView hit) { sunk.append(hit.toByteArray()); });
    // When a sink is given, outcome.hits stays empty.
    QVERIFY(outcome.hits.isEmpty());
    // The sink sees the same hits in the same order as a plain search.
    QCOMPARE(sunk, hitsOf(folders, "plan"));
    QCOMPARE(sunk.size(), 3);
    // The last progress report carries the final hit count.
    QCOMPARE(lastHits, 3);
}

// Many folders on several threads: the same hits as one folder at a time,
// in list order, hooks on the calling thread.
void TestSearch::manyFoldersOnThreads()
{
    Tree tree;
    QList<QByteArray> entries;
    for (int i = 0; i < 400; ++i) {
        // Each of 400 folders sits under one of 37 group folders, chosen by i % 37.
        const QByteArray f = QByteArray::number(i % 37) + "/" + QByteArray::number(i);
        for (int k = 0; k < i % 9; ++k)
            entries.append(f + "/" + (k % 3 ? "Plan " : "x ") + QByteArray::number(k * 7 % 5) + (k % 2 ? ".dwg" : ".DWG"));
        // The folder entry is added even when the loop added no files, so folders with no files
        // exist too.
        entries.append(f + "/");
    }
    tree.add(entries);
    PathList folders;
    Collectfolders(tree.root(), folders);
    // The root, 37 group folders and 400 leaf folders.
    QCOMPARE(folders.size(), 1 + 37 + 400);

    PathList expected;
    for (const QByteArray &folder : folders)
        expected += hitsOf({folder}, "plan");
    // Makes sure the comparison covers enough hits to mean something.
    QVERIFY(expected.size() > 500);

    const auto self = std::this_thread::get_id();
    bool elsewhere = false;
    const SearchOutcome outcome = Findinfolders(
        folders, {"plan", {"dwg"}},
        {.letEventsRun = [&] { elsewhere |= std::this_thread::get_id() != self; },
         .abandoned = [&] { elsewhere |= std::this_thread::get_id() != self; return false; },
         .progress = [&](qsizetype, qsizetype) { elsewhere |= std::this_thread::get_id() != self; }});
    // Exact list equality also checks that hits arrive in folder-list order.
    QCOMPARE(outcome.hits, expected);
    QVERIFY(!elsewhere);
}

QTEST_GUILESS_MAIN(TestSearch)
#include "test_search.moc"
