#include "sets/setsfile.h"

#include <QtGlobal>

#include <cerrno>
#include <cstring>
#include <link.h>
#include <mutex>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune {

namespace {

constexpr char kLibraryName[] = "libkestrune.so";

std::mutex g_folderMutex;
std::optional<QByteArray> g_folder;

QByteArray absolute(const QByteArray &path)
{
    if (path.startsWith('/'))
        return path;
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd))
        return path;
    return joinPath(QByteArray(cwd), path);
}

// mkdir -p on bytes (QDir would round-trip the path through QString).
void makeFolders(const QByteArray &path)
{
    for (qsizetype slash = path.indexOf('/', 1); ; slash = path.indexOf('/', slash + 1)) {
        const QByteArray part = slash < 0 ? path : path.left(slash);
        if (!part.isEmpty() && ::mkdir(part.constData(), 0777) != 0 && errno != EEXIST)
            return;
        if (slash < 0)
            return;
    }
}

QByteArray folderOf(const QByteArray &file)
{
    const qsizetype slash = file.lastIndexOf('/');
    if (slash < 0)
        return {};
    return slash == 0 ? QByteArray("/") : file.left(slash);
}

int findLibrary(struct dl_phdr_info *info, size_t, void *data)
{
    if (!info->dlpi_name || !*info->dlpi_name)
        return 0;
    const QByteArray name(info->dlpi_name);
    const QByteArray base = name.mid(name.lastIndexOf('/') + 1);
    // Also a versioned file name, should the library ever get one.
    if (base == kLibraryName || base.startsWith(QByteArray(kLibraryName) + '.')) {
        *static_cast<QByteArray *>(data) = name;
        return 1;
    }
    return 0;
}

// The folder of libkestrune.so as loaded in this process. The executable
// holds its own copy of this code and finds the same library the component
// does, so both decide on the same folder.
QByteArray libraryFolder()
{
    QByteArray file;
    dl_iterate_phdr(findLibrary, &file);
    return file.isEmpty() ? QByteArray() : folderOf(absolute(file));
}

QByteArray dataHome()
{
    QByteArray base = qgetenv("XDG_DATA_HOME");
    if (base.startsWith('/'))
        return base;
    QByteArray home = qgetenv("HOME");
    if (home.isEmpty()) {
        if (const passwd *pw = ::getpwuid(::getuid()))
            home = pw->pw_dir;
    }
    return joinPath(home, ".local/share");
}

QByteArray decideFolder()
{
    const QByteArray fromEnv = qgetenv("KESTRUNE_COMPONENT_DIR");
    if (!fromEnv.isEmpty()) {
        const QByteArray folder = absolute(fromEnv);
        makeFolders(folder);
        return folder;
    }
    const QByteArray library = libraryFolder();
    if (!library.isEmpty() && ::access(library.constData(), W_OK) == 0)
        return library;
    const QByteArray folder = joinPath(dataHome(), "kestrune");
    makeFolders(folder);
    return folder;
}

} // namespace

QByteArray componentFolder()
{
    std::lock_guard lock(g_folderMutex);
    if (!g_folder)
        g_folder = decideFolder();
    return *g_folder;
}

void resetComponentFolderForTests()
{
    std::lock_guard lock(g_folderMutex);
    g_folder.reset();
}

QByteArray joinPath(const QByteArray &folder, const QByteArray &name)
{
    return folder.endsWith('/') ? folder + name : folder + '/' + name;
}

} // namespace kestrune
