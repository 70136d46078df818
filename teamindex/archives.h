// Which archives have a team index: archives.ini, and the paths of an
// archive as clients and the indexer see them. Without libpq, so that the
// command can tell whether it needs the team index before loading it.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace kestrune::teamindex {

// One group of archives.ini.
struct Archive {
    QByteArray path;     // the archive's root as clients see it
    QByteArray database; // a libpq connection string or URL
    QByteArray indexed;  // the same root as the indexer sees it
    QString file;        // where it was found
};

// $XDG_CONFIG_HOME/kestrune/archives.ini, then kestrune/archives.ini in each
// folder of $XDG_CONFIG_DIRS (default /etc/xdg).
QStringList archiveFiles();

// The archives of each file of archiveFiles(), in its order.
using ArchiveFiles = QList<QList<Archive>>;
ArchiveFiles readArchives();

// The first file naming an archive that holds `folder` wins, and within
// it the longest path.
const Archive *pick(const ArchiveFiles &files, const QByteArray &folder);
// The archive whose path holds `folder`, by that rule.
std::optional<Archive> archiveFor(const QByteArray &folder);

// Without trailing "/", except "/" itself.
inline QByteArray cleaned(const QByteArray &path)
{
    QByteArray p = path;
    while (p.size() > 1 && p.endsWith('/'))
        p.chop(1);
    return p;
}

// "P/" for the folders below P.
inline QByteArray childPrefix(const QByteArray &path)
{
    return path.endsWith('/') ? path : path + '/';
}

inline bool holds(const QByteArray &prefix, const QByteArray &path)
{
    return path == prefix || path.startsWith(childPrefix(prefix));
}

// `path` below `from`, written below `to` instead.
inline QByteArray rebase(const QByteArray &path, const QByteArray &from, const QByteArray &to)
{
    const QByteArray rest = from == "/" ? path : path.mid(from.size()); // "" or "/..."
    if (rest.isEmpty() || rest == "/")
        return to;
    return to == "/" ? rest : to + rest;
}

} // namespace kestrune::teamindex
