#include "sets/setsfile.h"

#include "sets/fieldreader.h"
#include "sets/testhooks.h"

#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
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
void walkSets(const QByteArray &path, const SetsReadHooks &hooks, OnName onName, OnFolder onFolder)
{
    detail::FieldReader reader(path);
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

// The file a write lands in: the path with its links followed (a dangling
// link names the file to create). 0 or an errno value.
int followLinks(QByteArray &path)
{
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st;
        if (::lstat(path.constData(), &st) != 0)
            return errno == ENOENT ? 0 : errno;
        if (!S_ISLNK(st.st_mode))
            return 0;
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
    }
    return ELOOP;
}

int readWhole(const QByteArray &path, QByteArray &out)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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
    walkSets(m_path, hooks,
             [&](const QByteArray &name) { names.append(readableText(name)); },
             [](const QByteArray &) {});
    return names;
}

std::optional<PathList> SetsFile::load(const QString &name, const SetsReadHooks &hooks) const
{
    std::optional<PathList> folders;
    bool inWanted = false;
    walkSets(m_path, hooks,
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
    if (const int error = followLinks(target))
        return cannotWrite(m_path, error);

    struct stat old;
    const bool hasOld = ::stat(target.constData(), &old) == 0;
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
        // A file edited by hand may lack its last line end; without one the
        // new "begin" would merge into the last field.
        if (!content.isEmpty() && !content.endsWith('\n') && !content.endsWith('\r'))
            content += "\r\n";
    }
    appendField(content, "begin");
    appendField(content, name.toUtf8());
    for (const QByteArray &folder : folders)
        appendField(content, folder);

    // The new file is built beside the old one and renamed over it, so a
    // failure at any step leaves the old sets as they were.
    const qsizetype slash = target.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray(".") : target.left(qMax<qsizetype>(slash, 1));
    QByteArray temp;
    int fd = -1;
    int error = faultAt(WriteStep::Create);
    for (int attempt = 0; !error && fd < 0 && attempt < 100; ++attempt) {
        temp = target.left(slash + 1) + '.' + target.mid(slash + 1) + '.'
             + QByteArray::number(QRandomGenerator::global()->generate(), 16);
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
