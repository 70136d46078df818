#include "sets/setsfile.h"

#include "sets/fieldreader.h"
#include "sets/testhooks.h"

#include <QRandomGenerator>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <limits>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace kestrune {

namespace {

using detail::WriteStep;

std::function<int(WriteStep)> g_writeFault;

int faultAt(WriteStep step)
{
    return g_writeFault ? g_writeFault(step) : 0;
}

// "begin" in any letter case marks the start of a set.
bool isBegin(QByteArrayView field)
{
    return field.size() == 5 && qstrnicmp(field.data(), 5, "begin", 5) == 0;
}

// Walks the sets of the file: a run of "begin" fields, the set's name, then
// its folders up to the next "begin". Fields before the first "begin" belong
// to no set, and neither does a "begin" that the file ends with.
template<typename OnName, typename OnFolder>
void walkSets(detail::FieldReader &reader, const SetsReadHooks &hooks, OnName onName, OnFolder onFolder)
{
    const auto next = [&](QByteArray &field) {
        if (hooks.letEventsRun)
            hooks.letEventsRun();
        return reader.next(field);
    };
    QByteArray field;
    bool more = next(field);
    while (more && !isBegin(field))
        more = next(field);
    while (more) {
        while ((more = next(field)) && isBegin(field)) {
        }
        if (!more)
            return;
        onName(field);
        while ((more = next(field)) && !isBegin(field))
            onFolder(field);
    }
}

SetsWriteError cannotWrite(const QByteArray &path, int error)
{
    return {SetsWriteError::CannotWrite, readableText(path) + QStringLiteral(": ") + qt_error_string(error)};
}

SetsWriteError cannotWrite(const QByteArray &path, const QString &reason)
{
    return {SetsWriteError::CannotWrite, readableText(path) + QStringLiteral(": ") + reason};
}

void appendField(QByteArray &out, QByteArrayView text)
{
    out += '"';
    for (char c : text) {
        // A doubled quote reads back as one, so any name or path survives.
        if (c == '"')
            out += '"';
        out += c;
    }
    out += "\"\r\n";
}

QByteArray folderOf(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash < 0 ? QByteArray(".") : path.left(qMax<qsizetype>(slash, 1));
}

// Whether `folder` is `chosen` or lies below it, both with their links resolved.
bool liesWithin(const QByteArray &folder, const QByteArray &chosen)
{
    char *const real = ::realpath(folder.constData(), nullptr);
    char *const top = ::realpath(chosen.constData(), nullptr);
    bool within = false;
    if (real && top) {
        const QByteArray r(real), t(top);
        within = r == t || r.startsWith(t.endsWith('/') ? t : t + '/');
    }
    ::free(real);
    ::free(top);
    return within;
}

// The file a write lands in: the path with its links followed (a dangling
// link names the file to create). 0 or an errno value, `why` then saying
// why a link was not followed. As the kernel does for an ordinary open
// (protected_symlinks), a link in a sticky folder that anyone may write to
// is followed only when it is the user's or the folder owner's: anyone
// else's may point at a file of the user's elsewhere. Nor does a save land
// outside the folder it was given, where its lock and temporary would go.
int followLinks(QByteArray &path, QString *why)
{
    const QByteArray original = path;
    const QByteArray chosen = folderOf(path);
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st;
        if (::lstat(path.constData(), &st) != 0) {
            if (errno != ENOENT)
                return errno;
            break;
        }
        if (!S_ISLNK(st.st_mode))
            break;
        struct stat folder;
        if (::stat(folderOf(path).constData(), &folder) != 0)
            return errno;
        if ((folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH) && st.st_uid != ::geteuid()
            && st.st_uid != folder.st_uid) {
            *why = QStringLiteral("a link that another user made in a shared folder; it is not followed");
            return EACCES;
        }
        QByteArray target(qMax<qsizetype>(st.st_size, 256) + 1, Qt::Uninitialized);
        const ssize_t n = ::readlink(path.constData(), target.data(), size_t(target.size()));
        if (n < 0)
            return errno;
        if (n >= target.size())
            return ENAMETOOLONG; // the link changed under us; give up rather than guess
        target.truncate(n);
        if (!target.startsWith('/'))
            target = path.left(path.lastIndexOf('/') + 1) + target;
        path = target;
        if (hop == 39)
            return ELOOP;
    }
    if (path != original && !liesWithin(folderOf(path), chosen)) {
        *why = QStringLiteral("a link to a file outside its folder; it is not followed");
        return EACCES;
    }
    return 0;
}

int readWhole(const QByteArray &path, QByteArray &out)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0)
        return errno;
    int error = 0;
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            error = errno;
        if (n <= 0)
            break;
        out.append(chunk, n);
    }
    ::close(fd);
    return error;
}

