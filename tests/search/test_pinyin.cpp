// Finding Chinese names by pinyin: which texts find which names, that the
// plain rule is unchanged beside it, and GBK names on a real tree.
#include "search/pinyin.h"
#include "search/scan.h"
#include "search/search.h"
#include "tests/common/tree.h"

#include <QTest>

using namespace kestrune;
using namespace kestrune::test;

// QTest runs each private slot as a test; a slot named with the _data suffix fills the table of
// rows that its namesake then reads with QFETCH.
class TestPinyin : public QObject {
    Q_OBJECT

private slots:
    void matches_data();
    void matches();
    void plainRuleUnchanged_data();
    void plainRuleUnchanged();
    void readingsFromTheTable();
    void gbkNameFoundWithItsBytes();
};

void TestPinyin::matches_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("hit");
    // The name is kept as a QByteArray, so stray bytes such as \xff reach nameMatches as they are.
    // The text and the extension are decoded from UTF-8.
    auto row = [](const char *tag, const char *text, const char *ext, const QByteArray &name, bool hit) {
        QTest::newRow(tag) << QString::fromUtf8(text) << QString::fromUtf8(ext) << name << hit;
    };
    // clang-format off
    row("initials",                      "jzpmt",      "dwg", "建筑平面图.dwg", true);
    row("whole syllables",               "jianzhupingmiantu", "dwg", "建筑平面图.dwg", true);
    row("initials inside the name",      "pmt",        "dwg", "一层平面图.dwg", true);
    row("syllables inside the name",     "pingmiantu", "dwg", "一层平面图.dwg", true);
    row("syllable then initials",        "pingmt",     "dwg", "一层平面图.dwg", true);
    // Each syllable may be cut short: pin of ping, mia of mian, t of tu. That spells 平面图 inside
    // 一层平面图.
    row("prefix shorter than a syllable","pinmiat",    "dwg", "一层平面图.dwg", true);
    row("text ends inside a syllable",   "pingm",      "dwg", "一层平面图.dwg", true);
    // 重 has more than one reading, so its z initial and its c initial both find it, as the next
    // rows show for the whole syllables.
    row("polyphonic: z",                 "zx",         "dwg", "重新设计.dwg", true);
    row("polyphonic: c",                 "cx",         "dwg", "重新设计.dwg", true);
    row("polyphonic: zhong",             "zhongxin",   "dwg", "重新设计.dwg", true);
    row("polyphonic: chong",             "chongxin",   "dwg", "重新设计.dwg", true);
    row("ü typed as v",                  "lv",         "dwg", "绿化.dwg", true);
    row("lüe typed as lve",              "lve",        "dwg", "简略图.dwg", true);
    row("lüe typed as lue",              "lue",        "dwg", "简略图.dwg", true);
    row("zh",                            "zh",         "dwg", "中.dwg", true);
    row("ASCII beside Chinese",          "1fpm",       "dwg", "1F平面图.dwg", true);
    row("capitals in the text",          "1FPM",       "dwg", "1F平面图.dwg", true);
    row("spaces may be left out",        "a-07pm",     "dwg", "A-07 平面.dwg", true);
    row("space typed too",               "a-07 pm",    "dwg", "A-07 平面.dwg", true);
    row("ideographic space left out",    "ycpm",       "dwg", "一层\xe3\x80\x80平面.dwg", true);
    // The spaces may be left out, but the hyphen may not: a07pm drops the hyphen of A-07, so it
    // misses.
    row("punctuation is typed",          "a07pm",      "dwg", "A-07 平面.dwg", false);
    row("spaces left out, Chinese after","a-07x",      "dwg", "A-07 X 平面.dwg", true);
    // Leaving spaces out only counts when the name holds an ideograph. With é and no Chinese, the
    // plain rule applies, and a-07x is not in the name.
    row("spaces left out, no Chinese",   "a-07x",      "dwg", "A-07 X é.dwg", false);
    row("ideographs typed as themselves","平mt",       "dwg", "一层平面图.dwg", true);
    // Only the underscore sets the two rows apart: typed, as in the next row, it gives a hit; left
    // out, it gives none.
    row("full name",                     "js-12ycpmtv2", "dwg", "建施-12一层平面图_v2.dwg", false);
    row("full name with the underscore", "js-12ycpmt_v2", "dwg", "建施-12一层平面图_v2.dwg", true);
    row("Unicode case beside pinyin",    "éptu",       "dwg", "É平图.dwg", true);
    row("xyz finds none: 建筑平面图",    "xyz",        "dwg", "建筑平面图.dwg", false);
    row("xyz finds none: 一层平面图",    "xyz",        "dwg", "一层平面图.dwg", false);
    row("xyz finds none: 重新设计",      "xyz",        "dwg", "重新设计.dwg", false);
    row("xyz finds none: 绿化",          "xyz",        "dwg", "绿化.dwg", false);
    row("xyz finds none: 1F平面图",      "xyz",        "dwg", "1F平面图.dwg", false);
    row("xyz finds none: 中",            "xyz",        "dwg", "中.dwg", false);
    // jzmt skips 平, so the characters it spells do not follow on.
    row("characters must follow on",     "jzmt",       "dwg", "建筑平面图.dwg", false);
    row("a letter left over",            "pmtx",       "dwg", "平面图.dwg", false);
    row("more letters than a syllable",  "zhongg",     "dwg", "中.dwg", false);
    // The letters must follow a syllable in order: pign is not a prefix of ping.
    row("a syllable is not split",       "pign",       "dwg", "平面.dwg", false);
    row("no ideograph, no hit",          "pm",         "dwg", "plan_map.dwg", false);
    // Only the stem before the extension is searched. Here the stem is a, which holds no
    // ideograph.
    row("not in the extension",          "pm",         "平面", "a.平面", false);
    row("stem before the extension",     "pm",         "dwg", "平面.图.dwg", true);
    row("wrong extension",               "pm",         "dwg", "平面.dwt", false);
    row("extension with ?",              "pm",         "dw?", "平面.DWT", true);
    // With extension *, the stem ends at the last dot, so it is 平.图, and p.t spells it with the
    // dot typed.
    row("extension *: the last dot",     "p.t",        "*",   "平.图.pdf", true);
    row("extension *: needs a dot",      "pm",         "*",   "平面", false);
    row("extension with k or s",         "pm",         "dws", "平面.DWS", true);
    // The name ends in the Kelvin sign U+212A, which case folding turns into k, so it meets the
    // extension dwk.
    row("extension: Kelvin sign folds",  "pm",         "dwk", "平面.dw\xe2\x84\xaa", true);
    row("extension typed with its dot",  "pm",         ".dwg", "平面.dwg", true);
    row("several extensions: the second","pm",         "dwg;dxf", "平面.DXF", true);
    row("several extensions: neither",   "pm",         "dwg, dxf", "平面.dwt", false);
    row("several, one with ?",           "pm",         "dxf dw?", "平面.dwt", true);
    // With several extensions, the one that ends the name decides the stem. For dwg here, the stem
    // is 平面.dxf, and pm.d finds it.
    row("several, each its own stem",    "pm.d",       "dxf;dwg", "平面.dxf.dwg", true);
    // One byte that is not UTF-8 makes the whole name read as GB18030.
    row("a hit, then a stray byte",      "pm",         "dwg", "平面\xff.dwg", false);
    // On the pinyin path, * and ? stand for themselves. p*m only finds a name that holds a real *.
    row("* is literal on this path",     "p*m",        "dwg", "平面.dwg", false);
    row("* in the name",                 "p*m",        "dwg", "平*面.dwg", true);
    row("? is literal on this path",     "p?",         "dwg", "平面.dwg", false);
    // U+20000 reads as he in the table, so its initial h finds it.
    row("extension B ideograph",         "h",          "dwg", "\xf0\xa0\x80\x80.dwg", true);
    // A text too long for the quick path, in both outcomes.
    row("long text",
        "jianzhushigongtuyicengpingmiantuerceng-pingmiantusancengpingmiantu-v2",
        "dwg", "建筑施工图一层平面图二层-平面图三层平面图-v2.dwg", true);
    // The text differs from the long hit above only in its final character.
    row("long text, one letter wrong",
        "jianzhushigongtuyicengpingmiantuerceng-pingmiantusancengpingmiantu-v3",
        "dwg", "建筑施工图一层平面图二层-平面图三层平面图-v2.dwg", false);
    // clang-format on
}

