/*
 * Finds the archive that holds a folder: archiveFiles lists the candidate archives.ini paths,
 * readArchives parses each regular one, and pick chooses among them. archiveFor ties these
 * together, rereading the configuration on every call.
 */
#include "teamindex/archives.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace kestrune::teamindex {

QStringList archiveFiles()
{
    QString home = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (home.isEmpty() || !QDir::isAbsolutePath(home))
        home = QDir::homePath() + QStringLiteral("/.config");
    QStringList files{home + QStringLiteral("/kestrune/archives.ini")};
    const QStringList dirs = qEnvironmentVariable("XDG_CONFIG_DIRS").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString &dir : dirs)
        if (QDir::isAbsolutePath(dir))
            files.append(QDir::cleanPath(dir) + QStringLiteral("/kestrune/archives.ini"));
    // Only the user's file was listed, because XDG_CONFIG_DIRS is unset, empty or lists only
    // relative folders, so the default /etc/xdg is used.
    if (files.size() == 1)
        files.append(QStringLiteral("/etc/xdg/kestrune/archives.ini"));
    return files;
}

ArchiveFiles readArchives()
{
    ArchiveFiles out;
    for (const QString &file : archiveFiles()) {
        // Only a regular file: a FIFO would never finish reading.
        const QFileInfo info(file);
        if (!info.exists() || !info.isFile())
            continue;
        QSettings s(file, QSettings::IniFormat);
        QList<Archive> archives;
        for (const QString &group : s.childGroups()) {
            s.beginGroup(group);
            Archive a;
            a.path = cleaned(QFile::encodeName(s.value(QStringLiteral("path")).toString()));
            a.database = s.value(QStringLiteral("database")).toString().toUtf8();
            a.indexed = cleaned(QFile::encodeName(s.value(QStringLiteral("indexed")).toString()));
            s.endGroup();
            // Without "indexed", the indexer is taken to see the same root as clients, so rebasing
            // between the two changes nothing.
            if (a.indexed.isEmpty())
                a.indexed = a.path;
            a.file = file;
            // Groups without an absolute path or without a database are dropped without notice.
            if (a.path.startsWith('/') && !a.database.isEmpty())
                archives.append(a);
        }
        // Skipped files add no entry, so positions in out need not match archiveFiles().
        out.append(archives);
    }
    return out;
}

const Archive *pick(const ArchiveFiles &files, const QByteArray &folder)
{
    for (const QList<Archive> &archives : files) {
        const Archive *best = nullptr;
        for (const Archive &a : archives)
            if (holds(a.path, folder) && (!best || a.path.size() > best->path.size()))
                best = &a;
        if (best)
            return best;
    }
    return nullptr;
}

std::optional<Archive> archiveFor(const QByteArray &folder)
{
    const ArchiveFiles config = readArchives();
    // Cleaning makes "/a/b/" match the archive "/a/b"; "/ab" is still not held by "/a".
    const Archive *a = pick(config, cleaned(folder));
    // A copy is returned because the pointer refers into config, which ends with this call.
    return a ? std::optional<Archive>(*a) : std::nullopt;
}

} // namespace kestrune::teamindex
