// What the team index stores of a name besides its bytes, and what a query
// asks of it. The database only narrows the candidates: the engine's matcher
// decides every hit, so these keys must never leave a hit out.
#pragma once

#include "search/search.h"

#include <QByteArray>
#include <QList>

#include <optional>
#include <string>

namespace kestrune::teamindex {

// The readable form of a name, case-folded by the engine (UTF-8, else
// GB18030), as UTF-8: what the trigram index is built on.
QByteArray foldedName(QByteArrayView name);

// The pinyin key: the folded name without spaces, each ideograph with
// readings written as the first letter of a reading; one spelling per
// combination of those letters, joined by "/" (which no name holds). A name
// of too many spellings has those of overlapping pieces instead, each run
// of characters that a query's pattern can ask for within one of them.
// Empty for a name without such an ideograph (the plain rule decides
// there); nullopt when the key would be too long: such a name is a
// candidate for every pinyin query (as are those an older indexer wrote
// without a key, which needs no rewrite).
std::optional<QByteArray> pinyinKey(QByteArrayView name);

// The word-joined form of a folded name, which the names' trigram index is
// built on: each ASCII character other than a letter or digit written as
// "q", so that the trigram index sees no word ends there and keeps the
// trigrams across them ("elev-sect" has "vqs"), which are far rarer than
// those of the words.
QByteArray joinedForm(QByteArray folded);
// The same as an SQL expression of `column`, for rows written before.
QByteArray joinedFormSql(const QByteArray &column);

// The candidate filter of a query, as LIKE patterns.
struct QueryPatterns {
    QByteArray plain;         // the folded text, contained
    // On the word-joined form: the pieces of the text whose trigrams are
    // likely rare (those across word ends, and runs of digits), or the
    // whole text where it has too few of them.
    QByteArray joined;
    QList<QByteArray> extensions; // "%." and each folded extension, its wildcards as LIKE's
    QList<QByteArray> pinyin; // pinyin queries: one of these on the pinyin key
};
QueryPatterns patternsFor(const SearchQuery &query);

} // namespace kestrune::teamindex
