// Folder trees deeper than PATH_MAX, made and removed by descriptors (no
// path that long can be opened by name).
#pragma once

#include <QByteArray>
#include <QList>

#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::test {

// Removes everything below an open folder, by descriptors (paths past
// PATH_MAX cannot be removed by name).
inline void removeBelow(int fd)
{
    DIR *dir = ::fdopendir(::dup(fd));
    if (!dir)
        return;
    QList<QByteArray> names;
    while (const dirent *e = ::readdir(dir)) {
        const QByteArray n = e->d_name;
        if (n != "." && n != "..")
            names.append(n);
    }
    ::closedir(dir);
    for (const QByteArray &n : names) {
        if (::unlinkat(fd, n.constData(), 0) == 0)
            continue;
        const int sub = ::openat(fd, n.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
            removeBelow(sub);
            ::close(sub);
        }
        ::unlinkat(fd, n.constData(), AT_REMOVEDIR);
    }
}

// A folder held open for building a deep tree in it; what was built below
// it goes when this does (Tree alone could not remove paths that long).
class DeepRoot {
public:
    explicit DeepRoot(const QByteArray &path)
        : m_fd(::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~DeepRoot()
    {
        if (m_fd >= 0) {
            removeBelow(m_fd);
            ::close(m_fd);
        }
    }
    DeepRoot(const DeepRoot &) = delete;
    DeepRoot &operator=(const DeepRoot &) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Builds chains of `depth` folders with `nameLength`-byte names, `width`
// of them side by side at each level below the root's first (a chain when
// 1), each folder holding one hit; by descriptors, as deep as asked.
inline int makeDeep(int rootFd, int depth, int width, int nameLength, int &folders)
{
    int hits = 0;
    struct Level {
        int fd;
        int depth;
    };
    std::vector<Level> stack{{::dup(rootFd), 0}};
    folders = 0;
    while (!stack.empty()) {
        Level level = stack.back();
        stack.pop_back();
        if (level.depth == depth) {
            ::close(level.fd);
            continue;
        }
        const int children = level.depth == 1 ? width : 1;
        for (int c = 0; c < children; ++c) {
            QByteArray name = QByteArray::number(level.depth) + '_' + QByteArray::number(c) + '_';
            name += QByteArray(nameLength - name.size(), 'x');
            if (::mkdirat(level.fd, name.constData(), 0755) != 0)
                return -1;
            const int fd = ::openat(level.fd, name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0)
                return -1;
            ++folders;
            const int file = ::openat(fd, "plan.dwg", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ::close(file);
            ++hits;
            stack.push_back({fd, level.depth + 1});
        }
        ::close(level.fd);
    }
    return hits;
}

} // namespace kestrune::test
