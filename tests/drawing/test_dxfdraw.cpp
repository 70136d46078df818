// Drawing DXF geometry: small drawings made here, each checked by where its
// pixels fall in the picture; binary DXF gives the same picture as ASCII.
#include "dxfbuilder.h"
#include "drawings.h"

#include "drawing/render.h"
#include "drawing/preview.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

using namespace testdxf;
using kestrune::drawing::DrawReport;
using kestrune::drawing::DrawRequest;

using Points = QList<QPointF>;

namespace {

// Every picture in these tests is square unless a test asks otherwise, and at() depends on this
// side.
constexpr int kSide = 200;

// Where a point of a drawing framed by frame() lands in a kSide picture.
QPoint at(double x, double y)
{
    // This is the test's own model of the fit: a 4 % margin, here 8 px, and (200 − 16) / 100 =
    // 1.84 px a unit about the centre, with y flipped. So at(0, 0) is (8, 192) and at(100, 100) is
    // (192, 8). It holds only when the extents are exactly 0..100, which is why most drawings are
    // framed.
    const double margin = kSide * 0.04;
    const double scale = (kSide - 2 * margin) / 100;
    return QPoint(int(std::lround(kSide / 2.0 + (x - 50) * scale)), int(std::lround(kSide / 2.0 - (y - 50) * scale)));
}

// The bytes are read from memory through a QBuffer. With the request's second field false the
// picture is the exact size asked for, as sizes checks.
QImage draw(const QByteArray &dxf, DrawRequest request = {QSize(kSide, kSide), false}, DrawReport *report = nullptr)
{
    QBuffer buffer;
    buffer.setData(dxf);
    buffer.open(QIODevice::ReadOnly);
    return kestrune::drawing::drawDxf(buffer, request, report);
}

// The largest channel is used, so a pure blue line counts as bright as a white one.
int brightness(QRgb c)
{
    return std::max({qRed(c), qGreen(c), qBlue(c)});
}

// The brightest pixel within r of p.
QRgb brightest(const QImage &image, QPoint p, int r = 2)
{
    // The search starts from black, so a window with nothing lit gives black. A (2r+1)² square is
    // searched, 5×5 by default, clipped to the image, and on a tie the first pixel found is kept.
    QRgb best = qRgb(0, 0, 0);
    for (int y = p.y() - r; y <= p.y() + r; ++y)
        for (int x = p.x() - r; x <= p.x() + r; ++x)
            if (image.rect().contains(x, y) && brightness(image.pixel(x, y)) > brightness(best))
                best = image.pixel(x, y);
    return best;
}

bool lit(const QImage &image, QPointF world)
{
    // The 2 px window and a threshold of 60 absorb at()'s rounding and antialiased edges.
    return brightness(brightest(image, at(world.x(), world.y()))) > 60;
}

int litPixels(const QImage &image)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += brightness(image.pixel(x, y)) > 30;
    return n;
}

Tags ent(const QByteArray &type, const Tags &tags, const QByteArray &layer = "0")
{
    // The type and layer tags come first, then the entity's own tags.
    return Tags{{0, type}, {8, layer}} + tags;
}

Tags lwpolyline(const QList<QPointF> &points, bool closed, const QList<double> &bulges = {})
{
    // Group 90 holds the vertex count and bit 1 of group 70 closes the outline. Bulge i follows
    // vertex i only for the first bulges.size() vertices; a bulge of 1 makes a half circle.
    Tags t = ent("LWPOLYLINE", {{90, QByteArray::number(points.size())}, {70, closed ? "1" : "0"}});
    for (qsizetype i = 0; i < points.size(); ++i) {
        t += Tags{{10, num(points[i].x())}, {20, num(points[i].y())}};
        if (i < bulges.size())
            t += Tag{42, num(bulges[i])};
    }
    return t;
}

// The frame goes in first, so the extents are 0..100 and at() applies. d is taken by value, so the
// layers and blocks a row passes in are copied and the caller's Dxf is left unchanged.
QByteArray framed(const Tags &entities, Dxf d = {})
{
    d.add(frame());
    d.add(entities);
    return d.ascii();
}

} // namespace

class TestDxfDraw : public QObject {
    Q_OBJECT
private slots:
    void entities_data();
    void entities();
    void colours_data();
    void colours();
    void emptyPictures_data();
    void emptyPictures();
    void curvesInExtents_data();
    void curvesInExtents();
    void chineseText();
    void mtextCodes();
    void sizes();
    void storedPictureWins();
    void sampleDrawings_data();
    void sampleDrawings();
    void hostile_data();
    void hostile();
    void mutatedAndCut();
    void hugeSparseFile();
};

