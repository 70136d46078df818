// The entry points of kestrune-team.so (team.h).
#include "app/cli.h"
#include "app/team.h"

#include "teamindex/source.h"

#include <cstring>

// argv[1] picks the command: "indexer" runs indexer, and any other word runs teamIndex, each given
// what argumentsAfterCommand takes from argv.
extern "C" __attribute__((visibility("default"))) int kestrune_team_command(int argc, char **argv)
{
    using namespace kestrune::cli;
    const Args args = argumentsAfterCommand(argc, argv);
    return !std::strcmp(argv[1], "indexer") ? indexer(args) : teamIndex(args);
}

// Fills the caller's pointer with the index makeFolderIndex builds from an empty first argument
// and the caller's folders.
extern "C" __attribute__((visibility("default"))) void
kestrune_team_index(std::shared_ptr<kestrune::FolderIndex> *index, const QList<QByteArray> *folders)
{
    *index = kestrune::teamindex::makeFolderIndex({}, *folders);
}
