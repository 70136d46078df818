// The folder tree scan on real trees, and through a folder interface that
// fails where a test wants it to.
#include "search/scan.h"
#include "tests/common/tree.h"

#include <QHash>
#include <QSet>
#include <QTest>

#include <thread>

#include <dirent.h>

using namespace kestrune;
using namespace kestrune::test;

namespace {

// Answers from a table of folder -> subfolders; a folder missing from the
// table cannot be listed.
class TableFolders : public FolderSystem {
public:
    // Maps a folder path to the subfolder names its listing returns, in exactly the order given;
    // tests often give them unsorted so the scan has to sort them itself.
    QHash<QByteArray, QList<QByteArray>> subfolders;
    // Paths for which openError reports EACCES; every other path reports 0, whether or not it has
    // an entry in the subfolders table.
    QSet<QByteArray> unopenable;
    // Every path passed to listSubfolders, in call order, including those whose listing then
    // fails; cancelMidWalk reads it to see how far the walk went.
    QList<QByteArray> asked;

    // The path is recorded before the lookup so that failed listings are counted too; on failure
    // *names is left as it was.
    bool listSubfolders(const QByteArray &path, QList<QByteArray> *names) override
    {
        asked.append(path);
        if (!subfolders.contains(path))
            return false;
        *names = subfolders.value(path);
        return true;
    }
    // Independent of the subfolders table, so a folder can open without error and still fail to
    // list, or the reverse.
    int openError(const QByteArray &path) override { return unopenable.contains(path) ? EACCES : 0; }
};

// Sibling order as users see it, written out independently of the engine:
// readable text, simple case folding, code point by code point, then bytes.
bool before(const QByteArray &a, const QByteArray &b)
{
    // Both keys go through readableText, then case folding, then UCS-4, so the comparison is by
    // code point rather than by UTF-16 unit or locale collation.
    const QList<uint> ka = readableText(a).toCaseFolded().toUcs4();
    const QList<uint> kb = readableText(b).toCaseFolded().toUcs4();
    // Raw bytes decide only when the folded keys are equal: for "B" and "b" both keys are "b", so
    // 'B' (0x42) sorts before 'b' (0x62). Equal names give false on both steps, which keeps the
    // order strict.
    if (ka != kb)
        return std::lexicographical_compare(ka.begin(), ka.end(), kb.begin(), kb.end());
    return a < b;
}

// Every folder at and below `path`, with readdir and lstat.
void allFolders(const QByteArray &path, QSet<QByteArray> &found)
{
    // The starting path is inserted first, so the set holds the root just as the scan's output
    // does.
    found.insert(path);
    DIR *dir = ::opendir(path.constData());
    // QVERIFY returns from this helper only, so a failed opendir ends this branch and leaves the
    // test marked as failed.
    QVERIFY(dir);
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name = entry->d_name;
        struct stat st;
        const QByteArray child = path + '/' + name;
        // lstat, not stat, means a link to a folder is not a folder here, so links are not
        // followed; "." and ".." are skipped to avoid recursing forever.
        if (name != "." && name != ".." && ::lstat(child.constData(), &st) == 0 && S_ISDIR(st.st_mode))
            allFolders(child, found);
    }
    ::closedir(dir);
}

} // namespace

// Each _data slot feeds rows to the slot of the same name, which QtTest runs once per row.
class TestScan : public QObject {
    Q_OBJECT

private slots:
    void exampleTreeInWalkOrder();
    void siblingOrder_data();
    void siblingOrder();
    void rootForms_data();
    void rootForms();
    void rootAlone();
    void rootThatCannotBeOpened_data();
    void rootThatCannotBeOpened();
    void linksAndHiddenFolders();
    void rootThatIsALink();
    void folderThatCannotBeListed_data();
    void folderThatCannotBeListed();
    void driveRootKeepsItsSeparator();
    void cancelMidWalk_data();
    void cancelMidWalk();
    void hooksOnCallingThreadOnly();
    void largeTreeMatchesIndependentWalk();
};

