// Inside the thumbnail reader: the two drawing formats and small helpers.
#pragma once

#include "thumbnailer/preview.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

namespace kestrune::thumbnail {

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

inline Preview failure(Outcome outcome, const QString &message)
{
    Preview p;
    p.outcome = outcome;
    p.message = message;
    return p;
}

// The first bytes of a drawing, enough to tell the formats apart.
inline constexpr qint64 kSniffSize = 32;

// True for "AC1012" to "AC1032" and the older "AC10nn"/"AC2.10"-style DWG
// version strings: a DWG, with or without a preview block.
bool looksLikeDwg(const QByteArray &head);
// DWG, from the first bytes already read.
Preview readDwg(QIODevice &device, const QByteArray &head);

// Binary DXF sentinel, or something an ASCII DXF can start with.
bool looksLikeBinaryDxf(const QByteArray &head);
// DXF, streamed from the device's current position (its start).
Preview readDxf(QIODevice &device);

} // namespace kestrune::thumbnail
