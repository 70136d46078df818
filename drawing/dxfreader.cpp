// A DXF's tables, blocks and entities read into the model: its model space,
// the blocks it inserts, its layers and the texts as plain text.
#include "drawing/dxfreader.h"

#include "drawing/curves.h"
#include "drawing/dxfrecord.h"
#include "drawing/dxftext.h"
#include "drawing/geometry.h"

#include <QTransform>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace kestrune::drawing {

namespace {

using namespace dxf;

// Gathers one record's tags into m_rec and, when the next group 0 arrives, hands the finished
// record to finishRecord, which dispatches it by section and type; entities are appended to
// m_model.entities with their numbers in m_model.nums, and block definitions record the range of
// entities they span.
class Reader {
public:
    Reader(Model &model, Budget &budget, const ReadOptions &options)
        : m_model(model), m_budget(budget), m_options(options)
    {
    }

    // Reads records until the end, a break or a limit. False when it is no DXF.
    template <typename Tags>
    bool read(Tags &tags, Stream &stream);

private:
    void finishRecord();
    void header();
    void layer();
    void entity();
    int layerOf();
    int lookUpLayer(const QByteArray &upperName);
    void startSection(QByteArrayView name);
    quint32 colorOf();
    bool begin(Kind kind, const Record &r, bool ocs, double elevation);
    void push(double v) { m_model.nums.push_back(v); }
    void end();
    void polylineStart();
    void vertex();
    void finishPolyline();
    void lwpolyline();
    void spline();
    void hatch();
    void text(bool mtext, bool hidden);
    void insert(bool dimension);
    int blockNamed(QByteArrayView name);
    void arcPoints(double cx, double cy, double r, double a0, double a1, bool ccw, std::vector<double> &out);

