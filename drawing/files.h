// Drawing files opened by their exact path bytes, never blocking on one that
// is not a regular file.
#pragma once

#include <QByteArray>
#include <QString>

namespace kestrune::drawing {

QString systemError(int error);

// Closes a descriptor on every way out.
struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor();
};

// Opens the regular file at path for reading into file. False, with *error
// saying why, for anything else: no name, a name holding NUL, a folder, a
// FIFO or device (opened without waiting for a writer), a file that cannot
// be opened.
bool openRegularFile(const QByteArray &path, Descriptor &file, QString *error);

} // namespace kestrune::drawing
