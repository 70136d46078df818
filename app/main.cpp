#include "app/cli.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <memory>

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
    "  search (--root DIR [--no-verify] | --set NAME) [--ext EXT] [--pinyin] [--null] TEXT\n"
    "                        find drawings without the dialog; --root starts from your\n"
    "                        index and prints what the folders hold now (--no-verify:\n"
    "                        the index's answer at once, its age on stderr)\n"
    "  index ROOT...         build or bring up to date your index of each root\n"
    "  index --forget ROOT...\n"
    "                        drop the roots from your index\n"
    "  preview [-s WIDTHxHEIGHT] DRAWING OUT.bmp\n"
    "                        write the drawing's preview picture (a DXF without\n"
    "                        one is drawn, by default 161x97)\n"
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
    // Drawing text needs the fonts of a GUI application; nothing is shown, so
    // no display is needed (file managers run thumbnailers without one).
    const bool draws = !std::strcmp(command, "preview") || !std::strcmp(command, "thumbnail");
    // Without a runtime folder named (file managers' sandboxes name none), Qt
    // makes one in the temporary folder and leaves it there: one of our own,
    // taken away when the command ends (declared before the application, so
    // it outlives it).
    std::unique_ptr<QTemporaryDir> runtime;
    std::unique_ptr<QCoreApplication> app;
    if (draws) {
        // The commands say what went wrong themselves; Qt's notes about the
        // session (no runtime folder, no display) would only be noise here.
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
        if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
            runtime = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/kestrune-runtime-XXXXXX"));
            if (runtime->isValid())
                qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime->path()));
        }
        qputenv("QT_QPA_PLATFORM", "offscreen");
        app = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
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
    if (!std::strcmp(command, "index") && cli::namesDatabase(args))
        return cli::teamIndex(args);
    if (!std::strcmp(command, "index"))
        return cli::index(args);
    if (!std::strcmp(command, "preview"))
        return cli::preview(args);
    if (!std::strcmp(command, "thumbnail"))
        return cli::thumbnail(args);
    if (!std::strcmp(command, "indexer"))
        return cli::indexer(args);

    std::fprintf(stderr, "kestrune: unknown command '%s'\n\n%s", command, kUsage);
    return cli::Usage;
}
