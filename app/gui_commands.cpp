// The commands that show a window or draw a picture: the library the kestrune
// command loads for them alone (see gui.h).
#include "app/cli.h"
#include "app/gui.h"
#include "app/showform.h"

#include "platform/display.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace kestrune::cli {

int show(int &argc, char **argv)
{
    if (!display::chooseForThisProcess())
        return Nothing;
    QApplication app(argc, argv);
    const std::optional<QByteArray> result = runShowform();
    if (!result)
        return Nothing;
    std::fwrite(result->constData(), 1, static_cast<size_t>(result->size()), stdout);
    std::fputc('\n', stdout);
    return leaveComponent(Ok);
}

namespace {

// preview and thumbnail: drawing text needs the fonts of a GUI application;
// nothing is shown, so no display is needed (file managers run thumbnailers
// without one).
int draw(int &argc, char **argv)
{
    // Taken before the application object, which takes out the options it knows.
    const Args args = argumentsAfterCommand(argc, argv);
    // Without a runtime folder named (file managers' sandboxes name none), Qt
    // makes one in the temporary folder and leaves it there: one of our own,
    // taken away when the command ends (declared before the application, so
    // it outlives it).
    std::unique_ptr<QTemporaryDir> runtime;
    // The commands say what went wrong themselves; Qt's notes about the
    // session (no runtime folder, no display) would only be noise here.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        runtime = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/kestrune-runtime-XXXXXX"));
        if (runtime->isValid())
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime->path()));
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    return !std::strcmp(argv[1], "preview") ? preview(args) : thumbnail(args);
}

} // namespace

} // namespace kestrune::cli

extern "C" __attribute__((visibility("default"))) int kestrune_gui_command(int *argc, char **argv)
{
    using namespace kestrune::cli;
    const char *command = *argc > 1 ? argv[1] : "show";
    if (!std::strcmp(command, "show"))
        return show(*argc, argv);
    if (!std::strcmp(command, "open"))
        return open(*argc, argv);
    if (!std::strcmp(command, "preview") || !std::strcmp(command, "thumbnail"))
        return draw(*argc, argv);
    if (!std::strcmp(command, "text"))
        return text(argumentsAfterCommand(*argc, argv));
    std::fprintf(stderr, "kestrune: '%s' is no command of this library\n", command);
    return Usage;
}
