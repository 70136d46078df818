/*
 * Loads one of the command's private libraries from a folder derived from the executable's real
 * path and returns the named entry point. On any failed step it returns null and leaves a message
 * in *error.
 */
#include "app/modules.h"

#include <QDir>
#include <QFile>

#include <climits>

#include <dlfcn.h>
#include <unistd.h>

namespace kestrune::cli {

void *moduleEntry(const char *file, const char *entry, QByteArray *error)
{
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
    // readlink adds no terminating NUL and does not report truncation, so a result that fills the
    // whole buffer is taken as a path that may be cut short.
    if (n <= 0 || n == sizeof self) {
        *error = "the program's own path cannot be read from /proc/self/exe";
        return nullptr;
    }
    const QByteArray executable(self, n);
    // For example, with /usr/bin/kestrune and a LIBDIR of lib,
    // /usr/bin/../lib/kestrune/kestrune-gui.so is cleaned to /usr/lib/kestrune/kestrune-gui.so.
    const QByteArray library = QFile::encodeName(QDir::cleanPath(
        QFile::decodeName(executable.left(executable.lastIndexOf('/')))
        + QStringLiteral("/../" KESTRUNE_LIBDIR "/kestrune/") + QFile::decodeName(file)));
    // The handle is kept open, so the returned pointer stays valid.
    void *handle = dlopen(library.constData(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        *error = dlerror();
        return nullptr;
    }
    void *found = dlsym(handle, entry);
    if (!found)
        *error = QByteArray(file) + " has no entry point";
    return found;
}

} // namespace kestrune::cli