void TestDxfDraw::entities_data()
{
    // Each row holds a drawing, world points that must be lit and world points that must stay
    // dark.
    QTest::addColumn<QByteArray>("dxf");
    QTest::addColumn<Points>("lit");
    QTest::addColumn<Points>("dark");

    QTest::newRow("line corner to corner") << framed(line(0, 0, 100, 100))
                                           << Points{{25, 25}, {50, 50}, {75, 75}} << Points{{25, 75}, {75, 25}};
    // Radius 40 about (50, 50): the four extremes are lit and the centre is not.
    QTest::newRow("circle") << framed(ent("CIRCLE", {{10, "50"}, {20, "50"}, {30, "0"}, {40, "40"}}))
                            << Points{{90, 50}, {10, 50}, {50, 90}, {50, 10}} << Points{{50, 50}, {75, 75}};
    // 78.28 is 50 + 40·cos 45°, a point on the quarter. 21.7 is the same point mirrored through
    // the centre, in the quarter that is not drawn.
    QTest::newRow("arc, first quarter")
        << framed(ent("ARC", {{10, "50"}, {20, "50"}, {40, "40"}, {50, "0"}, {51, "90"}}))
        << Points{{90, 50}, {78.28, 78.28}, {50, 90}} << Points{{10, 50}, {50, 10}, {21.7, 21.7}};
    // Going counter-clockwise from 315° through 0° to 45° touches only the right side, so a drawer
    // that went from 45° to 315° instead would light (10, 50) and (50, 90).
    QTest::newRow("arc across zero degrees")
        << framed(ent("ARC", {{10, "50"}, {20, "50"}, {40, "40"}, {50, "315"}, {51, "45"}}))
        << Points{{90, 50}} << Points{{10, 50}, {50, 90}};
    // The major axis is (40, 0) and ratio 0.5 makes the minor half-axis 20. (50, 90), where a
    // circle of radius 40 would reach, stays dark.
    QTest::newRow("ellipse") << framed(ent("ELLIPSE", {{10, "50"}, {20, "50"}, {11, "40"}, {21, "0"}, {40, "0.5"},
                                                       {41, "0"}, {42, "6.283185307179586"}}))
                             << Points{{90, 50}, {10, 50}, {50, 70}, {50, 30}} << Points{{50, 90}, {50, 50}};
    // Parameters 0 to π give the upper half only.
    QTest::newRow("half an ellipse")
        << framed(ent("ELLIPSE", {{10, "50"}, {20, "50"}, {11, "40"}, {21, "0"}, {40, "0.5"}, {41, "0"},
                                  {42, "3.141592653589793"}}))
        << Points{{50, 70}} << Points{{50, 30}};
    QTest::newRow("closed lwpolyline")
        << framed(lwpolyline({{20, 20}, {80, 20}, {80, 80}, {20, 80}}, true))
        << Points{{50, 20}, {80, 50}, {50, 80}, {20, 50}} << Points{{50, 50}};
    // The closing edge from (20, 80) back to (20, 20) is left out, so (20, 50) stays dark.
    QTest::newRow("open lwpolyline")
        << framed(lwpolyline({{20, 20}, {80, 20}, {80, 80}, {20, 80}}, false))
        << Points{{50, 20}, {50, 80}} << Points{{20, 50}, {50, 50}};
    // The chord from (20, 50) to (80, 50) with bulge 1 is a half circle of radius 30 about (50,
    // 50). Going right with a positive bulge, the arc runs below the chord. 28.8 is 50 − 30·cos
    // 45°.
    QTest::newRow("bulge: half circle below")
        << framed(lwpolyline({{20, 50}, {80, 50}}, false, {1}))
        << Points{{50, 20}, {28.8, 28.8}} << Points{{50, 50}, {50, 80}};
    QTest::newRow("bulge: negative turns the other way")
        << framed(lwpolyline({{20, 50}, {80, 50}}, false, {-1}))
        << Points{{50, 80}} << Points{{50, 50}, {50, 20}};
    {
        // An old-style POLYLINE: 66 says VERTEX entities follow up to SEQEND, and 70 1 closes it.
        // The closing edge from (80, 80) to (20, 20) passes through (50, 50), while (20, 80), a
        // fourth corner that does not exist, stays dark.
        Tags poly = ent("POLYLINE", {{66, "1"}, {10, "0"}, {20, "0"}, {30, "0"}, {70, "1"}});
        for (auto [x, y, b] : {std::tuple{20.0, 20.0, 0.0}, {80.0, 20.0, 0.0}, {80.0, 80.0, 0.0}})
            poly += ent("VERTEX", {{10, num(x)}, {20, num(y)}, {30, "0"}, {42, num(b)}});
        poly += ent("SEQEND", {});
        QTest::newRow("closed polyline with vertices") << framed(poly) << Points{{50, 20}, {80, 50}, {50, 50}}
                                                       << Points{{20, 80}, {35, 65}};
    }
    {
        // The bulge rides on the first VERTEX and bends the edge to the next one into the lower
        // half circle.
        Tags poly = ent("POLYLINE", {{66, "1"}, {10, "0"}, {20, "0"}, {30, "0"}, {70, "0"}});
        poly += ent("VERTEX", {{10, "20"}, {20, "50"}, {30, "0"}, {42, "1"}});
        poly += ent("VERTEX", {{10, "80"}, {20, "50"}, {30, "0"}});
        poly += ent("SEQEND", {});
        QTest::newRow("polyline bulge") << framed(poly) << Points{{50, 20}} << Points{{50, 50}, {50, 80}};
    }
    // Degree 2 with knots 0,0,0,1,1,1 is a quadratic Bézier over (10,10), (50,90), (90,10). At t =
    // 0.5 it passes (50, 50), and at t = 0.25 it passes (5.625 + 18.75 + 5.625, 5.625 + 33.75 +
    // 0.625) = (30, 40). The middle control point stays dark.
    QTest::newRow("spline by control points")
        << framed(ent("SPLINE", {{70, "8"}, {71, "2"}, {72, "6"}, {73, "3"}, {74, "0"}, {40, "0"}, {40, "0"},
                                 {40, "0"}, {40, "1"}, {40, "1"}, {40, "1"}, {10, "10"}, {20, "10"}, {30, "0"},
                                 {10, "50"}, {20, "90"}, {30, "0"}, {10, "90"}, {20, "10"}, {30, "0"}}))
        << Points{{50, 50}, {10, 10}, {90, 10}, {30, 40}} << Points{{50, 90}, {50, 20}};
    // A curve through its fit points, not the chords between them.
    QTest::newRow("spline by fit points")
        << framed(ent("SPLINE", {{70, "8"}, {71, "3"}, {72, "0"}, {73, "0"}, {74, "3"}, {11, "10"}, {21, "10"},
                                 {31, "0"}, {11, "50"}, {21, "90"}, {31, "0"}, {11, "90"}, {21, "10"}, {31, "0"}}))
        << Points{{10, 10}, {50, 90}, {90, 10}, {30, 70}, {70, 70}} << Points{{30, 50}, {70, 50}, {50, 20}};
    // Start tangent (0, 1) and end tangent (0, −1) with only two fit points: the curve must bow up
    // to (50, 30), and the straight chord at y 10 stays dark in the middle.
    QTest::newRow("spline by fit points, leaving up and arriving down")
        << framed(ent("SPLINE", {{70, "8"}, {71, "3"}, {74, "2"}, {12, "0"}, {22, "1"}, {32, "0"}, {13, "0"},
                                 {23, "-1"}, {33, "0"}, {11, "10"}, {21, "10"}, {11, "90"}, {21, "10"}}))
        << Points{{10, 12}, {90, 12}, {50, 30}} << Points{{50, 10}, {50, 50}};
    QTest::newRow("point") << framed(ent("POINT", {{10, "50"}, {20, "50"}, {30, "0"}})) << Points{{50, 50}}
                           << Points{{60, 60}};
    // The corners come as (30,30), (70,30), (30,70), (70,70), third and fourth swapped against
    // going round, and the square must come out filled.
    QTest::newRow("solid, filled")
        << framed(ent("SOLID", {{10, "30"}, {20, "30"}, {11, "70"}, {21, "30"}, {12, "30"}, {22, "70"},
                                {13, "70"}, {23, "70"}}))
        << Points{{50, 50}, {35, 35}, {65, 65}} << Points{{20, 50}, {80, 50}};
    // A 3DFACE has its corners listed in order round and only its edges are drawn, so its centre
    // stays dark.
    QTest::newRow("3dface, outlined")
        << framed(ent("3DFACE", {{10, "30"}, {20, "30"}, {11, "70"}, {21, "30"}, {12, "70"}, {22, "70"},
                                 {13, "30"}, {23, "70"}}))
        << Points{{50, 30}, {70, 50}, {50, 70}, {30, 50}} << Points{{50, 50}};
    QTest::newRow("trace, filled")
        << framed(ent("TRACE", {{10, "30"}, {20, "40"}, {11, "70"}, {21, "40"}, {12, "30"}, {22, "60"},
                                {13, "70"}, {23, "60"}}))
        << Points{{50, 50}} << Points{{50, 80}};
    // Insertion point (20, 45) and height 12: points inside the letters' band are lit, while (10,
    // 51) to the left of the start and points far above and below stay dark.
    QTest::newRow("text, placed and sized")
        << framed(ent("TEXT", {{10, "20"}, {20, "45"}, {40, "12"}, {1, "HHHHHH"}}))
        << Points{{24, 51}, {40, 51}} << Points{{50, 80}, {50, 20}, {10, 51}};
    // At 90° the letters run upward from (55, 20), so their band lies just left of x 55 and (49,
    // 25) falls inside it.
    QTest::newRow("text, rotated a quarter")
        << framed(ent("TEXT", {{10, "55"}, {20, "20"}, {40, "12"}, {50, "90"}, {1, "HHHHHH"}}))
        << Points{{49, 25}, {49, 40}} << Points{{80, 25}, {30, 50}};
    // Alignment 72 1 and 73 2 place the text about the group 11/21 point (50, 50), not the
    // insertion point (0, 0), so it reaches both sides of x 50.
    QTest::newRow("text, centred on its alignment point")
        << framed(ent("TEXT", {{10, "0"}, {20, "0"}, {40, "10"}, {1, "HHHHHH"}, {72, "1"}, {11, "50"}, {21, "50"},
                               {73, "2"}}))
        << Points{{50, 50}, {42, 50}, {58, 50}} << Points{{50, 70}, {10, 50}};
    // Broken to its reference width: three lines, none reaching past it.
    QTest::newRow("mtext, broken to its width")
        << framed(ent("MTEXT", {{10, "10"}, {20, "80"}, {40, "8"}, {41, "40"}, {71, "1"}, {1, "HHHH HHHH HHHH"}}))
        << Points{{15, 76}, {15, 63}, {15, 49}} << Points{{60, 76}, {80, 76}, {15, 35}};
    // Attachment 71 1 hangs the text below its point at y 80, and \P starts a second line further
    // down.
    QTest::newRow("mtext, attached at its top left")
        << framed(ent("MTEXT", {{10, "20"}, {20, "80"}, {40, "10"}, {71, "1"}, {1, "HHHH\\PHHHH"}}))
        << Points{{25, 75}, {25, 58}} << Points{{25, 85}, {25, 30}, {80, 75}};
    {
        Dxf d;
        d.block("BAR", line(0, 0, 10, 0));
        // BAR is 10 units long; scaled by 4 and turned 90° it runs from (50, 50) up to (50, 90),
        // and (70, 50), where it would lie unturned, stays dark.
        QTest::newRow("insert: scaled and rotated")
            << framed(ent("INSERT", {{2, "BAR"}, {10, "50"}, {20, "50"}, {41, "4"}, {42, "4"}, {50, "90"}}), d)
            << Points{{50, 60}, {50, 85}} << Points{{70, 50}, {50, 40}};
    }
    {
        Dxf d;
        // The base point (100, 100) is subtracted before scaling, so the block's line lands from
        // (20, 20) to (20 + 2·10, 20) = (40, 20).
        d.block("BAR", line(100, 100, 110, 100), 100, 100);
        QTest::newRow("insert: base point")
            << framed(ent("INSERT", {{2, "BAR"}, {10, "20"}, {20, "20"}, {41, "2"}, {42, "2"}}), d)
            << Points{{25, 20}, {38, 20}} << Points{{50, 50}};
    }
    {
        Dxf d;
        d.block("TICK", line(0, 0, 0, 10));
        // Three columns 30 apart and two rows 40 apart: ticks at x 20, 50, 80 over y 20..30 and
        // 60..70, with the gaps between them dark.
        QTest::newRow("insert: columns and rows")
            << framed(ent("INSERT", {{2, "TICK"}, {10, "20"}, {20, "20"}, {70, "3"}, {71, "2"}, {44, "30"}, {45, "40"}}), d)
            << Points{{20, 25}, {50, 25}, {80, 25}, {20, 65}, {80, 65}} << Points{{35, 25}, {20, 45}};
    }
    {
        Dxf d;
        d.block("BAR", line(0, 0, 10, 0));
        // Scaled by 4 at (10, 10), PAIR's two bars land at y 10 and y 10 + 4·5 = 30, each reaching
        // from x 10 to 50.
        d.block("PAIR", ent("INSERT", {{2, "BAR"}, {10, "0"}, {20, "0"}}) + ent("INSERT", {{2, "BAR"}, {10, "0"}, {20, "5"}}));
        QTest::newRow("insert: nested, scaled twice")
            << framed(ent("INSERT", {{2, "PAIR"}, {10, "10"}, {20, "10"}, {41, "4"}, {42, "4"}}), d)
            << Points{{30, 10}, {45, 10}, {30, 30}} << Points{{30, 20}, {60, 10}};
    }
    {
        Dxf d;
        // The DIMENSION is drawn only through its block *D1: its line at y 80 and a small solid
        // near (10, 80).
        d.block("*D1", line(10, 80, 90, 80) + ent("SOLID", {{10, "10"}, {20, "78"}, {11, "14"}, {21, "80"},
                                                            {12, "10"}, {22, "82"}, {13, "10"}, {23, "82"}}));
        QTest::newRow("dimension through its block")
            << framed(ent("DIMENSION", {{2, "*D1"}, {10, "90"}, {20, "80"}, {70, "0"}}), d)
            << Points{{50, 80}, {11, 80}} << Points{{50, 50}};
    }
    // 70 1 is a solid fill; path type 2 is a polyline with no bulges (72 0), closed (73 1), with 4
    // vertices. The square 30..70 must be filled.
    QTest::newRow("hatch, solid, polyline path")
        << framed(ent("HATCH", {{10, "0"}, {20, "0"}, {30, "0"}, {210, "0"}, {220, "0"}, {230, "1"}, {2, "SOLID"},
                                {70, "1"}, {71, "0"}, {91, "1"}, {92, "2"}, {72, "0"}, {73, "1"}, {93, "4"},
                                {10, "30"}, {20, "30"}, {10, "70"}, {20, "30"}, {10, "70"}, {20, "70"}, {10, "30"},
                                {20, "70"}, {97, "0"}, {75, "0"}, {76, "1"}, {98, "0"}}))
        << Points{{50, 50}, {35, 65}} << Points{{20, 50}, {50, 80}};
    // Path type 1 is made of edges: a line (72 1) from (20, 50) to (80, 50), then an arc (72 2) of
    // radius 30 about (50, 50) from 0° to 180°. The upper half disc is filled.
    QTest::newRow("hatch, solid, edges with an arc")
        << framed(ent("HATCH", {{10, "0"}, {20, "0"}, {30, "0"}, {2, "SOLID"}, {70, "1"}, {71, "0"}, {91, "1"},
                                {92, "1"}, {93, "2"}, {72, "1"}, {10, "20"}, {20, "50"}, {11, "80"}, {21, "50"},
                                {72, "2"}, {10, "50"}, {20, "50"}, {40, "30"}, {50, "0"}, {51, "180"}, {73, "1"},
                                {97, "0"}, {75, "0"}, {76, "1"}, {98, "0"}}))
        << Points{{50, 65}} << Points{{50, 35}};
    // A pattern hatch (70 0) draws only its boundary, so the square's centre stays dark.
    QTest::newRow("hatch with a pattern: its boundary")
        << framed(ent("HATCH", {{10, "0"}, {20, "0"}, {30, "0"}, {2, "ANSI31"}, {70, "0"}, {71, "0"}, {91, "1"},
                                {92, "2"}, {72, "0"}, {73, "1"}, {93, "4"}, {10, "30"}, {20, "30"}, {10, "70"},
                                {20, "30"}, {10, "70"}, {20, "70"}, {10, "30"}, {20, "70"}, {97, "0"}, {75, "0"},
                                {76, "1"}, {98, "0"}}))
        << Points{{50, 30}, {30, 50}} << Points{{50, 50}};
    // Three vertices give two segments; (35, 40) is the middle of the first and (65, 60) lies on
    // the second.
    QTest::newRow("leader")
        << framed(ent("LEADER", {{71, "1"}, {76, "3"}, {10, "20"}, {20, "20"}, {30, "0"}, {10, "50"}, {20, "60"},
                                 {30, "0"}, {10, "80"}, {20, "60"}, {30, "0"}}))
        << Points{{35, 40}, {65, 60}} << Points{{50, 30}};
    // Seen from below (normal -Z) x runs the other way: (-20..-80) lands on 20..80.
    QTest::newRow("lwpolyline, negative extrusion")
        << framed(ent("LWPOLYLINE", {{90, "2"}, {70, "0"}, {10, "-20"}, {20, "50"}, {10, "-80"}, {20, "50"},
                                     {210, "0"}, {220, "0"}, {230, "-1"}}))
        << Points{{25, 50}, {50, 50}, {75, 50}} << Points{{50, 60}};
    // With normal −Z, x turns over: the arc about (−50, 50) from 0° to 90° lands about (50, 50) in
    // the upper-left quarter, through (50 − 21.2, 50 + 21.2). Its mirror image in the upper-right
    // quarter stays dark.
    QTest::newRow("arc, negative extrusion")
        << framed(ent("ARC", {{10, "-50"}, {20, "50"}, {40, "30"}, {50, "0"}, {51, "90"}, {210, "0"}, {220, "0"},
                              {230, "-1"}}))
        << Points{{28.8, 71.2}} << Points{{71.2, 71.2}};
    // The insert at (−80, 50) lands at (80, 50), and BAR's 30 units then run leftwards to (50,
    // 50), so (85, 50) and (45, 50) just outside stay dark.
    QTest::newRow("insert, negative extrusion")
        << [] {
               Dxf d;
               d.block("BAR", line(0, 0, 30, 0));
               return framed(ent("INSERT", {{2, "BAR"}, {10, "-80"}, {20, "50"}, {210, "0"}, {220, "0"}, {230, "-1"}}), d);
           }()
        << Points{{75, 50}, {55, 50}} << Points{{85, 50}, {45, 50}};
    {
        // The same points as with no header extents at all: header extents of ±1e20 do not set the
        // fit.
        Dxf d;
        d.headerExtra = Tags{{9, "$EXTMIN"}, {10, "-1e+20"}, {20, "-1e+20"}, {30, "0"},
                             {9, "$EXTMAX"}, {10, "1e+20"}, {20, "1e+20"}, {30, "0"}};
        QTest::newRow("insane extents in the header") << framed(line(0, 0, 100, 100), d)
                                                      << Points{{25, 25}, {75, 75}} << Points{{25, 75}};
    }
    {
        // Minimum above maximum: the picture still matches the frame's 0..100.
        Dxf d;
        d.headerExtra = Tags{{9, "$EXTMIN"}, {10, "100"}, {20, "100"}, {30, "0"},
                             {9, "$EXTMAX"}, {10, "0"}, {20, "0"}, {30, "0"}};
        QTest::newRow("extents upside down") << framed(line(0, 0, 100, 100), d) << Points{{25, 25}, {75, 75}}
                                             << Points{{25, 75}};
    }
    {
        // Extents far from all geometry are not used either.
        Dxf d;
        d.headerExtra = Tags{{9, "$EXTMIN"}, {10, "5000"}, {20, "5000"}, {30, "0"},
                             {9, "$EXTMAX"}, {10, "6000"}, {20, "6000"}, {30, "0"}};
        QTest::newRow("extents elsewhere") << framed(line(0, 0, 100, 100), d) << Points{{25, 25}, {75, 75}}
                                           << Points{{25, 75}};
    }
    {
        Dxf d;
        // HIDDEN is off (negative colour), ICE is frozen (flag 1) and SHOWN is drawn, so only the
        // diagonal lights up.
        d.layer("HIDDEN", -7).layer("ICE", 7, 1).layer("SHOWN", 7);
        QTest::newRow("layers off and frozen")
            << framed(line(10, 50, 90, 50, {{8, "HIDDEN"}}) + line(50, 10, 50, 90, {{8, "ICE"}})
                          + line(10, 10, 90, 90, {{8, "SHOWN"}}), d)
            << Points{{30, 30}} << Points{{20, 50}, {50, 20}};
    }
    {
        Dxf d;
        d.layer("ICE", 7, 1).layer("OFF", -7);
        // The insert on frozen ICE at y 20 draws nothing at all. The one at y 60 draws the block's
        // layer-0 line but not its line on OFF at y 65.
        d.block("BAR", line(0, 0, 30, 0) + line(0, 5, 30, 5, {{8, "OFF"}}));
        QTest::newRow("insert on a frozen layer, and block parts on a layer that is off")
            << framed(ent("INSERT", {{2, "BAR"}, {10, "10"}, {20, "20"}}, "ICE")
                          + ent("INSERT", {{2, "BAR"}, {10, "10"}, {20, "60"}}), d)
            << Points{{20, 60}} << Points{{20, 20}, {20, 65}};
    }
    QTest::newRow("paper space left out")
        << framed(line(0, 100, 100, 0, {{67, "1"}}) + line(0, 0, 100, 100)) << Points{{25, 25}}
        << Points{{25, 75}};
    QTest::newRow("unknown entities skipped")
        << framed(ent("3DSOLID", {{1, "abc"}, {10, "1"}}) + ent("WIPEOUT", {{10, "50"}, {20, "50"}})
                  + line(0, 0, 100, 100))
        << Points{{50, 50}} << Points{{25, 75}};
}

