#include "teamindex/keys.h"

#include "search/names.h"
#include "search/pinyin.h"
#include "teamindex/database.h"

#include <QChar>
#include <QSet>
#include <QString>

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

namespace kestrune::teamindex {

namespace {

constexpr char32_t kFirstIdeograph = 0x3400;
// A name of up to this many spellings is written whole.
constexpr int kMaxSpellings = 16;
// A name whose key would be longer (many ideographs of several readings
// close together) gets none, and is a candidate for every pinyin query.
constexpr std::int64_t kMaxKeyBytes = 4096;
// Patterns of this many letters make trigrams; fewer letters would leave
// the index nothing to narrow by.
constexpr int kPatternLength = 3;
// Longer runs narrow far better, as long as they are few.
constexpr int kLongestPattern = 8;
constexpr int kMaxPatterns = 48;

// As the pinyin rule passes over them.
bool skippable(char32_t c)
{
    if (c < 0x80)
        return c == U' ';
    return c < kFirstIdeograph && QChar::isSpace(c);
}

QByteArray utf8(std::u32string_view s)
{
    return QString::fromUcs4(s.data(), qsizetype(s.size())).toUtf8();
}

std::u32string folded(QByteArrayView bytes)
{
    std::u32string out;
    names::foldedCodePoints(bytes, out);
    return out;
}

// The distinct first letters of the readings of `c`; empty when it has none.
std::vector<char32_t> initials(char32_t c)
{
    std::vector<char32_t> out;
    if (c < kFirstIdeograph)
        return out;
    for (const std::uint16_t s : pinyin::readings(c)) {
        const std::string_view syllable = pinyin::syllable(s);
        if (!syllable.empty() && std::find(out.begin(), out.end(), char32_t(syllable[0])) == out.end())
            out.push_back(char32_t(syllable[0]));
    }
    return out;
}

// Every start of a syllable of two letters or more.
const QSet<QByteArray> &syllableStarts()
{
    static const QSet<QByteArray> starts = [] {
        QSet<QByteArray> found;
        std::set<std::uint16_t> seen;
        auto visit = [&](char32_t from, char32_t to) {
            for (char32_t c = from; c <= to; ++c) {
                for (const std::uint16_t s : pinyin::readings(c)) {
                    if (!seen.insert(s).second)
                        continue;
                    const std::string_view syllable = pinyin::syllable(s);
                    for (std::size_t k = 2; k <= syllable.size(); ++k)
                        found.insert(QByteArray(syllable.data(), qsizetype(k)));
                }
            }
        };
        visit(0x3400, 0x9FFF);
        visit(0xF900, 0xFAFF);
        visit(0x20000, 0x323AF);
        return found;
    }();
    return starts;
}

// Written as "q" in the word-joined form.
constexpr char kJoined[] = " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

bool joinedAway(char32_t c)
{
    return c < 0x80 && c != 0 && std::char_traits<char>::find(kJoined, sizeof kJoined - 1, char(c)) != nullptr;
}

// The LIKE pattern on the word-joined form for the folded text.
QByteArray joinedPattern(const std::u32string &text)
{
    // The runs between wildcards, each as the word-joined form writes it,
    // with which of its characters were joined away.
    struct Run {
        std::u32string chars;
        std::vector<bool> away;
    };
    std::vector<Run> runs(1);
    for (const char32_t c : text) {
        if (c == U'*' || c == U'?') {
            runs.emplace_back();
            continue;
        }
        runs.back().chars.push_back(joinedAway(c) ? U'q' : c);
        runs.back().away.push_back(joinedAway(c));
    }
    auto isDigit = [](char32_t c) { return c >= U'0' && c <= U'9'; };
    // Of each run, the trigrams likely rare: across a word end (a joined
    // character between two others), or of two digits or more.
    std::vector<std::vector<bool>> chosen;
    int count = 0, all = 0;
    for (const Run &r : runs) {
        std::vector<bool> take(r.chars.size(), false);
        for (std::size_t i = 0; i + 3 <= r.chars.size(); ++i) {
            ++all;
            const bool across = !r.away[i] && r.away[i + 1] && !r.away[i + 2];
            const int digits = isDigit(r.chars[i]) + isDigit(r.chars[i + 1]) + isDigit(r.chars[i + 2]);
            if (across || digits >= 2) {
                take[i] = true;
                ++count;
            }
        }
        chosen.push_back(std::move(take));
    }
    // Too few to narrow by: every trigram.
    const bool every = count < 3;
    QByteArray out = "%";
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const Run &r = runs[k];
        if (every || all == 0) {
            if (!r.chars.empty())
                out += likeLiteral(utf8(r.chars)) + '%';
            continue;
        }
        // Overlapping trigrams make one piece: as separate pieces the
        // pattern would want them one after the other.
        std::size_t i = 0;
        while (i < r.chars.size()) {
            if (i + 3 > r.chars.size() || !chosen[k][i]) {
                ++i;
                continue;
            }
            std::size_t end = i + 3;
            for (std::size_t j = i + 1; j < end && j + 3 <= r.chars.size(); ++j)
                if (chosen[k][j])
                    end = j + 3;
            out += likeLiteral(utf8(std::u32string_view(r.chars).substr(i, end - i))) + '%';
            i = end;
        }
    }
    return out;
}

QByteArray globToLike(std::u32string_view s)
{
    QByteArray out;
    for (const char32_t c : s) {
        if (c == U'*')
            out.append('%');
        else if (c == U'?')
            out.append('_');
        else
            out.append(likeLiteral(utf8(std::u32string_view(&c, 1))));
    }
    return out;
}

} // namespace

