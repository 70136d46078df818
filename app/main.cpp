#include "app/cli.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

namespace {

const char kUsage[] =
    "Usage: kestrune [COMMAND]\n"
    "\n"
    "Commands:\n"
    "  show                  open the search dialog and print its result (the default)\n"
    "  register              record the component classes in the class registry\n"
    "  unregister            remove those records\n"
    "  search (--root DIR | --set NAME) [--ext EXT] [--pinyin] [--null] TEXT\n"
    "                        find drawings without the dialog\n"
    "  preview DRAWING OUT.bmp\n"
    "                        write the drawing's embedded preview picture\n"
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

    cli::Args args;
    for (int i = 2; i < argc; ++i)
        args.append(QByteArray(argv[i]));
    QCoreApplication app(argc, argv);
    if (!std::strcmp(command, "register") || !std::strcmp(command, "unregister")) {
        if (!args.isEmpty()) {
            std::fprintf(stderr, "kestrune: %s takes no arguments\n", command);
            return cli::Usage;
        }
        return cli::registration(!std::strcmp(command, "unregister"));
    }
    if (!std::strcmp(command, "search"))
        return cli::search(args);
    if (!std::strcmp(command, "preview"))
        return cli::preview(args);

    std::fprintf(stderr, "kestrune: unknown command '%s'\n\n%s", command, kUsage);
    return cli::Usage;
}
