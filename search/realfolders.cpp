/*
 * Implements FolderSystem with Linux system calls. Each call opens the folder into an Fd that
 * closes it on return and lists it through a dirents::Reader. Only names that dirents::isFolder or
 * isFile accepts are kept. A failed open or a read error gives false, though names found before
 * the error stay appended. The listing class keeps its Reader as a member, reused across calls.
 */
#include "search/realfolders.h"

#include "search/dirents.h"
#include "search/opening.h"
#include "search/stamps.h"
#include "posix/fd.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace kestrune {

namespace {

// The real folder interface, for callers that want one as an object. The
// scan and the search go straight to the system calls when given none.
class LinuxFolderSystem final : public FolderSystem {
public:
    bool listSubfolders(const QByteArray &path, QList<QByteArray> *names) override
    {
        const Fd fd(dirents::openFolder(path.constData()));
        if (!fd)
            return false;
        const int error = m_reader.forEach(fd.get(), [&](const char *name, unsigned char type) {
            if (dirents::isFolder(fd.get(), name, type))
                names->append(QByteArray(name));
        });
        return error == 0;
    }

private:
    dirents::Reader m_reader;
};

} // namespace

bool detail::isLinuxFolderSystem(const FolderSystem *fs)
{
    // The class is final, so only objects made by makeRealFolderSystem() match; null gives false.
    return dynamic_cast<const LinuxFolderSystem *>(fs) != nullptr;
}

int FolderSystem::openError(const QByteArray &path)
{
    const Fd fd(dirents::openFolder(path.constData()));
    // 0 when the folder opens, else the open's errno.
    return fd ? 0 : errno;
}

bool FolderSystem::listFiles(const QByteArray &path, QList<QByteArray> *names)
{
    const Fd fd(dirents::openFolder(path.constData()));
    if (!fd)
        return false;
    dirents::Reader reader;
    const int error = reader.forEach(fd.get(), [&](const char *name, unsigned char type) {
        if (dirents::isFile(fd.get(), name, type))
            names->append(QByteArray(name));
    });
    return error == 0;
}

std::unique_ptr<FolderSystem> makeRealFolderSystem()
{
    return std::make_unique<LinuxFolderSystem>();
}

bool FolderSystem::stamp(const QByteArray &path, FolderStamp *out)
{
    // O_PATH: the folder is only looked at for its stamp, never read.
    const Fd fd(folders::openAsWritten(path, O_PATH));
    if (!fd)
        return false;
    *out = folders::stampOf(fd.get());
    return true;
}

} // namespace kestrune
