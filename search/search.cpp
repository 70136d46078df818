#include "search/search.h"

namespace kestrune {

SearchOutcome Findinfolders(const PathList &, const SearchQuery &, const SearchHooks &)
{
    return {};
}

bool nameMatches(QByteArrayView, const SearchQuery &) { return false; }

} // namespace kestrune
