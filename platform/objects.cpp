/*
 * Creates objects by ProgID and calls their members by name. CreateObject asks each library
 * already in the process for a factory through DllGetClassObject, and only then loads the library
 * the INI class registry names and asks it the same way. callByName picks a public meta-method by
 * name and argument count, converts the arguments, invokes it and writes back non-const reference
 * arguments. Registry files are searched user first, then XDG system folders.
 */
#include "platform/objects.h"

#include <QDir>
#include <QFileInfo>
#include <QMetaMethod>
#include <QSettings>
#include <QStandardPaths>

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>

#include <vector>

namespace kestrune {

void ObjectDeleter::operator()(QObject *o) const
{
    delete o;
}

namespace {

using GetClassObjectFn = int (*)(const char *, KestruneFactory *);

bool isOutParameter(const QByteArray &typeName)
{
    // Out parameters are the non-const references: "int&" is one, "const QString&" and "int" are
    // not.
    return typeName.endsWith('&') && !typeName.startsWith("const ");
}

// The meta type of a parameter; Qt gives none for a non-const reference.
QMetaType parameterType(const QMetaMethod &method, int i, const QByteArray &typeName)
{
    const QMetaType type = method.parameterMetaType(i);
    if (type.isValid() || !isOutParameter(typeName))
        return type;
    // For "int&" the chopped name "int" is looked up; an unknown name yields an invalid type,
    // which callByName rejects as unconvertible.
    return QMetaType::fromName(typeName.chopped(1));
}

// The factory of the first loaded library (the executable included) that
// serves progid.
KestruneFactory factoryFromLoadedLibraries(const QByteArray &progid)
{
    std::vector<QByteArray> names;
    // Names are gathered during the walk and each is opened only after it ends, in the walk's
    // order.
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            static_cast<std::vector<QByteArray> *>(data)->emplace_back(info->dlpi_name);
            return 0;
        },
        &names);
    for (const QByteArray &name : names) {
        // RTLD_NOLOAD: only ask what is loaded already; the empty name is the executable.
        void *handle = dlopen(name.isEmpty() ? nullptr : name.constData(), RTLD_LAZY | RTLD_NOLOAD);
        if (!handle)
            continue;
        auto get = reinterpret_cast<GetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
        KestruneFactory factory = nullptr;
        // A library lacking the export, refusing progid or handing back a null factory is passed
        // over for the next.
        const bool served = get && get(progid.constData(), &factory) == 0 && factory;
        dlclose(handle); // drops only the reference taken above
        if (served)
            return factory;
    }
    return nullptr;
}

} // namespace

ObjectPtr CreateObject(const QString &progid, QString *error)
{
    // The error text is written only when the caller passed somewhere to put it; the result is
    // always an empty pointer.
    auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return ObjectPtr();
    };
    const QByteArray id = progid.toUtf8();
    // Code already in the process wins over the registry, so such a class needs no record and no
    // new load.
    if (KestruneFactory factory = factoryFromLoadedLibraries(id)) {
        ObjectPtr object(factory());
        if (!object)
            return fail(QStringLiteral("the loaded library could not create %1").arg(progid));
        return object;
    }

    const QString library = classregistry::libraryFor(progid);
    if (library.isEmpty())
        return fail(QStringLiteral("class not registered: %1").arg(progid));
    // Never closed: Qt-using libraries are not safe to unload.
    void *handle = dlopen(QFile::encodeName(library).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return fail(QStringLiteral("cannot load %1: %2").arg(library, QString::fromLocal8Bit(dlerror())));
    auto get = reinterpret_cast<GetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
    KestruneFactory factory = nullptr;
    if (!get || get(id.constData(), &factory) != 0 || !factory)
        return fail(QStringLiteral("%1 does not serve %2").arg(library, progid));
    ObjectPtr object(factory());
    if (!object)
        return fail(QStringLiteral("%1 could not create %2").arg(library, progid));
    return object;
}

