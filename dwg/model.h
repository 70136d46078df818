// What the DWG reader keeps of a drawing: plain values, no behaviour, shaped
// like the DXF side's model so that one renderer can draw both.
//
// Coordinates are as stored: points of planar entities (arcs, circles,
// lightweight and 2D polylines, texts, solids, hatches, inserts) are in the
// entity's object coordinate system given by `extrusion`; the others (lines,
// 3D polylines, 3D faces, ellipses, splines, points, leaders) in world
// coordinates. Angles are in radians.
#pragma once

#include "dwg/bits.h"

#include <QString>

#include <cstdint>
#include <map>
#include <vector>

namespace kestrune::dwg {

struct Color {
    enum class Kind : std::uint8_t { ByLayer, ByBlock, Index, True };
    Kind kind = Kind::ByLayer;
    int index = 7;          // Index: 1..255
    std::uint32_t rgb = 0;  // True: 0xRRGGBB
};

enum class EntityType : std::uint8_t {
    Line,
    Arc,
    Circle,
    Ellipse,
    LwPolyline,
    Polyline2D,   // also the faces and meshes of the old polyline, as outlines
    Polyline3D,
    Spline,
    Point,
    Solid,
    Trace,
    Face3D,
    Text,
    MText,
    Attrib,
    AttDef,
    Insert,
    Dimension,
    Hatch,
    Leader,
};

// A polyline vertex; bulge = tan(included angle / 4) of the arc to the next.
struct Vertex {
    Vec3 point;
    double bulge = 0;
    double startWidth = 0, endWidth = 0;
};

struct HatchEdge {
    enum class Kind : std::uint8_t { Line, Arc, EllipseArc, Spline };
    Kind kind = Kind::Line;
    Vec3 a, b;          // Line: ends; Arc: a = centre; EllipseArc: a = centre, b = major axis end (relative)
    double radius = 0;  // Arc
    double ratio = 1;   // EllipseArc: minor / major
    double start = 0, end = 0;
    bool ccw = true;
    int degree = 0;     // Spline
    std::vector<double> knots, weights;
    std::vector<Vec3> controlPoints;
};

struct HatchPath {
    bool polyline = false;       // vertices with bulges, else edges
    bool closed = true;
    std::vector<Vertex> vertices;
    std::vector<HatchEdge> edges;
};

struct Entity {
    EntityType type = EntityType::Line;
    std::uint64_t handle = 0;
    std::uint64_t layer = 0;     // handle of its Layer
    Color color;
    bool invisible = false;
    Vec3 extrusion{0, 0, 1};
    double thickness = 0;

    // Line: 2 ends; Solid/Trace/Face3D: 4 corners (3rd == 4th for triangles);
    // Point: 1; Leader: its vertices; Spline: control points.
    std::vector<Vec3> points;
    // LwPolyline, Polyline2D, Polyline3D.
    std::vector<Vertex> vertices;
    bool closed = false;

    // Arc, Circle, Ellipse; Ellipse: majorAxis relative to centre,
    // ratio = minor / major, angles are parameters.
    Vec3 center;
    double radius = 0;
    double startAngle = 0, endAngle = 0;
    Vec3 majorAxis;
    double ratio = 1;

    // Spline.
    int degree = 0;
    std::vector<double> knots, weights;
    std::vector<Vec3> fitPoints;

    // Text, Attrib, AttDef: insertion, alignment, alignments as in DXF
    // (hAlign 72, vAlign 73). MText: insertion, xAxis, rectWidth,
    // attachment (71). text is decoded; for MText still with its format codes.
    QString text;
    QString tag;
    Vec3 insertion, alignment, xAxis{1, 0, 0};
    double height = 0, rotation = 0, widthFactor = 1, oblique = 0, rectWidth = 0;
    int hAlign = 0, vAlign = 0, attachment = 1;

    // Insert (also MINSERT), Dimension (its picture lives in `block`).
    std::uint64_t block = 0;     // handle of the Block
    Vec3 scale{1, 1, 1};
    int columns = 1, rows = 1;
    double columnSpacing = 0, rowSpacing = 0;
    std::vector<Entity> attribs;

    // Hatch.
    bool solidFill = false;
    QString pattern;
    std::vector<HatchPath> paths;
};

struct Layer {
    std::uint64_t handle = 0;
    QString name;
    Color color;                 // its own colour, never by layer or by block
    bool off = false;
    bool frozen = false;
};

struct Block {
    std::uint64_t handle = 0;    // of its block record
    QString name;
    Vec3 base;
    bool anonymous = false;
    bool xref = false;
    std::vector<Entity> entities;
};

enum class Status : std::uint8_t {
    Ok,          // everything found was read
    Partial,     // some of it: see `error`
    NotDwg,      // not a DWG at all
    Unsupported, // a DWG of a version this reader does not know
    Failed,      // a DWG but nothing drawable could be read: see `error`
};

struct Drawing {
    Status status = Status::Failed;
    QString error;               // what stopped or limited the reading, English
    Version version = Version::Unknown;
    QString versionName;         // "AC1015"
    int codePage = 0;            // as stored (30 = ANSI_1252, 39 = ANSI_936)
    bool hasExtents = false;     // from the header, model space
    Vec3 extMin, extMax;
    std::map<std::uint64_t, Layer> layers;
    std::map<std::uint64_t, Block> blocks; // by block record handle, model space included
    std::uint64_t modelSpace = 0;          // block record of model space
    std::vector<Entity> entities;          // of model space, in file order
    // How many of each kind were read, model space and blocks, for tests
    // and reports: DXF-like names ("LINE", "LWPOLYLINE"...).
    std::map<QString, int> counts;
};

} // namespace kestrune::dwg
