// Curves as the points that draw them, and the bounds of arcs: polyline
// bulges, B-splines, curves through fit points, arcs of hatch boundaries.
#pragma once

#include <QPointF>

#include <vector>

namespace kestrune::drawing {

// The arc of a polyline segment from a to b turning through 4·atan(bulge):
// points centre + r·(cos θ, sin θ) for θ from a0 through a0 + sweep. False
// when the segment is drawn straight.
struct BulgeArc {
    double cx, cy, r, a0, sweep;
};
bool bulgeArc(double ax, double ay, double bx, double by, double bulge, BulgeArc *out);

// The points of centre + A·cos θ + B·sin θ for θ from t0 to t1 (t0 <= t1) that
// bound it: its ends and where x or y turn back. Any affine map of a circle
// or an ellipse is of this form, so bounds are found after mapping.
void arcExtremes(QPointF c, QPointF a, QPointF b, double t0, double t1, std::vector<QPointF> &out);

// Points (x, y appended to out) along an arc from angle a0 to a1 (radians),
// counter-clockwise when ccw, else clockwise with the angles given mirrored
// (as hatch boundary edges give them).
void arcPoints(double cx, double cy, double r, double a0, double a1, bool ccw, std::vector<double> &out);

// A B-spline of the given degree by de Boor's rule, sampled; rational when
// weights has one per control point. False (out untouched) when the degree,
// the knots or the weights do not hold together.
bool splinePoints(int degree, const std::vector<double> &knots, const std::vector<double> &weights,
                  const std::vector<double> &cx, const std::vector<double> &cy, std::vector<QPointF> &out);

// A smooth curve through points (x, y): a cubic from each to the next, whose
// direction at a point is that from its neighbour before to its neighbour
// after, spaced by the distances between them (so that a short step next to a
// long one does not overshoot); at the ends the given tangents (null: none),
// else that of the parabola through the first (last) three. Points met twice
// in a row count once.
void fitCurve(const std::vector<double> &xs, const std::vector<double> &ys, bool closed, QPointF startTangent,
              QPointF endTangent, std::vector<QPointF> &out);

} // namespace kestrune::drawing