void TestDxfDraw::entities()
{
    QFETCH(QByteArray, dxf);
    QFETCH(Points, lit);
    QFETCH(Points, dark);
    DrawReport report;
    // The DXF drawer is used at the exact size.
    const QImage image = draw(dxf, {QSize(kSide, kSide), false}, &report);
    QVERIFY(!image.isNull());
    QCOMPARE(image.size(), QSize(kSide, kSide));
    // report.dxf must be set and no limit may be reached, so a drawing that was cut short would
    // fail here and not pass on part of its pixels.
    QVERIFY(report.dxf);
    QVERIFY2(!report.limited, qPrintable(report.limit));
    for (const QPointF &p : lit)
        QVERIFY2(::lit(image, p), qPrintable(QStringLiteral("dark at %1,%2").arg(p.x()).arg(p.y())));
    for (const QPointF &p : dark)
        QVERIFY2(!::lit(image, p), qPrintable(QStringLiteral("lit at %1,%2").arg(p.x()).arg(p.y())));

    // The same drawing as binary DXF draws the same picture.
    QCOMPARE(draw(binaryOf(dxf)), image);
}

void TestDxfDraw::colours_data()
{
    QTest::addColumn<QByteArray>("dxf");
    QTest::addColumn<QColor>("colour");
    // Layer colour tests: BLUE has index 5. ORANGE's group 420 true colour 0xFF8000 stands over
    // its index 7.
    Dxf layers;
    layers.layer("BLUE", 5).layer("TRUE", 7);
    layers.tables += Tags{{0, "LAYER"}, {2, "ORANGE"}, {70, "0"}, {62, "7"}, {420, QByteArray::number(0xFF8000)}};
    // Every row checks a pixel near (30, 30) on the diagonal from (0,0) to (100,100).
    QTest::newRow("index 1 is red") << framed(line(0, 0, 100, 100, {{62, "1"}}), layers) << QColor(255, 0, 0);
    QTest::newRow("index 3 is green") << framed(line(0, 0, 100, 100, {{62, "3"}}), layers) << QColor(0, 255, 0);
    QTest::newRow("index 7 is white on the dark ground")
        << framed(line(0, 0, 100, 100, {{62, "7"}}), layers) << QColor(255, 255, 255);
    QTest::newRow("index 30, an orange") << framed(line(0, 0, 100, 100, {{62, "30"}}), layers) << QColor(255, 127, 0);
    // Group 420 overrides group 62: index 1 would be red, but the line comes out cyan.
    QTest::newRow("true colour") << framed(line(0, 0, 100, 100, {{62, "1"}, {420, QByteArray::number(0x00FFFF)}}), layers)
                                 << QColor(0, 255, 255);
    QTest::newRow("by layer") << framed(line(0, 0, 100, 100, {{8, "BLUE"}}), layers) << QColor(0, 0, 255);
    QTest::newRow("by layer, true colour") << framed(line(0, 0, 100, 100, {{8, "ORANGE"}}), layers)
                                           << QColor(255, 128, 0);
    Dxf byBlock = layers;
    // Only the 62 0 (by block) line passes near (30, 30), so it takes the insert's colour 6. The
    // 62 256 line on the other diagonal is by layer.
    byBlock.block("B", line(0, 0, 100, 100, {{62, "0"}}) + line(0, 100, 100, 0, {{62, "256"}}));
    QTest::newRow("by block: the insert's colour")
        << framed(ent("INSERT", {{2, "B"}, {10, "0"}, {20, "0"}, {62, "6"}}), byBlock) << QColor(255, 0, 255);
    Dxf layer0 = layers;
    layer0.block("B", line(0, 0, 100, 100));
    // The block's line is on layer 0, so it takes the insert's layer BLUE and that layer's colour.
    QTest::newRow("block on layer 0: the insert's layer")
        << framed(ent("INSERT", {{2, "B"}, {10, "0"}, {20, "0"}}, "BLUE"), layer0) << QColor(0, 0, 255);
}

