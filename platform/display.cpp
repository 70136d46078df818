#include "platform/display.h"

#include <QFileInfo>
#include <QHash>
#include <QLibraryInfo>
#include <QStringList>

#include <cstdio>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kestrune::display {

namespace {

// The file of a platform plugin Qt would load for NAME, if it is installed.
bool pluginInstalled(const QByteArray &name)
{
    static const QHash<QByteArray, QByteArray> files{
        {"xcb", "libqxcb.so"},
        {"wayland", "libqwayland-generic.so"},
        {"wayland-egl", "libqwayland-egl.so"},
        {"offscreen", "libqoffscreen.so"},
        {"minimal", "libqminimal.so"},
    };
    const QByteArray file = files.value(name);
    if (file.isEmpty())
        return false;
    QStringList dirs;
    for (const QString &dir : qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH").split(u':', Qt::SkipEmptyParts))
        dirs.append(dir);
    for (const QString &dir : qEnvironmentVariable("QT_PLUGIN_PATH").split(u':', Qt::SkipEmptyParts))
        dirs.append(dir + QStringLiteral("/platforms"));
    dirs.append(QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms"));
    for (const QString &dir : dirs) {
        if (QFileInfo(dir + u'/' + QString::fromLatin1(file)).isFile())
            return true;
    }
    return false;
}

// Whether an X server answers on $DISPLAY. libxcb is opened at run time so
// that the component does not depend on it where Qt's X plugin is absent.
bool xServerAnswers()
{
    void *xcb = dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (!xcb)
        return false;
    using Connect = void *(*)(const char *, int *);
    using HasError = int (*)(void *);
    using Disconnect = void (*)(void *);
    auto connect = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
    auto hasError = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
    bool ok = false;
    if (connect && hasError && disconnect) {
        int screen = 0;
        void *c = connect(nullptr, &screen);
        if (c) {
            ok = hasError(c) == 0;
            disconnect(c); // also frees a connection in the error state
        }
    }
    dlclose(xcb);
    return ok;
}

// Whether a Wayland compositor accepts a connection, found as libwayland-client finds it.
bool waylandAnswers()
{
    if (qEnvironmentVariableIsSet("WAYLAND_SOCKET")) {
        bool ok = false;
        const int fd = qEnvironmentVariableIntValue("WAYLAND_SOCKET", &ok);
        return ok && fd >= 0 && fcntl(fd, F_GETFD) != -1;
    }
    QByteArray name = qgetenv("WAYLAND_DISPLAY");
    if (name.isEmpty())
        name = "wayland-0";
    QByteArray path = name;
    if (!name.startsWith('/')) {
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        if (runtime.isEmpty())
            return false;
        path = runtime + '/' + name;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= qsizetype(sizeof address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

bool platformUsable(const QByteArray &entry)
{
    const qsizetype colon = entry.indexOf(':'); // "name:arguments"
    const QByteArray name = (colon < 0 ? entry : entry.first(colon)).trimmed();
    if (!pluginInstalled(name))
        return false;
    if (name == "xcb")
        return xServerAnswers();
    if (name.startsWith("wayland"))
        return waylandAnswers();
    return true; // offscreen, minimal: nothing outside the process
}

} // namespace

QByteArray usablePlatform()
{
    QList<QByteArray> candidates;
    const QByteArray chosen = qgetenv("QT_QPA_PLATFORM");
    if (!chosen.isEmpty()) {
        candidates = chosen.split(';');
    } else {
        if (qEnvironmentVariableIsSet("WAYLAND_DISPLAY") || qgetenv("XDG_SESSION_TYPE") == "wayland")
            candidates.append("wayland");
        candidates.append("xcb");
    }
    for (const QByteArray &entry : candidates) {
        if (!entry.trimmed().isEmpty() && platformUsable(entry.trimmed()))
            return entry.trimmed();
    }
    return {};
}

bool chooseForThisProcess()
{
    const QByteArray platform = usablePlatform();
    if (platform.isEmpty()) {
        std::fprintf(stderr, "kestrune: no usable display (DISPLAY=%s, WAYLAND_DISPLAY=%s, "
                             "QT_QPA_PLATFORM=%s)\n",
                     qgetenv("DISPLAY").constData(), qgetenv("WAYLAND_DISPLAY").constData(),
                     qgetenv("QT_QPA_PLATFORM").constData());
        return false;
    }
    qputenv("QT_QPA_PLATFORM", platform);
    return true;
}

} // namespace kestrune::display
