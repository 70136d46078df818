// register, unregister: the component libraries as hosts find them.
#include "app/cli.h"
#include "app/showform.h"

#include "kestrune/component.h"
#include "platform/objects.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

namespace kestrune::cli {

namespace {

// The component libraries installed beside this executable.
QStringList componentLibraries()
{
    QStringList found;
    // By their sonames: the files an installed package keeps.
    for (const char *name : {"libkestrune.so." KESTRUNE_SOVERSION, "libglimmerpane.so." KESTRUNE_SOVERSION}) {
        const QString path = besideExecutable(name);
        if (QFileInfo::exists(path))
            found.append(path);
    }
    return found;
}

struct Entry {
    QString progid;
    QString library; // as the registry names it
};

// The classes the registry file gives to library, named by this path or by
// another path to the same file.
QList<Entry> entriesOf(const QString &library)
{
    const auto registry = classregistry::open();
    QList<Entry> entries;
    if (!registry)
        return entries;
    const QString file = QFileInfo(library).canonicalFilePath();
    for (const QString &group : registry->childGroups()) {
        const QString named = registry->value(group + QStringLiteral("/library")).toString();
        if (named == library || (!file.isEmpty() && QFileInfo(named).canonicalFilePath() == file))
            entries.append({group, named});
    }
    return entries;
}

void print(const QList<Entry> &entries)
{
    for (const Entry &e : entries)
        std::printf("%s %s\n", e.progid.toUtf8().constData(), QFile::encodeName(e.library).constData());
}

// What the entry points write to the user's registry, taken from a scratch one.
std::optional<QList<Entry>> entriesRegistered()
{
    QTemporaryDir scratch;
    if (!scratch.isValid())
        return std::nullopt;
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    const bool hadSaved = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch.path()));
    const int result = registration(false);
    if (hadSaved)
        qputenv("XDG_CONFIG_HOME", saved);
    else
        qunsetenv("XDG_CONFIG_HOME");
    if (result != Ok)
        return std::nullopt;
    QSettings user(scratch.path() + QStringLiteral("/kestrune/classes.ini"), QSettings::IniFormat);
    QList<Entry> entries;
    for (const QString &group : user.childGroups())
        entries.append({group, user.value(group + QStringLiteral("/library")).toString()});
    return entries;
}

bool finish(QSettings &system, const QString &systemFile)
{
    system.sync();
    if (system.status() != QSettings::NoError) {
        std::fprintf(stderr, "kestrune: %s cannot be written\n", QFile::encodeName(systemFile).constData());
        return false;
    }
    return true;
}

// The system registry gets what the entry points write to the user's file.
// A file that already says so is left as it is, byte for byte: the package
// ships it as a configuration file, and a rewrite would count as the
// administrator's change at the next upgrade. Unregistering takes out the
// classes served by our libraries, whatever file name recorded them, and the
// file with them when nothing else is left in it.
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
    const bool existed = QFileInfo::exists(systemFile);
    if (unregister) {
        if (!existed)
            return Ok;
        auto system = classregistry::open(systemFile);
        if (!system)
            return Nothing;
        QStringList ours;
        for (const QString &library : libraries)
            ours << library << QFileInfo(library).canonicalFilePath();
        for (const QString &group : system->childGroups()) {
            const QString library = system->value(group + QStringLiteral("/library")).toString();
            if (ours.contains(library) || ours.contains(QFileInfo(library).canonicalFilePath())) {
                system->remove(group);
                std::printf("%s %s\n", group.toUtf8().constData(), QFile::encodeName(library).constData());
            }
        }
        if (!finish(*system, systemFile))
            return Nothing;
        system.reset();
        return classregistry::removeIfEmpty(systemFile) ? Ok : Nothing;
    }

    const std::optional<QList<Entry>> wanted = entriesRegistered();
    if (!wanted)
        return Nothing;
    if (!existed)
        QDir().mkpath(QFileInfo(systemFile).absolutePath());
    const auto system = classregistry::open(systemFile);
    if (!system)
        return Nothing;
    bool same = existed;
    for (const Entry &e : *wanted)
        same = same && system->value(e.progid + QStringLiteral("/library")) == QVariant(e.library);
    if (same) {
        std::fprintf(stderr, "kestrune: %s names these libraries already; left unchanged\n",
                     QFile::encodeName(systemFile).constData());
        return Ok;
    }
    for (const Entry &e : *wanted)
        system->setValue(e.progid + QStringLiteral("/library"), e.library);
    if (!finish(*system, systemFile))
        return Nothing;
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
        const QList<Entry> before = entriesOf(library);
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
        // What the file holds now, as written.
        print(unregister ? before : entriesOf(library));
    }
    return allOk ? Ok : Nothing;
}

} // namespace kestrune::cli
