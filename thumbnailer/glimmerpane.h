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
    Q_INVOKABLE QVariant GetDrawingPreview(const QByteArray &drawing, QByteArray &bitmap);

    // Objects of the library alive now (for DllCanUnloadNow).
    static int liveObjects();
};

} // namespace kestrune
