// Numbers and placements shared by the readers, the bounds and the painter.
#pragma once

#include "drawing/model.h"

#include <QPointF>
#include <QRectF>
#include <QTransform>

#include <cmath>
#include <vector>

namespace kestrune::drawing {

inline constexpr double kPi = 3.14159265358979323846;
inline constexpr double kHuge = 1e15; // coordinates beyond this are nonsense

inline bool finite(double v)
{
    return std::isfinite(v) && std::fabs(v) < kHuge;
}

// A count of steps from a measure that may be anything.
inline int stepCount(double v, int lo, int hi)
{
    if (!(v >= lo))
        return lo;
    return v >= hi ? hi : int(v);
}

inline int toInt(double v, int fallback = 0)
{
    if (!std::isfinite(v) || std::fabs(v) > 2e9)
        return fallback;
    return int(v);
}

// An affine map (all of them here are) without QTransform's general case.
inline QPointF map(const QTransform &t, double x, double y)
{
    return {t.m11() * x + t.m21() * y + t.dx(), t.m12() * x + t.m22() * y + t.dy()};
}

// The map from an entity's plane (normal nx, ny, nz) to the XY plane, by the
// arbitrary axis rule; elevation is the plane's distance along the normal.
// False for the XY plane itself and for a normal that is no direction.
bool ocsTransform(double nx, double ny, double nz, double elevation, QTransform *out);

// The union of two rectangles, either of which may be degenerate (a
// horizontal line): QRectF's own union drops those.
QRectF unite(const QRectF &a, const QRectF &b);

// The bounds of points, never null for one point or more; null when a point
// is not finite.
QRectF pointsBounds(const std::vector<QPointF> &pts);

// Where an entity inside a block (or model space, layer0 -1) is shown: false
// when its layer is frozen, or off (an insert on a layer that is off still
// shows what lies on other layers). *layer: its layer, layer 0 standing for
// the insert's inside a block.
bool shown(const Model &model, const Entity &e, int layer0, int *layer);

// An entity's map to the drawing from parent (its plane's, when it has one),
// and *n: its own numbers, past those of the plane.
QTransform placement(const Model &model, const Entity &e, const QTransform &parent, const double **n);

// The map of one copy (column col, row row) of an insert whose numbers are n.
// False when its numbers are out of all measure.
bool insertTransform(const Model &model, const double *n, bool noBase, const QTransform &parent, int col, int row,
                     QTransform *out);

} // namespace kestrune::drawing
