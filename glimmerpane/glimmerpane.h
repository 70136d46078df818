// The preview component's class, created by the ProgID "Thumbcraft.Glimmerpane".
#pragma once

#include <QByteArray>
#include <QObject>
#include <QVariant>

namespace kestrune {

inline constexpr char kGlimmerpaneProgId[] = "Thumbcraft.Glimmerpane";

class Glimmerpane : public QObject {
    Q_OBJECT
public:
    Glimmerpane();
    ~Glimmerpane() override;

    // Writes the preview picture stored inside the drawing at `drawing` as a
    // BMP file at exactly `bitmap` (both exact path bytes). True when it wrote
    // one; false when the drawing holds none, is no drawing, cannot be read,
    // or the file cannot be written (also when `bitmap` names the drawing
    // itself, or something other than a regular file). `bitmap` is left as it
    // was given.
    // A DXF that stores no picture is drawn from its geometry, at the size of
    // the search dialog's preview box.
    Q_INVOKABLE QVariant GetDrawingPreview(const QByteArray &drawing, QByteArray &bitmap);
    // The same, a drawn picture being width x height pixels (1 to 4096 each).
    Q_INVOKABLE QVariant GetDrawingPreview(const QByteArray &drawing, QByteArray &bitmap, int width,
                                           int height);

    // Objects of the library alive now (for DllCanUnloadNow).
    static int liveObjects();
};

} // namespace kestrune
