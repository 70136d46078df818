#include "drawing/files.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::drawing {

bool openRegularFile(const QByteArray &path, Fd &file, QString *error)
{
    // A NUL would end the name early and name another file.
    if (path.isEmpty() || path.contains('\0')) {
        *error = QStringLiteral("not a file name");
        return false;
    }
    // O_NONBLOCK: opening a FIFO must not wait for a writer. It has no effect
    // on the regular files that are read.
    file.reset(::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) {
        *error = systemError(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        *error = systemError(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = S_ISDIR(st.st_mode) ? QStringLiteral("a folder") : QStringLiteral("not a regular file");
        return false;
    }
    return true;
}

} // namespace kestrune::drawing
