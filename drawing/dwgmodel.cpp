// The DWG reader's drawing as the model: its entities laid out as the DXF
// reader lays them out, so that one painter and one text listing serve both.
#include "drawing/dwgmodel.h"

#include "drawing/curves.h"
#include "drawing/dxftext.h"
#include "drawing/geometry.h"

#include "dwg/dwg.h"

#include <QIODevice>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace kestrune::drawing {

namespace {

// Copies a dwg::Drawing into a Model. run() maps layers, then blocks, then adds each block's
// entities and finally model space. Each entity is written by begin(), which appends its header
// and any OCS coefficients, then push calls for its numbers, then end(), which sets its count.
// Nothing else may begin between those two calls.
class Adapter {
public:
    Adapter(const dwg::Drawing &d, Model &m, Budget &b, const ReadOptions &o) : m_dwg(d), m_model(m), m_budget(b), m_options(o) {}

    void run();

private:
    void layers();
    void blocks();
    void add(const dwg::Entity &e);
    void text(const dwg::Entity &e, bool mtext);
    void hatch(const dwg::Entity &e);
    void poly(const dwg::Entity &e, const std::vector<dwg::Vertex> &vs, bool ocs);
    bool begin(Kind kind, const dwg::Entity &e, bool ocs, double elevation);
    void end();
    // Numbers belong to the entity begun last.
    void push(double v) { m_model.nums.push_back(v); }