int writeWhole(int fd, QByteArrayView data)
{
    if (const int injected = faultAt(WriteStep::Write)) {
        // As a full disk does: part of the data lands, then the write fails.
        data = data.first(data.size() / 2);
        while (!data.isEmpty()) {
            const ssize_t n = ::write(fd, data.data(), size_t(data.size()));
            if (n <= 0)
                break;
            data = data.sliced(n);
        }
        return injected;
    }
    while (!data.isEmpty()) {
        const ssize_t n = ::write(fd, data.data(), size_t(data.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        data = data.sliced(n);
    }
    return 0;
}

// The sets as a reader finds them in content: each name with its folders.
QList<std::pair<QByteArray, PathList>> setsIn(const QByteArray &content)
{
    QList<std::pair<QByteArray, PathList>> sets;
    auto reader = detail::FieldReader::ofBytes(content);
    walkSets(reader, {}, [&](const QByteArray &name) { sets.append({name, {}}); },
             [&](const QByteArray &folder) { sets.back().second.append(folder); });
    return sets;
}

// Saves of one sets file wait for each other across processes: each reads the
// file under the lock, so an append never lands on content another save is
// about to replace. The lock is on a file of its own beside the sets file,
// since the rename replaces the sets file itself; it stays for the next save.
class SaveLock {
public:
    // 0 or an errno value.
    int acquire(const QByteArray &target)
    {
        const qsizetype slash = target.lastIndexOf('/');
        const QByteArray path = target.left(slash + 1) + '.' + target.mid(slash + 1) + ".lock";
        // Non-blocking open: whatever sits at that name must not make us wait.
        m_fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
        if (m_fd < 0 && errno == EACCES) {
            // Another user's lock file still locks; without one, the folder is not ours.
            m_fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (m_fd < 0)
                return EACCES;
        }
        if (m_fd < 0)
            return errno;
        struct stat st;
        if (::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode))
            return EINVAL;
        // A writer holds the lock only while it saves; one that holds it far
        // longer is stuck, and the save fails rather than freeze the caller.
        for (int waited = 0; ::flock(m_fd, LOCK_EX | LOCK_NB) != 0; waited += 5) {
            if (errno != EWOULDBLOCK && errno != EINTR)
                return errno;
            if (waited >= 10000)
                return EWOULDBLOCK;
            const timespec tick{0, 5 * 1000 * 1000};
            ::nanosleep(&tick, nullptr);
        }
        return 0;
    }
    ~SaveLock()
    {
        if (m_fd >= 0)
            ::close(m_fd); // releases the lock
    }

private:
    int m_fd = -1;
};

// A save's temporary file: hidden, beside the target, named after the
// writing process so that one left by a writer that died can be told.
QByteArray temporaryName(const QByteArray &target, quint32 random)
{
    const qsizetype slash = target.lastIndexOf('/');
    return target.left(slash + 1) + '.' + target.mid(slash + 1) + '.' + QByteArray::number(::getpid())
         + '.' + QByteArray::number(random, 16);
}

// Removes the temporary files of saves whose process is gone (killed in the
// middle of a save). Called under the save lock, so no live save is touched.
void removeStaleTemporaries(const QByteArray &target)
{
    const qsizetype slash = target.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray(".") : target.left(qMax<qsizetype>(slash, 1));
    const QByteArray prefix = '.' + target.mid(slash + 1) + '.';
    DIR *dir = ::opendir(folder.constData());
    if (!dir)
        return;
    while (const dirent *entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (!name.startsWith(prefix))
            continue;
        const QList<QByteArray> parts = name.mid(prefix.size()).split('.');
        bool isPid = false;
        bool isHex = false;
        const qint64 pid = parts.size() == 2 ? parts[0].toLongLong(&isPid) : 0;
        if (parts.size() == 2)
            parts[1].toULongLong(&isHex, 16);
        if (!isPid || !isHex || pid <= 0 || pid > std::numeric_limits<pid_t>::max())
            continue;
        if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH)
            continue; // its writer lives (or is another user's, and alive)
        ::unlinkat(::dirfd(dir), name.constData(), 0);
    }
    ::closedir(dir);
}

} // namespace

void detail::setWriteFaultForTests(std::function<int(WriteStep)> fault)
{
    g_writeFault = std::move(fault);
}

SetsFile::SetsFile(QByteArray path) : m_path(std::move(path)) {}

SetsFile SetsFile::standard()
{
    return SetsFile(joinPath(componentFolder(), "Savedpath.ini"));
}

bool SetsFile::exists() const
{
    struct stat st;
    return ::stat(m_path.constData(), &st) == 0 && S_ISREG(st.st_mode);
}

bool SetsFile::isReservedName(const QString &name)
{
    return isBegin(name.toUtf8());
}

QStringList SetsFile::names(const SetsReadHooks &hooks) const
{
    QStringList names;
    detail::FieldReader reader(m_path);
    walkSets(reader, hooks,
             [&](const QByteArray &name) { names.append(readableText(name)); },
             [](const QByteArray &) {});
    return names;
}