void TestDxfDraw::colours()
{
    QFETCH(QByteArray, dxf);
    QFETCH(QColor, colour);
    const QImage image = draw(dxf);
    // The brightest pixel in a 5×5 window is taken, and each channel may be off by less than 48 to
    // allow for antialiasing.
    const QColor got(brightest(image, at(30, 30)));
    auto near = [](int a, int b) { return std::abs(a - b) < 48; };
    QVERIFY2(near(got.red(), colour.red()) && near(got.green(), colour.green()) && near(got.blue(), colour.blue()),
             qPrintable(got.name()));
}

void TestDxfDraw::emptyPictures_data()
{
    QTest::addColumn<QByteArray>("dxf");
    // Each row draws nothing at all, and the picture must still be a whole black kSide square.
    QTest::newRow("empty drawing") << Dxf().ascii();
    Dxf frozen;
    frozen.layer("ICE", 7, 1);
    frozen.add(line(0, 0, 100, 100, {{8, "ICE"}}));
    QTest::newRow("everything on a frozen layer") << frozen.ascii();
    Dxf off;
    // A negative colour, here −1, turns the layer off.
    off.layer("OFF", -1);
    off.add(line(0, 0, 100, 100, {{8, "OFF"}}));
    QTest::newRow("everything on a layer that is off") << off.ascii();
    // Bare tags with unpadded codes and LF line ends, and no ENTITIES section at all.
    QTest::newRow("only sections, no entities section")
        << QByteArray("0\nSECTION\n2\nHEADER\n0\nENDSEC\n0\nEOF\n");
    Dxf loop;
    // A block whose only content is an insert of itself, inserted once.
    loop.block("A", ent("INSERT", {{2, "A"}}));
    loop.add(ent("INSERT", {{2, "A"}}));
    QTest::newRow("a block made of itself only") << loop.ascii();
    Dxf undefined;
    // An insert naming a block that is never defined.
    undefined.add(ent("INSERT", {{2, "NOWHERE"}}));
    QTest::newRow("an insert of no block") << undefined.ascii();
}