void TestScan::exampleTreeInWalkOrder()
{
    Tree tree;
    // Made in an order that a directory listing would not sort for us.
    tree.add({"B/", "A/A2/", "A/A1/", "A/file.dwg", "B/x.dwg"});
    PathList out;
    int events = 0;
    // The scan appends every folder in pre-order, root first; letEventsRun only counts calls here.
    const ScanOutcome outcome = Collectfolders(tree.root(), out, {.letEventsRun = [&] { ++events; }});
    // The root appears as "" and files never appear; A1 comes before A2 even though A2 was created
    // first.
    QCOMPARE(relative(out, tree.root()), (QList<QByteArray>{"", "A", "A/A1", "A/A2", "B"}));
    QCOMPARE(outcome.unreadable, 0);
    QCOMPARE(outcome.cancelled, false);
    QCOMPARE(outcome.rootError, 0);
    QCOMPARE(events, 1 + 5); // after the root is opened, then once per folder
}

void TestScan::siblingOrder_data()
{
    QTest::addColumn<QList<QByteArray>>("names");
    QTest::addColumn<QList<QByteArray>>("expected");
    // Both spellings fold to the same key, so the byte tie-break puts "A" (0x41) before "a"
    // (0x61), and the same for B.
    QTest::newRow("case folded, ties by bytes")
        << QList<QByteArray>{"b", "B", "a", "A"} << QList<QByteArray>{"A", "a", "B", "b"};
    // The second name folds to U+00E9, above "z" (U+007A), which is what "Z" folds to, so it sorts
    // after every ASCII letter.
    QTest::newRow("code points, not locale")
        << QList<QByteArray>{"f", "\xc3\x89" /* É */, "e", "Z"}
        << QList<QByteArray>{"e", "f", "Z", "\xc3\x89"};
    // Digits compare one character at a time: '1' is below '9', so "10" comes first; "1F" and "1f"
    // fold equal and the byte tie-break puts 'F' first.
    QTest::newRow("no natural numbers") << QList<QByteArray>{"9", "10", "1F", "1f"}
                                        << QList<QByteArray>{"10", "1F", "1f", "9"};
    // A leading dot or space earns no special place: space (0x20) is below '.' (0x2E), which is
    // below '_' (0x5F), which is below 'b'.
    QTest::newRow("hidden and spaces") << QList<QByteArray>{"b", ".backup", " x", "_y"}
                                       << QList<QByteArray>{" x", ".backup", "_y", "b"};
    // 建筑 U+5EFA U+7B51, 结构 U+7ED3 U+6784, 施工图 U+65BD ...
    QTest::newRow("Chinese by code point")
        << QList<QByteArray>{"结构", "施工图", "建筑"} << QList<QByteArray>{"建筑", "施工图", "结构"};
    // The GBK name reads 平面图1 (U+5E73 ...), before 建筑 (U+5EFA ...).
    QTest::newRow("GBK name by its readable form")
        << QList<QByteArray>{"施工图", kGbkPlan, "建筑"} << QList<QByteArray>{kGbkPlan, "建筑", "施工图"};
    // In byte order but not folded: "B" is below "_", "b" above it.
    QTest::newRow("folded, not bytes") << QList<QByteArray>{"aB", "a_", "Z", "["}
                                       << QList<QByteArray>{"[", "a_", "aB", "Z"};
    // A folded key that is a prefix of another sorts first, so "a" comes before "ab"; within each
    // folded pair the bytes decide.
    QTest::newRow("a name before its longer forms")
        << QList<QByteArray>{"ab", "A", "a", "AB"} << QList<QByteArray>{"A", "a", "AB", "ab"};
    // "ez" comes before the name ending in U+00E9 because 'z' (U+007A) is lower, and the lone
    // accented capital folds to U+00E9, above "e".
    QTest::newRow("ASCII and not in one list")
        << QList<QByteArray>{"e\xc3\xa9", "E", "ez", "\xc3\x89"}
        << QList<QByteArray>{"E", "ez", "e\xc3\xa9", "\xc3\x89"};
}

