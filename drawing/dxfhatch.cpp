// A hatch's boundary paths: polylines with bulges, or edges (lines, arcs,
// elliptic arcs, splines by their control points).
#include "drawing/dxfrecord.h"

#include "drawing/curves.h"
#include "drawing/geometry.h"

#include <cmath>
#include <vector>

namespace kestrune::drawing::dxf {

// Walks the record's items with one cursor i, in the order the groups come, appending one list of
// x, y pairs per boundary path to loops; groups that are not needed are read past so the cursor
// stays on the next path's groups.
void hatchLoops(const Record &r, std::vector<std::vector<double>> &loops)
{
    const auto &items = r.items;
    size_t i = 0;
    // at looks at the item under the cursor without moving it; it is false at the end of the
    // items.
    auto at = [&](int code) { return i < items.size() && items[i].code == code; };
    auto take = [&](int code, double fallback = 0) {
        if (!at(code))
            return fallback;
        // take moves past an item only when its code matches: a missing group leaves the cursor in
        // place and gives the fallback, and a matching non-finite value is stepped over but also
        // gives the fallback.
        return std::isfinite(items[i].num) ? items[i++].num : (++i, fallback);
    };
    // Past the common part to the number of paths.
    while (i < items.size() && items[i].code != 91)
        ++i;
    // A record without a group 91 has no paths, and loops is left as it was.
    if (i == items.size())
        return;
    const int paths = toInt(take(91));
    // The path count is trusted only as far as the items go; a count larger than the items ends
    // the loop at their end.
    for (int p = 0; p < paths && i < items.size(); ++p) {
        // Each path starts at its group 92, so anything a previous path left unread is skipped
        // here.
        while (i < items.size() && items[i].code != 92)
            ++i;
        const int type = toInt(take(92));
        std::vector<double> loop;
        // Bit 2 of the path type marks a polyline path; any other path is read as a list of edges.
        if (type & 2) { // a polyline
            const bool bulges = toInt(take(72)) != 0;
            // Group 73 is read past and not used.
            take(73);
            const int count = toInt(take(93));
            double px = 0, py = 0, pb = 0;
            bool have = false;
            // Stops at the given vertex count or as soon as the next item is not a group 10,
            // whichever comes first.
            for (int v = 0; v < count && at(10); ++v) {
                const double x = take(10);
                const double y = take(20);
                const double b = bulges ? take(42) : 0;
                BulgeArc arc;
                // The bulge that shapes a segment is the one read with its first vertex (pb), so
                // the arc runs from the previous point to this one; when bulgeArc returns false
                // only the end point is added.
                if (have && bulgeArc(px, py, x, y, pb, &arc)) {
                    // The arc from the last point.
                    const int steps = 12;
                    // Eleven points inside the arc, at sweep × 1/12 up to 11/12; the vertex itself
                    // is added next, making twelve points per bulged segment.
                    for (int s = 1; s < steps; ++s) {
                        const double a = arc.a0 + arc.sweep * s / steps;
                        loop.push_back(arc.cx + arc.r * std::cos(a));
                        loop.push_back(arc.cy + arc.r * std::sin(a));
                    }
                }
                loop.push_back(x);
                loop.push_back(y);
                px = x;
                py = y;
                pb = b;
                have = true;
            }
        } else {
            const int edges = toInt(take(93));
            for (int e = 0; e < edges && i < items.size(); ++e) {
                // Each edge adds its own points, so the end of one edge and the start of the next
                // both appear in the loop.
                const int kind = toInt(take(72));
                if (kind == 1) {
                    loop.push_back(take(10));
                    loop.push_back(take(20));
                    loop.push_back(take(11));
                    loop.push_back(take(21));
                } else if (kind == 2) {
                    const double cx = take(10), cy = take(20), radius = take(40);
                    // Angles come in degrees; group 73 is taken as counter-clockwise when absent.
                    const double a0 = take(50) * kPi / 180, a1 = take(51) * kPi / 180;
                    const bool ccw = take(73, 1) != 0;
                    arcPoints(cx, cy, radius, a0, a1, ccw, loop);
                } else if (kind == 3) {
                    // The major axis end (11, 21) is relative to the centre, and the ratio scales
                    // the minor axis; a unit point (u, v) maps to centre + u × major + v × ratio ×
                    // major turned a quarter turn: with major (2, 0) and ratio 0.5, (0, 1) lands
                    // at (cx, cy + 1).
                    const double cx = take(10), cy = take(20), mx = take(11), my = take(21);
                    const double ratio = take(40, 1);
                    double a0 = take(50) * kPi / 180, a1 = take(51) * kPi / 180;
                    const bool ccw = take(73, 1) != 0;
                    // On the unit circle, then stretched onto the ellipse.
                    std::vector<double> unit;
                    arcPoints(0, 0, 1, a0, a1, ccw, unit);
                    for (size_t k = 0; k + 1 < unit.size(); k += 2) {
                        const double u = unit[k], v = unit[k + 1] * ratio;
                        loop.push_back(cx + u * mx - v * my);
                        loop.push_back(cy + u * my + v * mx);
                    }
                } else if (kind == 4) {
                    // A spline edge: its control points joined.
                    take(94);
                    // The group 94, 73 and 74 values are read past and not used.
                    take(73);
                    take(74);
                    const int knots = toInt(take(95));
                    const int controls = toInt(take(96));
                    // Knot values are stepped over; the control points alone make the edge.
                    for (int k = 0; k < knots && at(40); ++k)
                        take(40);
                    for (int k = 0; k < controls && at(10); ++k) {
                        loop.push_back(take(10));
                        loop.push_back(take(20));
                        // An optional group 42 after a control point is read past.
                        if (at(42))
                            take(42);
                    }
                    // Fit points and the tangents after them are read past only so the cursor
                    // reaches the next edge.
                    const int fits = at(97) ? toInt(take(97)) : 0;
                    for (int k = 0; k < fits && at(11); ++k) {
                        take(11);
                        take(21);
                    }
                    for (int c : {12, 22, 13, 23})
                        take(c);
                } else {
                    // An edge kind not listed stops this path's edges; the next path is found
                    // again by its group 92.
                    break;
                }
            }
        }
        // The boundary objects it came from.
        if (at(97)) {
            // Group 330 items are stepped over with ++i, not take, since their values are not
            // numbers that are needed.
            const int sources = toInt(take(97));
            for (int s = 0; s < sources && at(330); ++s)
                ++i;
        }
        // A loop is kept only with at least two points (four values).
        if (loop.size() >= 4)
            loops.push_back(std::move(loop));
    }
}

} // namespace kestrune::drawing::dxf
