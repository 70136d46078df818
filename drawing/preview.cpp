// Telling the drawing formats apart; files by their exact path bytes.
#include "drawing/preview.h"
#include "drawing/files.h"
#include "drawing/pictures.h"

#include <QBuffer>
#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::drawing {

Preview readPreview(QIODevice &device, const DrawRequest &request)
{
    if (!device.isReadable())
        return failure(Outcome::Unreadable, QStringLiteral("device not open for reading"));
    if (!device.isSequential() && !device.seek(0))
        return failure(Outcome::Unreadable, QStringLiteral("cannot seek to the start"));
    const QByteArray head = device.peek(kSniffSize);
    const bool dwg = looksLikeDwg(head);
    auto drawn = [&]() -> Preview {
        if (device.isSequential() || !device.seek(0))
            return failure(Outcome::Unreadable, QStringLiteral("cannot seek to the start"));
        const QImage image = dwg ? drawDrawing(device, request) : drawDxf(device, request);
        if (image.isNull())
            return failure(Outcome::NoPicture, QStringLiteral("its geometry cannot be read"));
        Preview result = bmpFromImage(image);
        if (result.ok())
            result.origin = dwg ? Origin::DwgDrawn : Origin::DxfDrawn;
        return result;
    };
    if (request.geometry && request.preferGeometry) {
        Preview result = drawn();
        if (result.ok())
            return result;
        if (!device.isSequential() && !device.seek(0))
            return result;
    }
    if (dwg) {
        Preview stored = readDwgPicture(device, head);
        // What the drawing's author saw comes first; a drawing without it
        // (or with a broken one) is drawn from its geometry.
        if ((stored.outcome != Outcome::NoPicture && stored.outcome != Outcome::Damaged) || !request.geometry)
            return stored;
        Preview result = drawn();
        return result.ok() ? result : stored;
    }
    Preview stored = readDxfPicture(device);
    if ((stored.outcome != Outcome::NoPicture && stored.outcome != Outcome::Damaged) || !request.geometry)
        return stored;
    Preview result = drawn();
    return result.ok() ? result : stored;
}

Preview readPreview(const QByteArray &drawing, const DrawRequest &request)
{
    QBuffer buffer;
    buffer.setData(drawing);
    buffer.open(QIODevice::ReadOnly);
    return readPreview(buffer, request);
}

Preview readPreviewFile(const QByteArray &path, const DrawRequest &request)
{
    Fd file;
    QString error;
    if (!openRegularFile(path, file, &error))
        return failure(Outcome::Unreadable, error);

    QFile device;
    // Unbuffered: read what the layout names and nothing around it.
    if (!device.open(file.get(), QIODevice::ReadOnly | QIODevice::Unbuffered))
        return failure(Outcome::Unreadable, device.errorString());
    Preview result = readPreview(device, request);
    device.close(); // the descriptor itself is closed by `file`
    return result;
}

bool writeFileWhole(const QByteArray &path, const QByteArray &bytes, QString *error)
{
    auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        return false;
    };
    if (path.isEmpty() || path.endsWith('/') || path.contains('\0'))
        return fail(QStringLiteral("not a file name"));
    // What stands at path: nothing, a regular file (replaced, its mode kept), or
    // a symbolic link to one (the file replaced, the link kept). Anything else is
    // refused: renaming over a folder, FIFO or device would do away with it.
    QByteArray target = path;
    struct stat st {};
    bool replacing = false;
    if (::lstat(path.constData(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            char *resolved = ::realpath(path.constData(), nullptr);
            if (!resolved)
                return fail(systemError(errno));
            target = resolved;
            std::free(resolved);
            if (::stat(target.constData(), &st) != 0)
                return fail(systemError(errno));
        }
        if (!S_ISREG(st.st_mode))
            return fail(QStringLiteral("not a regular file"));
        // Renaming over it needs only the folder; the file's own permission decides.
        if (::faccessat(AT_FDCWD, target.constData(), W_OK, AT_EACCESS) != 0)
            return fail(systemError(errno));
        replacing = true;
    } else if (errno != ENOENT) {
        return fail(systemError(errno));
    }
    const qsizetype slash = target.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray(".") : target.left(qMax<qsizetype>(slash, 1));

    // A hidden name of our own beside the target; open(O_EXCL) so that it is
    // new, with the mode the user's umask gives any new file.
    QByteArray temporary;
    Fd out;
    for (int attempt = 0; attempt < 16 && !out; ++attempt) {
        temporary = folder + "/.glimmerpane-"
                    + QByteArray::number(QRandomGenerator::global()->generate64(), 36) + ".tmp";
        out.reset(::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666));
        if (!out && errno != EEXIST)
            return fail(systemError(errno));
    }
    if (!out)
        return fail(QStringLiteral("no free temporary name"));
    if (replacing)
        ::fchmod(out.get(), st.st_mode & 07777);

    const char *p = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(out.get(), p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int e = n < 0 ? errno : ENOSPC;
            ::unlink(temporary.constData());
            return fail(systemError(e));
        }
        p += n;
        left -= n;
    }
    if (!out.close()) {
        const int e = errno;
        ::unlink(temporary.constData());
        return fail(systemError(e));
    }
    if (::rename(temporary.constData(), target.constData()) != 0) {
        const int e = errno;
        ::unlink(temporary.constData());
        return fail(systemError(e));
    }
    return true;
}

} // namespace kestrune::drawing