CallResult callByName(QObject *obj, const char *member, QVariantList &args)
{
    CallResult result;
    if (!obj) {
        result.error = QStringLiteral("no object");
        return result;
    }
    const QMetaObject *meta = obj->metaObject();
    QMetaMethod method;
    // The first public method, in meta-object order, with this name and exactly this many
    // parameters wins; a later one of the same count is never reached.
    for (int i = 0; i < meta->methodCount(); ++i) {
        const QMetaMethod m = meta->method(i);
        if (m.access() == QMetaMethod::Public && m.name() == member
            && m.parameterCount() == args.size()) {
            method = m;
            break;
        }
    }
    if (!method.isValid()) {
        result.error = QStringLiteral("no member %1 taking %2 arguments")
                           .arg(QLatin1String(member))
                           .arg(args.size());
        return result;
    }
    // QMetaMethod::invoke takes at most ten arguments, so a matched method with more stops here
    // before any conversion.
    if (args.size() > 10) {
        result.error = QStringLiteral("too many arguments");
        return result;
    }

    // Each argument converted into storage of the parameter's own type.
    const QList<QByteArray> typeNames = method.parameterTypes();
    QVariantList storage;
    storage.reserve(args.size());
    QList<QMetaType> types;
    for (int i = 0; i < args.size(); ++i) {
        // Converted on a copy: args changes only for out parameters, and only after a call that
        // succeeded.
        QVariant value = args[i];
        const QMetaType type = parameterType(method, i, typeNames[i]);
        types.append(type);
        // A QVariant parameter takes the value as it is; otherwise "42" for an int converts to 42,
        // while "x" fails and nothing is called.
        if (!type.isValid()
            || (type.id() != QMetaType::QVariant && value.metaType() != type && !value.convert(type))) {
            result.error = QStringLiteral("argument %1 does not convert to %2")
                               .arg(i + 1)
                               .arg(QLatin1String(typeNames[i]));
            return result;
        }
        storage.append(value);
    }
    std::array<QGenericArgument, 10> generic{};
    for (int i = 0; i < storage.size(); ++i) {
        // Addresses are taken only once storage is complete, so no append can move the values they
        // point into.
        void *data = types[i].id() == QMetaType::QVariant
                         ? static_cast<void *>(&storage[i])
                         : storage[i].data();
        generic[i] = QGenericArgument(typeNames[i].constData(), data);
    }

    QVariant returned;
    QGenericReturnArgument ret;
    if (method.returnMetaType().isValid() && method.returnMetaType().id() != QMetaType::Void) {
        // A default-constructed value of the return type, for invoke to write into.
        returned = QVariant(method.returnMetaType());
        void *data = method.returnMetaType().id() == QMetaType::QVariant
                         ? static_cast<void *>(&returned)
                         : returned.data();
        ret = QGenericReturnArgument(method.typeName(), data);
    }
    // DirectConnection runs the method on the calling thread, whatever thread obj lives in.
    if (!method.invoke(obj, Qt::DirectConnection, ret, generic[0], generic[1], generic[2],
                       generic[3], generic[4], generic[5], generic[6], generic[7], generic[8],
                       generic[9])) {
        result.error = QStringLiteral("the call of %1 failed").arg(QLatin1String(member));
        return result;
    }
    // The converted value goes back: an int& given the string "3" comes back as an int, not a
    // string.
    for (int i = 0; i < storage.size(); ++i) {
        if (isOutParameter(typeNames[i]))
            args[i] = storage[i];
    }
    result.ok = true;
    result.value = returned;
    return result;
}

namespace classregistry {

QString filePath()
{
    // A relative XDG_CONFIG_HOME is ignored; unset, the file is ~/.config/kestrune/classes.ini.
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/kestrune/classes.ini");
}


std::unique_ptr<QSettings> open(const QString &path)
{
    // Only a regular file (or none yet) is a registry: opening a FIFO would wait
    // for a writer forever, and a device is nothing to parse.
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true))
            std::fprintf(stderr, "kestrune: the class registry %s is not a regular file; ignored\n",
                         QFile::encodeName(path).constData());
        return nullptr;
    }
    return std::make_unique<QSettings>(path, QSettings::IniFormat);
}

