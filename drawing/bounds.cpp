/*
 * Finds axis-aligned bounding rectangles of what a drawing shows. Each entity is measured by
 * mapping a few key points through its placement transform: line ends, bulge-arc and ellipse
 * extremes, fill vertices, the four corners of a guessed text box, or a block box copied to its
 * corner grid cells. The rectangle of those points is the entity's bounds. Inserts recurse into
 * block(), which computes each block once and caches it; m_state marks a block in progress so that
 * a block inside itself yields a null rect. All entities share the scratch vector m_points, so an
 * insert must clear it after recursing. extentsToFit then chooses between the file's stored
 * extents and the drawn ones.
 */
#include "drawing/bounds.h"

#include "drawing/curves.h"
#include "drawing/geometry.h"
#include "drawing/textlayout.h"

#include <QPolygonF>

#include <algorithm>
#include <cmath>

namespace kestrune::drawing {

// Both vectors get one slot per block. block() indexes them by block number without a range check,
// so the index must be below model.blocks.size().
Bounds::Bounds(const Model &model, Budget &budget)
    : m_model(model), m_budget(budget), m_state(model.blocks.size(), 0), m_blocks(model.blocks.size())
{
}

QRectF Bounds::entity(const Entity &e, const QTransform &parent, int depth)
{
    const double *n = nullptr;
    // placement combines parent with the entity's own placement and points n at the numbers that
    // describe its shape; end marks one past the last of them.
    const QTransform t = placement(m_model, e, parent, &n);
    const double *end = m_model.nums.data() + e.first + e.count;
    std::vector<QPointF> &pts = m_points;
    pts.clear();
    switch (e.kind) {
    case Kind::Line:
        pts.push_back(map(t, n[0], n[1]));
        pts.push_back(map(t, n[2], n[3]));
        break;
    case Kind::Point:
        pts.push_back(map(t, n[0], n[1]));
        break;
    case Kind::Poly: {
        // Poly numbers are x, y, bulge triples, so 9 numbers after n give 3 vertices.
        const qint64 count = (end - n) / 3;
        for (qint64 i = 0; i < count; ++i) {
            const double *p = n + 3 * i;
            pts.push_back(map(t, p[0], p[1]));
            // A bulge's arc may reach past both its ends (a donut's vertices
            // lie on one line).
            const double *q = i + 1 < count ? p + 3 : (e.flags & Closed) && count > 1 ? n : nullptr;
            // q is the next vertex, or the first one when a closed poly wraps from its last; an
            // open poly's last vertex starts no arc.
            BulgeArc arc;
            if (q && bulgeArc(p[0], p[1], q[0], q[1], p[2], &arc)) {
                const QPointF c = map(t, arc.cx, arc.cy);
                // arcExtremes needs t0 <= t1, and a negative bulge gives a negative sweep; a0 = 1,
                // sweep = -2 becomes t0 = -1, t1 = 1.
                const double t0 = std::min(arc.a0, arc.a0 + arc.sweep), t1 = std::max(arc.a0, arc.a0 + arc.sweep);
                // The axes are the mapped radius vectors along x and y, so a scaled or sheared
                // circle still has the form c + A·cos θ + B·sin θ.
                arcExtremes(c, map(t, arc.cx + arc.r, arc.cy) - c, map(t, arc.cx, arc.cy + arc.r) - c, t0, t1, pts);
            }
        }
        break;
    }
    case Kind::Ellipse: {
        const QPointF c = map(t, n[0], n[1]);
        // Ellipse numbers: centre, major-axis offset (n[2], n[3]), minor-axis offset (n[4], n[5]),
        // then start and end parameters.
        arcExtremes(c, map(t, n[0] + n[2], n[1] + n[3]) - c, map(t, n[0] + n[4], n[1] + n[5]) - c, n[6], n[7], pts);
        break;
    }
    case Kind::Fill: {
        const double *p = n + 1;
        // Fill layout: loop count, then for each loop its point count and x, y pairs. Reading
        // stops at end even if a count claims more.
        for (int l = 0; l < int(n[0]) && p < end; ++l) {
            const int count = int(*p++);
            for (int i = 0; i < count && p + 2 <= end; ++i, p += 2)
                pts.push_back(map(t, p[0], p[1]));
        }
        break;
    }
    case Kind::Text: {
        // n[0] indexes texts; n[1], n[2] anchor, n[3] height, n[4] angle, n[5] width factor, n[6]
        // halign, n[7] valign, n[8] wrap width.
        const QString &s = m_model.texts[size_t(n[0])];
        const double h = n[3];
        // Letters guessed at 0.6 of the height, ideographs at their full height.
        auto measure = [&](QStringView l) {
            double w = 0;
            for (QChar ch : l)
                w += ch.unicode() >= 0x2E80 ? 1.0 : 0.6;
            return w * h * n[5];
        };
        // A positive wrap width breaks lines with the same width guess used for the box.
        const QStringList lines = n[8] > 0 ? wrapLines(s, n[8], measure) : s.split(u'\n');
        double w = 0;
        for (const QString &l : lines)
            w = std::max(w, measure(l));
        // One height plus 1.6 heights for each further line: 3 lines of height 2 give 2·(1 + 3.2)
        // = 8.4.
        const double tall = h * (1 + 1.6 * double(lines.size() - 1));
        // halign 0, 1, 2 shift the box by 0, -w/2, -w.
        const double left = -w * n[6] / 2;
        // valign 3 puts the box below the anchor and 2 centres it; other values put it above.
        // Mtext uses the whole block height, and single-line text only h.
        const double top = (e.flags & Mtext) ? (n[7] == 3 ? 0 : n[7] == 2 ? tall / 2 : tall)
                                             : (n[7] == 3 ? 0 : n[7] == 2 ? h / 2 : h);
        QTransform r;
        // Degrees; a non-finite angle counts as 0, and fmod keeps huge angles usable.
        r.rotate(std::isfinite(n[4]) ? std::fmod(n[4], 360.0) : 0);
        // Qt composes left to right: the corner is rotated, then moved to the anchor, then placed
        // by t.
        const QTransform at = r * QTransform::fromTranslate(n[1], n[2]) * t;
        for (QPointF corner : {QPointF(left, top), QPointF(left + w, top), QPointF(left, top - tall),
                               QPointF(left + w, top - tall)})
            pts.push_back(at.map(corner));
        break;
    }
    case Kind::Insert: {
        const int block = int(n[0]);
        // The limit is checked before recursing; note() records it without stopping other work,
        // and this insert adds nothing.
        if (depth >= limits::kNesting) {
            m_budget.note("nesting");
            return {};
        }
        // this-> is needed because the local block shadows the member. inner is in the block's own
        // coordinates.
        const QRectF inner = this->block(block, depth + 1);
        pts.clear(); // the points vector is shared with the block's entities just measured
        if (inner.isNull())
            return {};
        // The caps keep the int conversion in range. The cells form a lattice of one box, so the
        // four corner cells bound the whole grid.
        const int cols = int(std::min(n[6], 32767.0)), rows = int(std::min(n[7], 32767.0));
        for (auto [col, row] : {std::pair{0, 0}, {cols - 1, 0}, {0, rows - 1}, {cols - 1, rows - 1}}) {
            QTransform m;
            if (!insertTransform(m_model, n, e.flags & NoBase, t, col, row, &m))
                return {};
            const QPolygonF box = m.map(QPolygonF(inner));
            for (const QPointF &p : box)
                pts.push_back(p);
        }
        break;
    }
    }
    return pointsBounds(pts);
}

// Found once, then served from m_blocks. State 1 during the walk makes a self-reference return
// null instead of recursing forever.
QRectF Bounds::block(int index, int depth)
{
    const Block &b = m_model.blocks[size_t(index)];
    quint8 &state = m_state[size_t(index)];
    if (state == 2)
        return m_blocks[size_t(index)];
    if (state == 1 || !b.defined)
        return {}; // a block inside itself
    state = 1;
    QRectF r;
    // A budget stop ends the walk early; the partial rect is still cached as found.
    for (quint32 i = b.first; i < b.end && !m_budget.stop; ++i) {
        const Entity &e = m_model.entities[i];
        const Layer &l = m_model.layers[e.layer];
        // Frozen layers are always skipped. Off layers are skipped except layer 0 and inserts, and
        // so are entities flagged Hidden.
        if (l.frozen || (l.off && e.layer != 0 && e.kind != Kind::Insert) || (e.flags & Hidden))
            continue;
        // Block entities are measured with an identity parent; the insert maps the resulting box
        // itself.
        r = unite(r, entity(e, QTransform(), depth));
        // Every 1024th index checks the clock; once time is up, timeLeft sets stop, which ends
        // this loop and the callers'.
        if ((i & 1023) == 0)
            m_budget.timeLeft();
    }
    m_blocks[size_t(index)] = r;
    state = 2;
    return r;
}

QRectF Bounds::modelSpace()
{
    QRectF r;
    // Each range is a half-open [first, end) span of entity indices.
    for (const auto &[first, end] : m_model.modelRanges) {
        for (quint32 i = first; i < end && !m_budget.stop; ++i) {
            const Entity &e = m_model.entities[i];
            int layer = 0;
            if (!shown(m_model, e, -1, &layer))
                continue;
            r = unite(r, entity(e, QTransform(), 0));
            if ((i & 1023) == 0)
                m_budget.timeLeft();
        }
    }
    return r;
}

QRectF extentsToFit(const Model &model, const QRectF &drawn)
{
    if (!model.hasExtents)
        return drawn;
    const QRectF header(QPointF(model.ext[0], model.ext[1]), QPointF(model.ext[2], model.ext[3]));
    // With nothing drawn, the result is null even when stored extents exist.
    if (drawn.isNull())
        return {};
    // Slack is 5% of the larger of the two sizes on each axis.
    const double slackX = std::max(header.width(), drawn.width()) * 0.05;
    const double slackY = std::max(header.height(), drawn.height()) * 0.05;
    const bool covers = header.left() <= drawn.left() + slackX && header.right() >= drawn.right() - slackX
                        && header.top() <= drawn.top() + slackY && header.bottom() >= drawn.bottom() - slackY;
    // Example: drawn 100×10 and header 150×40 give slackX 7.5 and slackY 2. Then 150 <= max(200,
    // 5) + 7.5 and 40 <= max(20, 50) + 2, so the header counts as tight.
    const bool tight = header.width() <= std::max(drawn.width() * 2, drawn.height() * 0.5) + slackX
                       && header.height() <= std::max(drawn.height() * 2, drawn.width() * 0.5) + slackY;
    return covers && tight ? header : drawn;
}

} // namespace kestrune::drawing
