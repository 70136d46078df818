// A drawing's picture drawn from its geometry, for drawings that store none.
//
// Model space only, fitted to the drawing's extents, on the dark background
// of stored previews. The work is bounded whatever the file holds: what is
// read, kept and drawn stops at the limits below and the picture shows what
// was reached by then.
#pragma once

#include <QImage>
#include <QSize>
#include <QString>

class QIODevice;

namespace kestrune::drawing {

struct Budget;
struct Model;

// The preview box of the search dialog in pixels: the size a picture is drawn
// at when the caller names none.
inline constexpr QSize kDefaultPictureSize{161, 97};
inline constexpr int kMaxPictureSide = 4096;

struct DrawRequest {
    QSize size = kDefaultPictureSize;
    // false: the picture is exactly `size`, the drawing centred in it;
    // true: it takes the drawing's proportions within `size` (thumbnails).
    bool fitToDrawing = false;
    // false: only a stored picture, nothing drawn.
    bool geometry = true;
    // true: drawn from the geometry even when a picture is stored (with
    // geometry); the stored picture only when the geometry cannot be read.
    bool preferGeometry = false;
};

namespace limits {
inline constexpr qint64 kReadBytes = 64 * 1024 * 1024; // of the file, from its start
inline constexpr qint64 kEntities = 1'000'000;         // kept, blocks included
inline constexpr qint64 kEntityTags = 400'000;         // in one entity (vertices of one polyline)
inline constexpr qint64 kPrimitives = 8'000'000;       // drawn, inserts expanded
inline constexpr int kNesting = 16;                    // blocks inside blocks
inline constexpr int kSplineDegree = 12;
inline constexpr int kTextChars = 1000;                // of one text, the rest left off
inline constexpr qint64 kTextTotalChars = 2'000'000;
inline constexpr int kMilliseconds = 2500;             // reading and drawing together
} // namespace limits

struct DrawReport {
    bool dxf = false;       // the file reads as a DXF at all
    qint64 entities = 0;    // kept
    qint64 primitives = 0;  // drawn
    bool limited = false;   // a limit above was reached
    QString limit;          // which one, for tests and messages
};

// The geometry of the DXF readable from device, from its current position (its
// start). A null image when it is no DXF; a dark picture when nothing in it
// can be drawn.
QImage drawDxf(QIODevice &device, const DrawRequest &request, DrawReport *report = nullptr);

// The geometry of a drawing of either format readable from device, from its
// start. A null image when it is no drawing whose geometry can be read (a
// DWG of a version the reader does not know).
QImage drawDrawing(QIODevice &device, const DrawRequest &request, DrawReport *report = nullptr);

// A model already read, by the reader of any format, drawn as above. The
// budget is the one the reading used: its clock and report go on from there.
QImage drawModel(const Model &model, const DrawRequest &request, Budget &budget);

} // namespace kestrune::drawing