// Checks three things: the scan's order on real folders, that the expected row obeys this file's
// own comparator, and that the order stays the same whatever order the listing arrives in.
void TestScan::siblingOrder()
{
    QFETCH(QList<QByteArray>, names);
    QFETCH(QList<QByteArray>, expected);
    Tree tree;
    for (const QByteArray &name : names)
        tree.add({name + '/'});
    PathList out;
    Collectfolders(tree.root(), out);
    // The root comes first as "", followed by the children in sorted order.
    QCOMPARE(relative(out, tree.root()), QList<QByteArray>{""} + expected);
    for (const QByteArray &name : expected)
        QVERIFY(!before(name, name));
    for (qsizetype i = 1; i < expected.size(); ++i)
        QVERIFY2(before(expected[i - 1], expected[i]), expected[i].constData());

    // Listed in any order, also already in order (as a stored listing keeps
    // them) or reversed: the same order comes out.
    QList<QByteArray> reversed(expected.crbegin(), expected.crend());
    // The same children listed as the row gives them, already sorted, and reversed must all
    // produce one output.
    for (const QList<QByteArray> &given : {names, expected, reversed}) {
        TableFolders fs;
        fs.subfolders.insert("/R", given);
        PathList want{"/R"};
        for (const QByteArray &name : expected) {
            // Each child gets an empty listing, so it is a leaf that lists successfully and adds
            // no unreadable count.
            fs.subfolders.insert("/R/" + name, {});
            want.append("/R/" + name);
        }
        // The scan appends, so the previous iteration's output has to be cleared first.
        out.clear();
        // Default hooks; passing &fs makes every listing go through the table instead of the disk.
        Collectfolders("/R", out, {}, &fs);
        QCOMPARE(out, want);
    }
}

void TestScan::rootForms_data()
{
    QTest::addColumn<QByteArray>("suffix");
    QTest::newRow("as is") << QByteArray();
    QTest::newRow("trailing separator") << QByteArray("/");
    QTest::newRow("two trailing separators") << QByteArray("//");
}

void TestScan::rootForms()
{
    QFETCH(QByteArray, suffix);
    Tree tree;
    tree.add({"A/"});
    PathList out;
    Collectfolders(tree.root() + suffix, out);
    // Trailing separators are dropped from the root, so the output starts with tree.root() exactly
    // and the child is joined with a single '/'.
    QCOMPARE(out, (PathList{tree.root(), tree.at("A")}));
}

void TestScan::rootAlone()
{
    Tree tree;
    tree.add({"only-a-file.dwg"});
    PathList out{"kept"}; // the scan appends; emptying is the caller's
    int events = 0;
    const ScanOutcome outcome = Collectfolders(tree.root(), out, {.letEventsRun = [&] { ++events; }});
    // The caller's entry is kept and the root is appended after it; the file inside is never
    // listed.
    QCOMPARE(out, (PathList{"kept", tree.root()}));
    QCOMPARE(outcome.unreadable, 0);
    // One event after the root is opened and one for its single folder, matching the 1 + folders
    // count in the first test.
    QCOMPARE(events, 2);
}

void TestScan::rootThatCannotBeOpened_data()
{
    QTest::addColumn<QByteArray>("relativeRoot");
    QTest::addColumn<int>("error");
    QTest::newRow("missing") << QByteArray("missing") << ENOENT;
    QTest::newRow("a file") << QByteArray("plan.dwg") << ENOTDIR;
    // An empty root path is expected to fail like a missing one.
    QTest::newRow("empty") << QByteArray() << ENOENT;
}

