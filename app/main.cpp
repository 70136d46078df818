#include "app/cli.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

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
    "  search (--root DIR | --set NAME) [--ext EXT] [--pinyin] [--null] TEXT\n"
    "                        find drawings without the dialog\n"
    "  preview DRAWING OUT.bmp\n"
    "                        write the drawing's embedded preview picture\n"
    "  thumbnail [-s SIZE] DRAWING OUT.png\n"
    "                        write a PNG thumbnail of at most SIZE x SIZE (default 256)\n"
    "  indexer --database URL [--follow auto|events|poll] [--interval SECONDS] ROOT...\n"
    "                        keep the team index of the roots in a PostgreSQL database\n"
    "  index --database URL ROOT\n"
    "                        build the team index of ROOT once\n"
    "  --help, --version\n";

} // namespace

int main(int argc, char **argv)
{
    using namespace kestrune;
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
        if (argc > 2) {
            std::fputs("kestrune: show takes no arguments\n", stderr);
            return cli::Usage;
        }
        return cli::show(argc, argv);
    }
    if (!std::strcmp(command, "open")) {
        if (argc > 2) {
            std::fputs("kestrune: open takes no arguments\n", stderr);
            return cli::Usage;
        }
        return cli::open(argc, argv);
    }

    // A reader that quits early (`| head`) must not end the command by a
    // signal: the write then fails with EPIPE, and the command says so and
    // exits 1, as for any output that cannot be written.
    std::signal(SIGPIPE, SIG_IGN);

    cli::Args args;
    for (int i = 2; i < argc; ++i)
        args.append(QByteArray(argv[i]));
    QCoreApplication app(argc, argv);
    if (!std::strcmp(command, "register") || !std::strcmp(command, "unregister")) {
        const bool system = args.size() == 1 && args[0] == "--system";
        if (!args.isEmpty() && !system) {
            std::fprintf(stderr, "kestrune: %s takes no arguments but --system\n", command);
            return cli::Usage;
        }
        return cli::registration(!std::strcmp(command, "unregister"), system);
    }
    if (!std::strcmp(command, "search"))
        return cli::search(args);
    if (!std::strcmp(command, "preview"))
        return cli::preview(args);
    if (!std::strcmp(command, "thumbnail"))
        return cli::thumbnail(args);
    if (!std::strcmp(command, "indexer"))
        return cli::indexer(args);
    if (!std::strcmp(command, "index") && cli::namesDatabase(args))
        return cli::teamIndex(args);

    std::fprintf(stderr, "kestrune: unknown command '%s'\n\n%s", command, kUsage);
    return cli::Usage;
}
