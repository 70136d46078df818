// What `kestrune show` and `kestrune open` share: the dialog, shown as a host
// shows it.
#pragma once

#include "platform/objects.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <dlfcn.h>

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

// Creates "Velbrook.Quendrix" and calls Showform (the caller has made the
// application object): its result string, or nothing (said on stderr) when
// the component cannot be created or called. The library beside the command
// is loaded first, so the dialog shows without registering; without it the
// class registry decides.
inline std::optional<QByteArray> runShowform()
{
    // Never closed, as CreateObject keeps what it loads.
    const QByteArray beside = QFile::encodeName(besideExecutable("libkestrune.so." KESTRUNE_SOVERSION));
    if (!dlopen(beside.constData(), RTLD_NOW | RTLD_LOCAL) && QFile::exists(QFile::decodeName(beside)))
        std::fprintf(stderr, "kestrune: %s\n", dlerror());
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

} // namespace kestrune::cli
