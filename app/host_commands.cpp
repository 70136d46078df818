// show, register, unregister: the component as a host sees it.
#include "app/cli.h"

#include "kestrune/component.h"
#include "platform/objects.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <dlfcn.h>

#include <cstdio>

namespace kestrune::cli {

int show(int &argc, char **argv)
{
    QApplication app(argc, argv);
    QString error;
    ObjectPtr object = CreateObject(QStringLiteral("Velbrook.Quendrix"), &error);
    if (!object) {
        std::fprintf(stderr, "kestrune: %s\n", error.toLocal8Bit().constData());
        return Nothing;
    }
    QVariantList args{QVariant()};
    const CallResult r = callByName(object.get(), "Showform", args);
    if (!r.ok) {
        std::fprintf(stderr, "kestrune: %s\n", r.error.toLocal8Bit().constData());
        return Nothing;
    }
    const QByteArray result = r.value.toByteArray();
    std::fwrite(result.constData(), 1, static_cast<size_t>(result.size()), stdout);
    std::fputc('\n', stdout);
    return Ok;
}

namespace {

// The component libraries installed beside this executable.
QStringList componentLibraries()
{
    const QString dir = QDir::cleanPath(QCoreApplication::applicationDirPath()
                                        + QStringLiteral("/../" KESTRUNE_LIBDIR));
    QStringList found;
    for (const char *name : {"libkestrune.so", "libglimmerpane.so"}) {
        const QString path = dir + QLatin1Char('/') + QLatin1String(name);
        if (QFileInfo::exists(path))
            found.append(path);
    }
    return found;
}

QStringList progidsOf(const QString &library)
{
    const auto registry = classregistry::open();
    QStringList ids;
    if (!registry)
        return ids;
    for (const QString &group : registry->childGroups()) {
        if (registry->value(group + QStringLiteral("/library")).toString() == library)
            ids.append(group);
    }
    return ids;
}

} // namespace

int registration(bool unregister)
{
    const QStringList libraries = componentLibraries();
    if (libraries.isEmpty()) {
        std::fputs("kestrune: no component library found beside the executable\n", stderr);
        return Nothing;
    }
    bool allOk = true;
    for (const QString &library : libraries) {
        const QStringList before = progidsOf(library);
        void *handle = dlopen(QFile::encodeName(library).constData(), RTLD_NOW | RTLD_LOCAL);
        auto entry = handle ? reinterpret_cast<int (*)()>(dlsym(
                                  handle, unregister ? "DllUnregisterServer" : "DllRegisterServer"))
                            : nullptr;
        if (!entry) {
            std::fprintf(stderr, "kestrune: %s: %s\n", QFile::encodeName(library).constData(),
                         handle ? "no registration entry point" : dlerror());
            allOk = false;
            continue;
        }
        if (entry() != 0) {
            std::fprintf(stderr, "kestrune: %s: %s failed\n", QFile::encodeName(library).constData(),
                         unregister ? "unregistering" : "registering");
            allOk = false;
            continue;
        }
        const QStringList ids = unregister ? before : progidsOf(library);
        for (const QString &id : ids)
            std::printf("%s %s\n", id.toUtf8().constData(), QFile::encodeName(library).constData());
    }
    return allOk ? Ok : Nothing;
}

} // namespace kestrune::cli
