// Little-endian numbers, as both drawing formats store them.
#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace kestrune::drawing {

inline quint16 le16(const uchar *p)
{
    return quint16(p[0] | (p[1] << 8));
}

inline quint32 le32(const uchar *p)
{
    return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24);
}

inline void appendLe32(QByteArray &out, quint32 v)
{
    const char bytes[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    out.append(bytes, 4);
}

} // namespace kestrune::drawing
