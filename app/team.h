// The team index's commands (indexer, index --database) and its client in
// kestrune search live in a library of their own, kestrune-team.so in
// ../LIBDIR/kestrune/ from the command, loaded only when a team index is
// used: every other command starts without libpq and all it loads (TLS,
// Kerberos, LDAP).
#pragma once

#include <QByteArray>
#include <QList>

#include <memory>

namespace kestrune {
class FolderIndex;
}

// Runs `kestrune indexer ...` or `kestrune index --database ...` with main's
// arguments; the command's exit status.
#define KESTRUNE_TEAM_COMMAND "kestrune_team_command"
using KestruneTeamCommand = int (*)(int argc, char **argv);

// The team index as the jobs ask it, into `index`, already opening a session
// for the first of `folders` that an archive holds.
#define KESTRUNE_TEAM_INDEX "kestrune_team_index"
using KestruneTeamIndex = void (*)(std::shared_ptr<kestrune::FolderIndex> *index, const QList<QByteArray> *folders);

namespace kestrune::cli {

// Makes the jobs of this process ask the team index when archives.ini puts
// one of `folders` in an archive (loading kestrune-team.so then); when the
// library cannot be loaded, those jobs walk, their note telling why.
void useTeamIndexFor(const QList<QByteArray> &folders);

} // namespace kestrune::cli
