#include "search/namegrams.h"

#include "search/names.h"

#include <algorithm>

namespace kestrune::namegrams {

std::string folderText(QByteArrayView names, std::uint32_t subfolders, std::uint32_t files, std::uint32_t links)
{
    std::string text;
    const qsizetype size = names.size();
    qsizetype at = 0;
    const std::uint64_t total = std::uint64_t(subfolders) + files + links;
    for (std::uint64_t i = 0; i < total && at < size; ++i) {
        const qsizetype length = static_cast<unsigned char>(names[at]);
        if (at + 1 + length > size)
            break;
        if (i >= subfolders) {
            text.push_back('/');
            names::appendSortKey(names.sliced(at + 1, length), text);
        }
        at += 1 + length;
    }
    return text;
}

namespace {

bool startsCodePoint(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

} // namespace

std::vector<std::string> of(const SearchQuery &query)
{
    std::vector<std::string> grams;
    if (query.pinyin)
        return grams;
    std::string folded;
    const QByteArray text = query.text.toUtf8();
    names::appendSortKey(text, folded);
    // "*" and "?" stay themselves when folded, and no other character's
    // UTF-8 holds their bytes.
    std::size_t from = 0;
    while (from <= folded.size()) {
        const std::size_t end = std::min(folded.find_first_of("*?", from), folded.size());
        std::vector<std::size_t> starts;
        for (std::size_t i = from; i < end; ++i) {
            if (startsCodePoint(folded[i]))
                starts.push_back(i);
        }
        starts.push_back(end);
        for (std::size_t k = 0; k + 3 < starts.size(); ++k)
            grams.push_back(folded.substr(starts[k], starts[k + 3] - starts[k]));
        from = end + 1;
    }
    std::sort(grams.begin(), grams.end());
    grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
    return grams;
}

void appendWalkKey(QByteArrayView below, std::string &key)
{
    // Per component: its sort key, then its bytes (the tie-break), each
    // ended by a NUL, which neither holds: a shorter one sorts first, as
    // names::Sorter has it, and a folder before everything below it.
    qsizetype from = 0;
    while (from < below.size()) {
        qsizetype end = below.indexOf('/', from);
        if (end < 0)
            end = below.size();
        const QByteArrayView part = below.sliced(from, end - from);
        names::appendSortKey(part, key);
        key.push_back('\0');
        key.append(part.data(), std::size_t(part.size()));
        key.push_back('\0');
        from = end + 1;
    }
}

} // namespace kestrune::namegrams
