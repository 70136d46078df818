// kestrune preview: the preview component through the class registry.
#include "app/cli.h"

#include <cstdio>

namespace kestrune::cli {

int preview(const Args &)
{
    std::fputs("kestrune: preview is not built yet\n", stderr);
    return Usage;
}

} // namespace kestrune::cli
