// Reading the preview picture that a DWG or DXF drawing carries inside it.
//
// Only the file header and the image block are read (a DXF is streamed up to
// its thumbnail section, never loaded whole). Every failure comes back as a
// value; nothing here throws, blocks on a special file or allocates more than
// the caps below allow, whatever the input holds.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include "drawing/render.h"

class QIODevice;

namespace kestrune::drawing {

// Stored picture data taken from one drawing, and a decoded picture's pixels
// at 4 bytes each: neither may exceed this.
inline constexpr qint64 kMaxImageBytes = 16 * 1024 * 1024;
inline constexpr qint64 kMaxPixels = kMaxImageBytes / 4;

enum class Outcome {
    Picture,     // bmp holds a complete .bmp file
    NoPicture,   // a drawing that carries no raster preview (none, header only, WMF only, R12)
    NotADrawing, // neither DWG nor DXF
    Damaged,     // a drawing whose preview block or thumbnail section does not hold together
    Unreadable,  // the file could not be opened or read, or is no regular file
};

enum class Origin {
    None,
    DwgBmp, // a DWG's BMP entry, stored DIB with a file header put in front
    DwgPng, // a DWG's PNG entry, decoded and written as BMP
    DxfBmp, // a DXF's THUMBNAILIMAGE section
    DxfPng,
    DxfDrawn, // a DXF without a stored picture, drawn from its geometry
    DwgDrawn, // a DWG drawn from its geometry (no stored picture, or asked for)
};

struct Preview {
    Outcome outcome = Outcome::NotADrawing;
    Origin origin = Origin::None;
    QByteArray bmp;  // the .bmp file when outcome == Picture
    QSize size;      // its width and height in pixels
    QString message; // why there is no picture, for messages and tests

    bool ok() const { return outcome == Outcome::Picture; }
};

// The preview of the drawing readable from device, open for reading, from its
// start: the picture it stores, else for a DXF on a random-access device its
// geometry drawn as `request` asks. A DWG is read by position and needs a
// random-access device; a DXF is streamed.
Preview readPreview(QIODevice &device, const DrawRequest &request = {});
Preview readPreview(const QByteArray &drawing, const DrawRequest &request = {});

// The preview of the drawing at path (exact bytes). Refuses anything but a
// regular file without blocking on it (FIFOs, devices, folders).
Preview readPreviewFile(const QByteArray &path, const DrawRequest &request = {});

// Turns a device-independent bitmap (BITMAPINFOHEADER, palette, pixels) into
// a .bmp file after checking that its header and size hold together.
Preview bmpFromDib(const QByteArray &dib);

// Decodes a PNG (within the caps) and writes it as a .bmp file.
Preview bmpFromPng(const QByteArray &png);

// A picture as a .bmp file.
Preview bmpFromImage(const QImage &image);

// Writes bytes to path (exact bytes) so that the file appears whole or not at
// all: a temporary file beside it, renamed over it. An existing file at path
// is kept when writing fails, and keeps its mode when replaced; a symbolic link
// is written through. Refuses anything at path but a regular file.
bool writeFileWhole(const QByteArray &path, const QByteArray &bytes, QString *error = nullptr);

} // namespace kestrune::drawing
