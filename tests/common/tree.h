// Folder trees on disk for the tests, built from byte paths so that names
// that are not UTF-8 can be made.
#pragma once

#include "search/paths.h"

#include <QByteArray>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::test {

// "平面图1" as GBK, the way archives from Simplified Chinese Windows hold it.
inline const QByteArray kGbkPlan = QByteArray("\xc6\xbd\xc3\xe6\xcd\xbc" "1");

class Tree {
public:
    Tree() { QVERIFY(m_dir.isValid()); }
    // Removed by bytes: QDir cannot remove names that are not valid UTF-8.
    ~Tree()
    {
        ::nftw(root().constData(),
               [](const char *path, const struct stat *, int, FTW *) { return ::remove(path); }, 16,
               FTW_DEPTH | FTW_PHYS);
    }

    // The folder as the root folder editor lists it: with a trailing "/".
    QString rootText() const { return m_dir.path() + QLatin1Char('/'); }
    // The root without a trailing "/".
    QByteArray root() const { return QFile::encodeName(m_dir.path()); }
    QByteArray at(const QByteArray &relative) const { return root() + '/' + relative; }

    // Each entry: "a/b/" a folder, "a/b.dwg" an empty file, "a/l -> target" a
    // link (target as given, relative to the link's folder). Parents are made
    // as needed.
    void add(const QList<QByteArray> &entries)
    {
        for (const QByteArray &entry : entries) {
            const qsizetype arrow = entry.indexOf(" -> ");
            if (arrow >= 0) {
                const QByteArray link = at(entry.left(arrow));
                makeParents(link);
                QVERIFY2(::symlink(entry.mid(arrow + 4).constData(), link.constData()) == 0,
                         entry.constData());
            } else if (entry.endsWith('/')) {
                const QByteArray folder = at(entry.chopped(1));
                makeParents(folder);
                QVERIFY2(::mkdir(folder.constData(), 0755) == 0 || errno == EEXIST, entry.constData());
            } else {
                const QByteArray file = at(entry);
                makeParents(file);
                const int fd = ::open(file.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                QVERIFY2(fd >= 0, entry.constData());
                ::close(fd);
            }
        }
    }

private:
    static void makeParents(const QByteArray &path)
    {
        for (qsizetype slash = path.indexOf('/', 1); slash > 0; slash = path.indexOf('/', slash + 1))
            ::mkdir(path.left(slash).constData(), 0755);
    }

    QTemporaryDir m_dir;
};

// The paths below `root` as relative names ("" for the root itself).
inline QList<QByteArray> relative(const kestrune::PathList &paths, const QByteArray &root)
{
    QList<QByteArray> out;
    for (const QByteArray &p : paths) {
        if (p == root)
            out.append(QByteArray());
        else if (p.startsWith(root + '/'))
            out.append(p.mid(root.size() + 1));
        else
            out.append("<outside> " + p);
    }
    return out;
}

} // namespace kestrune::test
