// Reading a folder with raw getdents64: the entry type comes with the name,
// so no stat is needed unless the file system leaves it out. Internal.
#pragma once

#include <QByteArray>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrune::dirents {

// One buffer per thread; a folder is read to its end with it.
class Reader {
public:
    Reader() : m_buf(new char[kSize]) {}

    // Calls f(name, d_type) for every entry of the open folder `fd` but "."
    // and "..". Returns 0, or the errno of a failed read (the entries read
    // before it were handed on).
    template<typename F>
    int forEach(int fd, F &&f)
    {
        for (;;) {
            const long got = ::syscall(SYS_getdents64, fd, m_buf.get(), kSize);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            if (got == 0)
                return 0;
            for (long pos = 0; pos < got;) {
                const char *record = m_buf.get() + pos;
                unsigned short length;
                std::memcpy(&length, record + offsetof(struct dirent64, d_reclen), sizeof length);
                pos += length;
                const unsigned char type = static_cast<unsigned char>(record[offsetof(struct dirent64, d_type)]);
                const char *name = record + offsetof(struct dirent64, d_name);
                if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
                    continue;
                f(name, type);
            }
        }
    }

private:
    static constexpr long kSize = 64 * 1024;
    std::unique_ptr<char[]> m_buf;
};

inline int openFolder(const char *path)
{
    int fd;
    do
        fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// A subfolder of an open folder; a link in its place is not followed.
inline int openSubfolder(int parent, const char *name)
{
    int fd;
    do
        fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Whether the entry is a folder (not a link to one).
inline bool isFolder(int fd, const char *name, unsigned char type)
{
    if (type == DT_DIR)
        return true;
    if (type != DT_UNKNOWN)
        return false;
    struct stat st;
    return ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Whether the entry is a regular file or a link to one.
inline bool isFile(int fd, const char *name, unsigned char type)
{
    if (type == DT_REG)
        return true;
    if (type != DT_UNKNOWN && type != DT_LNK)
        return false;
    struct stat st;
    return ::fstatat(fd, name, &st, 0) == 0 && S_ISREG(st.st_mode);
}

} // namespace kestrune::dirents