QByteArray joinedForm(QByteArray folded)
{
    for (char &c : folded)
        if (joinedAway(char32_t(static_cast<unsigned char>(c))))
            c = 'q';
    return folded;
}

QByteArray joinedFormSql(const QByteArray &column)
{
    QByteArray from;
    for (const char c : std::string_view(kJoined))
        from += c == '\'' ? QByteArray("''") : QByteArray(1, c);
    return "translate(" + column + ", '" + from + "', '" + QByteArray(sizeof kJoined - 1, 'q') + "')";
}

QByteArray foldedName(QByteArrayView name)
{
    return utf8(folded(name));
}

std::optional<QByteArray> pinyinKey(QByteArrayView name)
{
    // The letters each character may be written as, spaces left out as
    // the rule passes over them: at[i] is a run of `letters`.
    std::u32string letters;
    std::vector<std::u32string_view> at;
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    bool ideograph = false;
    for (const char32_t c : folded(name)) {
        if (skippable(c))
            continue;
        const std::vector<char32_t> readings = initials(c);
        ideograph = ideograph || !readings.empty();
        runs.emplace_back(letters.size(), std::max<std::size_t>(readings.size(), 1));
        if (readings.empty())
            letters.push_back(c);
        else
            letters.append(readings.begin(), readings.end());
    }
    if (!ideograph)
        return QByteArray();
    for (const auto &[first, count] : runs)
        at.push_back(std::u32string_view(letters).substr(first, count));
    const std::size_t n = at.size();

    // The spellings of at[from, to), as many as the product of their letter
    // counts, saturated above what any key holds.
    std::vector<std::int64_t> bytes(n + 1, 0); // bytes[i]: of at[0, i), one letter each
    for (std::size_t i = 0; i < n; ++i) {
        const char32_t c = at[i].front();
        bytes[i + 1] = bytes[i] + (c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4);
    }
    constexpr std::int64_t kMany = std::int64_t(1) << 32;
    auto spellings = [&](std::size_t from, std::size_t to) {
        std::int64_t count = 1;
        for (std::size_t i = from; i < to && count < kMany; ++i)
            count *= std::int64_t(at[i].size());
        return std::min(count, kMany);
    };
    auto cost = [&](std::size_t from, std::size_t to) {
        return spellings(from, to) * (bytes[to] - bytes[from] + 1);
    };

    // A query asks for runs of at most kLongestPattern characters, so where
    // the whole name has too many spellings, those of overlapping pieces
    // do: each run of that length lies within one piece. Of the ways to cut
    // the name so, the one of the fewest bytes.
    std::vector<std::pair<std::size_t, std::size_t>> pieces;
    const std::size_t w = kLongestPattern;
    if (spellings(0, n) <= kMaxSpellings || n <= w) {
        pieces.emplace_back(0, n);
    } else {
        // best[e]: the bytes of covering at[0, e) with a last piece ending
        // at e; from[e]: where the piece before it ends (0: none).
        std::vector<std::int64_t> best(n + 1, 0);
        std::vector<std::size_t> from(n + 1, 0);
        for (std::size_t e = w; e <= n; ++e) {
            best[e] = cost(0, e);
            // The piece after the one ending at `before` starts w - 1 back.
            std::int64_t count = spellings(e - w + 1, e);
            for (std::size_t before = e - 1; before >= w; --before) {
                count = std::min(count * std::int64_t(at[before - (w - 1)].size()), kMany);
                const std::int64_t c = best[before] + count * (bytes[e] - bytes[before - (w - 1)] + 1);
                if (c < best[e]) {
                    best[e] = c;
                    from[e] = before;
                }
            }
        }
        for (std::size_t e = n; e != 0; e = from[e])
            pieces.emplace_back(from[e] ? from[e] - (w - 1) : 0, e);
        std::reverse(pieces.begin(), pieces.end());
    }
    std::int64_t total = 0;
    for (const auto &[a, b] : pieces)
        total += cost(a, b);
    if (total > kMaxKeyBytes)
        return std::nullopt;

    QByteArray key;
    std::set<QByteArray> written; // of several pieces, which may repeat each other
    for (const auto &[a, b] : pieces) {
        std::vector<std::u32string> spelt{std::u32string()};
        for (std::size_t i = a; i < b; ++i) {
            if (at[i].size() == 1) {
                for (auto &s : spelt)
                    s.push_back(at[i].front());
                continue;
            }
            std::vector<std::u32string> next;
            next.reserve(spelt.size() * at[i].size());
            for (const auto &s : spelt)
                for (const char32_t l : at[i])
                    next.push_back(s + l);
            spelt.swap(next);
        }
        for (const auto &s : spelt) {
            const QByteArray one = utf8(s);
            if (pieces.size() > 1 && !written.insert(one).second)
                continue;
            if (!key.isEmpty())
                key.append('/');
            key.append(one);
        }
    }
    return key;
}