void TestDxfDraw::emptyPictures()
{
    QFETCH(QByteArray, dxf);
    // The picture is not null but sized kSide, with no pixel reaching the litPixels threshold.
    const QImage image = draw(dxf);
    QVERIFY(!image.isNull());
    QCOMPARE(image.size(), QSize(kSide, kSide));
    QCOMPARE(litPixels(image), 0);
}

// Drawings without a frame: their curves alone give the extents, so a curve
// that reaches past its end points must still be drawn whole.
void TestDxfDraw::curvesInExtents_data()
{
    QTest::addColumn<QByteArray>("dxf");
    QTest::addColumn<bool>("fitToDrawing");
    QTest::addColumn<Points>("lit");
    QTest::addColumn<Points>("dark");
    // A closed outline from 0 to 100 whose bottom edge bulges down to y = 0
    // from vertices at y = 50.
    const Tags bulgedBottom = lwpolyline({{0, 50}, {100, 50}, {100, 100}, {0, 100}}, true, {1});
    // The first edge, from (0, 50) to (100, 50) with bulge 1, is a half circle of radius 50
    // dipping to (50, 0). Only if its full arc counts in the extents does the drawing span 0..100
    // both ways and match at(). 14.64 is 50 − 50·cos 45°.
    QTest::newRow("polyline, arc below its vertices")
        << Dxf().add(bulgedBottom).ascii() << false << Points{{50, 0}, {14.64, 14.64}, {100, 75}, {50, 100}}
        << Points{{50, 50}, {50, 25}};
    {
        Tags poly = ent("POLYLINE", {{66, "1"}, {10, "0"}, {20, "0"}, {30, "0"}, {70, "1"}});
        for (auto [x, y, b] : {std::tuple{0.0, 50.0, 1.0}, {100.0, 50.0, 0.0}, {100.0, 100.0, 0.0}, {0.0, 100.0, 0.0}})
            poly += ent("VERTEX", {{10, num(x)}, {20, num(y)}, {30, "0"}, {42, num(b)}});
        poly += ent("SEQEND", {});
        QTest::newRow("old polyline, arc below its vertices")
            << Dxf().add(poly).ascii() << false << Points{{50, 0}, {100, 75}} << Points{{50, 50}};
    }
    // A donut: two vertices, each bulge 1, a full circle of radius 50.
    const Points round{{50, 0}, {50, 100}, {0, 50}, {100, 50}, {14.64, 85.36}};
    // Two vertices, each with bulge 1, closed: two half circles making a full circle of radius 50
    // about (50, 50), fitted here to the drawing.
    QTest::newRow("donut") << Dxf().add(lwpolyline({{0, 50}, {100, 50}}, true, {1, 1})).ascii() << true << round
                           << Points{{50, 50}};
    // Normal −Z turns the OCS x values 0 and −100 into world x 0 and 100, so this is the same
    // circle.
    QTest::newRow("donut seen from below")
        << Dxf().add(ent("LWPOLYLINE", {{90, "2"}, {70, "1"}, {10, "0"}, {20, "50"}, {42, "1"}, {10, "-100"},
                                        {20, "50"}, {42, "1"}, {210, "0"}, {220, "0"}, {230, "-1"}}))
               .ascii()
        << true << round << Points{{50, 50}};
    {
        Dxf d;
        // A circle of radius 10 scaled by 5 at (50, 50) has radius 50, the same circle again, so
        // its extents must pass through the insert's scaling.
        d.block("RING", lwpolyline({{-10, 0}, {10, 0}}, true, {1, 1}));
        QTest::newRow("donut in a block, scaled")
            << d.add(ent("INSERT", {{2, "RING"}, {10, "50"}, {20, "50"}, {41, "5"}, {42, "5"}})).ascii() << true
            << round << Points{{50, 50}};
    }
}