    const dwg::Drawing &m_dwg;
    Model &m_model;
    Budget &m_budget;
    const ReadOptions &m_options;
    // Entities whose layer handle is missing here go to layer 0.
    std::unordered_map<std::uint64_t, int> m_layers; // handle → index
    // Block handle → index into m_model.blocks; model space, xrefs and blocks past the cap are
    // absent.
    std::unordered_map<std::uint64_t, int> m_blocks;
};

// Index colours outside 1..255 become 7, and true colours keep their low 24 bits tagged with
// kTrueColor.
quint32 colorOf(const dwg::Color &c)
{
    switch (c.kind) {
    case dwg::Color::Kind::ByLayer: return kByLayer;
    case dwg::Color::Kind::ByBlock: return kByBlock;
    case dwg::Color::Kind::True: return kTrueColor | (c.rgb & 0xFFFFFF);
    case dwg::Color::Kind::Index: break;
    }
    return c.index >= 1 && c.index <= 255 ? quint32(c.index) : 7u;
}

void Adapter::run()
{
    layers();
    blocks();
    // Blocks first, each a range; model space after them, one range.
    for (const auto &[handle, block] : m_dwg.blocks) {
        // Skips model space and blocks that got no index in blocks().
        if (handle == m_dwg.modelSpace || !m_blocks.contains(handle))
            continue;
        Block &b = m_model.blocks[size_t(m_blocks[handle])];
        b.first = quint32(m_model.entities.size());
        for (const dwg::Entity &e : block.entities) {
            if (m_budget.stop)
                break;
            add(e);
        }
        // end and defined are set even when the budget cut the loop short, so the block keeps what
        // it got.
        Block &after = m_model.blocks[size_t(m_blocks[handle])];
        after.end = quint32(m_model.entities.size());
        after.defined = true;
    }
    const quint32 first = quint32(m_model.entities.size());
    for (const dwg::Entity &e : m_dwg.entities) {
        if (m_budget.stop)
            break;
        add(e);
    }
    m_model.modelRanges.emplace_back(first, quint32(m_model.entities.size()));
    const dwg::Vec3 &lo = m_dwg.extMin, &hi = m_dwg.extMax;
    // The stored extents are kept only when finite, ordered and larger than a single point.
    if (m_dwg.hasExtents && finite(lo.x) && finite(lo.y) && finite(hi.x) && finite(hi.y) && lo.x <= hi.x
        && lo.y <= hi.y && (hi.x > lo.x || hi.y > lo.y)) {
        m_model.hasExtents = true;
        m_model.ext[0] = lo.x;
        m_model.ext[1] = lo.y;
        m_model.ext[2] = hi.x;
        m_model.ext[3] = hi.y;
    }
}

void Adapter::layers()
{
    for (const auto &[handle, l] : m_dwg.layers) {
        // Names are compared as upper-cased UTF-8.
        const QByteArray name = l.name.toUtf8().toUpper();
        Layer layer;
        layer.color = colorOf(l.color);
        layer.off = l.off;
        layer.frozen = l.frozen;
        // Layer "0" overwrites slot 0, which must already exist, and is not added to layerIndex.
        if (name == "0") {
            m_model.layers[0] = layer;
            m_layers[handle] = 0;
            continue;
        }
        // The cap keeps indices within the quint16 that begin() stores.
        if (m_model.layers.size() >= 65535)
            break;
        // An empty or repeated name is keyed by "*" and the hex handle.
        const QByteArray key = name.isEmpty() || m_model.layerIndex.contains(name)
                                   ? "*" + QByteArray::number(qulonglong(handle), 16)
                                   : name;
        m_layers[handle] = int(m_model.layers.size());
        m_model.layerIndex.insert(key, int(m_model.layers.size()));
        m_model.layers.push_back(layer);
    }
}

void Adapter::blocks()
{
    for (const auto &[handle, b] : m_dwg.blocks) {
        if (handle == m_dwg.modelSpace || b.xref)
            continue;
        // Also capped at kEntities.
        if (m_model.blocks.size() >= size_t(limits::kEntities))
            break;
        // Names as keys; a handle where a name is missing or met twice.
        QByteArray key = b.name.toUtf8().toUpper();
        if (key.isEmpty() || m_model.blockIndex.contains(key))
            key = "*" + QByteArray::number(qulonglong(handle), 16);
        Block block;
        // A non-finite base leaves Block's default base.
        if (finite(b.base.x) && finite(b.base.y)) {
            block.baseX = b.base.x;
            block.baseY = b.base.y;
        }
        m_blocks[handle] = int(m_model.blocks.size());
        m_model.blockIndex.insert(key, int(m_model.blocks.size()));
        m_model.blocks.push_back(block);
    }
}

bool Adapter::begin(Kind kind, const dwg::Entity &e, bool ocs, double elevation)
{
    // limit() stops all further work, not just this entity.
    if (qint64(m_model.entities.size()) >= limits::kEntities) {
        m_budget.limit("entities");
        return false;
    }
    const auto layer = m_layers.find(e.layer);
    // first is the current end of nums; count stays 0 until end().
    Entity out{kind, 0, quint16(layer == m_layers.end() ? 0 : layer->second), colorOf(e.color),
               quint32(m_model.nums.size()), 0};
    QTransform t;
    // When an OCS transform is built, HasOcs is set and its six affine coefficients come before
    // the shape numbers. A non-finite elevation counts as 0.
    if (ocs && ocsTransform(e.extrusion.x, e.extrusion.y, e.extrusion.z, finite(elevation) ? elevation : 0, &t)) {
        out.flags |= HasOcs;
        for (double v : {t.m11(), t.m12(), t.m21(), t.m22(), t.dx(), t.dy()})
            push(v);
    }
    m_model.entities.push_back(out);
    return true;
}

void Adapter::end()
{
    Entity &e = m_model.entities.back();
    // The count includes the OCS prefix.
    e.count = quint32(m_model.nums.size() - e.first);
    ++m_budget.report->entities;
}

void Adapter::poly(const dwg::Entity &e, const std::vector<dwg::Vertex> &vs, bool ocs)
{
    // The elevation comes from the first vertex's z.
    if (vs.empty() || !begin(Kind::Poly, e, ocs, vs.front().point.z))
        return;
    if (e.closed)
        m_model.entities.back().flags |= Closed;
    for (const dwg::Vertex &v : vs) {
        push(v.point.x);
        push(v.point.y);
        // Bulges are kept only for OCS polylines; 3D polylines are stored straight.
        push(ocs ? v.bulge : 0);
    }
    end();
}

void Adapter::add(const dwg::Entity &e)
{
    // Checked for every entity, attributes included.
    if (!m_budget.timeLeft())
        return;
    using T = dwg::EntityType;
    // Invisible entities are dropped, except attributes when hiddenTexts is set.
    if (e.invisible && !(e.type == T::Attrib && m_options.hiddenTexts))
        return;
    switch (e.type) {
    case T::Line:
        if (e.points.size() < 2 || !begin(Kind::Line, e, false, 0))
            return;
        for (double v : {e.points[0].x, e.points[0].y, e.points[1].x, e.points[1].y})
            push(v);
        end();
        return;
    case T::Point:
        if (e.points.empty() || !begin(Kind::Point, e, false, 0))
            return;
        push(e.points[0].x);
        push(e.points[0].y);
        end();
        return;
    case T::Arc:
    case T::Circle: {
        // A non-positive or NaN radius is dropped; the arc is stored as an ellipse with axes (r,0)
        // and (0,r).
        if (!(e.radius > 0) || !begin(Kind::Ellipse, e, true, e.center.z))
            return;
        const bool circle = e.type == T::Circle;
        const double a0 = circle ? 0 : e.startAngle;
        double a1 = circle ? 2 * kPi : e.endAngle;
        // Advances the end by whole turns past the start. a0 = 5, a1 = 1 gives a1 ≈ 7.28; the
        // 1e-12 makes equal angles a full turn.
        if (finite(a0) && finite(a1) && a1 <= a0)
            a1 += 2 * kPi * std::ceil((a0 - a1) / (2 * kPi) + 1e-12);
        for (double v : {e.center.x, e.center.y, e.radius, 0.0, 0.0, e.radius, a0, a1})
            push(v);
        end();
        return;
    }
    case T::Ellipse: {
        const double ax = e.majorAxis.x, ay = e.majorAxis.y, az = e.majorAxis.z;
        const double nx = e.extrusion.x, ny = e.extrusion.y, nz = e.extrusion.z;
        double t0 = e.startAngle, t1 = e.endAngle;
        // Parameters beyond ±100 are refused.
        if (!finite(t0) || !finite(t1) || std::fabs(t0) > 100 || std::fabs(t1) > 100)
            return;
        if (t1 <= t0)
            t1 += 2 * kPi * std::ceil((t0 - t1) / (2 * kPi) + 1e-12);
        const double nl = std::sqrt(nx * nx + ny * ny + nz * nz);
        if (!(nl > 1e-12) || !begin(Kind::Ellipse, e, false, 0))
            return;
        // The minor axis is ratio × (normal × major)/|normal|. Normal (0,0,1), major (2,0,0) and
        // ratio 0.5 give (0,1).
        const double bx = e.ratio * (ny * az - nz * ay) / nl;
        const double by = e.ratio * (nz * ax - nx * az) / nl;
        for (double v : {e.center.x, e.center.y, ax, ay, bx, by, t0, t1})
            push(v);
        end();
        return;
    }
    case T::LwPolyline:
    case T::Polyline2D:
        poly(e, e.vertices, true);
        return;
    case T::Polyline3D:
        poly(e, e.vertices, false);
        return;
    case T::Spline: {
        std::vector<double> cx, cy;
        for (const dwg::Vec3 &p : e.points) {
            cx.push_back(p.x);
            cy.push_back(p.y);
        }
        std::vector<QPointF> points;
        // When the spline cannot be sampled, its fit points are curved through if there are two or
        // more; otherwise its control points are joined.
        if (e.degree > limits::kSplineDegree
            || !splinePoints(e.degree, e.knots, e.weights, cx, cy, points)) {
            points.clear();
            if (e.fitPoints.size() >= 2) {
                std::vector<double> fx, fy;
                for (const dwg::Vec3 &p : e.fitPoints) {
                    fx.push_back(p.x);
                    fy.push_back(p.y);
                }
                fitCurve(fx, fy, e.closed, QPointF(), QPointF(), points);
            } else {
                for (size_t i = 0; i < cx.size(); ++i)
                    points.emplace_back(cx[i], cy[i]);
            }
        }
        if (points.empty() || !begin(Kind::Poly, e, false, 0))
            return;
        if (e.closed)
            m_model.entities.back().flags |= Closed;
        for (const QPointF &p : points) {
            push(p.x());
            push(p.y());
            push(0);
        }
        end();
        return;
    }
    case T::Solid:
    case T::Trace:
        if (e.points.size() < 4 || !begin(Kind::Fill, e, true, e.points[0].z))
            return;
        m_model.entities.back().flags |= Solid;
        // One loop of four points, in the Fill layout Bounds reads.
        push(1);
        push(4);
        // The third and fourth corners are swapped so the loop goes round the quadrilateral.
        for (int c : {0, 1, 3, 2}) {
            push(e.points[size_t(c)].x);
            push(e.points[size_t(c)].y);
        }
        end();
        return;
    case T::Face3D:
        // Stored as a closed four-point Poly, dropping z.
        if (e.points.size() < 4 || !begin(Kind::Poly, e, false, 0))
            return;
        m_model.entities.back().flags |= Closed;
        for (int c = 0; c < 4; ++c) {
            push(e.points[size_t(c)].x);
            push(e.points[size_t(c)].y);
            push(0);
        }
        end();
        return;
    case T::Leader:
        if (e.points.size() < 2 || !begin(Kind::Poly, e, false, 0))
            return;
        for (const dwg::Vec3 &p : e.points) {
            push(p.x);
            push(p.y);
            push(0);
        }
        end();
        return;
    case T::Text:
    case T::Attrib:
        text(e, false);
        return;
    case T::MText:
        text(e, true);
        return;
    case T::AttDef:
        return; // a field's definition, shown only through its attributes
    case T::Insert:
    case T::Dimension: {
        const auto block = m_blocks.find(e.block);
        const bool dimension = e.type == T::Dimension;
        // Dimensions take no OCS. The numbers are block index, insertion x and y, scale x and y,
        // rotation in degrees, columns, rows and their spacings; Bounds reads columns and rows as
        // n[6] and n[7].
        if (block != m_blocks.end() && begin(Kind::Insert, e, !dimension, e.insertion.z)) {
            if (dimension) {
                // Its picture is a block in the drawing's coordinates.
                m_model.entities.back().flags |= NoBase;
                // Identity placement in a 1×1 grid; NoBase is passed on to insertTransform.
                for (double v : {double(block->second), 0.0, 0.0, 1.0, 1.0, 0.0, 1.0, 1.0, 0.0, 0.0})
                    push(v);
            } else {
                for (double v : {double(block->second), e.insertion.x, e.insertion.y, e.scale.x, e.scale.y,
                                 e.rotation * 180 / kPi, double(std::max(1, e.columns)), double(std::max(1, e.rows)),
                                 e.columnSpacing, e.rowSpacing})
                    push(v);
            }
            end();
        }
        // Attributes are added even when the block is unknown or begin failed.
        for (const dwg::Entity &a : e.attribs)
            add(a);
        return;
    }
    case T::Hatch:
        hatch(e);
        return;
    }
}

void Adapter::text(const dwg::Entity &e, bool mtext)
{
    // The total character limit stops all further work.
    if (m_model.textChars >= limits::kTextTotalChars) {
        m_budget.limit("text");
        return;
    }
    // Twice the limit is taken before codes are stripped, because stripping shortens the text; the
    // result is then cut to the limit.
    QString s = e.text.left(limits::kTextChars * 2);
    s = mtext ? dxf::plainMtext(s) : dxf::plainText(s);
    s.truncate(limits::kTextChars);
    if (s.trimmed().isEmpty())
        return;
    bool hidden = e.invisible;
    double height = e.height;
    // A bad height drops the text unless hiddenTexts is set, in which case it is kept hidden at
    // height 1.
    if (!(height > 0) || !finite(height)) {
        if (!m_options.hiddenTexts)
            return;
        hidden = true;
        height = 1;
    }
    double x = e.insertion.x, y = e.insertion.y, angle = 0, width = 1, wrap = 0;
    int halign = 0, valign = 0;
    if (mtext) {
        if (finite(e.rectWidth) && e.rectWidth > 0)
            wrap = e.rectWidth;
        angle = std::atan2(e.xAxis.y, e.xAxis.x) * 180 / kPi;
        // Attachment 1..9 as a 3×3 grid: 5 gives halign 1, valign 2, and 7 gives halign 0, valign
        // 1.
        const int attach = qBound(1, e.attachment, 9);
        halign = (attach - 1) % 3;
        valign = 3 - (attach - 1) / 3;
    } else {
        angle = e.rotation * 180 / kPi;
        halign = e.hAlign;
        valign = e.vAlign;
        // Any alignment moves the anchor to the alignment point.
        if (halign != 0 || valign != 0) {
            x = e.alignment.x;
            y = e.alignment.y;
        }
        if (halign == 3 || halign == 5)
            halign = 0;
        else if (halign == 4) {
            halign = 1;
            valign = 2;
        }
        width = e.widthFactor;
        // Width factors outside (0.01, 100] become 1.
        if (!(width > 0.01) || width > 100)
            width = 1;
    }
    if (!begin(Kind::Text, e, !mtext, e.insertion.z))
        return;
    if (mtext)
        m_model.entities.back().flags |= Mtext;
    if (hidden)
        m_model.entities.back().flags |= Hidden;
    // Text index, then x, y, height, angle, width, halign 0..2, valign 0..3 and wrap, matching
    // n[0] to n[8] in Bounds.
    push(double(m_model.texts.size()));
    for (double v : {x, y, height, angle, width, double(qBound(0, halign, 2)), double(qBound(0, valign, 3)), wrap})
        push(v);
    m_model.textChars += s.size();
    m_model.texts.push_back(std::move(s));
    end();
}

void Adapter::hatch(const dwg::Entity &e)
{
    std::vector<std::vector<double>> loops;
    // The elevation ends up as the z of the last polyline vertex in any path; edge paths leave it
    // unchanged.
    double elevation = 0;
    for (const dwg::HatchPath &path : e.paths) {
        std::vector<double> loop;
        if (path.polyline) {
            for (size_t i = 0; i < path.vertices.size(); ++i) {
                const dwg::Vertex &v = path.vertices[i];
                elevation = v.point.z;
                // The previous vertex's bulge bends the segment ending here: 11 interior points,
                // while its ends come from the vertex pushes.
                if (i > 0) {
                    const dwg::Vertex &p = path.vertices[i - 1];
                    BulgeArc arc;
                    if (bulgeArc(p.point.x, p.point.y, v.point.x, v.point.y, p.bulge, &arc)) {
                        const int steps = 12;
                        for (int s = 1; s < steps; ++s) {
                            const double a = arc.a0 + arc.sweep * s / steps;
                            loop.push_back(arc.cx + arc.r * std::cos(a));
                            loop.push_back(arc.cy + arc.r * std::sin(a));
                        }
                    }
                }
                loop.push_back(v.point.x);
                loop.push_back(v.point.y);
            }
        } else {
            for (const dwg::HatchEdge &edge : path.edges) {
                switch (edge.kind) {
                case dwg::HatchEdge::Kind::Line:
                    // Each line edge pushes both ends, so shared corners appear twice.
                    for (double v : {edge.a.x, edge.a.y, edge.b.x, edge.b.y})
                        loop.push_back(v);
                    break;
                case dwg::HatchEdge::Kind::Arc:
                    arcPoints(edge.a.x, edge.a.y, edge.radius, edge.start, edge.end, edge.ccw, loop);
                    break;
                case dwg::HatchEdge::Kind::EllipseArc: {
                    std::vector<double> unit;
                    arcPoints(0, 0, 1, edge.start, edge.end, edge.ccw, unit);
                    // Unit-circle points are squashed by ratio on the minor axis, then turned and
                    // scaled by the major axis (mx, my). With major (2,0), ratio 0.5 and unit
                    // point (0,1), the point lands at a + (0,1).
                    const double mx = edge.b.x, my = edge.b.y;
                    for (size_t k = 0; k + 1 < unit.size(); k += 2) {
                        const double u = unit[k], v = unit[k + 1] * edge.ratio;
                        loop.push_back(edge.a.x + u * mx - v * my);
                        loop.push_back(edge.a.y + u * my + v * mx);
                    }
                    break;
                }
                case dwg::HatchEdge::Kind::Spline:
                    // Its control points joined, as for DXF hatches.
                    for (const dwg::Vec3 &p : edge.controlPoints) {
                        loop.push_back(p.x);
                        loop.push_back(p.y);
                    }
                    break;
                }
            }
        }
        // Loops with fewer than two points are dropped.
        if (loop.size() >= 4)
            loops.push_back(std::move(loop));
    }
    if (loops.empty() || !begin(Kind::Fill, e, true, elevation))
        return;
    if (e.solidFill)
        m_model.entities.back().flags |= Solid;
    // Fill layout: loop count, then each loop's point count and its pairs.
    push(double(loops.size()));
    for (const auto &loop : loops) {
        push(double(loop.size() / 2));
        for (double v : loop)
            push(v);
    }
    end();
}

} // namespace