void TestScan::rootThatCannotBeOpened()
{
    QFETCH(QByteArray, relativeRoot);
    QFETCH(int, error);
    Tree tree;
    tree.add({"plan.dwg"});
    // The empty row passes an empty path directly instead of going through tree.at.
    const QByteArray root = relativeRoot.isEmpty() ? QByteArray() : tree.at(relativeRoot);
    PathList out;
    int events = 0;
    const ScanOutcome outcome = Collectfolders(root, out, {.letEventsRun = [&] { ++events; }});
    // A failed root adds nothing, not even the root itself.
    QVERIFY(out.isEmpty());
    QCOMPARE(outcome.unreadable, 1);
    QCOMPARE(outcome.rootError, error);
    // Only the event after the open attempt; no folder is visited, so there are no per-folder
    // events.
    QCOMPARE(events, 1);
}

void TestScan::linksAndHiddenFolders()
{
    Tree tree;
    // The entries with "->" are links: one to the parent, one to a sibling folder, one dangling,
    // and one to a file.
    tree.add({"A/deep/", ".hidden/inner/", "outside/", "B/up -> ..", "B/toA -> ../A",
              "B/dangling -> nowhere", "B/file -> ../plan.dwg", "plan.dwg"});
    PathList out;
    const ScanOutcome outcome = Collectfolders(tree.root(), out);
    // Links are neither listed nor followed: no loop through B/up.
    QCOMPARE(relative(out, tree.root()),
             (QList<QByteArray>{"", ".hidden", ".hidden/inner", "A", "A/deep", "B", "outside"}));
    // A dangling link is skipped without being counted as unreadable.
    QCOMPARE(outcome.unreadable, 0);
}

void TestScan::rootThatIsALink()
{
    Tree tree;
    tree.add({"real/A/", "link -> real"});
    PathList out;
    // The root is reached through a link and given with a trailing separator; unlike links below
    // the root, it is opened.
    Collectfolders(tree.at("link/"), out);
    // The output keeps the link's spelling and loses the trailing separator.
    QCOMPARE(out, (PathList{tree.at("link"), tree.at("link/A")}));
}

void TestScan::folderThatCannotBeListed_data()
{
    QTest::addColumn<QByteArray>("failing");
    QTest::addColumn<QList<QByteArray>>("expected");
    // The full pre-order of the table with sorted siblings, used by the rows where nothing fails
    // and where the last folder fails.
    const QList<QByteArray> all{"/R", "/R/A", "/R/A/A1", "/R/A/A1/x", "/R/A/A2", "/R/B", "/R/B/y"};
    // A1 is still output because /R/A names it; only its child x is lost.
    QTest::newRow("in the middle")
        << QByteArray("/R/A/A1") << QList<QByteArray>{"/R", "/R/A", "/R/A/A1", "/R/A/A2", "/R/B", "/R/B/y"};
    // When /R/B cannot be listed, only /R/B/y is lost, so the first six entries of the full list
    // remain.
    QTest::newRow("the last") << QByteArray("/R/B") << all.mid(0, 6);
    QTest::newRow("the root's subfolders") << QByteArray("/R") << QList<QByteArray>{"/R"};
    // An empty failing path removes nothing from the table, so the whole tree comes out.
    QTest::newRow("none") << QByteArray() << all;
}

void TestScan::folderThatCannotBeListed()
{
    QFETCH(QByteArray, failing);
    QFETCH(QList<QByteArray>, expected);
    TableFolders fs;
    // Every listing is given in reverse order, so the output also checks that siblings are sorted.
    fs.subfolders = {{"/R", {"B", "A"}}, {"/R/A", {"A2", "A1"}}, {"/R/A/A1", {"x"}}, {"/R/A/A1/x", {}},
                     {"/R/A/A2", {}}, {"/R/B", {"y"}}, {"/R/B/y", {}}};
    fs.subfolders.remove(failing);
    PathList out;
    int events = 0;
    const ScanOutcome outcome = Collectfolders("/R", out, {.letEventsRun = [&] { ++events; }}, &fs);
    QCOMPARE(out, expected);
    // Exactly one unreadable count when one folder's listing fails, and none otherwise.
    QCOMPARE(outcome.unreadable, failing.isEmpty() ? 0 : 1);
    QCOMPARE(outcome.cancelled, false);
    // The folder whose listing failed still counts as an output folder: for the middle row that is
    // 1 + 6 events.
    QCOMPARE(events, 1 + int(expected.size()));
}

