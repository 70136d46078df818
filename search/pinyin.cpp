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
constexpr std::uint8_t kHasReadings = 1;
constexpr std::uint8_t kMayMatch = 2;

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

inline std::span<const std::uint16_t> lookup(char32_t c)
{
    std::uint16_t set = 0;
    if (c >= kDirectFirst && c <= kDirectLast) {
        set = kDirect[c - kDirectFirst];
    } else if ((c >= 0xF900 && c <= 0xFAFF) || c >= 0x20000) { // as the generator checks
        const char32_t *end = std::end(kOtherCode);
        const char32_t *at = std::lower_bound(std::begin(kOtherCode), end, c);
        if (at != end && *at == c)
            set = kOtherSet[at - std::begin(kOtherCode)];
    }
    if (set == 0)
        return {};
    return {kSetPool + kSetStart[set - 1], kSetPool + kSetStart[set]};
}

// Spaces between the words of a name are not typed in pinyin ("a-07pm"
// finds "A-07 平面"), so the run may pass over them.
inline bool skippable(char32_t c)
{
    if (c < 0x80)
        return c == U' ';
    return c < kDirectFirst && QChar::isSpace(c); // the last space is U+3000
}

bool hasIdeograph(std::u32string_view text)
{
    return std::any_of(text.begin(), text.end(),
                       [](char32_t c) { return c >= kDirectFirst && !lookup(c).empty(); });
}

} // namespace

std::span<const std::uint16_t> readings(char32_t c)
{
    return lookup(c);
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
    const std::size_t m = m_text.size();
    for (const QString &typed : query.extensions) {
        Extension extension;
        names::foldedCodePoints(typed.toLower().toUtf8(), extension.folded);
        extension.plain = extension.folded.find_first_of(U"*?") == std::u32string::npos;
        extension.byBytes = extension.plain && m <= kShortText;
        extension.dot.push_back('.');
        for (const char32_t c : extension.folded) {
            if (c >= 0x80 || c == U'k' || c == U's')
                extension.byBytes = false;
            extension.dot.push_back(char(c));
        }
        m_extensions.push_back(std::move(extension));
    }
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
    m_direct.assign(std::size(kDirect), 0);
    for (std::size_t i = 0; i < std::size(kDirect); ++i) {
        const auto syllables = lookup(kDirectFirst + char32_t(i));
        if (syllables.empty())
            continue;
        m_direct[i] = kHasReadings;
        if (literal(kDirectFirst + char32_t(i))
            || std::any_of(syllables.begin(), syllables.end(),
                           [this](std::uint16_t s) { return m_steps[s].byLength[1] != 0; }))
            m_direct[i] |= kMayMatch;
    }
}

bool Matcher::matches(QByteArrayView name, std::u32string &folded) const
{
    // Only an ideograph can make a hit that the plain rule missed: most
    // names are all ASCII, and need no decoding to be ruled out.
    if (m_text.empty() || !hasNonAscii(name))
        return false;
    bool decoded = false;
    return std::any_of(m_extensions.begin(), m_extensions.end(), [&](const Extension &extension) {
        return matchesWith(extension, name, folded, decoded);
    });
}

// `folded` holds the decoded name once `decoded` is set.
bool Matcher::matchesWith(const Extension &extension, QByteArrayView name, std::u32string &folded,
                          bool &decoded) const
{
    if (extension.byBytes) {
        // The usual case: the extension is read from the bytes (in GBK too,
        // since "." never is part of a double-byte character), and a UTF-8
        // name is matched as it is decoded, without a copy.
        const qsizetype e = qsizetype(extension.dot.size());
        if (name.size() <= e)
            return false;
        for (qsizetype i = 0; i < e; ++i) {
            char b = name[name.size() - e + i];
            if (b >= 'A' && b <= 'Z')
                b = char(b + 32);
            if (b != extension.dot[std::size_t(i)])
                return false;
        }
        if (const int hit = runInUtf8(name.first(name.size() - e)); hit >= 0)
            return hit;
    }
    if (!decoded) {
        names::foldedCodePoints(name, folded);
        decoded = true;
    }
    const qsizetype stem = stemLength(extension, folded);
    if (stem <= 0)
        return false;
    const std::u32string_view run(folded.data(), std::size_t(stem));
    if (m_text.size() <= kShortText)
        return runInShort(run);
    // Without an ideograph the plain rule has said all there is to say.
    return hasIdeograph(run) && runInLong(run);
}

