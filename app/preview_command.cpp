// kestrune preview: the preview component, as a host creates it.
#include "posix/fd.h"
#include "app/cli.h"
#include "app/options.h"
#include "app/showform.h"

#include "platform/objects.h"
#include "drawing/preview.h"
#include "drawing/render.h"

#include <QSize>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::cli {

namespace {

const char kProgId[] = "Thumbcraft.Glimmerpane";

// Paths are printed as the bytes they are.
void complain(const QByteArray &path, const char *what)
{
    std::fprintf(stderr, "kestrune: %s: %s\n", path.constData(), what);
}

// The drawing must be a regular file we can open; checked here so that a
// missing file is told apart from one that holds no preview.
bool drawingReadable(const QByteArray &drawing)
{
    // O_NONBLOCK: a FIFO named as the drawing must not hang the command.
    const Fd fd(::open(drawing.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        complain(drawing, std::strerror(errno));
        return false;
    }
    struct stat st {};
    const bool statted = ::fstat(fd.get(), &st) == 0;
    if (!statted || !S_ISREG(st.st_mode)) {
        complain(drawing, S_ISDIR(st.st_mode) ? "is a folder, not a drawing" : "is not a regular file");
        return false;
    }
    // Opening is not reading: a file can open and still fail every read.
    char first[1];
    const bool readable = ::pread(fd.get(), first, sizeof first, 0) >= 0;
    const int error = errno;
    if (!readable) {
        const QByteArray why = QByteArray("cannot be read: ") + std::strerror(error);
        complain(drawing, why.constData());
        return false;
    }
    return true;
}

// The picture is written beside OUT and renamed onto it: OUT must be new or a
// regular file (a link is followed), other than the drawing, in a folder we
// can write.
bool parsePictureSize(const QByteArray &text, QSize *size)
{
    const QList<QByteArray> parts = text.toLower().split('x');
    if (parts.size() != 2)
        return false;
    bool okW = false;
    bool okH = false;
    const int w = parts[0].toInt(&okW);
    const int h = parts[1].toInt(&okH);
    if (!okW || !okH || w < 1 || h < 1 || w > drawing::kMaxPictureSide || h > drawing::kMaxPictureSide)
        return false;
    *size = QSize(w, h);
    return true;
}

bool outputWritable(const QByteArray &out, const QByteArray &drawing)
{
    if (out.endsWith('/')) {
        complain(out, "names a folder, not a file");
        return false;
    }
    QByteArray target = out;
    struct stat st {};
    if (::lstat(out.constData(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char *resolved = ::realpath(out.constData(), nullptr);
        if (!resolved) {
            const QByteArray why = QByteArray("cannot be written: ") + std::strerror(errno);
            complain(out, why.constData());
            return false;
        }
        target = resolved;
        std::free(resolved);
    }
    if (::stat(target.constData(), &st) == 0) {
        struct stat in {};
        if (S_ISDIR(st.st_mode)) {
            complain(out, "is a folder");
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            complain(out, "is not a regular file");
            return false;
        }
        if (::stat(drawing.constData(), &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino) {
            complain(out, "is the drawing itself");
            return false;
        }
        // The picture replaces OUT by a rename, which the folder alone would
        // allow: OUT's own permission decides, as for writing it in place.
        if (::faccessat(AT_FDCWD, target.constData(), W_OK, AT_EACCESS) != 0) {
            const QByteArray why = QByteArray("cannot be written: ") + std::strerror(errno);
            complain(out, why.constData());
            return false;
        }
    }
    const qsizetype slash = target.lastIndexOf('/');
    const QByteArray folder = slash < 0 ? QByteArray(".") : target.left(qMax<qsizetype>(slash, 1));
    if (::stat(folder.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        complain(out, "cannot be written: its folder does not exist");
        return false;
    }
    if (::faccessat(AT_FDCWD, folder.constData(), W_OK | X_OK, AT_EACCESS) != 0) {
        const QByteArray why = QByteArray("cannot be written: ") + std::strerror(errno);
        complain(out, why.constData());
        return false;
    }
    return true;
}

} // namespace

int preview(const Args &allArgs)
{
    const char usage[] = "Usage: kestrune preview [-s WIDTHxHEIGHT] [--geometry] DRAWING OUT.bmp\n";
    QSize size;
    bool geometry = false;
    const ParsedArgs parsed = readOptions(allArgs, {{"--geometry"}, {"--size", "-s", true}});
    if (!parsed.error.isEmpty()) {
        std::fprintf(stderr, "kestrune: preview: %s\n%s", parsed.error.constData(), usage);
        return Usage;
    }
    for (const ParsedOption &o : parsed.options) {
        if (o.name == "--geometry") {
            geometry = true;
        } else if (!parsePictureSize(o.value, &size)) {
            std::fprintf(stderr, "kestrune: preview: the size is WIDTHxHEIGHT, each from 1 to %d\n%s",
                         drawing::kMaxPictureSide, usage);
            return Usage;
        }
    }
    const Args &args = parsed.operands;
    if (args.size() != 2 || args[0].isEmpty() || args[1].isEmpty()) {
        std::fputs(usage, stderr);
        return Usage;
    }
    const QByteArray &drawing = args[0];
    const QByteArray &out = args[1];
    if (!drawingReadable(drawing) || !outputWritable(out, drawing))
        return Usage;
    if (geometry) {
        // A way of looking the component does not offer: drawn here, as the
        // component would draw a drawing that stores no picture.
        drawing::DrawRequest request{size.isValid() ? size : drawing::kDefaultPictureSize, false};
        request.preferGeometry = true;
        const drawing::Preview preview = drawing::readPreviewFile(drawing, request);
        if (preview.outcome == drawing::Outcome::Unreadable) {
            complain(drawing, preview.message.toLocal8Bit().constData());
            return Usage;
        }
        if (!preview.ok()) {
            complain(drawing, "holds no preview picture (or is not a drawing)");
            return Nothing;
        }
        QString error;
        if (!drawing::writeFileWhole(out, preview.bmp, &error)) {
            complain(out, error.toLocal8Bit().constData());
            return Usage;
        }
        return Ok;
    }

    // The component beside the command first, as `kestrune show` loads its own.
    loadBeside("libglimmerpane.so." KESTRUNE_SOVERSION);
    QString error;
    ObjectPtr component = CreateObject(QString::fromLatin1(kProgId), &error);
    if (!component) {
        std::fprintf(stderr,
                     "kestrune: the preview component %s is not available (%s); "
                     "run `kestrune register` first\n",
                     kProgId, error.toLocal8Bit().constData());
        return Usage;
    }
    QVariantList callArgs{QVariant(drawing), QVariant(out)};
    if (size.isValid())
        callArgs << size.width() << size.height();
    const CallResult r = callByName(component.get(), "GetDrawingPreview", callArgs);
    if (!r.ok) {
        std::fprintf(stderr, "kestrune: the preview component failed: %s\n",
                     r.error.toLocal8Bit().constData());
        return Usage;
    }
    if (r.value.typeId() == QMetaType::Bool && r.value.toBool())
        return Ok;
    complain(drawing, "holds no preview picture (or is not a drawing)");
    return Nothing;
}

} // namespace kestrune::cli
