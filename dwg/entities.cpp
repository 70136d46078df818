// The entities' own data: geometry, texts, blocks inserted.
#include "dwg/objectreader.h"

#include <cmath>

namespace kestrune::dwg::detail {

// Reads one entity's type-specific fields into e according to c.type, or into out for vertices and
// polyface faces. Fields come in the order each type stores them: numbers and flags from r,
// strings from s through text(), handles from h. Fields that are not kept are still read, so the
// ones after them stay in place, and counts are checked by the count lambda before each loop. The
// result is false for an unhandled type, or when r or h report an error at the end; BLOCK, ENDBLK
// and SEQEND return true without out.drawable, and every other handled type that reads cleanly
// sets it.
bool ObjectReader::readEntity(BitReader &r, BitReader &s, BitReader &h, const Common &c, Parsed &out, Entity &e)
{
    const qint64 maxVertices = m_budget.limits.vertices;
    // On a bad count, r is marked in error so the final check rejects the entity, and each caller
    // then breaks off the loop the count guards. A count of 0 always passes.
    auto count = [&](std::uint64_t n) -> bool {
        // Every element takes at least a bit: a count beyond the bits left lies.
        if (n > std::uint64_t(maxVertices) || n > r.remaining()) {
            r.setError();
            return false;
        }
        return true;
    };

    switch (c.type) {
    case kText:
    case kAttrib:
    case kAttdef: {
        e.type = c.type == kText ? EntityType::Text : c.type == kAttrib ? EntityType::Attrib : EntityType::AttDef;
        // When at(Version::R2000) is false, every field is present; otherwise each set bit of df
        // below leaves one field out.
        if (!at(Version::R2000)) {
            const double elevation = r.BD();
            e.insertion = r.RD2();
            e.alignment = r.RD2();
            // Both points take the one elevation as their z.
            e.insertion.z = e.alignment.z = elevation;
            e.extrusion = r.BD3();
            e.thickness = r.BD();
            e.oblique = r.BD();
            e.rotation = r.BD();
            e.height = r.BD();
            e.widthFactor = r.BD();
            e.text = text(s);
            (void)r.BS();
            e.hAlign = r.BS();
            e.vAlign = r.BS();
        } else {
            // Bit 1 means no elevation (taken as 0), bit 2 means the alignment equals the
            // insertion, 4, 8 and 0x10 drop oblique, rotation and width factor, 0x20 drops the
            // skipped value, and 0x40 and 0x80 drop the two alignments. A field left out keeps e's
            // prior value. Example: df 0x03 gives elevation 0 and alignment = insertion.
            const int df = r.RC();
            const double elevation = (df & 1) ? 0.0 : r.RD();
            e.insertion = r.RD2();
            e.alignment = (df & 2) ? e.insertion : r.DD2(e.insertion);
            e.insertion.z = e.alignment.z = elevation;
            e.extrusion = r.BE();
            e.thickness = r.BT();
            if (!(df & 4)) e.oblique = r.RD();
            if (!(df & 8)) e.rotation = r.RD();
            e.height = r.RD();
            if (!(df & 0x10)) e.widthFactor = r.RD();
            e.text = text(s);
            if (!(df & 0x20)) (void)r.BS();
            if (!(df & 0x40)) e.hAlign = r.BS();
            if (!(df & 0x80)) e.vAlign = r.BS();
        }
        if (c.type != kText) {
            int kind = 1;
            // Only when at(Version::R2018) holds is there a kind byte; otherwise kind stays 1 and
            // the tag and flags are always read.
            if (at(Version::R2010))
                (void)r.RC();
            if (at(Version::R2018))
                kind = r.RC();
            // Multi-line attributes carry an MTEXT first; their tag and
            // flags are not needed for drawing.
            if (kind <= 1) {
                const QString tag = text(s);
                // An ATTDEF's tag is read to keep the fields after it in place, but it is not
                // kept.
                if (c.type == kAttrib)
                    e.tag = tag;
                (void)r.BS(); // field length
                // An invisible attribute is still listed among the texts.
                if (r.RC() & 1)
                    e.invisible = true;
            }
        }
        break;
    }
    case kInsert:
    case kMinsert: {
        e.type = EntityType::Insert;
        e.insertion = r.BD3();
        if (!at(Version::R2000)) {
            e.scale = r.BD3();
        } else {
            // The scale's form, in two bits: 0 stores all three, 1 makes x equal 1, 2 stores one
            // value for all, and 3 makes all of them 1. Example: form 2 with 2.5 gives (2.5, 2.5,
            // 2.5).
            switch (r.BB()) {
            case 0: e.scale.x = r.RD(); e.scale.y = r.DD(e.scale.x); e.scale.z = r.DD(e.scale.x); break;
            case 1: e.scale.x = 1.0; e.scale.y = r.DD(1.0); e.scale.z = r.DD(1.0); break;
            case 2: e.scale.x = e.scale.y = e.scale.z = r.RD(); break;
            default: e.scale = {1, 1, 1}; break;
            }
        }
        e.rotation = r.BD();
        e.extrusion = r.BD3();
        const bool hasAttribs = r.B();
        std::uint32_t owned = 0;
        if (at(Version::R2004) && hasAttribs)
            owned = r.BL();
        if (c.type == kMinsert) {
            // Raised to at least 1, so a zero count still places one copy.
            e.columns = std::max<int>(1, r.BS());
            e.rows = std::max<int>(1, r.BS());
            e.columnSpacing = r.BD();
            e.rowSpacing = r.BD();
        }
        (void)owned;
        e.block = h.H().resolve(c.handle);
        break;
    }
    case kVertex2D: {
        out.vertexFlags = r.RC();
        Vertex v;
        v.point = r.BD3();
        const double sw = r.BD();
        // A negative start width stands for both widths, and no end width is stored: -0.5 gives
        // 0.5 and 0.5.
        if (sw < 0) {
            v.startWidth = v.endWidth = -sw;
        } else {
            v.startWidth = sw;
            v.endWidth = r.BD();
        }
        v.bulge = r.BD();
        out.vertex = v;
        break;
    }
    case kVertex3D:
    case kVertexMesh:
    case kVertexPface: {
        out.vertexFlags = r.RC();
        out.vertex.point = r.BD3();
        break;
    }
    case kVertexPfaceFace:
        // Each index is narrowed to 16 signed bits, so 0xFFFE becomes -2.
        for (int &i : out.faceIndex)
            i = std::int16_t(r.BS());
        break;
    case kPolyline2D: {
        e.type = EntityType::Polyline2D;
        const int flags = r.BS();
        (void)r.BS();
        (void)r.BD();
        (void)r.BD();
        e.thickness = r.BT();
        const double elevation = r.BD();
        e.extrusion = r.BE();
        e.closed = flags & 1;
        e.center.z = elevation; // applied to the vertices when gathered
        break;
    }
    case kPolyline3D: {
        e.type = EntityType::Polyline3D;
        (void)r.RC();
        e.closed = r.RC() & 1;
        break;
    }
    case kPolylinePface:
        e.type = EntityType::Face3D;
        (void)r.BS();
        (void)r.BS();
        break;
    case kPolylineMesh: {
        e.type = EntityType::Polyline3D;
        const int flags = r.BS();
        (void)r.BS();
        // The mesh's M and N counts go to out, not to e.
        out.meshM = r.BS();
        out.meshN = r.BS();
        e.closed = flags & 1;
        e.center.x = (flags & 32) ? 1 : 0; // closed in N
        break;
    }
    case kArc:
    case kCircle:
        e.type = c.type == kArc ? EntityType::Arc : EntityType::Circle;
        e.center = r.BD3();
        e.radius = r.BD();
        e.thickness = r.BT();
        e.extrusion = r.BE();
        if (c.type == kArc) {
            e.startAngle = r.BD();
            e.endAngle = r.BD();
        } else {
            // A circle keeps e's start angle and ends at 2π, a full turn.
            e.endAngle = 2 * M_PI;
        }
        break;
    case kLine: {
        e.type = EntityType::Line;
        Vec3 a, b;
        if (!at(Version::R2000)) {
            a = r.BD3();
            b = r.BD3();
        } else {
            // With the flag set, both z values stay at Vec3's default. The coordinates alternate,
            // a's before b's, x before y before z.
            const bool zZero = r.B();
            a.x = r.RD();
            b.x = r.DD(a.x);
            a.y = r.RD();
            b.y = r.DD(a.y);
            if (!zZero) {
                a.z = r.RD();
                b.z = r.DD(a.z);
            }
        }
        e.points = {a, b};
        e.thickness = r.BT();
        e.extrusion = r.BE();
        break;
    }
    case kPoint: {
        e.type = EntityType::Point;
        Vec3 p;
        p.x = r.BD();
        p.y = r.BD();
        p.z = r.BD();
        e.points = {p};
        e.thickness = r.BT();
        e.extrusion = r.BE();
        break;
    }
    case kFace3D: {
        e.type = EntityType::Face3D;
        Vec3 p[4];
        if (!at(Version::R2000)) {
            for (Vec3 &q : p)
                q = r.BD3();
            (void)r.BS();
        } else {
            // noFlags drops the trailing flag value, and zZero leaves the first corner's z at its
            // default; each later corner is read with the previous corner passed to DD3.
            const bool noFlags = r.B();
            const bool zZero = r.B();
            p[0].x = r.RD();
            p[0].y = r.RD();
            if (!zZero)
                p[0].z = r.RD();
            p[1] = r.DD3(p[0]);
            p[2] = r.DD3(p[1]);
            p[3] = r.DD3(p[2]);
            if (!noFlags)
                (void)r.BS();
        }
        e.points.assign(p, p + 4);
        break;
    }
    case kSolid:
    case kTrace: {
        e.type = c.type == kSolid ? EntityType::Solid : EntityType::Trace;
        e.thickness = r.BT();
        const double elevation = r.BD();
        // The four corners are stored in 2D and all share the elevation read before them.
        for (int i = 0; i < 4; ++i) {
            Vec3 p = r.RD2();
            p.z = elevation;
            e.points.push_back(p);
        }
        e.extrusion = r.BE();
        break;
    }
    case kEllipse:
        e.type = EntityType::Ellipse;
        e.center = r.BD3();
        e.majorAxis = r.BD3();
        e.extrusion = r.BD3();
        e.ratio = r.BD();
        e.startAngle = r.BD();
        e.endAngle = r.BD();
        break;
    case kSpline: {
        e.type = EntityType::Spline;
        int scenario = int(r.BL());
        // When at(Version::R2013) holds, the two values after the scenario can override it,
        // knotParam last: flags1 bit 0 together with knotParam 15 still gives scenario 1.
        if (at(Version::R2013)) {
            const std::uint32_t flags1 = r.BL();
            const std::uint32_t knotParam = r.BL();
            if (flags1 & 1)
                scenario = 2;
            if (knotParam == 15)
                scenario = 1;
        }
        e.degree = int(r.BL());
        // Scenario 2 keeps only fit points and scenario 1 knots and control points; any other
        // value fails the entity.
        if (scenario == 2) {
            (void)r.BD();
            (void)r.BD3();
            (void)r.BD3();
            const std::uint32_t nFit = r.BL();
            if (!count(nFit))
                break;
            for (std::uint32_t i = 0; i < nFit && !r.error(); ++i)
                e.fitPoints.push_back(r.BD3());
        } else if (scenario == 1) {
            (void)r.B();
            e.closed = r.B();
            (void)r.B();
            (void)r.BD();
            (void)r.BD();
            const std::uint32_t nKnots = r.BL();
            const std::uint32_t nCtrl = r.BL();
            const bool weighted = r.B();
            if (!count(nKnots) || !count(nCtrl))
                break;
            for (std::uint32_t i = 0; i < nKnots && !r.error(); ++i)
                e.knots.push_back(r.BD());
            for (std::uint32_t i = 0; i < nCtrl && !r.error(); ++i) {
                e.points.push_back(r.BD3());
                // A weight, when present, follows its control point, so points and weights pair up
                // one to one.
                if (weighted)
                    e.weights.push_back(r.BD());
            }
        } else {
            r.setError();
        }
        break;
    }
    case kMText: {
        e.type = EntityType::MText;
        e.insertion = r.BD3();
        e.extrusion = r.BD3();
        e.xAxis = r.BD3();
        e.rectWidth = r.BD();
        // At R2007 an extra value sits before the height.
        if (at(Version::R2007))
            (void)r.BD();
        e.height = r.BD();
        e.attachment = r.BS();
        (void)r.BS();
        (void)r.BD();
        (void)r.BD();
        e.text = text(s);
        break;
    }
    case kLeader: {
        e.type = EntityType::Leader;
        (void)r.B();
        (void)r.BS();
        (void)r.BS();
        const std::uint32_t n = r.BL();
        if (!count(n))
            break;
        for (std::uint32_t i = 0; i < n && !r.error(); ++i)
            e.points.push_back(r.BD3());
        break;
    }
    case kLwPolyline: {
        e.type = EntityType::LwPolyline;
        const int flags = r.BS();
        // Flag bits: 4 constant width, 8 elevation, 2 thickness, 1 extrusion, 16 bulge count, 32
        // width count, 1024 id count (only at R2010), and 512 closed.
        double constWidth = 0, elevation = 0;
        if (flags & 4) constWidth = r.BD();
        if (flags & 8) elevation = r.BD();
        if (flags & 2) e.thickness = r.BD();
        if (flags & 1) e.extrusion = r.BD3();
        const std::uint32_t nPoints = r.BL();
        const std::uint32_t nBulges = (flags & 16) ? r.BL() : 0;
        const std::uint32_t nIds = (at(Version::R2010) && (flags & 1024)) ? r.BL() : 0;
        const std::uint32_t nWidths = (flags & 32) ? r.BL() : 0;
        if (!count(nPoints) || !count(nBulges) || !count(nIds) || !count(nWidths))
            break;
        e.closed = flags & 512;
        // Sized up front; a read error midway leaves the later vertices at their defaults, and the
        // entity is then rejected.
        e.vertices.resize(nPoints);
        for (std::uint32_t i = 0; i < nPoints && !r.error(); ++i) {
            Vertex &v = e.vertices[i];
            // Once at(Version::R2000) holds, every point after the first is read with the previous
            // point passed to DD2.
            if (!at(Version::R2000) || i == 0)
                v.point = r.RD2();
            else
                v.point = r.DD2(e.vertices[i - 1].point);
            v.point.z = elevation;
            v.startWidth = v.endWidth = constWidth;
        }
        for (std::uint32_t i = 0; i < nBulges && !r.error(); ++i) {
            const double b = r.BD();
            // Bulges beyond the point count are read and dropped so that the fields after them
            // stay in step: 3 points with 4 bulges lose the fourth. Widths at 907 are treated the
            // same way.
            if (i < nPoints)
                e.vertices[i].bulge = b;
        }
        for (std::uint32_t i = 0; i < nIds && !r.error(); ++i)
            (void)r.BL();
        for (std::uint32_t i = 0; i < nWidths && !r.error(); ++i) {
            const double a = r.BD(), b = r.BD();
            if (i < nPoints) {
                e.vertices[i].startWidth = a;
                e.vertices[i].endWidth = b;
            }
        }
        break;
    }
    case kHatch: {
        e.type = EntityType::Hatch;
        // When at(Version::R2004) holds, the gradient fields come first; they are read and
        // dropped, four values for each colour plus a name from s.
        if (at(Version::R2004)) {
            (void)r.BL();
            (void)r.BL();
            (void)r.BD();
            (void)r.BD();
            (void)r.BL();
            (void)r.BD();
            const std::uint32_t nColors = r.BL();
            if (!count(nColors))
                break;
            for (std::uint32_t i = 0; i < nColors && !r.error(); ++i) {
                (void)r.BD();
                (void)r.BS();
                (void)r.BL();
                (void)r.RC();
            }
            (void)text(s);
        }
        const double elevation = r.BD();
        e.extrusion = r.BD3();
        e.pattern = text(s);
        e.solidFill = r.B();
        (void)r.B();
        const std::uint32_t nPaths = r.BL();
        if (!count(nPaths))
            break;
        for (std::uint32_t p = 0; p < nPaths && !r.error(); ++p) {
            HatchPath path;
            const std::uint32_t flags = r.BL();
            // Flag bit 2 marks a polyline path; otherwise the path is a list of edges.
            if (!(flags & 2)) {
                const std::uint32_t nSeg = r.BL();
                // This break leaves the path loop itself, and with r in error the entity is
                // rejected.
                if (!count(nSeg))
                    break;
                for (std::uint32_t k = 0; k < nSeg && !r.error(); ++k) {
                    HatchEdge edge;
                    // Edge kind 1 is a line, 2 a circular arc, 3 an elliptic arc and 4 a spline;
                    // any other kind marks r in error, though the edge is still added.
                    const int kind = r.RC();
                    switch (kind) {
                    case 1:
                        edge.kind = HatchEdge::Kind::Line;
                        edge.a = r.RD2();
                        edge.b = r.RD2();
                        break;
                    case 2:
                        edge.kind = HatchEdge::Kind::Arc;
                        edge.a = r.RD2();
                        edge.radius = r.BD();
                        edge.start = r.BD();
                        edge.end = r.BD();
                        edge.ccw = r.B();
                        break;
                    case 3:
                        edge.kind = HatchEdge::Kind::EllipseArc;
                        edge.a = r.RD2();
                        edge.b = r.RD2();
                        edge.ratio = r.BD();
                        edge.start = r.BD();
                        edge.end = r.BD();
                        edge.ccw = r.B();
                        break;
                    case 4: {
                        edge.kind = HatchEdge::Kind::Spline;
                        edge.degree = int(r.BL());
                        const bool rational = r.B();
                        (void)r.B();
                        const std::uint32_t nK = r.BL(), nC = r.BL();
                        // A failed count leaves the switch; the edge is still added, and the error
                        // ends the edge loop.
                        if (!count(nK) || !count(nC))
                            break;
                        for (std::uint32_t i = 0; i < nK && !r.error(); ++i)
                            edge.knots.push_back(r.BD());
                        for (std::uint32_t i = 0; i < nC && !r.error(); ++i) {
                            edge.controlPoints.push_back(r.RD2());
                            if (rational)
                                edge.weights.push_back(r.BD());
                        }
                        // At R2010 a non-zero fit count brings that many 2D points and then two
                        // more 2D values, all of them dropped.
                        if (at(Version::R2010)) {
                            const std::uint32_t nFit = r.BL();
                            if (nFit) {
                                if (!count(nFit))
                                    break;
                                for (std::uint32_t i = 0; i < nFit; ++i)
                                    (void)r.RD2();
                                (void)r.RD2();
                                (void)r.RD2();
                            }
                        }
                        break;
                    }
                    default:
                        r.setError();
                        break;
                    }
                    path.edges.push_back(std::move(edge));
                }
            } else {
                path.polyline = true;
                const bool bulges = r.B();
                path.closed = r.B();
                const std::uint32_t n = r.BL();
                if (!count(n))
                    break;
                for (std::uint32_t i = 0; i < n && !r.error(); ++i) {
                    Vertex v;
                    v.point = r.RD2();
                    // Polyline paths store 2D points, and their z is the hatch's elevation.
                    v.point.z = elevation;
                    if (bulges)
                        v.bulge = r.BD();
                    path.vertices.push_back(v);
                }
            }
            (void)r.BL(); // its boundary objects, in the handles
            e.paths.push_back(std::move(path));
        }
        break;
    }
    default:
        // Only the block handle is kept; the handle before it is read so that the block's handle
        // is the one taken.
        if (c.type >= kDimFirst && c.type <= kDimLast) {
            e.type = EntityType::Dimension;
            (void)h.H(); // dimension style
            e.block = h.H().resolve(c.handle);
            break;
        }
        // These carry nothing to draw but are not failures, so true is returned without setting
        // out.drawable.
        if (c.type == kBlock || c.type == kEndblk || c.type == kSeqend)
            return true;
        return false;
    }
    if (r.error() || h.error()) {
        // Geometry read past its object: not to be trusted.
        return false;
    }
    // Vertices and polyface faces reach this point too and are marked drawable like the entities.
    out.drawable = true;
    return true;
}

} // namespace kestrune::dwg::detail
