/*
 * Draws a model's entities into a 32-bit picture. Lines, dots, polylines, arcs and ellipses are
 * stepped straight into the picture's pixel memory in one colour, while fills and letters go
 * through a QPainter on the same image. paint builds a Painter, whose draw takes the pixel
 * pointer, sets up the painter and walks each model-space entity range. drawEntity works out
 * visibility, colour and placement for each entity and acts by its kind. For block inserts it goes
 * back through drawRange with a Context carrying the insert's transform, layer and colour. Each
 * entity and each batch of segments first passes spend, which charges the shared budget and stops
 * all drawing once its primitive cap or time runs out.
 */
#include "drawing/paint.h"

#include "drawing/curves.h"
#include "drawing/geometry.h"
#include "drawing/textlayout.h"

#include <QColor>
#include <QCoreApplication>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <array>
#include <cmath>

namespace kestrune::drawing {

// Maps a colour index to an opaque RGB value. Indexes outside 0..256 come back as index 7's white.
QRgb aciColor(int aci)
{
    // Built once, on the first call; indexes 0 and 256 fall through to the white default like 7.
    static const std::array<QRgb, 257> table = [] {
        std::array<QRgb, 257> t{};
        for (int i = 0; i <= 256; ++i) {
            QColor c(255, 255, 255); // 7, and anything else: white on the dark ground
            switch (i) {
            case 1: c = QColor(255, 0, 0); break;
            case 2: c = QColor(255, 255, 0); break;
            case 3: c = QColor(0, 255, 0); break;
            case 4: c = QColor(0, 255, 255); break;
            case 5: c = QColor(0, 0, 255); break;
            case 6: c = QColor(255, 0, 255); break;
            case 8: c = QColor(128, 128, 128); break;
            case 9: c = QColor(192, 192, 192); break;
            default: break;
            }
            if (i >= 10 && i <= 249) {
                // 24 hues of 10 shades: five brightnesses, each full and half saturated.
                static const double value[5] = {1.0, 0.65, 0.5, 0.3, 0.15};
                // Ten indexes per hue, 15 degrees apart; for example 25 gives hue 15, shade 5:
                // odd, so half saturation, brightness value[2] = 0.5.
                const int hue = (i / 10 - 1) * 15;
                const int shade = i % 10;
                c = QColor::fromHsvF(hue / 360.0, shade % 2 ? 0.5 : 1.0, value[shade / 2]);
            } else if (i >= 250 && i <= 255) {
                // Steps of 41 upward from 51: 250 gives grey 51, 251 gives 92.
                const int grey = 51 + (i - 250) * 41;
                c = QColor(grey, grey, grey);
            }
            t[size_t(i)] = c.rgb();
        }
        return t;
    }();
    return aci >= 0 && aci <= 256 ? table[size_t(aci)] : table[7];
}

namespace {

// With the kTrueColor bit set, the low 24 bits are the RGB itself, made opaque; otherwise the
// whole value is a colour index.
QRgb rgbOf(quint32 c)
{
    if (c & kTrueColor)
        return QRgb(0xFF000000u | (c & 0xFFFFFF));
    return aciColor(int(c));
}

struct Context {
    QTransform t;
    int layer0 = -1;                   // what layer 0 stands for inside a block
    // Colour for entities coloured by block: the resolved colour of the enclosing insert, or white
    // at the top level.
    QRgb byBlock = 0xFFFFFFFFu;
};

// One drawing pass: holds the pixel pointer and painter only while draw runs.
class Painter {
public:
    Painter(const Model &model, Bounds &bounds, Budget &budget) : m_model(model), m_bounds(bounds), m_budget(budget) {}

    void draw(QImage &image, const QTransform &toPixels);

private:
    QRgb resolve(const Entity &e, const Context &c, int layer) const;
    void drawRange(quint32 first, quint32 end, const Context &c, int depth);
    void drawEntity(const Entity &e, const Context &c, int depth);
    void drawText(const Entity &e, const QTransform &t, const double *n, QRgb color);
    void setColor(QRgb color) { m_color = color; }
    void dot(QPointF p);
    void line(QPointF a, QPointF b);
    bool spend(qint64 n = 1);

