// What `kestrune show` and `kestrune open` share: the dialog, shown as a host
// shows it.
#pragma once

#include "platform/objects.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

namespace kestrune::cli {

// A component library installed beside this executable (../lib/FILE), by the
// path the command prints and registers.
inline QString besideExecutable(const char *file)
{
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../" KESTRUNE_LIBDIR "/")
                           + QLatin1String(file));
}

// Loads a component library installed beside this executable, so that its
// classes are found without registering; a library that is there but does
// not load is said on stderr. Never closed, as CreateObject keeps what it
// loads.
inline void loadBeside(const char *file)
{
    const QByteArray beside = QFile::encodeName(besideExecutable(file));
    if (!dlopen(beside.constData(), RTLD_NOW | RTLD_LOCAL) && QFile::exists(QFile::decodeName(beside)))
        std::fprintf(stderr, "kestrune: %s\n", dlerror());
}

// Creates "Velbrook.Quendrix" and calls Showform (the caller has made the
// application object): its result string, or nothing (said on stderr) when
// the component cannot be created or called. The library beside the command
// is loaded first, so the dialog shows without registering; without it the
// class registry decides.
inline std::optional<QByteArray> runShowform()
{
    loadBeside("libkestrune.so." KESTRUNE_SOVERSION);
    QString error;
    ObjectPtr object = CreateObject(QStringLiteral("Velbrook.Quendrix"), &error);
    if (!object) {
        std::fprintf(stderr, "kestrune: %s\n", error.toLocal8Bit().constData());
        return std::nullopt;
    }
    QVariantList args{QVariant()};
    const CallResult r = callByName(object.get(), "Showform", args);
    if (!r.ok) {
        std::fprintf(stderr, "kestrune: %s\n", r.error.toLocal8Bit().constData());
        return std::nullopt;
    }
    return r.value.toByteArray();
}

// The status to exit with once the component is done: its index writes and
// any scan still waiting on a read run its code on threads of their own, and
// the process must not tear down what they use under them. They are given
// a few seconds; a read that never returns is not waited for: the process
// then ends without running its static destructors.
inline int leaveComponent(int status)
{
    // What the command printed reaches a reader now, not after the wait.
    std::fflush(stdout);
    std::fflush(stderr);
    void *library = dlopen(QFile::encodeName(besideExecutable("libkestrune.so." KESTRUNE_SOVERSION)).constData(),
                           RTLD_NOW | RTLD_NOLOAD | RTLD_LOCAL);
    if (!library)
        return status;
    using CanUnload = int (*)();
    const auto canUnload = reinterpret_cast<CanUnload>(dlsym(library, "DllCanUnloadNow"));
    bool idle = !canUnload;
    for (int waited = 0; !idle && waited < 10000; waited += 20) {
        idle = canUnload() == 0;
        if (!idle)
            usleep(20 * 1000);
    }
    dlclose(library);
    if (idle)
        return status;
    _exit(status);
}

} // namespace kestrune::cli
