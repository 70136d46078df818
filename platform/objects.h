// Automation objects on Linux: classes created by ProgID from component
// libraries, and late-bound calls by member name through Qt's meta-object
// system.
#pragma once

#include <QByteArray>
#include "kestrune/component.h"

#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include <memory>

namespace kestrune {

struct ObjectDeleter {
    void operator()(QObject *o) const;
};
using ObjectPtr = std::unique_ptr<QObject, ObjectDeleter>;

// Creates an object by ProgID: first from the component libraries already
// loaded in this process, then from the library the class registry names.
// Libraries are loaded once and never unloaded (Qt-using code is not safe to
// unload). Null with *error set when the class is unknown or cannot be made.
ObjectPtr CreateObject(const QString &progid, QString *error = nullptr);

struct CallResult {
    bool ok = false;      // the member ran
    QVariant value;       // its result (invalid for a void member)
    QString error;        // why it did not run
};

// Calls the public Q_INVOKABLE member `member` of obj with args. Each argument
// is converted to the member's parameter type; by-reference parameters (T &)
// are written back into args after the call.
CallResult callByName(QObject *obj, const char *member, QVariantList &args);

// The class registry: one group per ProgID holding library=<absolute path>,
// in the user's $XDG_CONFIG_HOME/kestrune/classes.ini (written by
// registerClass) and in kestrune/classes.ini below each of $XDG_CONFIG_DIRS
// (default /etc/xdg), written when installing for every user.
namespace classregistry {
QString filePath();
// The registry file at path opened as a settings store, or null (said once on
// stderr) when something other than a regular file is there.
std::unique_ptr<QSettings> open(const QString &path = filePath());
// The system file written by `kestrune register --system`: below the first
// of $XDG_CONFIG_DIRS.
QString systemFilePath();
// Every registry file in lookup order: the user's, then the system ones.
QStringList searchPath();
QString libraryFor(const QString &progid);
bool registerClass(const QString &progid, const QString &libraryPath);
// Removes the group only while it still names libraryPath, and the file (and
// its folder, when empty) once no class is left in it.
bool unregisterClass(const QString &progid, const QString &libraryPath);
// Removes the registry file at path when it holds no entry; false when that fails.
bool removeIfEmpty(const QString &path);
} // namespace classregistry

// The absolute path of the shared object that holds `address` (a function of
// the library asking), or empty.
QString libraryPathOf(const void *address);

// The entry points of a component library serving one class. `factory` is the
// library's own (hidden) function: it also tells which library file is asking,
// since an exported entry point may resolve to another library's.
namespace component {
int registerServer(const char *progid, KestruneFactory factory);
int unregisterServer(const char *progid, KestruneFactory factory);
int getClassObject(const char *progid, KestruneFactory factory, const char *wanted,
                   KestruneFactory *out);
} // namespace component

} // namespace kestrune