std::optional<PathList> SetsFile::load(const QString &name, const SetsReadHooks &hooks) const
{
    std::optional<PathList> folders;
    bool inWanted = false;
    detail::FieldReader reader(m_path);
    walkSets(reader, hooks,
             [&](const QByteArray &setName) {
                 inWanted = readableText(setName).compare(name, Qt::CaseInsensitive) == 0;
                 if (inWanted)
                     folders = PathList(); // a later set of that name replaces an earlier one
             },
             [&](const QByteArray &folder) {
                 if (inWanted)
                     folders->append(folder);
             });
    return folders;
}

std::optional<SetsWriteError> SetsFile::write(WriteMode mode, const QString &name,
                                              const PathList &folders) const
{
    if (isReservedName(name))
        return SetsWriteError{SetsWriteError::ReservedName,
                              QStringLiteral("\"%1\" marks the start of a set").arg(name)};

    QByteArray target = m_path;
    QString refused;
    if (const int error = followLinks(target, &refused))
        return refused.isEmpty() ? cannotWrite(m_path, error) : cannotWrite(m_path, refused);

    SaveLock lock;
    if (const int error = lock.acquire(target))
        return cannotWrite(target, error == EWOULDBLOCK
                                       ? QStringLiteral("another program keeps saving sets")
                                       : qt_error_string(error));

    removeStaleTemporaries(target);

    // Resolved above: a link found here now was put in its place meanwhile.
    struct stat old;
    const bool hasOld = ::lstat(target.constData(), &old) == 0;
    if (!hasOld && errno != ENOENT)
        return cannotWrite(target, errno);
    if (hasOld && !S_ISREG(old.st_mode))
        return S_ISDIR(old.st_mode) ? cannotWrite(target, EISDIR)
                                    : cannotWrite(target, QStringLiteral("not a normal file"));

    QByteArray content;
    if (mode == WriteMode::Append && hasOld) {
        int error = faultAt(WriteStep::ReadOld);
        if (!error)
            error = readWhole(target, content);
        if (error)
            return cannotWrite(target, error); // appending to half a file would lose the rest
        // The reader stops at damage. A quote left open at the end would take
        // the new set into its field: that tail is dropped, as the reader drops
        // it. Other damage hides all that follows it, the new set included.
        auto reader = detail::FieldReader::ofBytes(content);
        QByteArray field;
        while (reader.next(field)) {
        }
        if (reader.damagedAt() >= 0) {
            if (!reader.damageIsOpenQuote())
                return cannotWrite(target, QStringLiteral("the file is damaged at byte %1 (a field "
                                                          "over 1 MiB); a set added after it would "
                                                          "not read back")
                                               .arg(reader.damagedAt()));
            content.truncate(reader.damagedAt());
            if (content.endsWith(',')) // the last field's end; a line end takes its place
                content.chop(1);
        }
        // A file edited by hand may lack its last line end; without one the
        // new "begin" would merge into the last field.
        if (!content.isEmpty() && !content.endsWith('\n') && !content.endsWith('\r'))
            content += "\r\n";
    }
    auto expected = setsIn(content);
    appendField(content, "begin");
    appendField(content, name.toUtf8());
    for (const QByteArray &folder : folders)
        appendField(content, folder);
    // Nothing is saved that would not read back as every set before plus this one.
    expected.append({name.toUtf8(), folders});
    if (setsIn(content) != expected)
        return cannotWrite(target, QStringLiteral("the set would not read back as written"));

    // The new file is built beside the old one and renamed over it, so a
    // failure at any step leaves the old sets as they were.
    const QByteArray folder = folderOf(target);
    QByteArray temp;
    int fd = -1;
    int error = faultAt(WriteStep::Create);
    for (int attempt = 0; !error && fd < 0 && attempt < 100; ++attempt) {
        temp = temporaryName(target, QRandomGenerator::global()->generate());
        fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            error = errno;
    }
    if (fd < 0)
        return cannotWrite(target, error ? error : EEXIST);

    const auto fail = [&](int failure) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(temp.constData());
        return cannotWrite(target, failure);
    };
    if (hasOld) {
        // Owner first: changing it may clear the set-id bits that the mode restores.
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
            // Only root may give a file away; others keep the file as theirs.
        }
        if (::fchmod(fd, old.st_mode & 07777) != 0)
            return fail(errno);
    }
    if (const int failure = writeWhole(fd, content))
        return fail(failure);
    error = faultAt(WriteStep::Sync);
    if (error || ::fsync(fd) != 0)
        return fail(error ? error : errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0)
        return fail(errno);
    error = faultAt(WriteStep::Rename);
    if (error || ::rename(temp.constData(), target.constData()) != 0)
        return fail(error ? error : errno);

    // Make the rename itself last; a failure here loses nothing already written.
    const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return std::nullopt;
}

} // namespace kestrune