QueryPatterns patternsFor(const SearchQuery &query)
{
    QueryPatterns out;
    const std::u32string text = folded(query.text.toUtf8());
    // A "*" or "?" typed in the text is a wildcard there too.
    const bool wild = text.find_first_of(U"*?") != std::u32string::npos;
    out.plain = "%" + (wild ? globToLike(text) : likeLiteral(utf8(text))) + "%";
    out.joined = joinedPattern(text);
    for (const QString &extension : query.extensions)
        out.extensions.append("%." + globToLike(folded(extension.toLower().toUtf8())));
    if (out.extensions.isEmpty())
        out.extensions.append("%");
    if (!query.pinyin)
        return out;

    // A pinyin hit is a run of the name, spaces passed over, where each
    // ideograph takes a start of one of its syllables and every other
    // character itself. Written as the key writes names, the run is the
    // first letters of those pieces of the text. The pieces are not known,
    // but the first few letters of the run can only be a few strings.
    const QSet<QByteArray> &starts = syllableStarts();
    std::set<QByteArray> found;
    bool tooMany = false;
    int length = kLongestPattern;
    std::function<void(std::size_t, std::u32string &)> walk = [&](std::size_t at, std::u32string &run) {
        if (tooMany)
            return;
        if (int(run.size()) == length || at == text.size()) {
            found.insert(utf8(run));
            tooMany = found.size() > std::size_t(kMaxPatterns);
            return;
        }
        const char32_t c = text[at];
        if (skippable(c)) {
            walk(at + 1, run);
            return;
        }
        const std::vector<char32_t> letters = initials(c);
        if (!letters.empty()) { // an ideograph typed as itself
            for (const char32_t l : letters) {
                run.push_back(l);
                walk(at + 1, run);
                run.pop_back();
            }
            return;
        }
        run.push_back(c);
        walk(at + 1, run);
        if (c >= U'a' && c <= U'z') {
            QByteArray piece(1, char(c));
            for (std::size_t k = at + 1; k < text.size() && k < at + 6; ++k) {
                if (text[k] < U'a' || text[k] > U'z')
                    break;
                piece.append(char(text[k]));
                if (!starts.contains(piece))
                    break;
                walk(k + 1, run);
            }
        }
        run.pop_back();
    };
    std::u32string run;
    for (;; --length) {
        found.clear();
        tooMany = false;
        walk(0, run);
        if (!tooMany || length == kPatternLength)
            break;
    }
    if (tooMany || found.count(QByteArray()))
        found = {QByteArray()};
    for (const QByteArray &p : found)
        out.pinyin.append("%" + likeLiteral(p) + "%");
    return out;
}

} // namespace kestrune::teamindex
