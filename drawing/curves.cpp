/*
 * Turns curve descriptions into points. bulgeArc derives centre, radius, start angle and sweep
 * from a polyline segment's bulge. arcExtremes picks the few points that bound an arc of an
 * affinely mapped circle or ellipse, which lets bounds be found after mapping. arcPoints,
 * splinePoints and fitCurve sample hatch arcs, B-splines and curves through fit points. The
 * sampling functions append to the caller's vector without clearing it. The functions share
 * nothing but kPi and the limits.
 */
#include "drawing/curves.h"

#include "drawing/geometry.h"
#include "drawing/render.h"

#include <algorithm>
#include <cmath>

namespace kestrune::drawing {

bool bulgeArc(double ax, double ay, double bx, double by, double bulge, BulgeArc *out)
{
    // Zero, non-finite or huge bulges all count as straight segments.
    if (bulge == 0 || !std::isfinite(bulge) || std::fabs(bulge) > 1e6)
        return false;
    const double dx = bx - ax, dy = by - ay;
    const double chord = std::sqrt(dx * dx + dy * dy);
    // The negated test also rejects NaN; coincident ends give no arc.
    if (!(chord > 0) || !std::isfinite(chord))
        return false;
    // Bulge 1 gives π, a half circle; a negative bulge turns clockwise.
    const double angle = 4 * std::atan(bulge);
    // The radius keeps the bulge's sign, which puts the centre on the correct side in the next
    // lines.
    const double radius = chord / (2 * std::sin(angle / 2));
    // Example: a = (0,0), b = (2,0), bulge 1 give h = 0, centre (1,0), r = 1, a0 = π and sweep π,
    // ending at (2,0).
    const double h = radius * std::cos(angle / 2);
    out->cx = (ax + bx) / 2 - h * dy / chord;
    out->cy = (ay + by) / 2 + h * dx / chord;
    out->r = std::fabs(radius);
    out->a0 = std::atan2(ay - out->cy, ax - out->cx);
    out->sweep = angle;
    return std::isfinite(out->cx) && std::isfinite(out->cy) && std::isfinite(out->r);
}

void arcExtremes(QPointF c, QPointF a, QPointF b, double t0, double t1, std::vector<QPointF> &out)
{
    auto at = [&](double t) { return c + a * std::cos(t) + b * std::sin(t); };
    // A full turn or more, or NaN, is measured as the whole curve.
    if (!(t1 - t0 < 2 * kPi)) {
        t0 = 0;
        t1 = 2 * kPi;
    }
    out.push_back(at(t0));
    out.push_back(at(t1));
    // x turns back where -A.x·sin t + B.x·cos t = 0, that is t = atan2(B.x, A.x), and again half a
    // turn later; the same holds for y.
    for (double turn : {std::atan2(b.x(), a.x()), std::atan2(b.y(), a.y())}) {
        for (double t : {turn, turn + kPi}) {
            // The same angle moved into [t0, t0 + 2π).
            const double k = std::floor((t - t0) / (2 * kPi));
            // Example: t0 = 1, t1 = 2 and t = -π/2 give k = -1 and t ≈ 4.71, which is outside the
            // arc. t = π/2 stays 1.57 and is kept.
            t -= k * 2 * kPi;
            if (t <= t1)
                out.push_back(at(t));
        }
    }
}

void arcPoints(double cx, double cy, double r, double a0, double a1, bool ccw, std::vector<double> &out)
{
    if (!ccw) {
        // Clockwise edges give their angles mirrored.
        a0 = -a0;
        a1 = -a1;
    }
    // The sweep is forced positive for ccw and negative otherwise, so equal angles mean a full
    // circle.
    double sweep = a1 - a0;
    if (ccw && sweep <= 0)
        sweep += 2 * kPi;
    if (!ccw && sweep >= 0)
        sweep -= 2 * kPi;
    if (!std::isfinite(sweep) || std::fabs(sweep) > 2 * kPi + 1e-9)
        sweep = ccw ? 2 * kPi : -2 * kPi;
    // 48 steps per full turn, at least 2: a quarter arc gives 12 steps and 13 points, both ends
    // included.
    const int steps = std::max(2, int(std::ceil(std::fabs(sweep) / (2 * kPi) * 48)));
    for (int i = 0; i <= steps; ++i) {
        const double a = a0 + sweep * i / steps;
        out.push_back(cx + r * std::cos(a));
        out.push_back(cy + r * std::sin(a));
    }
}

bool splinePoints(int degree, const std::vector<double> &knots, const std::vector<double> &weights,
                  const std::vector<double> &cx, const std::vector<double> &cy, std::vector<QPointF> &out)
{
    const size_t n = std::min(cx.size(), cy.size());
    // Needs more control points than the degree and n + degree + 1 knots; a cubic with 4 points
    // needs 8 knots.
    bool knotsOk = degree >= 1 && degree <= limits::kSplineDegree && n > size_t(degree)
                   && knots.size() == n + size_t(degree) + 1;
    for (size_t i = 1; knotsOk && i < knots.size(); ++i)
        knotsOk = std::isfinite(knots[i]) && knots[i] >= knots[i - 1];
    // Weights count only when there is exactly one per point; otherwise every weight is 1.
    const bool rational = weights.size() == n;
    for (size_t i = 0; knotsOk && rational && i < n; ++i)
        knotsOk = weights[i] > 0 && std::isfinite(weights[i]);
    // The domain [knots[p], knots[n]] must not be empty.
    if (!knotsOk || !(knots[size_t(degree)] < knots[n]))
        return false;
    const size_t p = size_t(degree);
    const double u0 = knots[p];
    const double u1 = knots[n];
    // 8 samples per control point, clamped to 16..4096, plus the end point.
    const size_t samples = std::min<size_t>(std::max<size_t>(16, n * 8), 4096);
    std::vector<double> dx(p + 1), dy(p + 1), dw(p + 1);
    size_t span = p;
    for (size_t s = 0; s <= samples; ++s) {
        // The last sample is exactly u1, so rounding cannot fall short of the end.
        const double u = s == samples ? u1 : u0 + (u1 - u0) * double(s) / double(samples);
        // u only grows, so span only moves forward. Holding span below n makes u1 use the last
        // non-empty span.
        while (span + 1 < n && knots[span + 1] <= u)
            ++span;
        // The p + 1 points that act on this span, premultiplied by their weights.
        for (size_t j = 0; j <= p; ++j) {
            const size_t i = span - p + j;
            const double w = rational ? weights[i] : 1.0;
            dx[j] = cx[i] * w;
            dy[j] = cy[i] * w;
            dw[j] = w;
        }
        // de Boor's triangle; a zero knot gap (a repeated knot) blends with a = 0.
        for (size_t k = 1; k <= p; ++k) {
            for (size_t j = p; j >= k; --j) {
                const size_t i = span - p + j;
                const double den = knots[i + p - k + 1] - knots[i];
                const double a = den > 0 ? (u - knots[i]) / den : 0;
                dx[j] = (1 - a) * dx[j - 1] + a * dx[j];
                dy[j] = (1 - a) * dy[j - 1] + a * dy[j];
                dw[j] = (1 - a) * dw[j - 1] + a * dw[j];
            }
        }
        // Dividing by the blended weight projects back; a zero-weight sample is dropped.
        if (dw[p] != 0)
            out.emplace_back(dx[p] / dw[p], dy[p] / dw[p]);
    }
    return true;
}

void fitCurve(const std::vector<double> &xs, const std::vector<double> &ys, bool closed, QPointF startTangent,
              QPointF endTangent, std::vector<QPointF> &out)
{
    std::vector<QPointF> p;
    for (size_t i = 0; i < xs.size(); ++i) {
        const QPointF q(xs[i], ys[i]);
        if (!finite(q.x()) || !finite(q.y()))
            continue;
        if (p.empty() || q != p.back())
            p.push_back(q);
    }
    // A closed curve that repeats its start drops the copy, since the wrap segment joins them.
    if (closed && p.size() > 2 && p.front() == p.back())
        p.pop_back();
    const size_t n = p.size();
    if (n < 2) {
        for (const QPointF &q : p)
            out.push_back(q);
        return;
    }
    // A closed curve needs at least 3 distinct points.
    closed = closed && n > 2;
    auto length = [](QPointF v) { return std::hypot(v.x(), v.y()); };
    const size_t segments = closed ? n : n - 1;
    std::vector<double> d(segments);
    for (size_t i = 0; i < segments; ++i)
        d[i] = length(p[(i + 1) % n] - p[i]);
    // The direction at each point, per unit of length along the curve.
    std::vector<QPointF> m(n);
    for (size_t i = 0; i < n; ++i) {
        if (!closed && (i == 0 || i == n - 1))
            continue;
        const size_t before = (i + n - 1) % n, after = (i + 1) % n;
        // Example: (0,0), (1,0), (3,0) give m[1] = (3,0)/(1 + 2) = (1,0).
        const double span = d[closed ? before : i - 1] + d[i % segments];
        m[i] = span > 0 ? (p[after] - p[before]) / span : QPointF();
    }
    if (!closed) {
        auto unit = [&](QPointF v) { const double l = length(v); return l > 0 && std::isfinite(l) ? v / l : QPointF(); };
        const QPointF chordStart = (p[1] - p[0]) / d[0], chordEnd = (p[n - 1] - p[n - 2]) / d[n - 2];
        // Continuing the example, chordStart (1,0) gives m[0] = 2·(1,0) - (1,0) = (1,0). With two
        // points the chord direction is used.
        m[0] = !unit(startTangent).isNull() ? unit(startTangent) : n > 2 ? 2 * chordStart - m[1] : chordStart;
        m[n - 1] = !unit(endTangent).isNull() ? unit(endTangent) : n > 2 ? 2 * chordEnd - m[n - 2] : chordEnd;
    }
    // For example, 1000 segments get 4 steps each; the count always lies between 2 and 16.
    const int steps = int(std::clamp<size_t>(4096 / segments, 2, 16));
    out.push_back(p[0]);
    for (size_t i = 0; i < segments; ++i) {
        const QPointF a = p[i], b = p[(i + 1) % n];
        // Unit-length directions times the segment length give Hermite tangents in drawing units.
        const QPointF ta = m[i] * d[i], tb = m[(i + 1) % n] * d[i];
        for (int k = 1; k <= steps; ++k) {
            const double u = double(k) / steps, u2 = u * u, u3 = u2 * u;
            // At u = 1 this is exactly b, so each segment ends on the next point and only p[0] is
            // pushed separately.
            const QPointF q = a * (2 * u3 - 3 * u2 + 1) + ta * (u3 - 2 * u2 + u) + b * (-2 * u3 + 3 * u2)
                              + tb * (u3 - u2);
            out.push_back(q);
        }
    }
}

} // namespace kestrune::drawing
