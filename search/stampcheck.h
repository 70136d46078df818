// The check of a stored root that costs only stamps: every folder held is
// asked for its stamp, none is read. Internal to the engine.
#pragma once

#include "search/source.h"

#include <QByteArray>

namespace kestrune::folders {

// Whether every folder of `root` that `stored` holds (from the root's own
// row down through the rows held) still has the stamp it was listed with,
// and was listed long enough after its last change to be trusted (see
// racy); many stamps asked at once. False as soon as one differs or cannot
// be asked, when a folder held names a subfolder not held (it may be
// readable now), and on a file server (there the walk asks fewer round
// trips): the root is then walked. `folders`: how many were asked.
bool unchangedSince(const QByteArray &root, StoredFolders &stored, qsizetype *folders);

} // namespace kestrune::folders