void TestDxfDraw::curvesInExtents()
{
    QFETCH(QByteArray, dxf);
    QFETCH(bool, fitToDrawing);
    QFETCH(Points, lit);
    QFETCH(Points, dark);
    DrawReport report;
    // The second field of the request comes from the row: false for the framed-size rows, true for
    // the donuts.
    const QImage image = draw(dxf, {QSize(kSide, kSide), fitToDrawing}, &report);
    QVERIFY2(!report.limited, qPrintable(report.limit));
    // A square drawing takes a square picture, not a strip.
    QCOMPARE(image.size(), QSize(kSide, kSide));
    for (const QPointF &p : lit)
        QVERIFY2(::lit(image, p), qPrintable(QStringLiteral("dark at %1,%2").arg(p.x()).arg(p.y())));
    for (const QPointF &p : dark)
        QVERIFY2(!::lit(image, p), qPrintable(QStringLiteral("lit at %1,%2").arg(p.x()).arg(p.y())));
    // Nothing cut at the edges: the margin all round stays dark.
    for (int i = 0; i < kSide; ++i)
        for (QPoint edge : {QPoint(i, 0), QPoint(i, 3), QPoint(i, kSide - 4), QPoint(i, kSide - 1), QPoint(0, i),
                            QPoint(3, i), QPoint(kSide - 4, i), QPoint(kSide - 1, i)})
            QVERIFY2(brightness(image.pixel(edge)) < 30,
                     qPrintable(QStringLiteral("lit at the edge, pixel %1,%2").arg(edge.x()).arg(edge.y())));
    // The binary twin must give the identical picture, fitted the same way.
    QCOMPARE(draw(binaryOf(dxf), {QSize(kSide, kSide), fitToDrawing}), image);
}

void TestDxfDraw::chineseText()
{
    // 中文 in GBK, as \U+ escapes, and in UTF-8 (a 2007 format file): one picture.
    auto text = [](const QByteArray &version, const QByteArray &codePage, const QByteArray &value) {
        Dxf d;
        d.version = version;
        d.codePage = codePage;
        d.add(frame());
        d.add(ent("TEXT", {{10, "20"}, {20, "40"}, {40, "20"}, {1, value}}));
        return draw(d.ascii());
    };
    // The same two characters given three ways: bytes in code page 936, \U+ escapes, and UTF-8 in
    // an AC1021 drawing. Since the code page stays ANSI_936 for the UTF-8 case, the version must
    // be what decides how the bytes are read.
    const QImage gbk = text("AC1015", "ANSI_936", "\xD6\xD0\xCE\xC4");
    const QImage escaped = text("AC1015", "ANSI_936", "\\U+4E2D\\U+6587");
    const QImage utf8 = text("AC1021", "ANSI_936", "中文");
    QVERIFY(litPixels(gbk) > 100);
    QCOMPARE(gbk, escaped);
    QCOMPARE(gbk, utf8);
    // The same bytes read in another code page are other letters.
    QVERIFY(text("AC1015", "ANSI_1252", "\xD6\xD0\xCE\xC4") != gbk);
    // Where the text stands: from its insertion point rightwards, upwards.
    QVERIFY(lit(gbk, {25, 48}));
    QVERIFY(!lit(gbk, {10, 48}) && !lit(gbk, {25, 75}));
}

void TestDxfDraw::mtextCodes()
{
    auto mtext = [](const QByteArray &value) {
        Dxf d;
        d.add(frame());
        d.add(ent("MTEXT", {{10, "10"}, {20, "80"}, {40, "8"}, {71, "1"}, {1, value}}));
        return draw(d.ascii());
    };
    const QImage plain = mtext("AB CD\\PEF");
    QVERIFY(litPixels(plain) > 50);
    // Font, colour, height, grouping braces and underline codes, with \~ standing in for the
    // space: the result must be exactly the plain picture, so none of these codes may change a
    // drawn pixel.
    QCOMPARE(mtext("{\\fArial|b1|i0;\\C1;\\H1.2x;A}B\\~{\\LCD\\l}\\PEF"), plain);
    // Alignment, width and oblique codes also leave the picture unchanged, and \U+0046 must give
    // the same glyph as the plain text's last letter.
    QCOMPARE(mtext("\\A1;\\W0.9;\\Q0;AB CD\\PE\\U+0046"), plain);
    // Parts of one MTEXT come in groups 3 before group 1.
    Dxf split;
    split.add(frame());
    // "AB C" from group 3 followed by "D\PEF" from group 1 must join into the plain text, in that
    // order.
    split.add(ent("MTEXT", {{10, "10"}, {20, "80"}, {40, "8"}, {71, "1"}, {3, "AB C"}, {1, "D\\PEF"}}));
    QCOMPARE(draw(split.ascii()), plain);
}

void TestDxfDraw::sizes()
{
    Dxf wide;
    wide.add(line(0, 0, 100, 10));
    // Exactly the size asked for, drawn at it: the line reaches across.
    const QImage exact = draw(wide.ascii(), {QSize(300, 120), false});
    QCOMPARE(exact.size(), QSize(300, 120));
    // From (5, 74) to (295, 46): 2.9 pixels a unit, across the width.
    QVERIFY(brightness(brightest(exact, QPoint(20, 73), 3)) > 60);
    QVERIFY(brightness(brightest(exact, QPoint(280, 47), 3)) > 60);
    QVERIFY(brightness(brightest(exact, QPoint(150, 20), 3)) < 60);
    // A thumbnail takes the drawing's proportions.
    const QImage thumb = draw(wide.ascii(), {QSize(256, 256), true});
    QCOMPARE(thumb.width(), 256);
    QVERIFY2(thumb.height() < 64, qPrintable(QString::number(thumb.height())));
    // Through the reader, a DXF without a stored picture is drawn at the size asked for.
    const auto preview = kestrune::drawing::readPreview(wide.ascii(), {QSize(123, 45), false});
    QVERIFY2(preview.ok(), qPrintable(preview.message));
    QCOMPARE(preview.origin, kestrune::drawing::Origin::DxfDrawn);
    QCOMPARE(QImage::fromData(preview.bmp, "BMP").size(), QSize(123, 45));
}