void TestPinyin::matches()
{
    QFETCH(QString, text);
    QFETCH(QString, extension);
    QFETCH(QByteArray, name);
    QFETCH(bool, hit);
    // The third member is the pinyin switch; the test turns it off further down to check the same
    // row again.
    SearchQuery query{text, extensionsFromText(extension), true};
    QCOMPARE(nameMatches(name, query), hit);
    // None of the names holds its text as typed: off, nothing is found.
    query.pinyin = false;
    QVERIFY(!nameMatches(name, query));
}

// Names without ideographs give the same answer either way, wildcards
// included.
void TestPinyin::plainRuleUnchanged_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("extension");
    // Nine texts by seven extensions make 63 rows. Each is tagged "text / extension".
    const char *texts[] = {"plan", "PLAN", "pm", "p*n", "p?an", "*", "?", "lan.d", "É"};
    const char *extensions[] = {"dwg", "DWG", "dw?", "*", "", ".dwg", "dxf;dwg"};
    for (const char *text : texts) {
        for (const char *ext : extensions) {
            QTest::addRow("%s / %s", text, ext) << QString::fromUtf8(text) << QString::fromUtf8(ext);
        }
    }
}

void TestPinyin::plainRuleUnchanged()
{
    QFETCH(QString, text);
    QFETCH(QString, extension);
    // None of these names holds an ideograph. They cover a literal * and ?, no dot, a trailing
    // dot, the Kelvin sign, É, and a stray \xff byte.
    const QByteArray names[] = {"plan.dwg", "Floorplan2.DWG", "site plan.old.dwg", "plan.dwg.bak",
                                "planning.dwt", "p*n.dwg", "p?an.dwg", "pm.dwg", "plan.", "plan",
                                "CAFÉ plan.dwg", "\xe2\x84\xaa" "plan.dwg", "plan\xff.dwg"};
    for (const QByteArray &name : names) {
        const bool off = nameMatches(name, {text, extensionsFromText(extension), false});
        // For each name, the answer with pinyin on must equal the answer with it off. The failing
        // name is printed with the failure.
        QVERIFY2(nameMatches(name, {text, extensionsFromText(extension), true}) == off, name.constData());
    }
}