    const Model &m_model;
    Bounds &m_bounds;
    Budget &m_budget;
    QPainter *m_painter = nullptr;
    // The picture's rectangle grown by 4 pixels each way, used to pass over whatever lies wholly
    // outside it.
    QRectF m_guard;
    // Lines and dots are set straight into the picture's pixels: one colour,
    // no blending, far cheaper per line than the painter.
    QRgb m_color = 0xFFFFFFFFu;
    QRgb *m_bits = nullptr;
    qsizetype m_stride = 0; // in pixels
    int m_width = 0;
    int m_height = 0;
    // Whether glyphs can be drawn at all; when false, text is drawn as strokes.
    bool m_fonts = false;
    QFont m_font;
};

// Charges n primitives to the shared report and returns false once drawing must stop. The stop
// flag is not set here; callers rely on Budget's limit and timeLeft for that.
bool Painter::spend(qint64 n)
{
    if (m_budget.stop)
        return false;
    m_budget.report->primitives += n;
    if (m_budget.report->primitives > limits::kPrimitives)
        return m_budget.limit("primitives");
    // True when this charge carried the count past a multiple of 1024, so the clock is read about
    // once per 1024 primitives. For example, going from 1020 to 1030 with n = 10 leaves 6, which
    // is below 10. A charge of 1024 or more always checks.
    if ((m_budget.report->primitives & 1023) < n)
        return m_budget.timeLeft();
    return true;
}

// layer is the index shown() returned, so by-layer colour follows the layer that block layer 0
// stands for.
QRgb Painter::resolve(const Entity &e, const Context &c, int layer) const
{
    if (e.color == kByLayer)
        return rgbOf(m_model.layers[size_t(layer)].color);
    if (e.color == kByBlock)
        return c.byBlock;
    return rgbOf(e.color);
}

// Truncates to the pixel that holds the point; anything off the picture is dropped.
void Painter::dot(QPointF p)
{
    if (p.x() >= 0 && p.y() >= 0 && p.x() < m_width && p.y() < m_height)
        m_bits[qsizetype(p.y()) * m_stride + qsizetype(p.x())] = m_color;
}

// Clipped to the picture, then stepped pixel by pixel from end to end.
void Painter::line(QPointF a, QPointF b)
{
    if (!std::isfinite(a.x()) || !std::isfinite(a.y()) || !std::isfinite(b.x()) || !std::isfinite(b.y()))
        return;
    // Pixel x covers [x, x + 1): the last one's right edge is left out.
    const double right = m_width - 1e-6, bottom = m_height - 1e-6;
    if ((a.x() < 0 && b.x() < 0) || (a.y() < 0 && b.y() < 0) || (a.x() > right && b.x() > right)
        || (a.y() > bottom && b.y() > bottom))
        return;
    // Liang–Barsky clipping against the four edges. For each edge, q/p is where the segment
    // crosses it. Crossings where the segment enters (p < 0) raise t0, crossings where it leaves
    // lower t1, and an empty [t0, t1] means nothing is inside.
    double t0 = 0, t1 = 1;
    const double dx = b.x() - a.x(), dy = b.y() - a.y();
    if (!std::isfinite(dx) || !std::isfinite(dy))
        return;
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {a.x(), right - a.x(), a.y(), bottom - a.y()};
    for (int i = 0; i < 4; ++i) {
        // Parallel to this edge: wholly outside if the start is beyond it, otherwise this edge
        // does not limit the segment.
        if (p[i] == 0) {
            if (q[i] < 0)
                return;
            continue;
        }
        const double r = q[i] / p[i];
        if (p[i] < 0)
            t0 = std::max(t0, r);
        else
            t1 = std::min(t1, r);
        if (t0 > t1)
            return;
    }
    // Clamps again so that rounding in the clipped ends can never index outside the row or column
    // range.
    auto pixel = [](double v, int side) { return v >= 0 ? (v < side ? int(v) : side - 1) : 0; };
    int x0 = pixel(a.x() + t0 * dx, m_width), y0 = pixel(a.y() + t0 * dy, m_height);
    const int x1 = pixel(a.x() + t1 * dx, m_width), y1 = pixel(a.y() + t1 * dy, m_height);
    // Bresenham's integer stepping: err tracks the distance from the true line, with ay held
    // negative, and each pass steps x, y or both.
    const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    const int ax = std::abs(x1 - x0), ay = -std::abs(y1 - y0);
    int err = ax + ay;
    // Row pointer kept alongside y so that a y step is one stride add.
    QRgb *row = m_bits + qsizetype(y0) * m_stride;
    const qsizetype step = sy * m_stride;
    for (;;) {
        row[x0] = m_color;
        if (x0 == x1 && y0 == y1)
            break;
        const int e2 = 2 * err;
        if (e2 >= ay) {
            err += ay;
            x0 += sx;
        }
        if (e2 <= ax) {
            err += ax;
            y0 += sy;
            row += step;
        }
    }
}

// Precondition: a 32-bit-per-pixel image, since stride is bytesPerLine / 4 and pixels are written
// as QRgb.
void Painter::draw(QImage &image, const QTransform &toPixels)
{
    // The pixels are taken before the painter starts, so that it holds the only reference.
    m_bits = reinterpret_cast<QRgb *>(image.bits());
    m_stride = image.bytesPerLine() / 4;
    m_width = image.width();
    m_height = image.height();
    QPainter painter(&image);
    // Lines whole pixels in their full colour, as CAD previews are; letters smoothed.
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    m_painter = &painter;
    // Four pixels of slack so that shapes whose centre or box lies just off the edge but reach
    // into it are not skipped.
    m_guard = QRectF(image.rect()).adjusted(-4, -4, 4, 4);
    m_color = 0xFFFFFFFFu;
    // Text needs the application's fonts; without a GUI application it is
    // shown as the lines it takes up.
    m_fonts = qobject_cast<QGuiApplication *>(QCoreApplication::instance()) != nullptr;
    if (m_fonts) {
        m_font.setFamily(QStringLiteral("Sans Serif"));
        m_font.setStyleHint(QFont::SansSerif);
    }
    Context top;
    top.t = toPixels;
    // Each model range is a half-open [first, end) run of entity indexes, drawn with the plain
    // picture transform.
    for (const auto &[first, end] : m_model.modelRanges)
        drawRange(first, end, top, 0);
    m_painter = nullptr;
}

// Checks stop before each entity, so a spent budget ends the whole walk, inserts included.
void Painter::drawRange(quint32 first, quint32 end, const Context &c, int depth)
{
    for (quint32 i = first; i < end && !m_budget.stop; ++i)
        drawEntity(m_model.entities[i], c, depth);
}

void Painter::drawEntity(const Entity &e, const Context &c, int depth)
{
    int layer = 0;
    // Hidden entities cost nothing; each shown one costs one primitive before anything is drawn.
    if (!shown(m_model, e, c.layer0, &layer) || !spend())
        return;
    const QRgb color = resolve(e, c, layer);
    const double *n = nullptr;
    // placement combines the entity's own placement with the context's transform and points n at
    // its numbers; end marks one past them.
    const QTransform t = placement(m_model, e, c.t, &n);
    const double *end = m_model.nums.data() + e.first + e.count;
    switch (e.kind) {
    case Kind::Line:
        setColor(color);
        line(map(t, n[0], n[1]), map(t, n[2], n[3]));
        break;
    case Kind::Point:
        setColor(color);
        dot(map(t, n[0], n[1]));
        break;
    case Kind::Poly: {
        setColor(color);
        // Polyline numbers come in triples: x, y and the bulge of the segment to the next vertex.
        const qint64 count = (end - n) / 3;
        if (count < 1)
            break;
        // Square root of the area scale, so that an arc's model length times scale approximates
        // its length in pixels.
        const double scale = std::sqrt(std::fabs(t.determinant()));
        auto segment = [&](const double *a, const double *b) {
            const QPointF pa = map(t, a[0], a[1]), pb = map(t, b[0], b[1]);
            BulgeArc arc;
            if (!bulgeArc(a[0], a[1], b[0], b[1], a[2], &arc)) {
                line(pa, pb);
                return;
            }
            const double cx = arc.cx, cy = arc.cy, r = arc.r, angle = arc.sweep;
            const double pixels = std::fabs(r * angle) * scale;
            // Arc length in three-pixel pieces, given to stepCount with the bounds 2 and 64.
            const int steps = stepCount(pixels / 3, 2, 64);
            if (!spend(steps))
                return;
            // Turned step by step rather than a sine and cosine for each point.
            const double turnC = std::cos(angle / steps), turnS = std::sin(angle / steps);
            double c0 = std::cos(arc.a0), s0 = std::sin(arc.a0);
            QPointF prev = pa;
            for (int s = 1; s <= steps; ++s) {
                const double c1 = c0 * turnC - s0 * turnS;
                s0 = s0 * turnC + c0 * turnS;
                c0 = c1;
                // The last point is the mapped vertex itself, so rounding in the turning never
                // leaves a gap before the next segment.
                const QPointF p = s == steps ? pb : map(t, cx + r * c0, cy + r * s0);
                line(prev, p);
                prev = p;
            }
        };
        // A single vertex has no segment: a dot.
        if (count == 1) {
            dot(map(t, n[0], n[1]));
            break;
        }
        if (!spend(count))
            break;
        for (qint64 i = 0; i + 1 < count; ++i)
            segment(n + 3 * i, n + 3 * (i + 1));
        // Closed polylines get a last segment from the final vertex back to the first, using the
        // final vertex's bulge.
        if (e.flags & Closed)
            segment(n + 3 * (count - 1), n);
        break;
    }
    case Kind::Ellipse: {
        setColor(color);
        // Numbers: centre, the two axis vectors from it, then start and end parameters.
        const double t0 = n[6], t1 = n[7];
        const QPointF ca = map(t, n[0], n[1]);
        const QPointF ea = map(t, n[0] + n[2], n[1] + n[3]) - ca;
        const QPointF eb = map(t, n[0] + n[4], n[1] + n[5]) - ca;
        // The longer pixel semi-axis bounds the shape: a square of that half-size around the
        // centre holds it.
        const double r = std::max(std::hypot(ea.x(), ea.y()), std::hypot(eb.x(), eb.y()));
        if (!std::isfinite(r))
            break;
        // Smaller than about a pixel across: one dot.
        if (r < 0.75) {
            dot(ca);
            break;
        }
        // Wholly outside the picture: nothing to draw.
        if (!m_guard.intersects(QRectF(ca.x() - r, ca.y() - r, 2 * r, 2 * r)))
            break;
        // Capped at a full turn so that a large parameter range does not draw the same curve again
        // and again.
        const double sweep = std::min(t1 - t0, 2 * kPi);
        if (!std::isfinite(sweep))
            break;
        // About one segment per three pixels of the circle of radius r. A full turn at r = 30
        // gives ceil(2π·30/3) = 63, within the bounds 4 and 720. r is capped at 4000 so that huge
        // ellipses do not ask for more.
        const int count = stepCount(std::ceil(sweep * std::min(r, 4000.0) / 3), 4, 720);
        if (!spend(count))
            break;
        const double turnC = std::cos(sweep / count), turnS = std::sin(sweep / count);
        double cs = std::cos(t0), sn = std::sin(t0);
        // Point at parameter t0: centre plus cos and sin of it times the two pixel axis vectors.
        QPointF prev = ca + ea * cs + eb * sn;
        for (int i = 1; i <= count; ++i) {
            const double c1 = cs * turnC - sn * turnS;
            sn = sn * turnC + cs * turnS;
            cs = c1;
            const QPointF p = ca + ea * cs + eb * sn;
            line(prev, p);
            prev = p;
        }
        break;
    }
    case Kind::Fill: {
        QPainterPath path;
        path.setFillRule(Qt::OddEvenFill);
        // Numbers: the loop count, then for each loop its point count followed by x, y pairs.
        const double *p = n + 1;
        // Points are clamped into this box, 1000 pixels beyond the guard, so that QPainter never
        // receives far-off coordinates.
        const QRectF far = m_guard.adjusted(-1000, -1000, 1000, 1000);
        qint64 points = 0;
        for (int l = 0; l < int(std::min(n[0], 1e6)) && p < end; ++l) {
            const double declared = *p++;
            // A declared count larger than what is left is cut to the pairs actually stored.
            const int count = int(std::min(declared, double(end - p) / 2));
            QPolygonF poly;
            for (int i = 0; i < count; ++i, p += 2) {
                QPointF q = map(t, p[0], p[1]);
                if (!std::isfinite(q.x()) || !std::isfinite(q.y()))
                    continue;
                q.setX(std::clamp(q.x(), far.left(), far.right()));
                q.setY(std::clamp(q.y(), far.top(), far.bottom()));
                poly << q;
            }
            points += poly.size();
            // Loops with fewer than two usable points add nothing; with the odd-even rule, loops
            // inside loops become holes.
            if (poly.size() >= 2)
                path.addPolygon(poly), path.closeSubpath();
        }
        if (!spend(points))
            break;
        if (e.flags & Solid) {
            m_painter->fillPath(path, QColor::fromRgb(color));
        } else {
            // Width 0 is a cosmetic pen: one pixel wide whatever the transform.
            m_painter->setPen(QPen(QColor::fromRgb(color), 0));
            m_painter->setBrush(Qt::NoBrush);
            m_painter->drawPath(path);
        }
        break;
    }
    case Kind::Text:
        drawText(e, t, n, color);
        break;
    case Kind::Insert: {
        // Numbers: block index first; n[6] and n[7] are the column and row counts, each capped at
        // 32767.
        const int block = int(n[0]);
        const Block &b = m_model.blocks[size_t(block)];
        if (!b.defined || b.first == b.end)
            break;
        if (depth >= limits::kNesting) {
            m_budget.note("nesting");
            break;
        }
        // The block's rectangle in its own coordinates; a null rectangle means none is known, and
        // the block is then drawn without the box tests.
        const QRectF inner = m_bounds.block(block, depth + 1);
        Context inside;
        // Inside the block, layer 0 and by-block colour take the insert's own layer and colour.
        inside.layer0 = layer;
        inside.byBlock = color;
        const int cols = int(std::min(n[6], 32767.0)), rows = int(std::min(n[7], 32767.0));
        for (int row = 0; row < rows && !m_budget.stop; ++row) {
            for (int col = 0; col < cols && !m_budget.stop; ++col) {
                // A failed transform or spent budget ends this row; the outer loop then checks
                // stop.
                if (!insertTransform(m_model, n, e.flags & NoBase, t, col, row, &inside.t) || !spend())
                    break;
                if (!inner.isNull()) {
                    const QRectF box = inside.t.mapRect(inner);
                    if (!box.intersects(m_guard))
                        continue;
                    // Smaller than a pixel: a dot in its colour.
                    if (box.width() < 1 && box.height() < 1) {
                        setColor(color);
                        dot(box.center());
                        continue;
                    }
                }
                drawRange(b.first, b.end, inside, depth + 1);
            }
        }
        break;
    }
    }
}

void Painter::drawText(const Entity &e, const QTransform &t, const double *n, QRgb color)
{
    const QString &text = m_model.texts[size_t(n[0])];
    // Numbers: text index, anchor x and y, letter height, angle in degrees, width factor,
    // horizontal and vertical alignment, then wrap width.
    const double x = n[1], y = n[2], h = n[3], angle = n[4], widthFactor = n[5];
    const int halign = int(n[6]), valign = int(n[7]);
    const double wrap = n[8];
    if (!finite(x) || !finite(y) || !finite(angle))
        return;
    const double rad = std::fmod(angle, 360.0) * kPi / 180;
    const QPointF anchor = map(t, x, y);
    // along and up are one letter height along the baseline and across it, mapped to pixels; their
    // lengths give size and stretch on the picture.
    const QPointF along = map(t, x + std::cos(rad) * h, y + std::sin(rad) * h) - anchor;
    const QPointF up = map(t, x - std::sin(rad) * h, y + std::cos(rad) * h) - anchor;
    const double pixels = std::hypot(up.x(), up.y()); // the letters' height on the picture
    // Text anchored more than 100 letter heights outside the guard is passed over.
    if (!std::isfinite(pixels) || !m_guard.adjusted(-pixels * 100, -pixels * 100, pixels * 100, pixels * 100)
                                        .contains(anchor))
        return;
    const double length = std::hypot(along.x(), along.y());
    if (!(length > 0))
        return;
    // Letters below 3 pixels tall, or implausibly large ones, are drawn as strokes.
    const bool glyphs = m_fonts && pixels >= 3 && pixels <= 4 * kMaxPictureSide;
    if (glyphs) {
        // The font's pixel size is taken larger than the letter height: for example, 18-pixel
        // letters give a 25-pixel font.
        m_font.setPixelSize(std::max(1, int(std::lround(pixels / 0.72))));
    }
    const QFontMetricsF metrics(m_font);
    // In the frame drawn in below: x along the text in pixels over the width factor.
    auto measure = [&](QStringView s) { return glyphs ? metrics.horizontalAdvance(s.toString()) : 0.6 * pixels * double(s.size()); };
    // The wrap width is turned into the measuring frame: model width times pixels per unit of
    // letter height, over the width factor.
    const QStringList lines = wrap > 0 ? wrapLines(text, wrap * pixels / (h * widthFactor), measure) : text.split(u'\n');
    const bool mtext = e.flags & Mtext;
    const double spacing = 1.667;
    // Height of all lines from the first line's top to the last baseline: for example, three lines
    // of 10 pixels give 10·(1 + 1.667·2) ≈ 43 pixels.
    const double tall = pixels * (1 + spacing * double(lines.size() - 1));
    // The first baseline below the anchor, in letter heights on the picture (down positive).
    double first = 0;
    if (mtext)
        first = valign == 3 ? pixels : valign == 2 ? pixels - tall / 2 : pixels - tall;
    else
        first = valign == 3 ? pixels : valign == 2 ? pixels / 2 : 0;
    // The frame: from the anchor along the text, down the lines; mirrored when
    // the plane is seen from below.
    const double turn = std::atan2(along.y(), along.x());
    // With y pointing down, an unmirrored view gives a negative cross product; a positive one
    // flips the frame's y axis.
    const double mirror = along.x() * up.y() - along.y() * up.x() > 0 ? -1 : 1;
    // Horizontal scale of the frame: the width factor, corrected when along and up differ in
    // length on the picture.
    const double stretch = widthFactor * length / pixels;
    if (!glyphs) {
        // Too small to read (or no fonts): the lines the text takes up.
        setColor(color);
        const QPointF ax(std::cos(turn) * stretch, std::sin(turn) * stretch);
        const QPointF ay(-std::sin(turn) * mirror, std::cos(turn) * mirror);
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const double w = measure(lines[i]);
            const double left = halign == 1 ? -w / 2 : halign == 2 ? -w : 0;
            // Each line's stroke lies 0.4 letter heights above its baseline, over its estimated
            // width.
            const double base = first + spacing * pixels * double(i) - pixels * 0.4;
            if (!spend())
                break;
            line(anchor + ax * left + ay * base, anchor + ax * (left + w) + ay * base);
        }
        return;
    }
    m_painter->save();
    // Frame: anchor at the origin, x along the text, y down the lines; baselines and alignment
    // offsets are then placed in it.
    m_painter->translate(anchor);
    m_painter->rotate(turn * 180 / kPi);
    m_painter->scale(stretch, mirror);
    m_painter->setPen(QPen(QColor::fromRgb(color), 0));
    m_painter->setFont(m_font);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // One primitive per character, at least one per line.
        if (!spend(std::max<qsizetype>(1, lines[i].size())))
            break;
        const double w = measure(lines[i]);
        const double left = halign == 1 ? -w / 2 : halign == 2 ? -w : 0;
        m_painter->drawText(QPointF(left, first + spacing * pixels * double(i)), lines[i]);
    }
    m_painter->restore();
}

} // namespace

// A new Painter for each call, so no drawing state carries over between pictures.
void paint(const Model &model, Bounds &bounds, Budget &budget, QImage &image, const QTransform &toPixels)
{
    Painter(model, bounds, budget).draw(image, toPixels);
}

} // namespace kestrune::drawing
