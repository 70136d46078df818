// The C interface for hosts that are not Qt programs.
#include "kestrune.h"

#include "platform/objects.h"

#include <QApplication>
#include <QFileInfo>
#include <QHash>
#include <QLibraryInfo>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

struct KestruneObject {
    kestrune::ObjectPtr object;
};

using namespace kestrune;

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

// The platform a QApplication can start with, as Qt would choose it, or empty
// when none can: Qt ends the whole process when its platform fails to start,
// and that process is the host's.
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

// A host without Qt gets an application object on its first call, kept for
// the life of the process. Without a usable display only the core one is
// made, and Showform returns no path.
void ensureApplication()
{
    if (QCoreApplication::instance())
        return;
    static int argc = 1;
    static char name[] = "kestrune";
    static char option[] = "-platform";
    static QByteArray platform;
    static char *argv[] = {name, nullptr, nullptr, nullptr};
    const bool display = qEnvironmentVariableIsSet("DISPLAY")
                         || qEnvironmentVariableIsSet("WAYLAND_DISPLAY")
                         || qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
    if (display) {
        platform = usablePlatform();
        if (!platform.isEmpty()) {
            // The platform found usable, not whatever Qt would try first.
            argv[1] = option;
            argv[2] = platform.data();
            argc = 3;
            new QApplication(argc, argv);
            return;
        }
        std::fprintf(stderr, "kestrune: no usable display (DISPLAY=%s, WAYLAND_DISPLAY=%s, "
                             "QT_QPA_PLATFORM=%s); the search window cannot be shown\n",
                     qgetenv("DISPLAY").constData(), qgetenv("WAYLAND_DISPLAY").constData(),
                     qgetenv("QT_QPA_PLATFORM").constData());
    }
    new QCoreApplication(argc, argv);
}

char *copyOut(const QByteArray &bytes)
{
    char *s = static_cast<char *>(std::malloc(static_cast<size_t>(bytes.size()) + 1));
    if (!s)
        return nullptr;
    std::memcpy(s, bytes.constData(), static_cast<size_t>(bytes.size()));
    s[bytes.size()] = '\0';
    return s;
}

} // namespace

extern "C" {

KestruneObject *kestrune_create(const char *progid)
{
    if (!progid) {
        std::fputs("kestrune: no ProgID given\n", stderr);
        return nullptr;
    }
    ensureApplication();
    QString error;
    ObjectPtr object = CreateObject(QString::fromUtf8(progid), &error);
    if (!object) {
        std::fprintf(stderr, "kestrune: %s\n", error.toLocal8Bit().constData());
        return nullptr;
    }
    return new KestruneObject{std::move(object)};
}

char *kestrune_showform(KestruneObject *obj)
{
    if (!obj)
        return copyOut(QByteArray("\r\nFalse"));
    QVariantList args{QVariant()};
    CallResult r = callByName(obj->object.get(), "Showform", args);
    if (!r.ok) {
        std::fprintf(stderr, "kestrune: %s\n", r.error.toLocal8Bit().constData());
        return copyOut(QByteArray("\r\nFalse"));
    }
    return copyOut(r.value.toByteArray());
}

int kestrune_savesearchpath(KestruneObject *obj, const char *pathg, const char *inst,
                            const char *filt)
{
    if (!obj)
        return 0;
    QVariantList args{QString::fromUtf8(pathg ? pathg : ""), QString::fromUtf8(inst ? inst : ""),
                      QString::fromUtf8(filt ? filt : "")};
    CallResult r = callByName(obj->object.get(), "Savesearchpath", args);
    return r.ok && r.value.toBool() ? 1 : 0;
}

void kestrune_release(KestruneObject *obj)
{
    delete obj;
}

void kestrune_free(char *s)
{
    std::free(s);
}

} // extern "C"
