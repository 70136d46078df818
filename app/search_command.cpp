// kestrune search: the engine without the dialog.
#include "app/cli.h"

#include <cstdio>

namespace kestrune::cli {

int search(const Args &)
{
    std::fputs("kestrune: search is not built yet\n", stderr);
    return Usage;
}

} // namespace kestrune::cli