void TestScan::driveRootKeepsItsSeparator()
{
    TableFolders fs;
    // With "/" as the root, children are joined without doubling the separator: "/srv", not
    // "//srv".
    fs.subfolders = {{"/", {"srv"}}, {"/srv", {"dwg"}}, {"/srv/dwg", {}}};
    PathList out;
    Collectfolders("/", out, {}, &fs);
    QCOMPARE(out, (PathList{"/", "/srv", "/srv/dwg"}));

    fs.unopenable.insert("/srv");
    out.clear();
    // The trailing separator is stripped before openError is asked, because only "/srv" without it
    // is marked unopenable, and the test expects EACCES.
    const ScanOutcome outcome = Collectfolders("/srv/", out, {}, &fs);
    QVERIFY(out.isEmpty());
    QCOMPARE(outcome.rootError, EACCES);
    QCOMPARE(outcome.unreadable, 1);
}

void TestScan::cancelMidWalk_data()
{
    QTest::addColumn<bool>("realFolders");
    QTest::addColumn<int>("allowed"); // cancelled() answers false this many times
    QTest::addColumn<int>("expectedEvents");
    // The walk enters A, A1, A2, deeper, B, asking cancelled() before each.
    // Stopped before A2: A1's level ends normally (one event), A's and R's
    // levels see the flag and return at once without theirs.
    QTest::newRow("at once") << false << 0 << 1;
    // allowed 2: cancelled() answers false before A and before A1, then true before A2, so the
    // output is the root, A and A1.
    QTest::newRow("before A2") << false << 2 << 1 + 1;
    QTest::newRow("before deeper") << false << 3 << 1 + 2;  // A1, A
    QTest::newRow("before B") << false << 4 << 1 + 4;       // A1, deeper, A2, A
    // The disk rows reuse the table rows' counts, because real listing in sorted order gives the
    // same walk.
    QTest::newRow("real, before A2") << true << 2 << 1 + 1;
    QTest::newRow("real, before B") << true << 4 << 1 + 4;
}

void TestScan::cancelMidWalk()
{
    QFETCH(bool, realFolders);
    QFETCH(int, allowed);
    QFETCH(int, expectedEvents);
    Tree tree;
    tree.add({"A/A1/", "A/A2/deeper/", "B/"});
    TableFolders table;
    // Both trees have the same shape, so the walk list and event counts below apply to either
    // root.
    const QByteArray r = realFolders ? tree.root() : QByteArray("/R");
    table.subfolders = {{"/R", {"A", "B"}}, {"/R/A", {"A1", "A2"}}, {"/R/A/A1", {}},
                        {"/R/A/A2", {"deeper"}}, {"/R/A/A2/deeper", {}}, {"/R/B", {}}};
    int asked = 0;
    int events = 0;
    PathList out;
    const ScanOutcome outcome = Collectfolders(
        r, out, {.cancelled = [&] { return ++asked > allowed; }, .letEventsRun = [&] { ++events; }}, realFolders ? nullptr : &table);
    const QList<QByteArray> walk{"", "A", "A/A1", "A/A2", "A/A2/deeper", "B"};
    // One folder is entered per false answer, after the root, so the output holds allowed + 1
    // entries of the walk.
    const QList<QByteArray> expected = walk.mid(0, allowed + 1);
    QCOMPARE(relative(out, r), expected);
    QCOMPARE(outcome.cancelled, true);
    QCOMPARE(events, expectedEvents);
    if (!realFolders) // nothing past the flag was even listed
        QVERIFY(!table.asked.contains("/R/B"));
}

