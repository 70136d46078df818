// Finding Chinese names by their pinyin: "jzpm" or "jianzhupingmian" finds
// 建筑平面图. Internal to the engine.
#pragma once

#include "search/engine.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::pinyin {

// The toneless syllables (ü spelt v) of the readings of `c`, as indices for
// syllable(); empty when the table holds none for it. `c` as case folding
// leaves it (ideographs have no case).
std::span<const std::uint16_t> readings(char32_t c);
std::string_view syllable(std::uint16_t id);
// The Unicode version of the Han database the table was made from.
const char *unicodeVersion();

// The pinyin path of a search: the text stands in a run of the name's
// characters before the extension, each ideograph matched by a non-empty
// prefix of one of its syllables (or by itself), every other character by
// itself, case folded, spaces in the name passed over; "*" and "?" are
// plain characters here. The extensions are matched as in the plain rule.
class Matcher {
public:
    explicit Matcher(const SearchQuery &query);

    // `folded` is scratch space reused between calls. Thread-safe.
    bool matches(QByteArrayView name, std::u32string &folded) const;

private:
    struct Step {
        std::uint64_t byLength[8]; // [k]: text positions where the syllable's first k letters stand
    };

    struct Extension {
        std::u32string folded; // '*' and '?' are wildcards
        bool plain = true;     // holds neither
        // ".ext" when a name's bytes tell whether it ends in it: ASCII, no
        // wildcard, no letter that a non-ASCII character folds to (k, s).
        std::string dot;
        bool byBytes = false;
    };

    bool matchesWith(const Extension &extension, QByteArrayView name, std::u32string &folded,
                     bool &decoded) const;
    static qsizetype stemLength(const Extension &extension, std::u32string_view name);
    int runInUtf8(QByteArrayView stem) const;
    bool runInShort(std::u32string_view stem) const;
    bool runInLong(std::u32string_view stem) const;
    std::uint64_t advance(std::uint64_t state, char32_t c, bool &ideograph) const;
    std::uint64_t literal(char32_t c) const;

    std::u32string m_text;
    std::vector<Extension> m_extensions; // a name is a hit by any one of them
    // For texts of up to 63 characters, sets of text positions as bits.
    std::uint64_t m_ascii[128] = {};                              // [c]: bit j + 1 where text[j] is c
    std::vector<std::pair<char32_t, std::uint64_t>> m_otherChars; // the same for other characters
    std::vector<Step> m_steps;                                    // per syllable
    // Per ideograph of the directly indexed blocks, two bits: has readings;
    // may match a character of the text (its readings start with a letter
    // of it, or it is in it). Most ideographs of a name are quickly passed.
    std::vector<std::uint8_t> m_direct;
};

} // namespace kestrune::pinyin
