/*
 * Converts between path bytes and text and compares paths by whole components; readableText uses
 * the same UTF-8 test as name matching, so a name shown to the user is decoded the same way it was
 * matched.
 */
#include "search/paths.h"

#include "search/names.h"

#include <QFile>
#include <QStringDecoder>

namespace kestrune {

QString readableText(QByteArrayView bytes)
{
    // The same test as the name matching, so a name is read alike everywhere.
    if (names::isUtf8(bytes))
        return QString::fromUtf8(bytes);
    QStringDecoder gb18030("GB18030");
    return gb18030.isValid() ? QString(gb18030(bytes)) : QString::fromLatin1(bytes);
}

QByteArray pathBytes(const QString &text)
{
    return QFile::encodeName(text);
}

bool isSameOrAncestor(QByteArrayView ancestor, QByteArrayView path)
{
    if (ancestor.isEmpty())
        return false;
    // Trailing slashes are trimmed, but a lone "/" is kept: "/a/" becomes "/a".
    while (ancestor.size() > 1 && ancestor.endsWith('/'))
        ancestor.chop(1);
    if (!path.startsWith(ancestor))
        return false;
    // When the ancestor is "/", every path starting with "/" is below it; otherwise the next byte
    // must be a separator, so "/a" is not above "/ab".
    if (path.size() == ancestor.size() || ancestor.endsWith('/'))
        return true;
    return path[ancestor.size()] == '/';
}

} // namespace kestrune
