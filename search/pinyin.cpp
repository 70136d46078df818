#include "search/pinyin.h"

#include "search/names.h"

#include <QChar>

#include <algorithm>
#include <cstring>

namespace kestrune::pinyin {

namespace {

// kSyllables, kSetStart, kSetPool, kDirect, kOtherCode, kOtherSet: made at
// build time by search/pinyin_table.py.
#include "pinyin_table.inc"

constexpr std::size_t kSyllableCount = std::size(kSyllables);
constexpr std::size_t kShortText = 63; // text positions 0..63 fit one 64-bit set

bool hasNonAscii(QByteArrayView bytes)
{
    const char *s = bytes.data();
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s + i, 8);
        if (w & 0x8080808080808080ull)
            return true;
    }
    for (; i < n; ++i) {
        if (static_cast<unsigned char>(s[i]) >= 0x80)
            return true;
    }
    return false;
}

// "*" any run, "?" one code point, the rest itself.
bool glob(std::u32string_view pattern, std::u32string_view text)
{
    std::size_t pi = 0, ti = 0;
    std::size_t starP = std::size_t(-1), starT = 0;
    while (ti < text.size()) {
        if (pi < pattern.size() && pattern[pi] == U'*') {
            starP = pi++;
            starT = ti;
        } else if (pi < pattern.size() && (pattern[pi] == U'?' || pattern[pi] == text[ti])) {
            ++pi;
            ++ti;
        } else if (starP != std::size_t(-1)) {
            pi = starP + 1;
            ti = ++starT;
        } else {
            return false;
        }
    }
    while (pi < pattern.size() && pattern[pi] == U'*')
        ++pi;
    return pi == pattern.size();
}

// Spaces between the words of a name are not typed in pinyin ("a-07pm"
// finds "A-07 平面"), so the run may pass over them.
inline bool skippable(char32_t c)
{
    return c == U' ' || (c >= 0x80 && QChar::isSpace(c));
}

bool hasIdeograph(std::u32string_view text)
{
    return std::any_of(text.begin(), text.end(),
                       [](char32_t c) { return c >= kDirectFirst && !readings(c).empty(); });
}

} // namespace

std::span<const std::uint16_t> readings(char32_t c)
{
    std::uint16_t set = 0;
    if (c >= kDirectFirst && c <= kDirectLast) {
        set = kDirect[c - kDirectFirst];
    } else if (c > kDirectLast) {
        const char32_t *end = std::end(kOtherCode);
        const char32_t *at = std::lower_bound(std::begin(kOtherCode), end, c);
        if (at != end && *at == c)
            set = kOtherSet[at - std::begin(kOtherCode)];
    }
    if (set == 0)
        return {};
    return {kSetPool + kSetStart[set - 1], kSetPool + kSetStart[set]};
}

std::string_view syllable(std::uint16_t id)
{
    return id < kSyllableCount ? std::string_view(kSyllables[id]) : std::string_view();
}

const char *unicodeVersion()
{
    return kUnicodeVersion;
}

Matcher::Matcher(const SearchQuery &query)
{
    names::foldedCodePoints(query.text.toUtf8(), m_text);
    names::foldedCodePoints(query.extension.toLower().toUtf8(), m_extension);
    m_extensionPlain = m_extension.find_first_of(U"*?") == std::u32string::npos;
    const std::size_t m = m_text.size();
    if (m == 0 || m > kShortText)
        return;
    for (std::size_t j = 0; j < m; ++j) {
        const char32_t c = m_text[j];
        const std::uint64_t bit = std::uint64_t(1) << (j + 1);
        if (c < 128) {
            m_ascii[c] |= bit;
            continue;
        }
        auto it = std::find_if(m_otherChars.begin(), m_otherChars.end(),
                               [c](const auto &entry) { return entry.first == c; });
        if (it == m_otherChars.end())
            m_otherChars.emplace_back(c, bit);
        else
            it->second |= bit;
    }
    m_steps.assign(kSyllableCount, Step{});
    for (std::size_t s = 0; s < kSyllableCount; ++s) {
        const std::string_view sy = kSyllables[s];
        for (std::size_t j = 0; j < m; ++j) {
            for (std::size_t k = 0; k < sy.size() && j + k < m && m_text[j + k] == char32_t(sy[k]); ++k)
                m_steps[s].byLength[k + 1] |= std::uint64_t(1) << j;
        }
    }
}

