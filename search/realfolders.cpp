#include "search/realfolders.h"

#include "search/dirents.h"
#include "search/opening.h"
#include "search/stamps.h"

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
        const int fd = dirents::openFolder(path.constData());
        if (fd < 0)
            return false;
        const int error = m_reader.forEach(fd, [&](const char *name, unsigned char type) {
            if (dirents::isFolder(fd, name, type))
                names->append(QByteArray(name));
        });
        ::close(fd);
        return error == 0;
    }

private:
    dirents::Reader m_reader;
};

} // namespace

bool detail::isLinuxFolderSystem(const FolderSystem *fs)
{
    return dynamic_cast<const LinuxFolderSystem *>(fs) != nullptr;
}

int FolderSystem::openError(const QByteArray &path)
{
    const int fd = dirents::openFolder(path.constData());
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

bool FolderSystem::listFiles(const QByteArray &path, QList<QByteArray> *names)
{
    const int fd = dirents::openFolder(path.constData());
    if (fd < 0)
        return false;
    dirents::Reader reader;
    const int error = reader.forEach(fd, [&](const char *name, unsigned char type) {
        if (dirents::isFile(fd, name, type))
            names->append(QByteArray(name));
    });
    ::close(fd);
    return error == 0;
}

std::unique_ptr<FolderSystem> makeRealFolderSystem()
{
    return std::make_unique<LinuxFolderSystem>();
}

bool FolderSystem::stamp(const QByteArray &path, FolderStamp *out)
{
    const int fd = folders::openAsWritten(path, O_PATH);
    if (fd < 0)
        return false;
    *out = folders::stampOf(fd);
    ::close(fd);
    return true;
}

} // namespace kestrune