// Where the extension starts in the folded name (the dot's index): the
// last dot whose tail matches, which leaves the longest stem; -1 for none.
qsizetype Matcher::stemLength(const Extension &extension, std::u32string_view name)
{
    const std::u32string &ext = extension.folded;
    const std::size_t e = ext.size();
    if (extension.plain) {
        if (name.size() <= e || name[name.size() - e - 1] != U'.' || name.substr(name.size() - e) != ext)
            return -1;
        return qsizetype(name.size() - e - 1);
    }
    for (std::size_t d = name.size(); d-- > 0;) {
        if (name[d] == U'.' && glob(ext, name.substr(d + 1)))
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
// Sets `ideograph` when `c` has readings.
inline std::uint64_t Matcher::advance(std::uint64_t state, char32_t c, bool &ideograph) const
{
    const std::uint64_t from = state | 1;
    std::uint64_t next = (from << 1) & literal(c);
    if (c < kDirectFirst)
        return skippable(c) ? next | state : next;
    const auto syllables = lookup(c);
    if (!syllables.empty())
        ideograph = true;
    for (const std::uint16_t s : syllables) {
        const std::uint64_t *byLength = m_steps[s].byLength;
        // Where the first k letters do not stand, no longer prefix does
        // either.
        for (int k = 1; k < 8; ++k) {
            const std::uint64_t at = from & byLength[k];
            if (!at)
                break;
            next |= at << k;
        }
    }
    return next;
}

// The stem as UTF-8, decoded and folded as it is read: 1 hit, 0 none, -1
// not UTF-8 (then it reads as GB18030). A hit counts once the stem has
// shown an ideograph: without one, the plain rule has said all there is to
// say.
int Matcher::runInUtf8(QByteArrayView stem) const
{
    const std::uint64_t done = std::uint64_t(1) << m_text.size();
    const auto *s = reinterpret_cast<const unsigned char *>(stem.data());
    const qsizetype n = stem.size();
    std::uint64_t state = 0;
    bool ideograph = false;
    bool hit = false;
    auto cont = [&](qsizetype at) { return at < n && (s[at] & 0xC0) == 0x80; };
    for (qsizetype i = 0; i < n;) {
        const unsigned char b = s[i];
        char32_t c;
        if (b < 0x80) {
            c = (b >= 'A' && b <= 'Z') ? char32_t(b + 32) : char32_t(b);
            i += 1;
        } else if (b >= 0xE0 && b < 0xF0 && cont(i + 1) && cont(i + 2)) {
            c = char32_t(b & 0x0F) << 12 | char32_t(s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F);
            if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))
                return -1; // overlong or a surrogate
            i += 3;
            if (c >= kDirectFirst && c <= kDirectLast) {
                const std::uint8_t flags = m_direct[c - kDirectFirst];
                if (flags == kHasReadings) {
                    // Neither its readings nor itself can take a character
                    // of the text: every run ends here.
                    ideograph = true;
                    state = 0;
                    if (hit)
                        return names::isUtf8(stem.sliced(i)) ? 1 : -1;
                    continue;
                }
            } else {
                c = names::fold(c); // ideographs have no case
            }
        } else {
            // Two or four bytes, or none of UTF-8: the rare cases, checked
            // by the engine's own reader.
            const qsizetype len = b >= 0xF0 ? 4 : 2;
            if (i + len > n || !names::isUtf8(stem.sliced(i, len)))
                return -1;
            std::u32string one;
            names::foldedCodePoints(stem.sliced(i, len), one);
            c = one.front();
            i += len;
        }
        state = advance(state, c, ideograph);
        hit = hit || (state & done);
        if (hit && ideograph)
            return names::isUtf8(stem.sliced(i)) ? 1 : -1;
    }
    return 0;
}

// The same on a decoded, folded stem.
bool Matcher::runInShort(std::u32string_view stem) const
{
    const std::uint64_t done = std::uint64_t(1) << m_text.size();
    std::uint64_t state = 0;
    bool ideograph = false;
    bool hit = false;
    for (const char32_t c : stem) {
        state = advance(state, c, ideograph);
        hit = hit || (state & done);
        if (hit && ideograph)
            return true;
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
        const auto syllables = lookup(c);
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
