// show, register, unregister: the component as a host sees it.
#include "app/cli.h"
#include "app/showform.h"

#include "kestrune/component.h"
#include "platform/display.h"
#include "platform/objects.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>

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
    return Ok;
}

namespace {

// The component libraries installed beside this executable.
QStringList componentLibraries()
{
    const QString dir = QDir::cleanPath(QCoreApplication::applicationDirPath()
                                        + QStringLiteral("/../" KESTRUNE_LIBDIR));
    QStringList found;
    // By their sonames: the files an installed package keeps.
    for (const char *name : {"libkestrune.so." KESTRUNE_SOVERSION, "libglimmerpane.so." KESTRUNE_SOVERSION}) {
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
    // The loader may name the library by another path to the same file
    // (/lib for /usr/lib, found through the loader's cache).
    const QString file = QFileInfo(library).canonicalFilePath();
    for (const QString &group : registry->childGroups()) {
        const QString named = registry->value(group + QStringLiteral("/library")).toString();
        if (named == library || (!file.isEmpty() && QFileInfo(named).canonicalFilePath() == file))
            ids.append(group);
    }
    return ids;
}

} // namespace

namespace {

// The system registry holds what the entry points write to the user's file
// when pointed at a scratch one, merged in. Unregistering takes out the
// classes served by our libraries, whatever file name recorded them.
int systemRegistration(bool unregister, const QStringList &libraries)
{
    const QString systemFile = classregistry::systemFilePath();
    if (::geteuid() != 0) {
        std::fprintf(stderr,
                     "kestrune: %s --system changes %s for every user and must be run as root "
                     "(sudo kestrune %s --system); `kestrune %s` alone is for you only\n",
                     unregister ? "unregister" : "register", QFile::encodeName(systemFile).constData(),
                     unregister ? "unregister" : "register", unregister ? "unregister" : "register");
        return Nothing;
    }
    QDir().mkpath(QFileInfo(systemFile).absolutePath());
    QSettings system(systemFile, QSettings::IniFormat);
    if (unregister) {
        QStringList ours;
        for (const QString &library : libraries)
            ours << library << QFileInfo(library).canonicalFilePath();
        for (const QString &group : system.childGroups()) {
            const QString library = system.value(group + QStringLiteral("/library")).toString();
            if (ours.contains(library) || ours.contains(QFileInfo(library).canonicalFilePath())) {
                system.remove(group);
                std::printf("%s %s\n", group.toUtf8().constData(), QFile::encodeName(library).constData());
            }
        }
    } else {
        QTemporaryDir scratch;
        const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
        const bool hadSaved = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch.path()));
        const int result = scratch.isValid() ? registration(false) : Nothing;
        if (hadSaved)
            qputenv("XDG_CONFIG_HOME", saved);
        else
            qunsetenv("XDG_CONFIG_HOME");
        if (result != Ok)
            return result;
        QSettings user(scratch.path() + QStringLiteral("/kestrune/classes.ini"), QSettings::IniFormat);
        for (const QString &group : user.childGroups())
            system.setValue(group + QStringLiteral("/library"), user.value(group + QStringLiteral("/library")));
    }
    system.sync();
    if (system.status() != QSettings::NoError) {
        std::fprintf(stderr, "kestrune: %s cannot be written\n", QFile::encodeName(systemFile).constData());
        return Nothing;
    }
    // Everyone reads it.
    QFile::setPermissions(systemFile, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    return Ok;
}

} // namespace

int registration(bool unregister, bool system)
{
    const QStringList libraries = componentLibraries();
    if (libraries.isEmpty()) {
        std::fputs("kestrune: no component library found beside the executable\n", stderr);
        return Nothing;
    }
    if (system)
        return systemRegistration(unregister, libraries);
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
