// The team index as the engine's folder index (search/source.h): the jobs
// of the dialog and of kestrune search ask it before walking a tree that
// archives.ini puts in an archive.
#pragma once

#include "search/source.h"
#include "teamindex/client.h"

#include <memory>

namespace kestrune::teamindex {

// The folder list of `root` and every folder below it as a walk gives it
// (root first, depth first, siblings in the order users see), from the
// team index, when an archive holds `root`; `folders` is set only when Done.
TeamOutcome teamFolders(const QByteArray &root, PathList *folders, const TeamLimits &limits = {},
                        ReaderPool *pool = nullptr);

// It keeps its database sessions open between jobs for a while. With
// `openFor`, it starts opening one at once, on a thread of its own, on the
// database of the archive holding the first of those folders that lies in
// one: the caller's other set-up and the server's start of a process for it
// overlap.
std::shared_ptr<FolderIndex> makeFolderIndex(const TeamLimits &limits = {}, const PathList &openFor = {});
// Makes the jobs of this process ask the team index.
void useTeamIndex();

} // namespace kestrune::teamindex
