/*
 * Shared geometry for the drawing code. ocsTransform builds the map from an entity's plane to XY
 * by the arbitrary axis rule. placement reads an entity's numbers and puts its plane map before
 * the parent map, handing back a pointer to its own numbers, which is what insertTransform
 * expects. shown picks the effective layer and tells whether an entity is drawn. unite and
 * pointsBounds build up bounds without losing degenerate rectangles.
 */
#include "drawing/geometry.h"

#include <algorithm>

namespace kestrune::drawing {

bool ocsTransform(double nx, double ny, double nz, double elevation, QTransform *out)
{
    const double len = std::sqrt(nx * nx + ny * ny + nz * nz);
    // NaN fails the > test, so zero, NaN and infinite normals are all rejected.
    if (!(len > 1e-12) || !std::isfinite(len))
        return false;
    nx /= len;
    ny /= len;
    nz /= len;
    // A normal of (0, 0, -1) is not excluded: it gives A = (-1, 0, 0) and B = (0, 1, 0), a mirror
    // in x.
    if (std::fabs(nx) < 1e-12 && std::fabs(ny) < 1e-12 && nz > 0)
        return false; // the XY plane itself
    double ax, ay, az;
    if (std::fabs(nx) < 1.0 / 64 && std::fabs(ny) < 1.0 / 64) { // Wy x N
        ax = nz;
        ay = 0;
        az = -nx;
    } else { // Wz x N
        ax = -ny;
        ay = nx;
        az = 0;
    }
    const double al = std::sqrt(ax * ax + ay * ay + az * az);
    ax /= al;
    ay /= al;
    az /= al;
    // Ay = N x Ax
    const double bx = ny * az - nz * ay;
    const double by = nz * ax - nx * az;
    if (!std::isfinite(elevation))
        elevation = 0;
    *out = QTransform(ax, ay, bx, by, elevation * nx, elevation * ny);
    return true;
}

QRectF unite(const QRectF &a, const QRectF &b)
{
    // Only a zero-width, zero-height rectangle counts as empty; a horizontal line is kept.
    if (a.isNull())
        return b;
    if (b.isNull())
        return a;
    const double l = std::min(a.left(), b.left()), t = std::min(a.top(), b.top());
    const double r = std::max(a.right(), b.right()), bt = std::max(a.bottom(), b.bottom());
    return QRectF(QPointF(l, t), QPointF(r, bt));
}

QRectF pointsBounds(const std::vector<QPointF> &pts)
{
    if (pts.empty())
        return {};
    double l = pts[0].x(), r = l, t = pts[0].y(), b = t;
    for (const QPointF &p : pts) {
        if (!finite(p.x()) || !finite(p.y()))
            return {};
        l = std::min(l, p.x());
        r = std::max(r, p.x());
        t = std::min(t, p.y());
        b = std::max(b, p.y());
    }
    // Never null: a single point still counts.
    const double tiny = std::max({std::fabs(l), std::fabs(t), 1.0}) * 1e-9;
    return QRectF(QPointF(l, t), QPointF(std::max(r, l + tiny), std::max(b, t + tiny)));
}

bool shown(const Model &model, const Entity &e, int layer0, int *layer)
{
    *layer = e.layer == 0 && layer0 >= 0 ? layer0 : e.layer;
    const Layer &l = model.layers[size_t(*layer)];
    if (l.frozen || (e.flags & Hidden))
        return false;
    // A frozen layer or the Hidden flag hides every entity; an off layer hides all but inserts.
    return e.kind == Kind::Insert || !l.off;
}

QTransform placement(const Model &model, const Entity &e, const QTransform &parent, const double **n)
{
    const double *p = model.nums.data() + e.first;
    if (e.flags & HasOcs) {
        *n = p + 6;
        // QTransform composes left to right: the plane map is applied first, then the parent.
        return QTransform(p[0], p[1], p[2], p[3], p[4], p[5]) * parent;
    }
    *n = p;
    return parent;
}

bool insertTransform(const Model &model, const double *n, bool noBase, const QTransform &parent, int col, int row,
                     QTransform *out)
{
    const Block &b = model.blocks[size_t(n[0])];
    const double x = n[1], y = n[2], sx = n[3], sy = n[4], rot = n[5], cs = n[8], rs = n[9];
    for (double v : {x, y, sx, sy, rot, cs, rs})
        if (!finite(v))
            return false;
    QTransform m;
    if (!noBase)
        m.translate(-b.baseX, -b.baseY);
    QTransform s = QTransform::fromScale(sx, sy);
    QTransform a = QTransform::fromTranslate(col * cs, row * rs);
    QTransform r;
    r.rotate(std::fmod(rot, 360.0));
    *out = QTransform(m) * s * a * r * QTransform::fromTranslate(x, y) * parent;
    return true;
}

} // namespace kestrune::drawing