bool readDwgModel(QIODevice &device, Model &model, Budget &budget, const ReadOptions &options)
{
    // A sequential device is read from where it stands.
    if (!device.isSequential() && !device.seek(0))
        return false;
    // At most kReadBytes are read; anything beyond is ignored.
    const QByteArray bytes = device.read(limits::kReadBytes);
    dwg::Limits dwgLimits;
    dwgLimits.readBytes = limits::kReadBytes;
    // The DWG reader gets what is left of the shared time, at least 1 ms.
    dwgLimits.milliseconds = int(std::max<qint64>(1, limits::kMilliseconds - budget.clock.elapsed()));
    const dwg::Drawing drawing = dwg::read(QByteArrayView(bytes), dwgLimits);
    // A failed read is still used if it produced model-space entities, and a partial one is noted
    // and used.
    if (drawing.status == dwg::Status::NotDwg || drawing.status == dwg::Status::Unsupported
        || (drawing.status == dwg::Status::Failed && drawing.entities.empty()))
        return false;
    if (drawing.status == dwg::Status::Partial)
        budget.note("dwg");
    Adapter(drawing, model, budget, options).run();
    // Nothing at all read from model space: its facts say more than a dark box.
    return !model.modelRanges.empty() && model.modelRanges.back().second > model.modelRanges.back().first;
}

} // namespace kestrune::drawing
