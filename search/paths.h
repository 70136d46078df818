// Paths and names as the file system has them: bytes. Readable text is made
// only to show and to match.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

namespace kestrune {

// An ordered list of exact path bytes (Folderlist, Checklist, hits). An entry
// may be empty; every reader skips empty entries.
using PathList = QList<QByteArray>;

// UTF-8 where the bytes are valid UTF-8, else GB18030 (names from archives
// made on Simplified Chinese Windows).
QString readableText(QByteArrayView bytes);

// The bytes for a path typed or stored as text.
QByteArray pathBytes(const QString &text);

// True when `ancestor` is `path` itself or a folder above it, by whole path
// components and case-sensitively ("/a/" is not above "/b/a/x").
bool isSameOrAncestor(QByteArrayView ancestor, QByteArrayView path);

} // namespace kestrune