    Model &m_model;
    Budget &m_budget;
    const ReadOptions &m_options;
    // The record being gathered; cleared at each group 0 after the previous one has been
    // dispatched.
    Record m_rec;
    TextDecoder m_decoder;
    Section m_section = Section::None;
    QByteArray m_lastLayerName;
    // Index of the layer named m_lastLayerName, or -1 when nothing is cached; layer() resets it so
    // a table entry cannot leave a stale match.
    int m_lastLayer = -1;
    QByteArray m_lastBlockName;
    int m_lastBlock = -1;
    int m_block = -1;        // the block being defined
    bool m_inBlock = false;
    // Index into m_model.entities where the open ENTITIES section began, or -1 while none is open.
    qint64 m_rangeStart = -1; // of the ENTITIES section
    // A POLYLINE waits for its VERTEX records and SEQEND.
    bool m_polyline = false;
    // Group 70 of the pending POLYLINE: bit 1 closed, bit 64 polyface mesh, and bits 8, 16 and 64
    // keep it out of its plane's coordinates.
    int m_polyFlags = 0;
    // Layer and colour are taken from the POLYLINE record itself, since the VERTEX records that
    // follow carry their own.
    int m_polyLayer = 0;
    quint32 m_polyColor = kByLayer;
    bool m_polyOcs = false;
    // Meaningful only while m_polyOcs is true.
    QTransform m_polyTransform;
    std::vector<double> m_vertices; // x, y, bulge
    std::vector<double> m_faces;    // polyface: vertex numbers, four each
    std::vector<double> m_points;   // polyface: its vertices' x, y
};

template <typename Tags>
bool Reader::read(Tags &tags, Stream &stream)
{
    Tag tag;
    // False until the first tag that is not a comment; that tag must be "0 SECTION", otherwise
    // read returns false and nothing is reported.
    bool started = false;
    qint64 count = 0;
    for (;;) {
        const Next n = tags.next(tag);
        if (n != Next::Tag)
            break;
        if (!started) {
            if (tag.code == 999)
                continue;
            if (tag.code != 0 || tag.view != "SECTION")
                return false;
            started = true;
            m_budget.report->dxf = true;
        }
        // Every 4096 tags the time left and the bytes read are checked; either limit ends the read
        // with what has been gathered so far.
        if ((++count & 4095) == 0) {
            if (!m_budget.timeLeft())
                break;
            if (stream.consumed() > limits::kReadBytes) {
                m_budget.limit("read");
                break;
            }
        }
        if (tag.code == 0) {
            // The record just completed is dispatched before m_rec is cleared for the one this
            // group 0 starts; an EOF record is never dispatched.
            finishRecord();
            if (m_budget.stop)
                break;
            m_rec.clear();
            m_rec.type = typeOf(tag.view);
            if (m_rec.type == Type::Eof)
                break;
            continue;
        }
        // Values are kept only where they are looked at.
        if ((m_section != Section::None && m_section != Section::Other) || m_rec.type == Type::Section)
            m_rec.add(tag);
    }
    // The last record is finished even when the tags break off, unless it was EOF.
    if (m_rec.type != Type::Eof)
        finishRecord();
    if (m_polyline)
        finishPolyline();
    // An ENTITIES section with no ENDSEC still gets its range, up to the last entity read.
    if (m_rangeStart >= 0)
        m_model.modelRanges.emplace_back(quint32(m_rangeStart), quint32(m_model.entities.size()));
    return started;
}

void Reader::startSection(QByteArrayView name)
{
    // Any name not listed becomes Other, and read then keeps no values for the records in it.
    m_section = name == "HEADER" ? Section::Header
                : name == "TABLES" ? Section::Tables
                : name == "BLOCKS" ? Section::Blocks
                : name == "ENTITIES" ? Section::Entities
                                     : Section::Other;
}

void Reader::finishRecord()
{
    const Type t = m_rec.type;
    if (t == Type::Section) {
        // The whole HEADER section arrives as this one SECTION record, since its variables hold no
        // group 0; header() reads them all from it.
        startSection(m_rec.str(2));
        if (m_section == Section::Header)
            header();
        else if (m_section == Section::Entities)
            m_rangeStart = qint64(m_model.entities.size());
        return;
    }
    if (t == Type::EndSec) {
        // ENDSEC ends any polyline still waiting for its SEQEND.
        if (m_polyline)
            finishPolyline();
        if (m_section == Section::Entities && m_rangeStart >= 0) {
            m_model.modelRanges.emplace_back(quint32(m_rangeStart), quint32(m_model.entities.size()));
            m_rangeStart = -1;
        }
        m_section = Section::None;
        return;
    }
    if (m_section == Section::Tables) {
        // Only LAYER records are read from the tables; other tables are passed over.
        if (t == Type::Layer)
            layer();
        return;
    }
    if (m_section == Section::Blocks) {
        if (t == Type::Block) {
            if (m_polyline)
                finishPolyline();
            m_inBlock = true;
            // blockNamed may already know the name from an earlier INSERT, which is why a block is
            // marked defined only when its ENDBLK is read.
            const int b = blockNamed(m_rec.str(2));
            // A second definition of one name is ignored: the first stays.
            m_block = b >= 0 && !m_model.blocks[size_t(b)].defined ? b : -1;
            if (m_block >= 0) {
                Block &block = m_model.blocks[size_t(m_block)];
                block.first = quint32(m_model.entities.size());
                block.baseX = m_rec.num(10);
                block.baseY = m_rec.num(20);
                if (!finite(block.baseX) || !finite(block.baseY))
                    block.baseX = block.baseY = 0;
            }
            return;
        }
        if (t == Type::EndBlk) {
            if (m_polyline)
                finishPolyline();
            if (m_block >= 0) {
                Block &block = m_model.blocks[size_t(m_block)];
                // The block's entities are those at [first, end) in m_model.entities.
                block.end = quint32(m_model.entities.size());
                block.defined = true;
            }
            m_block = -1;
            m_inBlock = false;
            return;
        }
        if (m_inBlock && m_block >= 0)
            entity();
        return;
    }
    if (m_section == Section::Entities)
        entity();
}

// Reads the HEADER variables: each group 9 names the variable that the groups after it belong to.
void Reader::header()
{
    // Variables: "9 $NAME" followed by its values.
    QByteArrayView name;
    double extMin[2] = {NAN, NAN};
    double extMax[2] = {NAN, NAN};
    for (const Item &it : m_rec.items) {
        if (it.code == 9) {
            name = m_rec.string(it);
            continue;
        }
        if (name == "$ACADVER" && it.code == 1)
            m_decoder.setVersion(m_rec.string(it).toByteArray());
        else if (name == "$DWGCODEPAGE" && it.code == 3)
            m_decoder.setCodePage(m_rec.string(it).toByteArray());
        else if ((name == "$EXTMIN" || name == "$EXTMAX") && (it.code == 10 || it.code == 20))
            (name == "$EXTMIN" ? extMin : extMax)[it.code == 10 ? 0 : 1] = it.num;
    }
    // The extents are kept only when all four values are finite, the minimum is not above the
    // maximum on either axis and at least one axis has width: (0,0)-(10,0) is kept, (5,5)-(5,5) is
    // not.
    if (finite(extMin[0]) && finite(extMin[1]) && finite(extMax[0]) && finite(extMax[1])
        && extMin[0] <= extMax[0] && extMin[1] <= extMax[1]
        && (extMax[0] > extMin[0] || extMax[1] > extMin[1])) {
        m_model.hasExtents = true;
        m_model.ext[0] = extMin[0];
        m_model.ext[1] = extMin[1];
        m_model.ext[2] = extMax[0];
        m_model.ext[3] = extMax[1];
    }
}

void Reader::layer()
{
    m_lastLayer = -1;
    // Layer names are upper-cased, so lookups ignore case.
    const QByteArray name = m_rec.str(2).toByteArray().toUpper();
    // The layer count stops at 65535 since an entity keeps its layer as a quint16.
    if (name.isEmpty() || m_model.layers.size() >= 65535)
        return;
    Layer l;
    // Group 62 defaults to 7; a negative value marks the layer off and its magnitude, clamped to
    // 0..256, is the colour.
    const int aci = toInt(m_rec.num(62, 7), 7);
    l.off = aci < 0;
    l.color = quint32(qBound(0, std::abs(aci), 256));
    // A group 420 replaces it with its low 24 bits marked by kTrueColor.
    if (m_rec.has(420))
        l.color = kTrueColor | (quint32(toInt(m_rec.num(420))) & 0xFFFFFF);
    l.frozen = (toInt(m_rec.num(70)) & 1) != 0;
    const auto found = m_model.layerIndex.constFind(name);
    // A name already known, from a repeated entry or from an entity seen earlier, keeps its index
    // and gets the new values.
    if (found != m_model.layerIndex.constEnd()) {
        m_model.layers[size_t(*found)] = l;
        return;
    }
    m_model.layerIndex.insert(name, int(m_model.layers.size()));
    m_model.layers.push_back(l);
}

int Reader::layerOf()
{
    // The cache is compared with the raw name, so a run on one layer skips the upper-casing and
    // the hash lookup.
    const QByteArrayView raw = m_rec.str(8);
    // Entities come in runs on one layer.
    if (m_lastLayer >= 0 && raw == m_lastLayerName)
        return m_lastLayer;
    const QByteArray name = raw.toByteArray().toUpper();
    // An entity without a layer name gets index 0, and the cache is left as it was.
    if (name.isEmpty())
        return 0;
    m_lastLayerName = raw.toByteArray();
    m_lastLayer = lookUpLayer(name);
    return m_lastLayer;
}

int Reader::lookUpLayer(const QByteArray &name)
{
    const auto found = m_model.layerIndex.constFind(name);
    if (found != m_model.layerIndex.constEnd())
        return *found;
    // A layer the table does not name: shown, in white.
    if (m_model.layers.size() >= 65535)
        return 0;
    m_model.layerIndex.insert(name, int(m_model.layers.size()));
    m_model.layers.push_back(Layer{});
    return int(m_model.layers.size() - 1);
}

quint32 Reader::colorOf()
{
    // A true colour in group 420 wins over group 62.
    if (m_rec.has(420))
        return kTrueColor | (quint32(toInt(m_rec.num(420))) & 0xFFFFFF);
    // The sign of group 62 is dropped, and anything above 256 falls back to kByLayer: -5 gives 5,
    // 300 gives kByLayer.
    const int aci = std::abs(toInt(m_rec.num(62, kByLayer), int(kByLayer)));
    return aci > 256 ? kByLayer : quint32(aci);
}

int Reader::blockNamed(QByteArrayView rawName)
{
    // Inserts of one block often come one after another.
    if (m_lastBlock >= 0 && rawName == m_lastBlockName)
        return m_lastBlock;
    const QByteArray name = rawName.toByteArray().toUpper();
    // An empty name gives -1, which callers take as no block.
    if (name.isEmpty())
        return -1;
    int index = -1;
    const auto found = m_model.blockIndex.constFind(name);
    if (found != m_model.blockIndex.constEnd()) {
        index = *found;
    } else {
        // A new name gets the next index and an empty block, up to limits::kEntities names.
        if (m_model.blocks.size() >= size_t(limits::kEntities))
            return -1;
        index = int(m_model.blocks.size());
        m_model.blockIndex.insert(name, index);
        m_model.blocks.emplace_back();
    }
    m_lastBlockName = rawName.toByteArray();
    m_lastBlock = index;
    return index;
}

// Starts an entity of the current record; false when it is not to be kept.
bool Reader::begin(Kind kind, const Record &r, bool ocs, double elevation)
{
    // At the entity limit the limit is reported and the entity is dropped; callers then push
    // nothing.
    if (qint64(m_model.entities.size()) >= limits::kEntities) {
        m_budget.limit("entities");
        return false;
    }
    // The entity starts with a count of 0 and first at the current end of nums; end() later sets
    // the count.
    Entity e{kind, 0, quint16(layerOf()), colorOf(), quint32(m_model.nums.size()), 0};
    QTransform t;
    // When the record has an OCS transform its six values come first among the entity's numbers,
    // marked by HasOcs; when ocsTransform returns false nothing is pushed.
    if (ocs && ocsTransform(r.num(210, 0), r.num(220, 0), r.num(230, 1), elevation, &t)) {
        e.flags |= HasOcs;
        for (double v : {t.m11(), t.m12(), t.m21(), t.m22(), t.dx(), t.dy()})
            push(v);
    }
    m_model.entities.push_back(e);
    return true;
}

void Reader::end()
{
    // Must follow a begin that returned true: the count covers every number pushed since, the OCS
    // values included.
    Entity &e = m_model.entities.back();
    e.count = quint32(m_model.nums.size() - e.first);
    ++m_budget.report->entities;
}

void Reader::entity()
{
    const Type t = m_rec.type;
    // Any record but a VERTEX ends a pending POLYLINE, and a SEQEND has nothing more to add.
    if (m_polyline && t != Type::Vertex) {
        finishPolyline();
        if (t == Type::Seqend)
            return;
    }
    if (t == Type::Vertex) {
        // A VERTEX with no POLYLINE before it is ignored.
        if (m_polyline)
            vertex();
        return;
    }
    // Invisible, or on a paper-space layout.
    if (toInt(m_rec.num(60)) == 1 || (!m_inBlock && toInt(m_rec.num(67)) == 1))
        return;
    const Record &r = m_rec;
    if (t == Type::Line) {
        const double v[4] = {r.num(10), r.num(20), r.num(11), r.num(21)};
        if (!begin(Kind::Line, r, false, 0))
            return;
        for (double x : v)
            push(x);
        end();
    } else if (t == Type::Point) {
        if (!begin(Kind::Point, r, false, 0))
            return;
        push(r.num(10));
        push(r.num(20));
        end();
    } else if (t == Type::Circle || t == Type::Arc) {
        const double radius = r.num(40);
        // A radius that is zero, negative or NaN drops the entity before begin.
        if (!(radius > 0) || !begin(Kind::Ellipse, r, true, r.num(30)))
            return;
        const bool circle = t == Type::Circle;
        // A circle runs from 0 to a full turn; an arc's angles come in degrees and are turned into
        // radians.
        double a0 = circle ? 0 : r.num(50) * kPi / 180;
        double a1 = circle ? 2 * kPi : r.num(51) * kPi / 180;
        // The end is raised by whole turns until it lies above the start: 350° to 10° becomes 350°
        // to 370°, and equal angles become a full turn.
        if (a1 <= a0)
            a1 += 2 * kPi * std::ceil((a0 - a1) / (2 * kPi) + 1e-12);
        // The same eight values as an ELLIPSE: centre, major axis (r, 0), minor axis (0, r), start
        // and end.
        for (double v : {r.num(10), r.num(20), radius, 0.0, 0.0, radius, a0, a1})
            push(v);
        end();
    } else if (t == Type::Ellipse) {
        // Centre and major axis in the drawing's coordinates; the minor axis
        // is the major turned about the normal and scaled by the ratio.
        const double ax = r.num(11), ay = r.num(21), az = r.num(31);
        const double nx = r.num(210, 0), ny = r.num(220, 0), nz = r.num(230, 1);
        const double ratio = r.num(40, 1);
        double t0 = r.num(41, 0);
        double t1 = r.num(42, 2 * kPi);
        // Parameters that are not finite or lie beyond ±100 drop the entity.
        if (!finite(t0) || !finite(t1) || std::fabs(t0) > 100 || std::fabs(t1) > 100)
            return;
        if (t1 <= t0)
            t1 += 2 * kPi * std::ceil((t0 - t1) / (2 * kPi) + 1e-12);
        const double nl = std::sqrt(nx * nx + ny * ny + nz * nz);
        // A normal of near-zero length gives no minor axis, and the entity is dropped.
        if (!(nl > 1e-12) || !begin(Kind::Ellipse, r, false, 0))
            return;
        // The minor axis is ratio × (normal × major) / |normal|: with normal (0, 0, 1), major (2,
        // 0, 0) and ratio 0.5 it is (0, 1).
        const double bx = ratio * (ny * az - nz * ay) / nl;
        const double by = ratio * (nz * ax - nx * az) / nl;
        for (double v : {r.num(10), r.num(20), ax, ay, bx, by, t0, t1})
            push(v);
        end();
    } else if (t == Type::LwPolyline) {
        lwpolyline();
    } else if (t == Type::Polyline) {
        polylineStart();
    } else if (t == Type::Spline) {
        spline();
    } else if (t == Type::Solid || t == Type::Trace) {
        if (!begin(Kind::Fill, r, true, r.num(30)))
            return;
        m_model.entities.back().flags |= Solid;
        // One loop of four points, the layout hatch() also uses.
        push(1);
        push(4);
        // Corners go in the order 10, 11, 13, 12, the order that walks around a SOLID's four
        // corners.
        for (int c : {10, 11, 13, 12}) {
            push(r.num(c));
            push(r.num(c + 10));
        }
        end();
    } else if (t == Type::Face) {
        if (!begin(Kind::Poly, r, false, 0))
            return;
        m_model.entities.back().flags |= Closed;
        // Points are x, y, bulge triples, like a polyline's, with every bulge 0.
        for (int c : {10, 11, 12, 13}) {
            push(r.num(c));
            push(r.num(c + 10));
            push(0);
        }
        end();
    } else if (t == Type::Text || t == Type::Attrib) {
        // An invisible attribute: a value for the listing, not for the picture.
        const bool hidden = t == Type::Attrib && (toInt(r.num(70)) & 1);
        if (!hidden || m_options.hiddenTexts)
            text(false, hidden);
    } else if (t == Type::Mtext) {
        text(true, false);
    } else if (t == Type::Insert) {
        insert(false);
    } else if (t == Type::Dimension) {
        insert(true);
    } else if (t == Type::Hatch) {
        hatch();
    } else if (t == Type::Leader) {
        // Each group 20 closes a vertex with the last group 10 seen, as x, y and a zero bulge.
        if (!begin(Kind::Poly, r, false, 0))
            return;
        double x = 0;
        for (const Item &it : r.items) {
            if (it.code == 10)
                x = it.num;
            else if (it.code == 20) {
                push(x);
                push(it.num);
                push(0);
            }
        }
        end();
    }
}

void Reader::lwpolyline()
{
    const Record &r = m_rec;
    // Group 38 gives the elevation for the OCS transform.
    if (!begin(Kind::Poly, r, true, r.num(38)))
        return;
    if (toInt(r.num(70)) & 1)
        m_model.entities.back().flags |= Closed;
    double x = 0;
    bool open = false; // a vertex whose bulge may follow
    for (const Item &it : r.items) {
        if (it.code == 10) {
            x = it.num;
        } else if (it.code == 20) {
            push(x);
            push(it.num);
            push(0);
            open = true;
        } else if (it.code == 42 && open) {
            // A group 42 replaces the bulge of the vertex just pushed; one that comes before any
            // vertex is ignored.
            m_model.nums.back() = it.num;
        }
    }
    end();
}

void Reader::polylineStart()
{
    const Record &r = m_rec;
    m_polyline = true;
    m_polyFlags = toInt(r.num(70));
    m_polyLayer = layerOf();
    // Taken now, since finishPolyline builds the entities only after the VERTEX records.
    m_polyColor = colorOf();
    // 3D polylines and meshes are in the drawing's coordinates, 2D ones in their plane.
    m_polyOcs = !(m_polyFlags & (8 | 16 | 64))
                && ocsTransform(r.num(210, 0), r.num(220, 0), r.num(230, 1), r.num(30), &m_polyTransform);
    m_vertices.clear();
    m_faces.clear();
    m_points.clear();
}

void Reader::vertex()
{
    const Record &r = m_rec;
    // Once the vertex and face values together reach limits::kEntityTags, later vertices are
    // dropped.
    if (qint64(m_vertices.size() + m_faces.size()) >= limits::kEntityTags)
        return;
    const int flags = toInt(r.num(70));
    if (m_polyFlags & 64) { // polyface mesh: positions, then faces naming them
        // A polyface vertex with bit 128 and without bit 64 is a face naming up to four vertices
        // by number; the sign of each number is dropped.
        if ((flags & 128) && !(flags & 64)) {
            for (int c : {71, 72, 73, 74})
                m_faces.push_back(std::fabs(r.num(c)));
        } else {
            m_points.push_back(r.num(10));
            m_points.push_back(r.num(20));
        }
        return;
    }
    if (flags & 16)
        return; // a spline's frame point, not on the curve
    m_vertices.push_back(r.num(10));
    m_vertices.push_back(r.num(20));
    m_vertices.push_back(r.num(42));
}

void Reader::finishPolyline()
{
    // Cleared first so the pending polyline is never finished twice.
    m_polyline = false;
    if (qint64(m_model.entities.size()) >= limits::kEntities) {
        m_budget.limit("entities");
        return;
    }
    auto start = [&](quint8 flags) {
        Entity e{Kind::Poly, flags, quint16(m_polyLayer), m_polyColor, quint32(m_model.nums.size()), 0};
        if (m_polyOcs) {
            e.flags |= HasOcs;
            const QTransform &t = m_polyTransform;
            for (double v : {t.m11(), t.m12(), t.m21(), t.m22(), t.dx(), t.dy()})
                push(v);
        }
        m_model.entities.push_back(e);
    };
    if (m_polyFlags & 64) {
        // Each face as a closed outline through the vertices it names (from 1).
        const size_t points = m_points.size() / 2;
        // Four vertex numbers per face; a number that is zero or beyond the vertices read leaves
        // that corner out, so 1, 2, 3, 0 gives a triangle.
        for (size_t f = 0; f + 4 <= m_faces.size(); f += 4) {
            // Reaching the entity limit in the middle of a mesh stops at the faces made so far.
            if (qint64(m_model.entities.size()) >= limits::kEntities)
                return;
            start(Closed);
            for (size_t k = 0; k < 4; ++k) {
                const double v = m_faces[f + k];
                if (!(v >= 1 && v <= double(points)))
                    continue;
                const size_t i = size_t(v) - 1;
                push(m_points[2 * i]);
                push(m_points[2 * i + 1]);
                push(0);
            }
            end();
        }
        return;
    }
    // Bit 1 of the POLYLINE's flags closes the outline; the collected x, y, bulge triples are its
    // numbers.
    start((m_polyFlags & 1) ? Closed : 0);
    for (double v : m_vertices)
        push(v);
    end();
}


// A B-spline by its control points and knots; else a curve through its fit
// points, else its control points joined.
void Reader::spline()
{
    const Record &r = m_rec;
    std::vector<double> knots, weights, cx, cy, fx, fy;
    // Values are collected in the order they come; control points pair group 10 with group 20 by
    // position.
    for (const Item &it : r.items) {
        switch (it.code) {
        case 40: knots.push_back(it.num); break;
        case 41: weights.push_back(it.num); break;
        case 10: cx.push_back(it.num); break;
        case 20: cy.push_back(it.num); break;
        case 11: fx.push_back(it.num); break;
        case 21: fy.push_back(it.num); break;
        default: break;
        }
    }
    const int degree = toInt(r.num(71, 3), 3);
    const bool closed = toInt(r.num(70)) & 1;
    // begin runs before any points are worked out, so the entity exists even when no points
    // follow.
    if (!begin(Kind::Poly, r, false, 0))
        return;
    std::vector<QPointF> points;
    // When splinePoints gives no curve, fit points are used when there are at least two pairs (cut
    // to the shorter list), with the tangents from groups 12 and 13 when present, else left as
    // null points; else the control points are joined.
    if (!splinePoints(degree, knots, weights, cx, cy, points)) {
        if (std::min(fx.size(), fy.size()) >= 2) {
            fx.resize(std::min(fx.size(), fy.size()));
            fy.resize(fx.size());
            QPointF startTangent, endTangent;
            if (r.has(12))
                startTangent = QPointF(r.num(12), r.num(22));
            if (r.has(13))
                endTangent = QPointF(r.num(13), r.num(23));
            fitCurve(fx, fy, closed, startTangent, endTangent, points);
        } else {
            for (size_t i = 0; i < std::min(cx.size(), cy.size()); ++i)
                points.emplace_back(cx[i], cy[i]);
        }
    }
    // Points are pushed as x, y, bulge triples with every bulge 0.
    for (const QPointF &p : points) {
        push(p.x());
        push(p.y());
        push(0);
    }
    if (closed)
        m_model.entities.back().flags |= Closed;
    end();
}


// A hatch's boundary paths as closed loops of points; filled when solid,
// else outlined.
void Reader::hatch()
{
    const Record &r = m_rec;
    std::vector<std::vector<double>> loops;
    hatchLoops(r, loops);
    // A hatch with no loop of two or more points makes no entity.
    if (loops.empty() || !begin(Kind::Fill, r, true, r.num(30)))
        return;
    // Bit 1 of group 70 marks it filled; without it the loops are outlined.
    if (toInt(r.num(70)) & 1)
        m_model.entities.back().flags |= Solid;
    // The layout is the loop count, then for each loop its point count and its x, y pairs.
    push(double(loops.size()));
    for (const auto &loop : loops) {
        push(double(loop.size() / 2));
        for (double v : loop)
            push(v);
    }
    end();
}

void Reader::text(bool mtext, bool hidden)
{
    const Record &r = m_rec;
    // Once the model's texts reach limits::kTextTotalChars, every later text is dropped and the
    // limit reported.
    if (m_model.textChars >= limits::kTextTotalChars) {
        m_budget.limit("text");
        return;
    }
    QByteArray bytes;
    if (mtext) {
        // Its text in pieces of 250: groups 3 first, group 1 last.
        for (const Item &it : r.items)
            if (it.code == 3 && bytes.size() < limits::kTextChars * 4)
                bytes += r.string(it);
        // The group 3 pieces stop growing at four times limits::kTextChars bytes; the group 1
        // piece is always added last.
        bytes += r.str(1);
    } else {
        bytes = r.str(1).toByteArray();
    }
    // Decoded to at most twice limits::kTextChars, stripped to plain text, then cut to
    // limits::kTextChars, so the markup removed does not use up the limit.
    QString s = m_decoder.decode(bytes, limits::kTextChars * 2);
    s = mtext ? plainMtext(s) : plainText(s);
    s.truncate(limits::kTextChars);
    if (s.trimmed().isEmpty())
        return;
    double height = r.num(40, 1);
    // A height that is not positive or not finite drops the text unless hidden texts are wanted;
    // it is then kept with height 1 and the Hidden flag.
    if (!(height > 0) || !finite(height)) {
        if (!m_options.hiddenTexts)
            return;
        hidden = true; // listed, never drawn
        height = 1;
    }
    double x = r.num(10), y = r.num(20), angle = 0;
    int halign = 0, valign = 0;
    double width = r.num(41, 1);
    double wrap = 0; // the width an MTEXT's lines are broken to, when it has one
    if (mtext) {
        // For MTEXT, group 41 is the wrap width when positive, and width stays 1; for TEXT, group
        // 41 is the width, kept only between 0.01 and 100.
        const double reference = r.num(41, 0);
        if (finite(reference) && reference > 0)
            wrap = reference;
        // The direction along the text: group 11 when given, else the angle.
        if (r.has(11) && (r.num(11) != 0 || r.num(21) != 0))
            angle = std::atan2(r.num(21), r.num(11)) * 180 / kPi;
        else
            angle = r.num(50);
        // The attachment point 1 to 9 runs row by row from the top left: 5 gives halign 1 and
        // valign 2, 7 gives halign 0 and valign 1.
        const int attach = qBound(1, toInt(r.num(71, 1), 1), 9);
        halign = (attach - 1) % 3;              // left, centre, right
        valign = 3 - (attach - 1) / 3;          // top 3, middle 2, bottom 1
        width = 1;
    } else {
        angle = r.num(50);
        halign = toInt(r.num(72));
        valign = toInt(r.num(73));
        // An aligned TEXT is placed at its second point (11, 21) when it has one.
        if ((halign != 0 || valign != 0) && r.has(11)) {
            x = r.num(11);
            y = r.num(21);
        }
        if (halign == 3 || halign == 5)
            halign = 0; // aligned and fit: from its start
        else if (halign == 4) {
            halign = 1; // middle
            valign = 2;
        }
        if (!(width > 0.01) || width > 100)
            width = 1;
    }
    // Only TEXT uses the OCS transform; MTEXT keeps its point and direction as read.
    if (!begin(Kind::Text, r, !mtext, r.num(30)))
        return;
    if (mtext)
        m_model.entities.back().flags |= Mtext;
    if (hidden)
        m_model.entities.back().flags |= Hidden;
    // The layout is the text's index in m_model.texts, x, y, height, angle, width, halign 0..2,
    // valign 0..3 and wrap.
    push(double(m_model.texts.size()));
    for (double v : {x, y, height, angle, width, double(qBound(0, halign, 2)), double(qBound(0, valign, 3)), wrap})
        push(v);
    // Counted after truncation, so the total reflects what is stored.
    m_model.textChars += s.size();
    m_model.texts.push_back(std::move(s));
    end();
}

void Reader::insert(bool dimension)
{
    const Record &r = m_rec;
    // The block index is taken even when its definition has not been read yet; the definition
    // fills it in when it comes.
    const int block = blockNamed(r.str(2));
    if (block < 0 || !begin(Kind::Insert, r, !dimension, r.num(30)))
        return;
    if (dimension) {
        // Its picture is a block in the drawing's coordinates.
        m_model.entities.back().flags |= NoBase;
        // A DIMENSION's block is placed as it stands: no offset, scale 1, no rotation, one column
        // and one row.
        for (double v : {double(block), 0.0, 0.0, 1.0, 1.0, 0.0, 1.0, 1.0, 0.0, 0.0})
            push(v);
    } else {
        // Block, insertion point, x and y scale (default 1), rotation, column and row counts (at
        // least 1) and their spacings.
        for (double v : {double(block), r.num(10), r.num(20), r.num(41, 1), r.num(42, 1), r.num(50),
                         double(std::max(1, toInt(r.num(70, 1), 1))), double(std::max(1, toInt(r.num(71, 1), 1))),
                         r.num(44), r.num(45)})
            push(v);
    }
    end();
}

} // namespace

