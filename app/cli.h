// The kestrune command: one function per subcommand, exit codes in one place.
#pragma once

#include <QByteArray>
#include <QList>

namespace kestrune::cli {

enum Exit : int {
    Ok = 0,        // done; for search: hits found; for preview: a picture written
    Nothing = 1,   // no hits, no picture, the object could not be made, a registration failed
    Usage = 2,     // a usage error or missing input
};

using Args = QList<QByteArray>; // the arguments after the subcommand, as bytes

inline Args argumentsAfterCommand(int argc, char **argv)
{
    Args args;
    for (int i = 2; i < argc; ++i)
        args.append(QByteArray(argv[i]));
    return args;
}

// show, open, preview, thumbnail and text are in kestrune-gui.so (gui.h).
int show(int &argc, char **argv);
// 0 a drawing opened, 1 none chosen, 2 none could be opened.
int open(int &argc, char **argv);
// system: the class registry of every user (root only).
int registration(bool unregister, bool system = false);
int search(const Args &args);
// Builds or refreshes the user's index of roots, or forgets them.
int index(const Args &args);
int preview(const Args &args);
int thumbnail(const Args &args);
// The texts of drawings: 0 all read, 1 one could not be read, 2 usage.
int text(const Args &args);
// The team index: the indexer that follows changes, and a one-off build
// (in kestrune-team.so, team.h).
int indexer(const Args &args);
int teamIndex(const Args &args);

} // namespace kestrune::cli