void TestPinyin::readingsFromTheTable()
{
    // The ids for a code point are turned into their spellings and sorted, so the order in the
    // table does not matter.
    auto spelt = [](char32_t c) {
        QStringList out;
        for (std::uint16_t id : pinyin::readings(c))
            out << QString::fromLatin1(pinyin::syllable(id));
        out.sort();
        return out;
    };
    QCOMPARE(spelt(U'重'), (QStringList{"chong", "tong", "zhong"}));
    // ü is given as lu and as lv, which is why the typed forms lv, lve and lue all match in the
    // rows above.
    QCOMPARE(spelt(U'绿'), (QStringList{"lu", "lv"}));
    QCOMPARE(spelt(U'㐀'), QStringList{"qiu"});      // extension A
    QCOMPARE(spelt(U'\U00020000'), QStringList{"he"}); // extension B
    // Code points that are not ideographs, such as an ASCII letter or the fullwidth comma, have no
    // readings.
    QCOMPARE(spelt(U'a'), QStringList());
    QCOMPARE(spelt(U'，'), QStringList());
    // Only the form of the version is checked, that it holds a dot.
    QVERIFY(QByteArray(pinyin::unicodeVersion()).contains('.'));
}

void TestPinyin::gbkNameFoundWithItsBytes()
{
    Tree tree;
    // 平面图1 in GBK, beside a UTF-8 平面图2 and a name that is no hit.
    tree.add({"A/" + kGbkPlan + ".dwg", "A/平面图2.dwg", "A/立面图.dwg", "A/plan.dwg"});
    PathList folders;
    Collectfolders(tree.root(), folders);
    const SearchOutcome outcome = Findinfolders(folders, {"pmt", {"dwg"}, true});
    // The two hits are compared as a list, in this order. The GBK path must keep its original
    // bytes.
    QCOMPARE(outcome.hits, (PathList{tree.at("A/" + kGbkPlan + ".dwg"), tree.at("A/平面图2.dwg")}));
    for (const QByteArray &hit : outcome.hits)
        QVERIFY2(::access(hit.constData(), F_OK) == 0, hit.constData());
    // With the pinyin flag left out of the query, the same folders give no hit.
    QVERIFY(Findinfolders(folders, {"pmt", {"dwg"}}).hits.isEmpty());
}

// The moc output is included because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestPinyin)
#include "test_pinyin.moc"
