#include "search/matcher.h"

#include "search/names.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

namespace kestrune {

namespace {

constexpr char32_t kStar = 0xFFFFFFFF; // outside Unicode: a "*" of the pattern
constexpr char32_t kOne = 0xFFFFFFFE;  // a "?" of the pattern

std::u32string foldedText(const QString &text)
{
    std::u32string out;
    names::foldedCodePoints(text.toUtf8(), out);
    return out;
}

// For each code point that another one folds to, those others (the Kelvin
// sign for k, the long s for s, É for é): sorted pairs (target, source).
const std::vector<std::pair<char32_t, char32_t>> &foldSources()
{
    static const std::vector<std::pair<char32_t, char32_t>> pairs = [] {
        std::vector<std::pair<char32_t, char32_t>> found;
        // Letter case ends in plane 1 (Adlam, U+1E900...): the planes above
        // hold none.
        for (char32_t u = 0x41; u <= 0x1FFFF; ++u) {
            if (u >= 0xD800 && u <= 0xDFFF)
                continue;
            const char32_t f = names::fold(u);
            if (f != u)
                found.emplace_back(f, u);
        }
        std::sort(found.begin(), found.end());
        return found;
    }();
    return pairs;
}

std::string utf8(char32_t c)
{
    return QString::fromUcs4(&c, 1).toStdString();
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

// Whether `name` holds the spelling `s` at `at` (ASCII letters in either case).
bool holdsAt(QByteArrayView name, qsizetype at, const std::string &s)
{
    if (at + qsizetype(s.size()) > name.size())
        return false;
    for (std::size_t k = 0; k < s.size(); ++k) {
        if (lower(name[at + qsizetype(k)]) != s[k])
            return false;
    }
    return true;
}

} // namespace

Matcher::Matcher(const SearchQuery &query)
{
    m_text = foldedText(query.text);
    const auto wild = [](char32_t c) { return c == U'*' ? kStar : c == U'?' ? kOne : c; };
    std::u32string stem{kStar};
    std::transform(m_text.begin(), m_text.end(), std::back_inserter(stem), wild);
    stem += kStar;
    stem += U'.';
    for (const QString &extension : query.extensions) {
        std::u32string pattern = stem;
        const std::u32string folded = foldedText(extension.toLower());
        std::transform(folded.begin(), folded.end(), std::back_inserter(pattern), wild);
        if (std::find(m_patterns.begin(), m_patterns.end(), pattern) == m_patterns.end())
            m_patterns.push_back(std::move(pattern));
    }

    // A text with a wildcard is matched by the pattern alone; every hit
    // still holds its longest run without one, which the bytes are checked for.
    std::u32string_view literal;
    m_contained = m_text.find_first_of(U"*?") == std::u32string::npos;
    for (std::size_t from = 0; from <= m_text.size();) {
        const std::size_t end = std::min(m_text.find_first_of(U"*?", from), m_text.size());
        if (end - from > literal.size())
            literal = std::u32string_view(m_text).substr(from, end - from);
        from = end + 1;
    }

    m_asciiOnly = true;
    const auto &sources = foldSources();
    for (char32_t c : literal) {
        Unit unit;
        unit.spellings.push_back(utf8(c));
        auto it = std::lower_bound(sources.begin(), sources.end(), std::make_pair(c, char32_t(0)));
        for (; it != sources.end() && it->first == c; ++it) {
            // ASCII capitals are handled by comparing ASCII letters
            // without case.
            if (it->second >= 0x80) {
                unit.spellings.push_back(utf8(it->second));
                m_asciiOnly = false;
            }
        }
        if (c >= 0x80)
            m_asciiOnly = false;
        m_units.push_back(std::move(unit));
    }
    if (query.pinyin)
        m_pinyin = std::make_shared<const pinyin::Matcher>(query);
    // Without pinyin, a text of Latin letters and digits alone may have been
    // typed as pinyin: the search notes whether the names were Chinese.
    m_noteChinese = !query.pinyin && std::any_of(query.text.begin(), query.text.end(), [](QChar c) {
                        return c.unicode() < 0x80 && c.isLetter();
                    }) && std::all_of(query.text.begin(), query.text.end(), [](QChar c) {
                        return c.unicode() < 0x80 && c.isLetterOrNumber();
                    });
}

bool Matcher::matches(QByteArrayView name, std::u32string &folded) const
{
    if (matchesPlain(name, folded))
        return true;
    if (m_pinyin)
        return m_pinyin->matches(name, folded);
    // Looked for until the first one, in names with a byte beyond ASCII only.
    if (m_noteChinese && !m_sawChinese.load(std::memory_order_relaxed)
        && std::any_of(name.begin(), name.end(), [](char b) { return b & 0x80; })) {
        names::foldedCodePoints(name, folded);
        if (std::any_of(folded.begin(), folded.end(), [](char32_t c) { return !pinyin::readings(c).empty(); }))
            m_sawChinese.store(true, std::memory_order_relaxed);
    }
    return false;
}

bool Matcher::matchesPlain(QByteArrayView name, std::u32string &folded) const
{
    if (!m_units.empty() && !bytesMayHold(name)) {
        // Bytes that are not UTF-8 are read as GB18030, which spells
        // non-ASCII text differently: only an ASCII text rules them out.
        if (m_asciiOnly || names::isUtf8(name))
            return false;
    }
    names::foldedCodePoints(name, folded);
    if (std::none_of(m_patterns.begin(), m_patterns.end(),
                     [&](const std::u32string &pattern) { return globMatch(pattern, folded); }))
        return false;
    return !m_contained || std::u32string_view(folded).find(m_text) != std::u32string_view::npos;
}

bool Matcher::unitsFrom(QByteArrayView name, qsizetype at, std::size_t unit) const
{
    if (unit == m_units.size())
        return true;
    for (const std::string &s : m_units[unit].spellings) {
        if (holdsAt(name, at, s) && unitsFrom(name, at + qsizetype(s.size()), unit + 1))
            return true;
    }
    return false;
}

bool Matcher::bytesMayHold(QByteArrayView name) const
{
    const Unit &first = m_units.front();
    if (first.spellings.size() == 1) {
        const char c = first.spellings.front().front();
        for (qsizetype i = 0; i < name.size(); ++i) {
            if (lower(name[i]) == c && unitsFrom(name, i, 0))
                return true;
        }
        return false;
    }
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (unitsFrom(name, i, 0))
            return true;
    }
    return false;
}

// "*" any run, "?" one code point, the rest itself; on folded text.
bool Matcher::globMatch(std::u32string_view pattern, std::u32string_view name)
{
    const char32_t *p = pattern.data();
    const std::size_t pn = pattern.size();
    std::size_t pi = 0, ni = 0;
    std::size_t starP = std::size_t(-1), starN = 0;
    while (ni < name.size()) {
        if (pi < pn && p[pi] == kStar) {
            starP = pi++;
            starN = ni;
        } else if (pi < pn && (p[pi] == kOne || p[pi] == name[ni])) {
            ++pi;
            ++ni;
        } else if (starP != std::size_t(-1)) {
            pi = starP + 1;
            ni = ++starN;
        } else {
            return false;
        }
    }
    while (pi < pn && p[pi] == kStar)
        ++pi;
    return pi == pn;
}

} // namespace kestrune
