// Whether a file name is a hit: the listing pattern "*TEXT*.EXT" for any of
// the extensions and, for a text without wildcards, the containment test;
// compiled once per search. Internal to the engine.
#pragma once

#include "search/pinyin.h"
#include "search/engine.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace kestrune {

// Before decoding a name, its bytes are checked for the search text (its
// longest run without a wildcard): a hit holds each character of it either as
// itself or as one of the characters that fold to it, so a name whose bytes
// hold none of those spellings in a row is no hit. Most names fail here, and
// never get decoded.
class Matcher {
public:
    explicit Matcher(const SearchQuery &query);

    // `folded` is scratch space reused between calls. Thread-safe.
    bool matches(QByteArrayView name, std::u32string &folded) const;

    // Without pinyin, for a text of Latin letters and digits alone: whether a
    // name that was no hit held a Chinese character (one with a pinyin
    // reading), so that the option might have found it.
    bool sawChineseNames() const { return m_sawChinese.load(std::memory_order_relaxed); }
    // Whether this query looks for them at all.
    bool notesChineseNames() const { return m_noteChinese; }

private:
    struct Unit {
        std::vector<std::string> spellings; // the first: the folded character itself
    };

    bool matchesPlain(QByteArrayView name, std::u32string &folded) const;
    bool unitsFrom(QByteArrayView name, qsizetype at, std::size_t unit) const;
    bool bytesMayHold(QByteArrayView name) const;
    static bool globMatch(std::u32string_view pattern, std::u32string_view name);

    std::u32string m_text;
    std::vector<std::u32string> m_patterns; // one per extension
    bool m_contained = true;                // the text must stand in the name as itself
    std::vector<Unit> m_units;
    bool m_asciiOnly = true;
    std::shared_ptr<const pinyin::Matcher> m_pinyin; // when the query asks for pinyin
    bool m_noteChinese = false; // whether to look for Chinese names at all
    mutable std::atomic<bool> m_sawChinese{false};
};

} // namespace kestrune