QString systemFilePath()
{
    // searchPath always has at least two entries, so this is the first system file, never empty.
    return searchPath().value(1);
}

QStringList searchPath()
{
    // As XDG base directories go: absolute entries only, /etc/xdg by default.
    QStringList files{filePath()};
    const QStringList dirs = qEnvironmentVariable("XDG_CONFIG_DIRS").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString &dir : dirs) {
        if (QDir::isAbsolutePath(dir))
            files.append(QDir::cleanPath(dir) + QStringLiteral("/kestrune/classes.ini"));
    }
    // /etc/xdg is added only when no absolute entry came from XDG_CONFIG_DIRS: "rel:/opt/x" gives
    // the user's file then /opt/x/kestrune/classes.ini alone.
    if (files.size() == 1)
        files.append(QStringLiteral("/etc/xdg/kestrune/classes.ini"));
    return files;
}

QString libraryFor(const QString &progid)
{
    // The first file naming the class wins: the user's over the system's.
    const QString key = progid + QStringLiteral("/library");
    for (const QString &file : searchPath()) {
        // A missing file is skipped; a non-regular one makes open return null and is skipped as
        // well.
        if (!QFileInfo::exists(file))
            continue;
        const auto s = open(file);
        const QString library = s ? s->value(key).toString() : QString();
        if (!library.isEmpty())
            return library;
    }
    return {};
}

bool registerClass(const QString &progid, const QString &libraryPath)
{
    QDir().mkpath(QFileInfo(filePath()).absolutePath());
    const auto s = open();
    if (!s)
        return false;
    s->setValue(progid + QStringLiteral("/library"), libraryPath);
    s->sync();
    return s->status() == QSettings::NoError;
}

bool unregisterClass(const QString &progid, const QString &libraryPath)
{
    // No user file means no record to remove; system files are never changed here.
    if (!QFileInfo::exists(filePath()))
        return true;
    {
        // Scoped so these settings are gone before removeIfEmpty opens the same file again.
        const auto s = open();
        if (!s)
            return false;
        // Only a record still naming this library goes, with its whole group; one another library
        // has taken over stays.
        if (s->value(progid + QStringLiteral("/library")).toString() == libraryPath)
            s->remove(progid);
        s->sync();
        if (s->status() != QSettings::NoError)
            return false;
    }
    return removeIfEmpty(filePath());
}

bool removeIfEmpty(const QString &path)
{
    {
        const auto s = open(path);
        // A non-regular file, or one still holding keys, is left in place and still counts as
        // success.
        if (!s || !s->allKeys().isEmpty())
            return true;
    }
    if (!QFile::remove(path))
        return false;
    // The folder too when it held only that file.
    QDir().rmdir(QFileInfo(path).absolutePath());
    return true;
}

} // namespace classregistry

QString libraryPathOf(const void *address)
{
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname)
        return {};
    // Cleaned: a library found through $ORIGIN/../lib is named with "..".
    return QDir::cleanPath(QFileInfo(QFile::decodeName(info.dli_fname)).absoluteFilePath());
}

namespace component {

int registerServer(const char *progid, KestruneFactory factory)
{
    // The factory's address lies in the library's own code, so dladdr names the file that serves
    // progid.
    const QString library = libraryPathOf(reinterpret_cast<const void *>(factory));
    if (library.isEmpty())
        return 1;
    return classregistry::registerClass(QString::fromLatin1(progid), library) ? 0 : 1;
}

int unregisterServer(const char *progid, KestruneFactory factory)
{
    const QString library = libraryPathOf(reinterpret_cast<const void *>(factory));
    if (library.isEmpty())
        return 1;
    return classregistry::unregisterClass(QString::fromLatin1(progid), library) ? 0 : 1;
}

int getClassObject(const char *progid, KestruneFactory factory, const char *wanted,
                   KestruneFactory *out)
{
    // Null arguments or another ProgID give 1 and leave *out untouched; the comparison is exact,
    // case included.
    if (!wanted || !out || std::strcmp(wanted, progid) != 0)
        return 1;
    *out = factory;
    return 0;
}

} // namespace component

} // namespace kestrune
