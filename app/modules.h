// The command's private libraries (gui.h, team.h), found as the component
// libraries are: ../LIBDIR/kestrune/ from this executable.
#pragma once

#include <QByteArray>

namespace kestrune::cli {

// The entry point `entry` of `file` in that folder, loaded for good (never
// closed, as what it loads is not); null and `error` (for stderr) when it
// cannot be had.
void *moduleEntry(const char *file, const char *entry, QByteArray *error);

} // namespace kestrune::cli
