// Inside the reader of stored pictures: the two drawing formats and small helpers.
#pragma once

#include "drawing/bytes.h"
#include "drawing/preview.h"

#include <QByteArray>
#include <QIODevice>
#include <QString>

namespace kestrune::drawing {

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
// A DWG's stored picture, from the first bytes already read.
Preview readDwgPicture(QIODevice &device, const QByteArray &head);

// Binary DXF sentinel, or something an ASCII DXF can start with.
bool looksLikeBinaryDxf(const QByteArray &head);
// A DXF's stored picture, streamed from the device's current position (its start).
Preview readDxfPicture(QIODevice &device);

} // namespace kestrune::drawing
