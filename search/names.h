// Readable names without allocating: UTF-8 checking and decoding, simple
// case folding, and the order of names within a folder. Internal to the engine.
#pragma once

#include <QByteArrayView>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::names {

// Simple case folding of one code point (É and é, K and the Kelvin sign
// fold alike); ASCII by table.
char32_t fold(char32_t c);

// Well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
bool isUtf8(QByteArrayView bytes);

// The readable form of `bytes` (UTF-8, else GB18030), case-folded, one code
// point per element. Reuses `out`.
void foldedCodePoints(QByteArrayView bytes, std::u32string &out);

// Appends the UTF-8 of the readable form of `bytes`, case-folded, to `key`:
// comparing two keys bytewise compares the folded names code point by code
// point.
void appendSortKey(QByteArrayView bytes, std::string &key);

// Puts names[order[0]], names[order[1]], ... in the order users see: by
// readable name with case folded, code point by code point, ties by the
// bytes. `order` is resized to `names.size()`.
struct Sorter {
    void sort(const std::vector<QByteArrayView> &names, std::vector<std::uint32_t> &order);

private:
    std::string m_keys;
    std::vector<std::uint32_t> m_keyEnds;
};

} // namespace kestrune::names
