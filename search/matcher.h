// Whether a file name is a hit: the listing pattern "*TEXT*.EXT" and the
// containment test, compiled once per search. Internal to the engine.
#pragma once

#include "search/pinyin.h"
#include "search/search.h"

#include <memory>
#include <string>
#include <vector>

namespace kestrune {

// Before decoding a name, its bytes are checked for the search text: a hit
// holds each character of the text either as itself or as one of the
// characters that fold to it, so a name whose bytes hold none of those
// spellings in a row is no hit. Most names fail here, and never get decoded.
class Matcher {
public:
    explicit Matcher(const SearchQuery &query);

    // `folded` is scratch space reused between calls.
    bool matches(QByteArrayView name, std::u32string &folded) const;

private:
    struct Unit {
        std::vector<std::string> spellings; // the first: the folded character itself
    };

    bool matchesPlain(QByteArrayView name, std::u32string &folded) const;
    bool unitsFrom(QByteArrayView name, qsizetype at, std::size_t unit) const;
    bool bytesMayHold(QByteArrayView name) const;
    bool globMatch(std::u32string_view name) const;

    std::u32string m_text;
    std::u32string m_pattern;
    std::vector<Unit> m_units;
    bool m_asciiOnly = true;
    std::shared_ptr<const pinyin::Matcher> m_pinyin; // when the query asks for pinyin
};

} // namespace kestrune
