// Files by the exact bytes of their names, for names that are not valid UTF-8
// (Qt's file classes cannot name them).
#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QTemporaryDir>

#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

namespace bytepaths {

inline QByteArray readFile(const QByteArray &path, bool *ok = nullptr)
{
    QByteArray all;
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (ok)
        *ok = fd >= 0;
    if (fd < 0)
        return all;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        all.append(buf, n);
    ::close(fd);
    return all;
}

inline bool writeFile(const QByteArray &path, const QByteArray &bytes)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    return ::close(fd) == 0 && ok;
}

inline bool exists(const QByteArray &path)
{
    return ::access(path.constData(), F_OK) == 0;
}

// The names in a folder, hidden ones too, sorted.
inline QList<QByteArray> namesIn(const QByteArray &dir)
{
    QList<QByteArray> names;
    if (DIR *d = ::opendir(dir.constData())) {
        while (const dirent *e = ::readdir(d)) {
            const QByteArray name(e->d_name);
            if (name != "." && name != "..")
                names.append(name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A temporary folder that is removed with whatever names it holds.
class TempDir {
public:
    TempDir() { m_dir.setAutoRemove(false); }
    ~TempDir()
    {
        if (m_dir.isValid())
            ::nftw(path().constData(),
                   [](const char *p, const struct stat *, int, FTW *) { return ::remove(p); }, 16,
                   FTW_DEPTH | FTW_PHYS);
    }
    bool isValid() const { return m_dir.isValid(); }
    QByteArray path() const { return QFile::encodeName(m_dir.path()); }

private:
    QTemporaryDir m_dir;
};

} // namespace bytepaths
