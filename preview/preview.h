// Asking the preview component for a drawing's picture.
//
// The component writes a bitmap to a path we give it and may hand back
// another path. Bitmaps live in a folder private to this process, so a fixed
// set of names can never meet a user's file or a planted link, and we load or
// delete only files directly inside that folder.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <QVariant>

namespace kestrune::preview {

inline constexpr char kPreviewProgId[] = "Thumbcraft.Glimmerpane";

// The private folder of this process (mode 0700), made on first use and
// removed with its files when the process exits. Empty when it cannot be made.
QByteArray privateFolder();

// A new bitmap path: the private folder, "/a", a number from 0 to 999, ".bmp".
// Empty without a private folder.
QByteArray temporaryBitmapPath();

// Whether `path` names an entry directly inside the private folder (not the
// folder itself, no "..", no subfolder).
bool insidePrivateFolder(const QByteArray &path);

// The component's answer means "a picture is ready" only as the Boolean true
// or an integer equal to -1; 1 does not count.
bool countsAsTrue(const QVariant &result);

struct Outcome {
    enum class Picture {
        Loaded,    // `image` holds the new preview
        Cleared,   // the component said no: show no picture
        Unchanged, // keep whatever was shown
    };
    Picture picture = Picture::Unchanged;
    QImage image;
    QString facts; // format, size and modified date, for the tooltip; empty when unknown
    // What `image` says instead of a picture (a file that cannot be read, an
    // empty file or drawing); empty for a picture of the drawing.
    QString note;
};

// One preview: creates the component, calls GetDrawingPreview(drawing,
// bitmap path[, width, height]), loads and deletes the bitmap, releases the
// component. A DWG that gets no picture gets its facts drawn at `size`
// instead. Never throws and never shows anything.
Outcome fetch(const QByteArray &drawingPath, QSize size = {});

} // namespace kestrune::preview
