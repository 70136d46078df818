// The real file system as a FolderSystem. Internal to the engine.
#pragma once

#include "search/engine.h"

namespace kestrune::detail {

// Whether `fs` is the one makeRealFolderSystem() makes: the scan and the
// search then go straight to the system calls.
bool isLinuxFolderSystem(const FolderSystem *fs);

} // namespace kestrune::detail