void TestScan::hooksOnCallingThreadOnly()
{
    Tree tree;
    for (int i = 0; i < 40; ++i)
        tree.add({QByteArray::number(i) + "/a/b/", QByteArray::number(i) + "/c/"});
    const auto self = std::this_thread::get_id();
    bool elsewhere = false;
    PathList out;
    Collectfolders(tree.root(), out,
                   {.cancelled = [&] { elsewhere |= std::this_thread::get_id() != self; return false; },
                    .letEventsRun = [&] { elsewhere |= std::this_thread::get_id() != self; }});
    QCOMPARE(out.size(), 1 + 40 * 4);
    QVERIFY(!elsewhere);
}

// A bushy tree read by several threads comes out as one walk: every folder
// once, each before its subtree, subtrees whole, siblings in order.
void TestScan::largeTreeMatchesIndependentWalk()
{
    Tree tree;
    QList<QByteArray> entries;
    // A fixed seed builds the same tree on every run.
    quint32 seed = 12345;
    // A linear congruential step: the comma operator stores the new seed, then yields bits 8 and
    // up modulo 1000.
    auto next = [&] { return seed = seed * 1103515245 + 12345, (seed >> 8) % 1000; };
    // Parents are drawn from folders created so far, starting with the root "", so the tree grows
    // both deep and wide.
    QList<QByteArray> folders{""};
    // The words form case pairs, accented pairs, a hidden name and digit names, so folding, code
    // point order and byte tie-breaks all come into play.
    const QList<QByteArray> words{"建筑", "Plan", "plan", "ÉTAGE", "étage", "B", "a", ".old", "1F", "10"};
    for (int i = 0; i < 1500; ++i) {
        const QByteArray parent = folders[qsizetype(next() % folders.size())];
        // A suffix from 0 to 6 makes near-identical sibling names, such as Plan3 and plan3,
        // likely.
        QByteArray name = words[next() % words.size()] + QByteArray::number(next() % 7);
        // About one name in fifty is the GBK one; appending i keeps each such name distinct.
        if (next() % 50 == 0)
            name = kGbkPlan + QByteArray::number(i);
        const QByteArray path = parent.isEmpty() ? name : parent + '/' + name;
        // Duplicate paths are skipped, so each folder is created once and fewer than 1500 may
        // result.
        if (folders.contains(path))
            continue;
        folders.append(path);
        entries.append(path + '/');
    }
    tree.add(entries);

    PathList out;
    const ScanOutcome outcome = Collectfolders(tree.root(), out);
    QCOMPARE(outcome.unreadable, 0);

    QSet<QByteArray> expected;
    // The reference set is built with readdir and lstat, independently of the scan.
    allFolders(tree.root(), expected);
    QCOMPARE(out.size(), expected.size());
    // Equal sizes together with equal sets prove that out has no duplicates and misses nothing.
    QCOMPARE(QSet<QByteArray>(out.begin(), out.end()), expected);

    // Pre-order with whole subtrees: each entry's parent is on the stack of
    // open ancestors; the previous sibling sorts before it.
    QList<QByteArray> stack{out.front()};
    QHash<QByteArray, QByteArray> lastChild;
    for (const QByteArray &path : out.mid(1)) {
        // The parent is everything before the last '/'; every entry after the root has one.
        const QByteArray parent = path.left(path.lastIndexOf('/'));
        // Ancestors are popped until the parent is on top; if the parent is not on the stack at
        // all, the entry lies outside its parent's subtree, and the stack empties.
        while (!stack.isEmpty() && stack.back() != parent)
            stack.pop_back();
        QVERIFY2(!stack.isEmpty(), path.constData());
        const QByteArray name = path.mid(parent.size() + 1);
        // Siblings are compared per parent, so an entry is checked against the previous child of
        // the same folder even when a whole subtree lies between them.
        if (lastChild.contains(parent))
            QVERIFY2(before(lastChild[parent], name), path.constData());
        lastChild[parent] = name;
        stack.append(path);
    }
}

// Runs the test object under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestScan)
#include "test_scan.moc"
