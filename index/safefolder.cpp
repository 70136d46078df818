// Where the user's index lies: its folder and the files beside it must be
// the user's alone.
#include "index/index.h"

#include <QDir>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace kestrune {

// The index's folder and the files SQLite keeps beside the index carry its
// pages: they must be the user's alone before SQLite opens anything, or
// another user may read or change what is written. Makes the folder (0700)
// when missing; removes a companion file that is not the user's own with
// no access for others. Empty when all is safe, else why not.
QString DiskIndex::safeFolder() const
{
    const qsizetype slash = m_path.lastIndexOf('/');
    if (slash <= 0)
        return {};
    const QByteArray folder = m_path.left(slash);
    const qsizetype up = folder.lastIndexOf('/');
    if (up > 0 && !QDir().mkpath(QString::fromLocal8Bit(folder.left(up))))
        return QStringLiteral("its folder cannot be made");
    if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST)
        return QStringLiteral("its folder cannot be made (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
    struct stat link;
    struct stat st;
    if (::lstat(folder.constData(), &link) != 0 || ::stat(folder.constData(), &st) != 0)
        return QStringLiteral("its folder cannot be looked at (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
    const QString where = QString::fromLocal8Bit(folder);
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("%1 is not a folder").arg(where);
    // A link to the folder counts only when the user made it.
    if (link.st_uid != ::geteuid() || st.st_uid != ::geteuid())
        return QStringLiteral("its folder %1 belongs to another user (uid %2)")
            .arg(where)
            .arg(link.st_uid != ::geteuid() ? link.st_uid : st.st_uid);
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return QStringLiteral("others may write in its folder %1 (mode %2)")
            .arg(where)
            .arg(QString::number(st.st_mode & 07777, 8));
    for (const char *suffix : {"-wal", "-shm", "-journal"}) {
        const QByteArray companion = m_path + suffix;
        if (::lstat(companion.constData(), &st) != 0)
            continue;
        if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0)
            continue;
        // Someone may hold it open: a new one is made in its place.
        if (::unlink(companion.constData()) != 0)
            return QStringLiteral("%1 is not the user's alone and cannot be removed (%2)")
                .arg(QString::fromLocal8Bit(companion), QString::fromLocal8Bit(std::strerror(errno)));
    }
    return {};
}

} // namespace kestrune
