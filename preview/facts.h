// What the preview box tells about a drawing besides its picture: format
// version, file size and modified date, as a tooltip for every drawing and,
// drawn into the picture, for a DWG that stores no preview.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QImage>
#include <QSize>
#include <QString>

namespace kestrune::preview {

struct DrawingFacts {
    bool known = false; // the file could be looked at
    bool dwg = false;
    QString format;     // "DWG 2018", "DXF R14"; empty when the header names none
    qint64 bytes = 0;
    QDateTime modified;
};

// Reads the file's status and the start of its header (at most 64 KiB, also
// of a huge DXF). Touches the file system: never on the window's thread.
DrawingFacts readFacts(const QByteArray &path);

// The release a version string ("AC1032") stands for: "2018"; the string
// itself when it is not one we know.
QString releaseName(const QByteArray &version);

// The facts as lines for the tooltip; empty when nothing is known.
QString factsText(const DrawingFacts &facts);

// The facts and a line saying the drawing stores no preview, drawn on the
// previews' dark background at exactly `size`.
QImage factsPicture(const DrawingFacts &facts, QSize size);
// The same with `note` as its last line.
QImage notePicture(const DrawingFacts &facts, const QString &note, QSize size);

// What the preview says instead of a picture of a file that could not be
// looked at, or is empty (0 bytes); empty for any other.
QString fileNote(const DrawingFacts &facts);
// What it says of a drawing whose model space holds nothing to draw.
QString emptyDrawingNote();

} // namespace kestrune::preview