bool Matcher::matches(QByteArrayView name, std::u32string &folded) const
{
    // Only an ideograph can make a hit that the plain rule missed: most
    // names are all ASCII, and need no decoding to be ruled out.
    if (m_text.empty() || !hasNonAscii(name))
        return false;
    names::foldedCodePoints(name, folded);
    const qsizetype stem = stemLength(folded);
    if (stem <= 0)
        return false;
    const std::u32string_view run(folded.data(), std::size_t(stem));
    // Without an ideograph the plain rule has said all there is to say.
    if (!hasIdeograph(run))
        return false;
    return m_text.size() <= kShortText ? runInShort(run) : runInLong(run);
}

// Where the extension starts in the folded name (the dot's index): the
// last dot whose tail matches, which leaves the longest stem; -1 for none.
qsizetype Matcher::stemLength(std::u32string_view name) const
{
    const std::size_t e = m_extension.size();
    if (m_extensionPlain) {
        if (name.size() <= e || name[name.size() - e - 1] != U'.'
            || name.substr(name.size() - e) != m_extension)
            return -1;
        return qsizetype(name.size() - e - 1);
    }
    for (std::size_t d = name.size(); d-- > 0;) {
        if (name[d] == U'.' && glob(m_extension, name.substr(d + 1)))
            return qsizetype(d);
    }
    return -1;
}

std::uint64_t Matcher::literal(char32_t c) const
{
    if (c < 128)
        return m_ascii[c];
    for (const auto &[other, bits] : m_otherChars) {
        if (other == c)
            return bits;
    }
    return 0;
}

// Bit j of `state`: text[0..j) matched by a run ending at the character
// just read. Bit 0 is always on, since a run may start at any character.
bool Matcher::runInShort(std::u32string_view stem) const
{
    const std::uint64_t done = std::uint64_t(1) << m_text.size();
    std::uint64_t state = 0;
    for (const char32_t c : stem) {
        const std::uint64_t from = state | 1;
        std::uint64_t next = (from << 1) & literal(c);
        if (skippable(c))
            next |= state;
        if (c >= kDirectFirst) {
            for (const std::uint16_t s : readings(c)) {
                const std::uint64_t *byLength = m_steps[s].byLength;
                // Where the first k letters do not stand, no longer
                // prefix does either.
                for (int k = 1; k < 8; ++k) {
                    const std::uint64_t at = from & byLength[k];
                    if (!at)
                        break;
                    next |= at << k;
                }
            }
        }
        if (next & done)
            return true;
        state = next;
    }
    return false;
}

// The same for texts too long for one 64-bit set.
bool Matcher::runInLong(std::u32string_view stem) const
{
    const std::size_t m = m_text.size();
    std::vector<char> state(m + 1, 0), next(m + 1, 0);
    for (const char32_t c : stem) {
        state[0] = 1;
        std::fill(next.begin(), next.end(), 0);
        const auto syllables = readings(c);
        const bool skip = skippable(c);
        for (std::size_t j = 0; j < m; ++j) {
            if (!state[j])
                continue;
            if (skip)
                next[j] = 1;
            if (m_text[j] == c)
                next[j + 1] = 1;
            for (const std::uint16_t s : syllables) {
                const std::string_view sy = kSyllables[s];
                for (std::size_t k = 0; k < sy.size() && j + k < m && m_text[j + k] == char32_t(sy[k]); ++k)
                    next[j + k + 1] = 1;
            }
        }
        if (next[m])
            return true;
        state.swap(next);
    }
    return false;
}

} // namespace kestrune::pinyin