bool readDxfModel(QIODevice &device, Model &model, Budget &budget, const ReadOptions &options)
{
    // Room for what a file of this size holds, so that the lists are not
    // copied as they grow (untouched room takes no memory).
    const qint64 expected = std::clamp<qint64>(device.size() - device.pos(), 0, limits::kReadBytes);
    // With 2.4 MB left to read this reserves 100000 numbers and 24000 entities.
    model.nums.reserve(size_t(expected / 24));
    model.entities.reserve(size_t(expected / 100));
    Reader reader(model, budget, options);
    Stream stream(device);
    if (stream.fill(kBinarySentinelSize + 2) >= kBinarySentinelSize
        && std::memcmp(stream.data(), kBinarySentinel, kBinarySentinelSize) == 0) {
        stream.skip(kBinarySentinelSize);
        // The first tag is "0 SECTION": two zero bytes first mean two-byte group codes.
        const bool wide = stream.fill(2) >= 2 && stream.data()[0] == 0 && stream.data()[1] == 0;
        BinaryTags tags(stream, wide, true); // strings are gathered, across the window's refills
        return reader.read(tags, stream);
    }
    // A UTF-8 byte order mark at the start of an ASCII DXF is skipped.
    if (stream.fill(3) >= 3 && std::memcmp(stream.data(), "\xEF\xBB\xBF", 3) == 0)
        stream.skip(3);
    AsciiTags tags(stream); // the values are read in place
    return reader.read(tags, stream);
}

} // namespace kestrune::drawing