void TestDxfDraw::storedPictureWins()
{
    // A drawing with geometry and a stored picture: the stored one is used.
    const QByteArray withPicture = testdrawings::asciiDxf(testdrawings::dib(8, 4, 24));
    const auto stored = kestrune::drawing::readPreview(withPicture);
    QVERIFY(stored.ok());
    QCOMPARE(stored.origin, kestrune::drawing::Origin::DxfBmp);
    // The size reported is the stored picture's own, not a drawn size.
    QCOMPARE(stored.size, QSize(8, 4));
    const auto storedBinary = kestrune::drawing::readPreview(testdrawings::binaryDxf(testdrawings::dib(8, 4, 24)));
    QCOMPARE(storedBinary.origin, kestrune::drawing::Origin::DxfBmp);
    // Without it, the same geometry is drawn.
    const auto drawn = kestrune::drawing::readPreview(testdrawings::asciiDxf(QByteArray()));
    QVERIFY(drawn.ok());
    QCOMPARE(drawn.origin, kestrune::drawing::Origin::DxfDrawn);
    QCOMPARE(drawn.size, kestrune::drawing::kDefaultPictureSize);
}

void TestDxfDraw::sampleDrawings_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("origin");
    using kestrune::drawing::Origin;
    QTest::newRow("R14, ASCII, no picture") << "sample_r14.dxf" << int(Origin::DxfDrawn);
    QTest::newRow("R14, binary, no picture") << "bin_dxf_r14.dxf" << int(Origin::DxfDrawn);
    // A stored picture that cannot be used falls back to drawing the geometry.
    QTest::newRow("2000, broken picture") << "sample_2000.dxf" << int(Origin::DxfDrawn);
    QTest::newRow("2000, stored picture") << "2000_PolyLine3D.dxf" << int(Origin::DxfBmp);
    QTest::newRow("2013, stored picture") << "text_fonts.dxf" << int(Origin::DxfBmp);
    QTest::newRow("2013, binary, stored picture") << "text_fonts_binary.dxf" << int(Origin::DxfBmp);
}

void TestDxfDraw::sampleDrawings()
{
    QFETCH(QString, file);
    QFETCH(int, origin);
    const QString path = QStringLiteral(KESTRUNE_SHARED_DIR "/fixtures/drawings/") + file;
    if (!QFile::exists(path))
        QSKIP("sample drawings not present");
    // Fitted to the drawing at 256 wide.
    const auto preview = kestrune::drawing::readPreviewFile(QFile::encodeName(path), {QSize(256, 256), true});
    QVERIFY2(preview.ok(), qPrintable(preview.message));
    QCOMPARE(int(preview.origin), origin);
    if (origin == int(kestrune::drawing::Origin::DxfDrawn)) {
        // The whole drawing fitted: something drawn, and not all of it lit.
        const QImage image = QImage::fromData(preview.bmp, "BMP");
        const int litCount = litPixels(image);
        // More than 200 pixels lit but under half the picture: a drawing that is lit all over
        // fails as surely as an empty one.
        QVERIFY2(litCount > 200 && litCount < image.width() * image.height() / 2, qPrintable(QString::number(litCount)));
    }
}

void TestDxfDraw::hostile_data()
{
    QTest::addColumn<QByteArray>("dxf");
    // An empty limit demands only that drawing ends with a picture.
    QTest::addColumn<QString>("limit"); // the limit that must be reached, or empty

    {
        Dxf d;
        // A and B insert each other in 10×10 arrays, a cycle with no bottom; no particular limit
        // is demanded for it.
        d.block("A", ent("INSERT", {{2, "B"}, {70, "10"}, {71, "10"}, {44, "1"}, {45, "1"}}) + line(0, 0, 1, 1));
        d.block("B", ent("INSERT", {{2, "A"}, {70, "10"}, {71, "10"}, {44, "1"}, {45, "1"}}) + line(0, 0, 1, 1));
        d.add(ent("INSERT", {{2, "A"}, {41, "1000"}, {42, "1000"}}));
        QTest::newRow("blocks inserting each other") << d.ascii() << QString();
    }
    {
        // Each level a hundred times the one below: far more than can be drawn.
        Dxf d;
        d.block("L0", line(0, 0, 1, 0));
        // Each level is a 10×10 array of the one below, so L6 holds 100⁶ = 10¹² lines, and the
        // primitives limit must stop it.
        for (int i = 1; i <= 6; ++i)
            d.block("L" + QByteArray::number(i),
                    ent("INSERT", {{2, "L" + QByteArray::number(i - 1)}, {70, "10"}, {71, "10"}, {44, "2"}, {45, "2"}}));
        d.add(ent("INSERT", {{2, "L6"}}));
        QTest::newRow("a trillion lines by nesting") << d.ascii() << QStringLiteral("primitives");
    }
    {
        Dxf d;
        d.block("DEEP0", line(0, 0, 1, 1));
        // A chain of 40 plain inserts must be stopped by the nesting limit before it reaches
        // DEEP0.
        for (int i = 1; i < 40; ++i)
            d.block("DEEP" + QByteArray::number(i), ent("INSERT", {{2, "DEEP" + QByteArray::number(i - 1)}}));
        d.add(ent("INSERT", {{2, "DEEP39"}}));
        QTest::newRow("nesting too deep") << d.ascii() << QStringLiteral("nesting");
    }
    {
        Dxf d;
        // The insert is added before the block is defined, but all() still writes BLOCKS ahead of
        // ENTITIES. 32767 × 32767 is about 1.07 billion copies of a line and a circle.
        d.add(ent("INSERT", {{2, "X"}, {70, "32767"}, {71, "32767"}, {44, "1"}, {45, "1"}}));
        d.block("X", line(0, 0, 0.5, 0.5) + ent("CIRCLE", {{10, "0"}, {20, "0"}, {40, "0.2"}}));
        QTest::newRow("an array of a billion") << d.ascii() << QStringLiteral("primitives");
    }
    {
        // A million tiny lines, written out.
        QByteArray big = Dxf().ascii();
        QByteArray entities;
        entities.reserve(40 * 1000 * 1000);
        for (int i = 0; i < 1000000; ++i) {
            const QByteArray x = QByteArray::number(i % 1000), y = QByteArray::number(i / 1000);
            entities += "0\nLINE\n8\n0\n10\n" + x + "\n20\n" + y + "\n11\n" + x + ".5\n21\n" + y + ".5\n";
        }
        big.insert(big.indexOf("ENTITIES") + 10, entities);
        QTest::newRow("a million tiny lines") << big << QString();
    }
    {
        Dxf d;
        // Degree 30000 with only 4 knots and 2 control points: counts that cannot agree.
        Tags spline = ent("SPLINE", {{71, "30000"}, {72, "4"}, {73, "2"}});
        for (int i = 0; i < 4; ++i)
            spline += Tag{40, "0"};
        spline += Tags{{10, "0"}, {20, "0"}, {10, "100"}, {20, "100"}};
        d.add(spline);
        QTest::newRow("a spline of degree 30000") << d.ascii() << QString();
    }
    {
        Dxf d;
        // 4000 W's in one TEXT, and an MTEXT of 2000 unclosed braces followed by 2000 backslashes.
        d.add(ent("TEXT", {{10, "0"}, {20, "0"}, {40, "1"}, {1, QByteArray(4000, 'W')}}));
        d.add(ent("MTEXT", {{10, "0"}, {20, "0"}, {40, "1"}, {1, QByteArray(2000, '{') + QByteArray(2000, '\\')}}));
        QTest::newRow("text beyond all length") << d.ascii() << QString();
    }
    {
        Dxf d;
        // NaN, infinities and values near the double's limit. The ordinary line at the end must
        // still be read after them.
        d.add(ent("CIRCLE", {{10, "1e300"}, {20, "-1e300"}, {40, "1e308"}}));
        d.add(ent("LINE", {{10, "nan"}, {20, "inf"}, {11, "1e308"}, {21, "-1e308"}}));
        d.add(ent("ELLIPSE", {{10, "0"}, {20, "0"}, {11, "1e200"}, {21, "1e200"}, {40, "1e200"}}));
        d.add(ent("TEXT", {{10, "0"}, {20, "0"}, {40, "1e300"}, {1, "X"}}));
        d.add(line(0, 0, 10, 10));
        QTest::newRow("numbers out of all measure") << d.ascii() << QString();
    }
}

