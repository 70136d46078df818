// What the name index of a listing source keeps and is asked: each
// folder's file names folded as the matcher folds them, and the runs of
// three characters every hit of a query holds. Shared by the engine and
// the sources, so that both fold alike.
#pragma once

#include "search/engine.h"

#include <QByteArrayView>

#include <string>
#include <vector>

namespace kestrune::namegrams {

// The text a folder's file and link names are indexed by: each name's
// readable form, case folded, in UTF-8, after a "/" (which no name holds,
// so no run a query looks for spans two names). `names` as
// StoredFolder::names; a listing shorter than its counts say gives what it
// holds. The same bytes give the same text in every version that keeps
// the index's layout version.
std::string folderText(QByteArrayView names, std::uint32_t subfolders, std::uint32_t files, std::uint32_t links);

// The runs of three characters (folded, UTF-8, each once) the folded name
// of every hit of `query` holds; empty when there is none to ask for: a
// pinyin search, or a text without three characters in a row between its
// wildcards. The index then cannot narrow, and every name is read.
std::vector<std::string> of(const SearchQuery &query);

// Appends the key that puts `below` (a path below a root, "" for the root)
// among the others in the walk's order: pre-order, siblings in the order
// users see (names::Sorter). Compared bytewise.
void appendWalkKey(QByteArrayView below, std::string &key);

} // namespace kestrune::namegrams
