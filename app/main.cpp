/*
 * Runs the kestrune command by its first argument, which is show when none is given. --help and
 * --version are answered here. show, open, preview, thumbnail and text are handed to
 * kestrune-gui.so, and indexer and index --database to kestrune-team.so, each loaded through
 * moduleEntry only when that command runs. The other commands run in this process under a
 * QCoreApplication, so they never load Qt's Gui or Widgets. Every path returns a value of
 * cli::Exit or the status a loaded library gives back.
 */
#include "app/cli.h"
#include "app/gui.h"
#include "app/modules.h"
#include "app/team.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// Printed to stdout for --help and to stderr after an unknown command; the team commands keep
// their own shorter usage text.
const char kUsage[] =
    "Usage: kestrune [COMMAND]\n"
    "\n"
    "Commands:\n"
    "  show                  open the search dialog and print its result (the default)\n"
    "  open                  open the search dialog and the chosen drawing with its\n"
    "                        default application (read-only: a copy)\n"
    "  register [--system]   record the component classes in your class registry\n"
    "                        (--system: in the one of every user; root only)\n"
    "  unregister [--system] remove those records\n"
    "  search (--root DIR [--no-verify] | --set NAME) [--ext EXT] [--pinyin] [--null] TEXT\n"
    "                        find drawings without the dialog; --root starts from your\n"
    "                        index and prints what the folders hold now (--no-verify:\n"
    "                        the index's answer at once, its age on stderr)\n"
    "  index ROOT...         build or bring up to date your index of each root\n"
    "  index --forget ROOT...\n"
    "                        drop the roots from your index\n"
    "  preview [-s WIDTHxHEIGHT] [--geometry] DRAWING OUT.bmp\n"
    "                        write the drawing's preview picture (a drawing without\n"
    "                        one is drawn from its geometry, by default 161x97;\n"
    "                        --geometry: drawn even when a picture is stored)\n"
    "  thumbnail [-s SIZE] [--geometry] DRAWING OUT.png\n"
    "                        write a PNG thumbnail of at most SIZE x SIZE (default 256)\n"
    "  text [--null] DRAWING...\n"
    "                        print the texts of each DWG or DXF drawing (TEXT, MTEXT,\n"
    "                        attribute values; model space and the blocks it inserts),\n"
    "                        one per line in UTF-8 (--null: NUL after each)\n"
    "  indexer --database URL [--follow auto|events|poll] [--interval SECONDS] ROOT...\n"
    "                        keep the team index of the roots in a PostgreSQL database\n"
    "  index --database URL ROOT\n"
    "                        build the team index of ROOT once\n"
    "  --help, --version\n";

// Hands the command to kestrune-gui.so (gui.h). failed: the command's
// status when the library cannot be loaded.
int runGuiCommand(int &argc, char **argv, int failed)
{
    // failed is each command's own word for "could not run": show and text give 1, while open,
    // preview and thumbnail give 2, matching what a failure means to their callers.
    QByteArray error;
    const auto run = reinterpret_cast<KestruneGuiCommand>(
        kestrune::cli::moduleEntry("kestrune-gui.so", KESTRUNE_GUI_ENTRY, &error));
    if (!run) {
        std::fprintf(stderr, "kestrune: %s\n", error.constData());
        return failed;
    }
    // argc goes by address because the library builds its application object on it, and that
    // object keeps referring to it.
    return run(&argc, argv);
}

// Both spellings count, "--database URL" and "--database=URL", at any position, so "index ROOT
// --database URL" also reaches the team library.
bool namesDatabase(const kestrune::cli::Args &args)
{
    for (const QByteArray &a : args)
        if (a == "--database" || a.startsWith("--database="))
            return true;
    return false;
}

// Hands indexer and index --database to kestrune-team.so (team.h).
int runTeamCommand(int argc, char **argv)
{
    QByteArray error;
    const auto run = reinterpret_cast<KestruneTeamCommand>(
        kestrune::cli::moduleEntry("kestrune-team.so", KESTRUNE_TEAM_COMMAND, &error));
    if (!run) {
        std::fprintf(stderr, "kestrune %s: the team index cannot be used: %s\n", argv[1], error.constData());
        // For the team commands a library that cannot be loaded is exit 1, and the message names
        // the subcommand from argv[1].
        return kestrune::cli::Nothing;
    }
    return run(argc, argv);
}

} // namespace

int main(int argc, char **argv)
{
    using namespace kestrune;
    // With no argument at all the command behaves as `kestrune show`.
    const char *command = argc > 1 ? argv[1] : "show";
    if (!std::strcmp(command, "--help") || !std::strcmp(command, "-h")) {
        std::fputs(kUsage, stdout);
        return cli::Ok;
    }
    if (!std::strcmp(command, "--version")) {
        std::printf("kestrune %s\n", KESTRUNE_VERSION);
        return cli::Ok;
    }
    if (!std::strcmp(command, "show")) {
        // show and open take no arguments at all, and this is checked before the GUI library is
        // loaded, so a mistyped call fails fast with exit 2.
        if (argc > 2) {
            std::fputs("kestrune: show takes no arguments\n", stderr);
            return cli::Usage;
        }
        return runGuiCommand(argc, argv, cli::Nothing);
    }
    if (!std::strcmp(command, "open")) {
        if (argc > 2) {
            std::fputs("kestrune: open takes no arguments\n", stderr);
            return cli::Usage;
        }
        return runGuiCommand(argc, argv, cli::Usage);
    }

    // A reader that quits early (`| head`) must not end the command by a
    // signal: the write then fails with EPIPE, and the command says so and
    // exits 1, as for any output that cannot be written.
    std::signal(SIGPIPE, SIG_IGN);

    // preview and thumbnail report a library that cannot be loaded as 2; text reports it as 1,
    // like a drawing it could not read.
    if (!std::strcmp(command, "preview") || !std::strcmp(command, "thumbnail"))
        return runGuiCommand(argc, argv, cli::Usage);
    // The drawing readers live beside the picture commands.
    if (!std::strcmp(command, "text"))
        return runGuiCommand(argc, argv, cli::Nothing);

    // The arguments are copied before the application object exists, because that object removes
    // the options it recognises from argc and argv.
    const cli::Args args = cli::argumentsAfterCommand(argc, argv);
    QCoreApplication app(argc, argv);
    if (!std::strcmp(command, "register") || !std::strcmp(command, "unregister")) {
        // Only the exact form "register --system" is accepted: any other argument, or a second
        // --system, is a usage error.
        const bool system = args.size() == 1 && args[0] == "--system";
        if (!args.isEmpty() && !system) {
            std::fprintf(stderr, "kestrune: %s takes no arguments but --system\n", command);
            return cli::Usage;
        }
        return cli::registration(!std::strcmp(command, "unregister"), system);
    }
    if (!std::strcmp(command, "search"))
        return cli::search(args);
    // This test must come before the plain index below: an index that names a database builds the
    // team index rather than the user's own.
    if (!std::strcmp(command, "index") && namesDatabase(args))
        return runTeamCommand(argc, argv);
    if (!std::strcmp(command, "index"))
        return cli::index(args);
    if (!std::strcmp(command, "indexer"))
        return runTeamCommand(argc, argv);

    // Anything unrecognised prints the full usage on stderr and exits 2.
    std::fprintf(stderr, "kestrune: unknown command '%s'\n\n%s", command, kUsage);
    return cli::Usage;
}