void TestDxfDraw::hostile()
{
    QFETCH(QByteArray, dxf);
    QFETCH(QString, limit);
    // It ends (the test's own time limit catches a hang; how fast it ends is
    // the benchmark's to say), with a picture and the limit it met.
    DrawReport report;
    const QImage image = draw(dxf, {QSize(kSide, kSide), false}, &report);
    QVERIFY(!image.isNull());
    // Reaching "time" first is accepted in place of the named limit, since a loaded machine may
    // reach it before the count or depth limit.
    if (!limit.isEmpty() && report.limit != QLatin1String("time"))
        QCOMPARE(report.limit, limit);
}

void TestDxfDraw::mutatedAndCut()
{
    // Every drawing of the table above, cut short and with bytes changed: each
    // reading ends, within its limits, with a picture or none.
    QList<QByteArray> seeds;
    {
        Dxf d;
        d.layer("L", 3);
        // One drawing using layer, block, array insert, bulges, spline, MTEXT codes and an edge
        // hatch, written both as ASCII and binary so that both readers are shaken.
        d.block("B", line(0, 0, 10, 0) + lwpolyline({{0, 0}, {5, 5}, {10, 0}}, true, {0.5, -1}));
        d.add(frame());
        d.add(ent("INSERT", {{2, "B"}, {10, "50"}, {20, "50"}, {70, "2"}, {71, "2"}, {44, "5"}, {45, "5"}}));
        d.add(ent("CIRCLE", {{10, "50"}, {20, "50"}, {40, "40"}}, "L"));
        d.add(ent("SPLINE", {{71, "2"}, {72, "6"}, {73, "3"}, {40, "0"}, {40, "0"}, {40, "0"}, {40, "1"}, {40, "1"},
                             {40, "1"}, {10, "10"}, {20, "10"}, {10, "50"}, {20, "90"}, {10, "90"}, {20, "10"}}));
        d.add(ent("MTEXT", {{10, "10"}, {20, "80"}, {40, "8"}, {1, "{\\C1;AB}\\PCD\\U+4E2D"}}));
        d.add(ent("HATCH", {{70, "1"}, {91, "1"}, {92, "1"}, {93, "2"}, {72, "1"}, {10, "20"}, {20, "50"},
                            {11, "80"}, {21, "50"}, {72, "2"}, {10, "50"}, {20, "50"}, {40, "30"}, {50, "0"},
                            {51, "180"}, {73, "1"}, {97, "0"}}));
        seeds << d.ascii() << d.binary();
    }
    // A fixed seed makes every run mutate the same way, so a failure can be repeated.
    QRandomGenerator random(20261213);
    int runs = 0;
    QElapsedTimer clock;
    clock.start();
    for (const QByteArray &seed : seeds) {
        // Every prefix 7 bytes apart, starting from the empty one, which also cuts binary values
        // and tags in two.
        for (qsizetype cut = 0; cut < seed.size(); cut += 7) {
            draw(seed.left(cut));
            ++runs;
        }
        // 1500 mutated copies per seed, each with 1 to 8 changes.
        for (int i = 0; i < 1500; ++i) {
            QByteArray m = seed;
            const int changes = 1 + int(random.bounded(8));
            for (int c = 0; c < changes; ++c) {
                const qsizetype at = qsizetype(random.bounded(quint32(m.size())));
                switch (random.bounded(3)) {
                case 0:
                    // Overwrite one byte with any value.
                    m[at] = char(random.bounded(256));
                    break;
                case 1:
                    // Remove 1 to 16 bytes.
                    m.remove(at, 1 + qsizetype(random.bounded(16)));
                    break;
                default:
                    // Insert 1 to 64 bytes copied from elsewhere in the same drawing, so the
                    // garbage looks like real tags; mid() clips a run that reaches past the end.
                    m.insert(at, m.mid(qsizetype(random.bounded(quint32(m.size()))), 1 + qsizetype(random.bounded(64))));
                    break;
                }
            }
            DrawReport report;
            // Nothing is asserted about the result: the test fails only if drawing crashes or does
            // not end.
            draw(m, {QSize(kSide, kSide), false}, &report);
            ++runs;
        }
    }
    // The count and time are only printed, never checked.
    qInfo("%d drawings in %lld ms", runs, qint64(clock.elapsed()));
}

void TestDxfDraw::hugeSparseFile()
{
    // 20 GiB that take no room: a DXF start, then nothing but zeros.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("huge.dxf")));
    Dxf d;
    d.add(line(0, 0, 100, 100));
    // The text up to the ENDSEC that is followed by EOF, which is the entities section's own. It
    // stops just after that tag's "  0" code line, so the zeros arrive where its value should be.
    const QByteArray start = d.ascii().left(d.ascii().indexOf("ENDSEC\r\n  0\r\nEOF"));
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    QVERIFY(fd >= 0);
    QCOMPARE(::write(fd, start.constData(), size_t(start.size())), ssize_t(start.size()));
    // Extending with ftruncate adds zeros that take no disk room only where the file system
    // supports sparse files; if extending fails the test is skipped.
    if (::ftruncate(fd, 20LL * 1024 * 1024 * 1024) != 0) {
        ::close(fd);
        QSKIP("no sparse files here");
    }
    ::close(fd);
    // It ends with what was read before the zeros, drawn: the read size is
    // bounded, not the file's.
    const auto preview = kestrune::drawing::readPreviewFile(path);
    QVERIFY2(preview.ok(), qPrintable(preview.message));
    // The line read before the zeros must still be drawn, so the reader stops on the zeros and
    // does not fail the whole file.
    QCOMPARE(preview.origin, kestrune::drawing::Origin::DxfDrawn);
}

QTEST_MAIN(TestDxfDraw)
#include "test_dxfdraw.moc"
