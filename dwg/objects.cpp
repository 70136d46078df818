// The objects of a DWG: the part every object shares, and the tables (layers,
// block records) a picture and a list of texts need.
#include "dwg/objectreader.h"

#include <cmath>

namespace kestrune::dwg::detail {

// True for type numbers 1 through 0x29 and for the few listed numbers above them; 0, 0x2A and
// every other value give false.
bool fixedIsEntity(int t)
{
    return (t >= 1 && t <= 0x29 && t != 0x2A) || t == 0x2B || t == 0x2C || t == 0x2D || t == 0x2E || t == 0x2F
           || t == 0x4A || t == 0x4D || t == 0x4E || t == 0x1F2;
}

// An empty result marks an entity type that is not read; readObject rejects such types unless they
// are vertices. Every number in kDimFirst..kDimLast shares one name.
QString typeName(int t)
{
    switch (t) {
    case kText: return QStringLiteral("TEXT");
    case kAttrib: return QStringLiteral("ATTRIB");
    case kAttdef: return QStringLiteral("ATTDEF");
    case kInsert: return QStringLiteral("INSERT");
    case kMinsert: return QStringLiteral("MINSERT");
    case kPolyline2D: return QStringLiteral("POLYLINE_2D");
    case kPolyline3D: return QStringLiteral("POLYLINE_3D");
    case kPolylinePface: return QStringLiteral("POLYLINE_PFACE");
    case kPolylineMesh: return QStringLiteral("POLYLINE_MESH");
    case kArc: return QStringLiteral("ARC");
    case kCircle: return QStringLiteral("CIRCLE");
    case kLine: return QStringLiteral("LINE");
    case kPoint: return QStringLiteral("POINT");
    case kFace3D: return QStringLiteral("3DFACE");
    case kSolid: return QStringLiteral("SOLID");
    case kTrace: return QStringLiteral("TRACE");
    case kEllipse: return QStringLiteral("ELLIPSE");
    case kSpline: return QStringLiteral("SPLINE");
    case kMText: return QStringLiteral("MTEXT");
    case kLeader: return QStringLiteral("LEADER");
    case kLwPolyline: return QStringLiteral("LWPOLYLINE");
    case kHatch: return QStringLiteral("HATCH");
    default:
        if (t >= kDimFirst && t <= kDimLast)
            return QStringLiteral("DIMENSION");
        return {};
    }
}

// With an RGB value, its top byte chooses the kind, and an unknown top byte falls back to the
// index. The index path uses the absolute value, so a negative index (a layer that is off) still
// yields its colour: -5 gives Index 5, 0 gives ByBlock, 256 or more gives ByLayer.
Color toColor(const RawColor &c)
{
    Color out;
    if (c.hasRgb) {
        switch (c.rgb >> 24) {
        case 0xC0: out.kind = Color::Kind::ByLayer; return out;
        case 0xC1: out.kind = Color::Kind::ByBlock; return out;
        case 0xC2:
            out.kind = Color::Kind::True;
            out.rgb = c.rgb & 0xFFFFFF;
            return out;
        case 0xC3:
            out.kind = Color::Kind::Index;
            out.index = int(c.rgb & 0xFF);
            if (out.index == 0)
                out.kind = Color::Kind::ByBlock;
            return out;
        default: break;
        }
    }
    const int i = std::abs(c.index);
    if (i == 0)
        out.kind = Color::Kind::ByBlock;
    else if (i >= 256)
        out.kind = Color::Kind::ByLayer;
    else {
        out.kind = Color::Kind::Index;
        out.index = i;
    }
    return out;
}

// Parses the part every object shares at offset in the objects stream. Layers and block records
// are stored in m_d.layers and m_records and still return false. So only readEntity can make this
// return true; false means either nothing for out or an unreadable object.
bool ObjectReader::readObject(std::int64_t offset, Parsed &out)
{
    const auto *base = reinterpret_cast<const std::uint8_t *>(m_s.objects.data());
    const std::size_t total = std::size_t(m_s.objects.size());
    // Offsets come from the object map and can be negative or past the end after a corrupt map.
    if (offset < 0 || std::uint64_t(offset) >= total)
        return false;
    BitReader head(base + offset, total - std::size_t(offset), m_v);
    const std::uint64_t size = head.MS();
    std::uint64_t handleBits = 0;
    if (at(Version::R2010))
        handleBits = std::uint64_t(head.MC(false));
    // The object's byte size must fit in what is left after the size fields; a zero size is
    // rejected.
    if (head.error() || size == 0 || size > total - std::size_t(offset) - head.bytePos())
        return false;
    // r covers exactly this object, so over-reads set its error instead of running into the next
    // object.
    BitReader r(base + offset + head.bytePos(), std::size_t(size), m_v);

    Common c;
    c.type = r.OT();
    std::uint64_t dataEnd = 0;
    // dataEnd is the bit where the handle stream starts. From R2010 it is derived: size 40 bytes
    // with handleBits 64 gives 320 - 64 = 256.
    if (at(Version::R2010)) {
        if (handleBits > size * 8)
            return false;
        dataEnd = size * 8 - handleBits;
    } else if (at(Version::R2000)) {
        dataEnd = r.RL();
    }
    c.handle = r.H().value;
    // Extended data: sized runs until a zero size.
    for (int k = 0; k < 4096 && !r.error(); ++k) {
        const std::uint16_t eed = r.BS();
        if (eed == 0)
            break;
        (void)r.H();
        r.skipBytes(eed);
    }
    // Numbers of 500 and up come from the classes section. Only these two class names are
    // renumbered to fixed types, so the rest of the code treats them like fixed ones.
    if (c.type >= 500) {
        const auto it = m_classes.find(c.type);
        if (it == m_classes.end())
            return false;
        const QString &name = it->second.first;
        if (name == QLatin1String("LWPOLYLINE"))
            c.type = kLwPolyline;
        else if (name == QLatin1String("HATCH"))
            c.type = kHatch;
        else
            return false; // nothing of it is drawn
    }
    c.entity = fixedIsEntity(c.type);
    // Kept: named entity types and the vertex types, which a polyline needs. Non-entities are kept
    // only if they are layers or block headers.
    const bool wanted = c.entity ? !typeName(c.type).isEmpty() || c.type == kVertex2D || c.type == kVertex3D
                                       || c.type == kVertexMesh || c.type == kVertexPface
                                       || c.type == kVertexPfaceFace
                                 : (c.type == kLayer || c.type == kBlockHeader);
    if (!wanted)
        return false;

    if (c.entity) {
        // A set bit means embedded graphics follow; they are skipped by their byte count.
        if (r.B()) {
            const std::uint64_t graphics = at(Version::R2010) ? r.BLL() : r.RL();
            r.skipBytes(graphics);
        }
    }
    // Before R2000 the data's bit size is stored here, after the graphics.
    if (!at(Version::R2000))
        dataEnd = r.RL();
    // A dataEnd past the object would put the handle reader outside it.
    if (r.error() || dataEnd > r.bitSize()) {
        return false;
    }

    // From R2007 strings come from a stream found from the end of the data part; earlier, s is r
    // itself and strings are read inline.
    BitReader str = at(Version::R2007) ? stringStream(r, dataEnd) : r;
    BitReader &s = at(Version::R2007) ? str : r;
    // h reads handles from dataEnd on, alongside r. Each H() advances it, so the order of handle
    // reads below must follow the file's order exactly, or every later handle shifts.
    BitReader h = r;
    h.seekBit(dataEnd);

    if (c.entity) {
        c.entmode = r.BB();
        c.reactors = r.BL();
        if (at(Version::R2004))
            c.xdicMissing = r.B();
        if (at(Version::R2013))
            (void)r.B();
        if (!at(Version::R2000))
            c.byLayerLt = r.B();
        if (!at(Version::R2004))
            c.noLinks = r.B();
        c.color = r.ENC();
        (void)r.BD();
        if (at(Version::R2000)) {
            c.ltFlags = r.BB();
            c.psFlags = r.BB();
        }
        if (at(Version::R2007)) {
            c.matFlags = r.BB();
            (void)r.RC();
        }
        if (at(Version::R2010)) {
            c.fullVs = r.B();
            c.faceVs = r.B();
            c.edgeVs = r.B();
        }
        c.invisible = r.BS();
        if (at(Version::R2000))
            (void)r.RC();

        // The owner handle is stored only when entmode is 0. Handles are resolved against this
        // object's own handle.
        if (c.entmode == 0)
            c.owner = h.H().resolve(c.handle);
        // Caps a garbage reactor count; the loop also stops as soon as h fails.
        if (c.reactors > 100000)
            return false;
        for (std::uint32_t i = 0; i < c.reactors && !h.error(); ++i)
            (void)h.H();
        if (!c.xdicMissing)
            (void)h.H();
        // Before R2000 the layer handle comes right after the reactors and xdictionary. From R2000
        // it comes after the colour book handle; both paths fill c.layer.
        if (!at(Version::R2000)) {
            c.layer = h.H().resolve(c.handle);
            if (!c.byLayerLt)
                (void)h.H();
        }
        if (!at(Version::R2004) && !c.noLinks) {
            (void)h.H();
            (void)h.H();
        }
        if (c.color.bookRef)
            (void)h.H();
        if (at(Version::R2000)) {
            c.layer = h.H().resolve(c.handle);
            // A flag value of 3 means a handle follows for this item; other values carry none.
            if (c.ltFlags == 3)
                (void)h.H();
        }
        if (at(Version::R2007) && c.matFlags == 3)
            (void)h.H();
        if (at(Version::R2000) && c.psFlags == 3)
            (void)h.H();
        if (at(Version::R2010)) {
            if (c.fullVs) (void)h.H();
            if (c.faceVs) (void)h.H();
            if (c.edgeVs) (void)h.H();
        }
    } else {
        c.reactors = r.BL();
        if (at(Version::R2004))
            c.xdicMissing = r.B();
        if (at(Version::R2013))
            (void)r.B();
        c.owner = h.H().resolve(c.handle);
        if (c.reactors > 100000)
            return false;
        for (std::uint32_t i = 0; i < c.reactors && !h.error(); ++i)
            (void)h.H();
        if (!c.xdicMissing)
            (void)h.H();
    }
    if (r.error()) {
        return false;
    }

    out.type = c.type;
    out.handle = c.handle;
    out.owner = c.owner;
    out.entmode = c.entmode;
    // Vertex types form one contiguous range. For them no Entity is allocated: e refers to a local
    // scratch and out.ent stays empty.
    const bool isVertex = c.type >= kVertex2D && c.type <= kVertexPfaceFace;
    Entity scratch;
    if (!isVertex)
        out.ent = std::make_unique<Entity>();
    Entity &e = isVertex ? scratch : *out.ent;
    e.handle = c.handle;
    e.layer = c.layer;
    e.color = toColor(c.color);
    e.invisible = c.invisible & 1;

    switch (c.type) {
    case kLayer: {
        Layer layer;
        layer.handle = c.handle;
        // The name comes from s, the string stream from R2007 on. The flags that follow come from
        // r.
        layer.name = text(s);
        (void)r.B();
        if (!at(Version::R2007))
            (void)r.BS(); // xref index
        (void)r.B();
        // Before R2000 these are four separate bits. From R2000 they are a flag word: flags 3
        // gives frozen and off, flags 2 off only.
        if (!at(Version::R2000)) {
            // Frozen, off, frozen in new viewports, locked: the second bit
            // is set for a layer that is off.
            layer.frozen = r.B();
            layer.off = r.B();
            (void)r.B();
            (void)r.B();
        } else {
            const int flags = r.BS();
            layer.frozen = flags & 1;
            layer.off = flags & 2;
        }
        const RawColor col = r.CMC(&s);
        // A negative colour index marks a layer that is off; toColor still keeps the colour from
        // its absolute value.
        if (col.index < 0)
            layer.off = true;
        layer.color = toColor(col);
        // A layer needs a concrete colour, so ByLayer or ByBlock becomes index 7.
        if (layer.color.kind != Color::Kind::Index && layer.color.kind != Color::Kind::True) {
            layer.color.kind = Color::Kind::Index;
            layer.color.index = 7;
        }
        if (r.error())
            return false;
        // Stored by handle for the entities that name it. Returning false keeps it out of out,
        // since a layer is not drawn.
        m_d.layers[c.handle] = layer;
        return false;
    }
    case kBlockHeader: {
        BlockRecord b;
        b.name = text(s);
        (void)r.B();
        if (!at(Version::R2007))
            (void)r.BS(); // xref index
        (void)r.B();
        b.anonymous = r.B();
        (void)r.B();
        const bool isXref = r.B();
        const bool overlaid = r.B();
        // Both xref flags count as one.
        b.xref = isXref || overlaid;
        if (at(Version::R2000))
            (void)r.B();
        if (at(Version::R2004))
            (void)r.BL();
        b.base = r.BD3();
        if (r.error())
            return false;
        m_records[c.handle] = b;
        return false;
    }
    default:
        // Every other kept type is read further by readEntity, with r, s and h all positioned just
        // after the shared part.
        return readEntity(r, s, h, c, out, e);
    }
}

} // namespace kestrune::dwg::detail
