// What the team index stores of a name against what the engine's pinyin
// rule finds: a query's patterns must find every hit's key, or the database
// leaves the hit out.
#include "search/names.h"
#include "search/pinyin.h"
#include "teamindex/keys.h"

#include <QRandomGenerator>
#include <QtTest>

using namespace kestrune;

namespace {

// SQL's LIKE: "%" any run, "_" one character, "\" takes the next as itself.
bool like(std::u32string_view text, std::u32string_view pattern)
{
    if (pattern.empty())
        return text.empty();
    if (pattern[0] == U'%') {
        for (std::size_t i = 0; i <= text.size(); ++i)
            if (like(text.substr(i), pattern.substr(1)))
                return true;
        return false;
    }
    const bool any = pattern[0] == U'_';
    const std::size_t taken = pattern[0] == U'\\' && pattern.size() > 1 ? 2 : 1;
    return !text.empty() && (any || text[0] == pattern[taken - 1]) && like(text.substr(1), pattern.substr(taken));
}

std::u32string ucs4(const QByteArray &utf8)
{
    const QList<uint> codes = QString::fromUtf8(utf8).toUcs4();
    return std::u32string(codes.begin(), codes.end());
}

// Texts the pinyin rule finds in the stem of `name`: runs of its
// characters, each ideograph typed as a start of one of its syllables or as
// itself, spaces typed or left out.
QStringList typedRuns(const QByteArray &name, QRandomGenerator &random)
{
    std::u32string folded;
    names::foldedCodePoints(name, folded);
    const std::size_t stem = folded.rfind(U'.');
    QStringList out;
    for (std::size_t from = 0; from < stem; ++from) {
        for (std::size_t to = from + 1; to <= stem && to <= from + 12; ++to) {
            for (int variant = 0; variant < 2; ++variant) {
                QString text;
                for (std::size_t i = from; i < to; ++i) {
                    const char32_t c = folded[i];
                    const auto readings = pinyin::readings(c);
                    if (c == U' ' || c == U'\u3000') {
                        if (random.bounded(2))
                            text += QString::fromUcs4(&c, 1);
                    } else if (readings.empty() || random.bounded(6) == 0) {
                        text += QString::fromUcs4(&c, 1);
                    } else {
                        const std::string_view syllable = pinyin::syllable(readings[random.bounded(int(readings.size()))]);
                        text += QString::fromLatin1(syllable.substr(0, 1 + random.bounded(int(syllable.size()))));
                    }
                }
                if (!text.isEmpty())
                    out.append(text);
            }
        }
    }
    return out;
}

} // namespace

class TestTeamKeys : public QObject {
    Q_OBJECT

private slots:
    void pinyinKeyHoldsEveryHit_data();
    void pinyinKeyHoldsEveryHit();
};

void TestTeamKeys::pinyinKeyHoldsEveryHit_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("keyed"); // false: no key, a candidate for every pinyin query
    QTest::addColumn<QStringList>("texts"); // besides runs of the name typed
    // 调 长 重 行 乐 单 说 给: ideographs of readings with different first letters.
    QTest::newRow("few spellings")    << "建筑平面图 1F.dwg" << true << QStringList{"jzpmt1f", "zhupm"};
    QTest::newRow("polyphonic")       << "暖施-163 给排水平面图.dwg" << true << QStringList{"s-163jps", "jipai"};
    QTest::newRow("many polyphonic")  << "重庆长江大桥 调度中心 给排水施工图 说明.dwg" << true
                                      << QStringList{"chongqingzhangjiang", "tiaodzxjps", "gpsyg", "shuim"};
    QTest::newRow("shorter than a pattern's run") << "调长重行乐.d" << true << QStringList{"dczh", "tzc"};
    QTest::newRow("wildcards, spaces, other letters") << "给水*排水?调 长\u3000Ⅱ区 重庆Éa.dwg" << true
                                      << QStringList{"s*p", "ps?d", "js*ps?tzⅱqcqé", "*", "?", "s?"};
    QTest::newRow("polyphonic at the end") << "平面图说明给调长重行.dwg" << true << QStringList{"smjtzch", "hang"};
    QTest::newRow("too many")         << QString(40, QChar(u'单')) + ".dwg" << false << QStringList{"dsc"};
}

void TestTeamKeys::pinyinKeyHoldsEveryHit()
{
    QFETCH(QString, name);
    QFETCH(bool, keyed);
    QFETCH(QStringList, texts);
    const QByteArray bytes = name.toUtf8();
    const std::optional<QByteArray> key = teamindex::pinyinKey(bytes);
    QCOMPARE(key.has_value(), keyed);
    if (!key)
        return;
    QRandomGenerator random(1);
    const QStringList runs = typedRuns(bytes, random);
    const std::u32string k = ucs4(*key);
    std::u32string scratch;
    for (const QString &text : texts + runs) {
        const SearchQuery query{text, {"*"}, true};
        const bool hit = pinyin::Matcher(query).matches(bytes, scratch);
        if (!hit) {
            // What typedRuns makes is a hit by the rule.
            QVERIFY2(texts.contains(text), qPrintable(text));
            continue;
        }
        const QList<QByteArray> patterns = teamindex::patternsFor(query).pinyin;
        const bool found = std::any_of(patterns.begin(), patterns.end(),
                                       [&](const QByteArray &p) { return like(k, ucs4(p)); });
        QVERIFY2(found, qPrintable(text + " not in " + QString::fromUtf8(*key)));
    }
}

QTEST_GUILESS_MAIN(TestTeamKeys)
#include "test_teamkeys.moc"
