// A drawing's model space as the painter and the text listing take it: what a
// format reader (DXF today; DWG beside it) fills, and nothing that depends on
// the file it came from.
//
// Plain data. The entities are kept compact, all their numbers in one list,
// because a large drawing holds millions of them; each kind's numbers are laid
// out as described at Kind. Blocks are ranges of the same entity list.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <utility>
#include <vector>

namespace kestrune::drawing {

// What an entity is, and the numbers it has in Model::nums (after the six of
// its plane when it has Flag::HasOcs). Points are x, y in the coordinates of
// its plane; angles in radians unless said.
enum class Kind : quint8 {
    // x1 y1 x2 y2
    Line,
    // (x y bulge)…: vertices joined by straight segments, or by an arc where a
    // vertex's bulge is not 0 (the tangent of a quarter of the arc's angle,
    // positive turning counter-clockwise towards the next vertex).
    // Flag::Closed joins the last to the first. Splines and leaders come
    // already turned into such points (bulges 0).
    Poly,
    // cx cy ax ay bx by t0 t1: centre + a·cos t + b·sin t for t from t0 to t1
    // (t0 < t1, at most 2π apart). Circles and arcs have a = (r, 0), b = (0, r).
    Ellipse,
    // loops, then for each loop: count, x y…; filled with Flag::Solid (odd-even),
    // else outlined. Solids, traces, hatches.
    Fill,
    // text x y height angle(degrees) widthFactor halign(0 left, 1 centre, 2 right)
    // valign(0 baseline, 1 bottom, 2 middle, 3 top) wrapWidth(0: none).
    // text is an index into Model::texts. Flag::Mtext: a paragraph text,
    // anchored at its attachment point; else a line text.
    Text,
    // x y
    Point,
    // block x y scaleX scaleY rotation(degrees) columns rows columnSpacing rowSpacing:
    // block is an index into Model::blocks. Flag::NoBase: the block's base
    // point is not subtracted (a dimension's picture, in drawing coordinates).
    Insert,
};

enum Flag : quint8 {
    Closed = 1,
    // The first six numbers are the affine map (m11 m12 m21 m22 dx dy, as
    // QTransform takes them) from the entity's plane to the drawing's XY plane.
    HasOcs = 2,
    Mtext = 4,
    NoBase = 8,
    Solid = 16,
    // A text that is listed but not drawn (an invisible attribute, a text
    // without a height); kept only when the reader is asked for them.
    Hidden = 32,
};

// Colours: an ACI index (0 by block, 256 by layer, 1–255 the palette) or, with
// kTrueColor set, 0xRRGGBB.
inline constexpr quint32 kTrueColor = 0x80000000u;
inline constexpr quint32 kByBlock = 0;
inline constexpr quint32 kByLayer = 256;

struct Entity {
    Kind kind;
    quint8 flags;  // Flag bits
    quint16 layer; // index into Model::layers
    quint32 color;
    quint32 first; // its numbers are Model::nums[first, first + count)
    quint32 count;
};

struct Layer {
    quint32 color = 7;
    bool off = false;
    bool frozen = false;
};

struct Block {
    quint32 first = 0; // its entities are Model::entities[first, end)
    quint32 end = 0;
    double baseX = 0;
    double baseY = 0;
    bool defined = false; // false: only named (by an insert), never defined
};

struct Model {
    std::vector<Entity> entities;
    std::vector<double> nums;
    std::vector<QString> texts; // plain text: formatting codes already taken out
    qint64 textChars = 0;
    // Layer 0 is always there, first.
    std::vector<Layer> layers{Layer{}};
    QHash<QByteArray, int> layerIndex{{"0", 0}}; // names in upper case
    std::vector<Block> blocks;
    QHash<QByteArray, int> blockIndex; // names in upper case
    // Model space: these ranges of entities (block definitions lie between them).
    std::vector<std::pair<quint32, quint32>> modelRanges;
    // The extents the file states, when it states sane ones: min x, min y, max x, max y.
    bool hasExtents = false;
    double ext[4] = {0, 0, 0, 0};
};

} // namespace kestrune::drawing
