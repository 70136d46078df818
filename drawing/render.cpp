// Reading, fitting and painting: a drawing's picture.
#include "drawing/render.h"

#include "drawing/bounds.h"
#include "drawing/dxfreader.h"
#include "drawing/paint.h"
#include "drawing/reader.h"

#include <QColor>

#include <algorithm>
#include <cmath>

namespace kestrune::drawing {

namespace {

// Dark ground; colour 7 and unknown indexes are drawn white on it.
const QColor kBackground(0, 0, 0);

} // namespace

// Reads only DXF. Any earlier content of reportOut is cleared. A failed read gives a null image.
QImage drawDxf(QIODevice &device, const DrawRequest &request, DrawReport *reportOut)
{
    DrawReport local;
    DrawReport &report = reportOut ? *reportOut : local;
    report = DrawReport{};
    Budget budget(&report);
    Model model;
    if (!readDxfModel(device, model, budget))
        return {};
    return drawModel(model, request, budget);
}

// Reads either format through readModel; anything but a full Read result gives a null image.
QImage drawDrawing(QIODevice &device, const DrawRequest &request, DrawReport *reportOut)
{
    DrawReport local;
    DrawReport &report = reportOut ? *reportOut : local;
    report = DrawReport{};
    Budget budget(&report);
    Model model;
    if (readModel(device, model, budget) != ModelRead::Read)
        return {};
    return drawModel(model, request, budget);
}

// Sizes and centres the picture on the extents to fit, then paints. An empty extent still gives a
// blank picture of the requested size.
QImage drawModel(const Model &model, const DrawRequest &request, Budget &budget)
{
    // Each side is kept within 1 and kMaxPictureSide.
    const QSize box(std::clamp(request.size.width(), 1, kMaxPictureSide),
                    std::clamp(request.size.height(), 1, kMaxPictureSide));
    // Reading may have used the time up: the picture still gets what was read.
    budget.stop = false;

    Bounds bounds(model, budget);
    const QRectF drawn = bounds.modelSpace();
    // Measuring bounds may have spent the time as well; painting is again allowed to run.
    budget.stop = false;
    const QRectF ext = extentsToFit(model, drawn);

    QSize size = box;
    // A 4% margin on the shorter side, at least one pixel. For a 200 by 100 box it is 4; an extent
    // 50 wide and 10 tall then scales by min(192/50, 92/10) = 3.84.
    const double margin = std::max(1.0, std::min(box.width(), box.height()) * 0.04);
    double scale = 1;
    if (!ext.isNull()) {
        const double w = std::max(ext.width(), 0.0), h = std::max(ext.height(), 0.0);
        // A zero-width or zero-height extent leaves the other axis to decide the scale; both zero
        // falls back to 1.
        const double sx = w > 0 ? (box.width() - 2 * margin) / w : HUGE_VAL;
        const double sy = h > 0 ? (box.height() - 2 * margin) / h : HUGE_VAL;
        scale = std::min(sx, sy);
        if (!std::isfinite(scale) || scale <= 0)
            scale = 1; // a single point
        // With fitToDrawing, the picture shrinks to the scaled drawing plus margins: the example
        // above gives 200 by 47.
        if (request.fitToDrawing) {
            size = QSize(std::clamp(int(std::ceil(w * scale + 2 * margin)), 1, box.width()),
                         std::clamp(int(std::ceil(h * scale + 2 * margin)), 1, box.height()));
        }
    }
    QImage image(size, QImage::Format_RGB32);
    image.fill(kBackground);
    if (ext.isNull())
        return image;
    const QPointF centre = ext.center();
    // Moves the extent's centre to the origin, scales it with y flipped because picture rows grow
    // downward, then moves it to the picture's centre.
    const QTransform toPixels = QTransform::fromTranslate(-centre.x(), -centre.y())
                                * QTransform::fromScale(scale, -scale)
                                * QTransform::fromTranslate(size.width() / 2.0, size.height() / 2.0);
    paint(model, bounds, budget, image, toPixels);
    return image;
}

} // namespace kestrune::drawing
