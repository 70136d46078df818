// Drawing files opened by their exact path bytes, never blocking on one that
// is not a regular file.
#pragma once

#include "posix/errors.h"
#include "posix/fd.h"

#include <QByteArray>
#include <QString>

namespace kestrune::drawing {

// Opens the regular file at path for reading into file. False, with *error
// saying why, for anything else: no name, a name holding NUL, a folder, a
// FIFO or device (opened without waiting for a writer), a file that cannot
// be opened.
bool openRegularFile(const QByteArray &path, Fd &file, QString *error);

} // namespace kestrune::drawing
