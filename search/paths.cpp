#include "search/paths.h"

#include <QFile>
#include <QStringDecoder>

namespace kestrune {

QString readableText(QByteArrayView bytes)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(bytes);
    if (!utf8.hasError())
        return text;
    QStringDecoder gb18030("GB18030");
    return gb18030.isValid() ? QString(gb18030(bytes)) : QString::fromLatin1(bytes);
}

QByteArray pathBytes(const QString &text)
{
    return QFile::encodeName(text);
}

bool isSameOrAncestor(QByteArrayView ancestor, QByteArrayView path)
{
    while (ancestor.size() > 1 && ancestor.endsWith('/'))
        ancestor.chop(1);
    if (!path.startsWith(ancestor))
        return false;
    if (path.size() == ancestor.size() || ancestor.endsWith('/'))
        return true;
    return path[ancestor.size()] == '/';
}

} // namespace kestrune
