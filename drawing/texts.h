// The texts of a drawing, as plain text: what `kestrune text` prints, and
// what searching inside drawings builds on.
#pragma once

#include "drawing/model.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

class QIODevice;

namespace kestrune::drawing {

struct DrawingTexts {
    enum class Outcome {
        Read,        // texts holds them (possibly none)
        NotADrawing, // neither DWG nor DXF
        Unsupported, // a DWG of a version the reader does not know, or unreadable
        Unreadable,  // the file could not be opened or read, or is no regular file
    };
    Outcome outcome = Outcome::NotADrawing;
    QStringList texts;
    QString message; // why it could not be read; or, when read, the limit that cut it short (else empty)
};

// TEXT, MTEXT (formatting codes taken out, paragraphs as line breaks) and
// ATTRIB values (visible or not), of model space and of the blocks it
// inserts, in the file's order: each block's texts once, where it is first
// inserted. Empty and blank texts are left out.
QStringList modelTexts(const Model &model);

DrawingTexts readTexts(QIODevice &device);
// The texts of the drawing at path (exact bytes); a file that is no regular
// file is refused without blocking on it.
DrawingTexts readTexts(const QByteArray &path);

} // namespace kestrune::drawing
