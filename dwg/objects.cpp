// The objects of a DWG: header variables, classes, the object map, and the
// tables and entities a picture and a list of texts need.
#include "dwg/internal.h"

#include <QHash>


#include <cmath>
#include <memory>
#include <unordered_map>

namespace kestrune::dwg::detail {

namespace {

enum Type : int {
    kText = 1, kAttrib = 2, kAttdef = 3, kBlock = 4, kEndblk = 5, kSeqend = 6, kInsert = 7, kMinsert = 8,
    kVertex2D = 10, kVertex3D = 11, kVertexMesh = 12, kVertexPface = 13, kVertexPfaceFace = 14,
    kPolyline2D = 15, kPolyline3D = 16, kArc = 17, kCircle = 18, kLine = 19, kDimFirst = 20, kDimLast = 26,
    kPoint = 27, kFace3D = 28, kPolylinePface = 29, kPolylineMesh = 30, kSolid = 31, kTrace = 32,
    kEllipse = 35, kSpline = 36, kMText = 44, kLeader = 45, kBlockHeader = 49, kLayer = 51,
    kLwPolyline = 77, kHatch = 78,
};

bool fixedIsEntity(int t)
{
    return (t >= 1 && t <= 0x29 && t != 0x2A) || t == 0x2B || t == 0x2C || t == 0x2D || t == 0x2E || t == 0x2F
           || t == 0x4A || t == 0x4D || t == 0x4E || t == 0x1F2;
}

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

// One object as read, before entities are gathered into their blocks.
struct Parsed {
    int type = 0;
    std::uint64_t handle = 0;
    std::uint64_t owner = 0;
    int entmode = 0;
    int vertexFlags = 0;
    std::array<int, 4> faceIndex{};
    int meshM = 0, meshN = 0;
    bool drawable = false;
    Vertex vertex; // of the vertex kinds, which keep no entity
    std::unique_ptr<Entity> ent;
};

struct BlockRecord {
    QString name;
    Vec3 base;
    bool anonymous = false;
    bool xref = false;
};

class ObjectReader {
public:
    ObjectReader(const Sections &s, Budget &b, Drawing &d) : m_s(s), m_budget(b), m_d(d), m_v(s.version) {}
    void run();

private:
    const Sections &m_s;
    Budget &m_budget;
    Drawing &m_d;
    Version m_v;
    std::map<int, std::pair<QString, bool>> m_classes; // number -> (DXF name, entity)
    std::vector<std::pair<std::uint64_t, std::int64_t>> m_map;
    std::vector<Parsed> m_objects;
    std::unordered_map<std::uint64_t, std::size_t> m_index;
    std::map<std::uint64_t, BlockRecord> m_records;
    qint64 m_points = 0;

    bool at(Version v) const { return m_v >= v; }
    // A second size word after the first: from R2018 on, and in R2010 and
    // R2013 files of a later maintenance release.
    bool hasSizeHigh() const { return at(Version::R2018) || (at(Version::R2010) && m_s.maintenance > 3); }
    QString text(BitReader &r);
    void readHeader();
    void readClasses();
    void readMap();
    bool readObject(std::int64_t offset, Parsed &out);
    void gather();
    void note(const QString &e)
    {
        if (m_d.error.isEmpty())
            m_d.error = e;
    }
};

QString ObjectReader::text(BitReader &r)
{
    if (at(Version::R2007)) {
        const std::u16string s = r.TU();
        return resolveEscapes(QString::fromUtf16(s.data(), qsizetype(s.size())));
    }
    const std::string s = r.TV();
    return decodeText(s, m_s.codePage);
}

// The string stream of R2007 and later ends the data part: a flag in its
// last bit, its size before that.
BitReader stringStream(const BitReader &r, std::uint64_t dataEnd)
{
    BitReader s = r;
    if (dataEnd < 17 || dataEnd > r.bitSize()) {
        s.seekBit(s.bitSize());
        s.setError();
        return s;
    }
    s.seekBit(dataEnd - 1);
    if (!s.B()) {
        s.seekBit(s.bitSize()); // reads give errors and empty strings
        return s;
    }
    std::uint64_t pos = dataEnd - 17;
    s.seekBit(pos);
    std::uint64_t size = s.RS();
    if (size & 0x8000) {
        if (pos < 16) {
            s.setError();
            return s;
        }
        pos -= 16;
        s.seekBit(pos);
        const std::uint64_t hi = s.RS();
        size = (size & 0x7FFF) | (hi << 15);
    }
    if (size > pos) {
        s.setError();
        return s;
    }
    s.seekBit(pos - size);
    return s;
}

void ObjectReader::readHeader()
{
    const QByteArrayView h = m_s.header;
    if (h.size() < 20)
        return;
    BitReader r(reinterpret_cast<const std::uint8_t *>(h.data()), std::size_t(h.size()), m_v);
    r.seekByte(16);
    const std::uint32_t size = r.RL();
    if (hasSizeHigh())
        (void)r.RL();
    std::uint64_t start = r.bitPos();
    BitReader strings = r;
    if (at(Version::R2007)) {
        const std::uint32_t bits = r.RL();
        start = r.bitPos();
        // Sized from the size field on.
        strings = stringStream(r, start - 32 + bits);
    }
    (void)size;
    BitReader &s = at(Version::R2007) ? strings : r;
    auto T = [&] { at(Version::R2007) ? (void)s.TU() : (void)s.TV(); };
    // Handles live in a stream of their own from R2007 on.
    auto H = [&] { if (!at(Version::R2007)) (void)r.H(); };
    const bool r14 = !at(Version::R2000);
    if (at(Version::R2013))
        (void)r.BLL();
    for (int i = 0; i < 4; ++i) (void)r.BD();
    for (int i = 0; i < 4; ++i) T();
    (void)r.BL(); (void)r.BL();
    if (r14) (void)r.BS();
    if (!at(Version::R2004)) H();
    (void)r.B(); (void)r.B(); // DIMASO DIMSHO
    if (r14) (void)r.B();
    for (int i = 0; i < 7; ++i) (void)r.B(); // PLINEGEN..LIMCHECK
    if (r14) (void)r.B();
    if (at(Version::R2004)) (void)r.B();
    for (int i = 0; i < 4; ++i) (void)r.B(); // USRTIMER SKPOLY ANGDIR SPLFRAME
    if (r14) { (void)r.B(); (void)r.B(); }
    (void)r.B(); (void)r.B(); // MIRRTEXT WORLDVIEW
    if (r14) (void)r.B();
    (void)r.B(); (void)r.B(); (void)r.B(); // TILEMODE PLIMCHECK VISRETAIN
    if (r14) (void)r.B();
    (void)r.B(); (void)r.B(); // DISPSILH PELLIPSE
    (void)r.BS(); // PROXYGRAPHICS
    if (r14) (void)r.BS();
    for (int i = 0; i < 5; ++i) (void)r.BS(); // TREEDEPTH..AUPREC
    if (r14) (void)r.BS();
    (void)r.BS(); // ATTMODE
    if (r14) (void)r.BS();
    (void)r.BS(); // PDMODE
    if (r14) (void)r.BS();
    if (at(Version::R2004)) { (void)r.BL(); (void)r.BL(); (void)r.BL(); }
    for (int i = 0; i < 19; ++i) (void)r.BS(); // USERI1..TEXTQLTY
    for (int i = 0; i < 21; ++i) (void)r.BD(); // LTSCALE..CELTSCALE
    if (!at(Version::R2007)) T(); // MENUNAME
    for (int i = 0; i < 4; ++i) (void)r.BL();
    if (at(Version::R2004)) { (void)r.BL(); (void)r.BL(); (void)r.BL(); }
    for (int i = 0; i < 4; ++i) (void)r.BL();
    (void)r.CMC(&s);
    (void)r.H(); // HANDSEED stays in the data
    H(); H(); H(); // CLAYER TEXTSTYLE CELTYPE
    if (at(Version::R2007)) H();
    H(); H(); // DIMSTYLE CMLSTYLE
    if (at(Version::R2000)) (void)r.BD();
    for (int i = 0; i < 3; ++i) (void)r.BD3(); // paper space INSBASE EXTMIN EXTMAX
    (void)r.RD2(); (void)r.RD2(); (void)r.BD();
    for (int i = 0; i < 3; ++i) (void)r.BD3();
    H();
    if (at(Version::R2000)) {
        H(); (void)r.BS(); H();
        for (int i = 0; i < 6; ++i) (void)r.BD3();
    }
    (void)r.BD3(); // INSBASE
    const Vec3 mn = r.BD3();
    const Vec3 mx = r.BD3();
    const auto sane = [](const Vec3 &v) {
        return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) && std::abs(v.x) < 1e20
               && std::abs(v.y) < 1e20;
    };
    if (!r.error() && sane(mn) && sane(mx) && mn.x <= mx.x && mn.y <= mx.y) {
        m_d.hasExtents = true;
        m_d.extMin = mn;
        m_d.extMax = mx;
    }
}

void ObjectReader::readClasses()
{
    const QByteArrayView c = m_s.classes;
    if (c.size() < 20)
        return;
    BitReader r(reinterpret_cast<const std::uint8_t *>(c.data()), std::size_t(c.size()), m_v);
    r.seekByte(16);
    const std::uint32_t size = r.RL();
    if (hasSizeHigh())
        (void)r.RL();
    std::uint64_t end = std::min<std::uint64_t>(r.bitPos() + std::uint64_t(size) * 8, r.bitSize());
    BitReader strings = r;
    if (at(Version::R2007)) {
        const std::uint32_t bits = r.RL();
        end = std::min<std::uint64_t>(r.bitPos() - 32 + bits, r.bitSize());
        strings = stringStream(r, end);
    }
    BitReader &s = at(Version::R2007) ? strings : r;
    if (at(Version::R2004)) {
        (void)r.BS();
        (void)r.RC();
        (void)r.RC();
        (void)r.B();
    }
    for (int k = 0; k < 5000 && r.bitPos() + 8 < end && !r.error(); ++k) {
        const int number = r.BS();
        (void)r.BS();
        auto T = [&] {
            if (at(Version::R2007)) {
                const std::u16string u = s.TU();
                return QString::fromUtf16(u.data(), qsizetype(u.size()));
            }
            return QString::fromLatin1(s.TV());
        };
        (void)T();
        (void)T();
        const QString dxf = T();
        (void)r.B();
        const int itemId = r.BS();
        if (at(Version::R2004)) {
            (void)r.BL(); (void)r.BS(); (void)r.BS(); (void)r.BL(); (void)r.BL();
        }
        if (r.error() || s.error())
            break;
        m_classes[number] = {dxf, itemId == 0x1F2};
    }
}

void ObjectReader::readMap()
{
    const auto *p = reinterpret_cast<const std::uint8_t *>(m_s.handles.data());
    const std::size_t n = std::size_t(m_s.handles.size());
    std::size_t at = 0;
    while (at + 2 <= n) {
        const std::size_t size = std::size_t(p[at]) << 8 | p[at + 1];
        if (size <= 2)
            return;
        if (at + size > n) {
            note(QStringLiteral("the object map is cut short"));
        }
        const std::size_t dataEnd = std::min(at + size, n);
        BitReader r(p + at + 2, dataEnd - at - 2, m_v);
        std::uint64_t handle = 0;
        std::int64_t location = 0;
        while (r.bytePos() < dataEnd - at - 2) {
            handle += std::uint64_t(r.MC(false));
            // Wraps rather than overflows on a lying map; such offsets fail later.
            location = std::int64_t(std::uint64_t(location) + std::uint64_t(r.MC(true)));
            if (r.error())
                break;
            if (std::int64_t(m_map.size()) >= m_budget.limits.objects) {
                m_budget.hit(QStringLiteral("object count limit reached"));
                return;
            }
            m_map.emplace_back(handle, location);
        }
        at += size + 2; // and its check value
    }
    note(QStringLiteral("the object map has no end"));
}

} // namespace

namespace {

// The parts of an entity or object every type shares, and where its
// streams are.
struct Common {
    std::uint64_t handle = 0;
    int type = 0;
    bool entity = false;
    int entmode = 0;
    std::uint32_t reactors = 0;
    bool xdicMissing = false;
    bool byLayerLt = false;
    bool noLinks = false;
    int ltFlags = 0, psFlags = 0, matFlags = 0;
    bool fullVs = false, faceVs = false, edgeVs = false;
    RawColor color;
    int invisible = 0;
    std::uint64_t owner = 0;
    std::uint64_t layer = 0;
};

} // namespace

bool ObjectReader::readObject(std::int64_t offset, Parsed &out)
{
    const auto *base = reinterpret_cast<const std::uint8_t *>(m_s.objects.data());
    const std::size_t total = std::size_t(m_s.objects.size());
    if (offset < 0 || std::uint64_t(offset) >= total)
        return false;
    BitReader head(base + offset, total - std::size_t(offset), m_v);
    const std::uint64_t size = head.MS();
    std::uint64_t handleBits = 0;
    if (at(Version::R2010))
        handleBits = std::uint64_t(head.MC(false));
    if (head.error() || size == 0 || size > total - std::size_t(offset) - head.bytePos())
        return false;
    BitReader r(base + offset + head.bytePos(), std::size_t(size), m_v);

    Common c;
    c.type = r.OT();
    std::uint64_t dataEnd = 0;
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
    const bool wanted = c.entity ? !typeName(c.type).isEmpty() || c.type == kVertex2D || c.type == kVertex3D
                                       || c.type == kVertexMesh || c.type == kVertexPface
                                       || c.type == kVertexPfaceFace
                                 : (c.type == kLayer || c.type == kBlockHeader);
    if (!wanted)
        return false;

    if (c.entity) {
        if (r.B()) {
            const std::uint64_t graphics = at(Version::R2010) ? r.BLL() : r.RL();
            r.skipBytes(graphics);
        }
    }
    if (!at(Version::R2000))
        dataEnd = r.RL();
    if (r.error() || dataEnd > r.bitSize()) {
        return false;
    }

    BitReader str = at(Version::R2007) ? stringStream(r, dataEnd) : r;
    BitReader &s = at(Version::R2007) ? str : r;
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

        if (c.entmode == 0)
            c.owner = h.H().resolve(c.handle);
        if (c.reactors > 100000)
            return false;
        for (std::uint32_t i = 0; i < c.reactors && !h.error(); ++i)
            (void)h.H();
        if (!c.xdicMissing)
            (void)h.H();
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
    const bool isVertex = c.type >= kVertex2D && c.type <= kVertexPfaceFace;
    Entity scratch;
    if (!isVertex)
        out.ent = std::make_unique<Entity>();
    Entity &e = isVertex ? scratch : *out.ent;
    e.handle = c.handle;
    e.layer = c.layer;
    e.color = toColor(c.color);
    e.invisible = c.invisible & 1;

    const qint64 maxVertices = m_budget.limits.vertices;
    auto count = [&](std::uint64_t n) -> bool {
        // Every element takes at least a bit: a count beyond the bits left lies.
        if (n > std::uint64_t(maxVertices) || n > r.remaining()) {
            r.setError();
            return false;
        }
        return true;
    };

    switch (c.type) {
    case kLayer: {
        Layer layer;
        layer.handle = c.handle;
        layer.name = text(s);
        (void)r.B();
        if (!at(Version::R2007))
            (void)r.BS(); // xref index
        (void)r.B();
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
        if (col.index < 0)
            layer.off = true;
        layer.color = toColor(col);
        if (layer.color.kind != Color::Kind::Index && layer.color.kind != Color::Kind::True) {
            layer.color.kind = Color::Kind::Index;
            layer.color.index = 7;
        }
        if (r.error())
            return false;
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
    case kText:
    case kAttrib:
    case kAttdef: {
        e.type = c.type == kText ? EntityType::Text : c.type == kAttrib ? EntityType::Attrib : EntityType::AttDef;
        if (!at(Version::R2000)) {
            const double elevation = r.BD();
            e.insertion = r.RD2();
            e.alignment = r.RD2();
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
            if (at(Version::R2010))
                (void)r.RC();
            if (at(Version::R2018))
                kind = r.RC();
            // Multi-line attributes carry an MTEXT first; their tag is not
            // needed for drawing.
            if (kind <= 1 && c.type == kAttrib)
                e.tag = text(s);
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
        if (at(Version::R2013)) {
            const std::uint32_t flags1 = r.BL();
            const std::uint32_t knotParam = r.BL();
            if (flags1 & 1)
                scenario = 2;
            if (knotParam == 15)
                scenario = 1;
        }
        e.degree = int(r.BL());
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
        e.vertices.resize(nPoints);
        for (std::uint32_t i = 0; i < nPoints && !r.error(); ++i) {
            Vertex &v = e.vertices[i];
            if (!at(Version::R2000) || i == 0)
                v.point = r.RD2();
            else
                v.point = r.DD2(e.vertices[i - 1].point);
            v.point.z = elevation;
            v.startWidth = v.endWidth = constWidth;
        }
        for (std::uint32_t i = 0; i < nBulges && !r.error(); ++i) {
            const double b = r.BD();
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
            if (!(flags & 2)) {
                const std::uint32_t nSeg = r.BL();
                if (!count(nSeg))
                    break;
                for (std::uint32_t k = 0; k < nSeg && !r.error(); ++k) {
                    HatchEdge edge;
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
                        if (!count(nK) || !count(nC))
                            break;
                        for (std::uint32_t i = 0; i < nK && !r.error(); ++i)
                            edge.knots.push_back(r.BD());
                        for (std::uint32_t i = 0; i < nC && !r.error(); ++i) {
                            edge.controlPoints.push_back(r.RD2());
                            if (rational)
                                edge.weights.push_back(r.BD());
                        }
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
        if (c.type >= kDimFirst && c.type <= kDimLast) {
            e.type = EntityType::Dimension;
            (void)h.H(); // dimension style
            e.block = h.H().resolve(c.handle);
            break;
        }
        if (c.type == kBlock || c.type == kEndblk || c.type == kSeqend)
            return true;
        return false;
    }
    if (r.error() || h.error()) {
        // Geometry read past its object: not to be trusted.
        return false;
    }
    out.drawable = true;
    return true;
}

void ObjectReader::gather()
{
    // Children first: vertices to their polylines, attributes to their inserts.
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> children;
    for (std::size_t i = 0; i < m_objects.size(); ++i) {
        const Parsed &p = m_objects[i];
        const bool vertex = p.type >= kVertex2D && p.type <= kVertexPfaceFace;
        if ((vertex || p.type == kAttrib) && p.entmode == 0)
            children[p.owner].push_back(i);
    }
    const qint64 maxVertices = m_budget.limits.vertices;
    auto childrenOf = [&](std::uint64_t h) -> const std::vector<std::size_t> & {
        static const std::vector<std::size_t> none;
        const auto it = children.find(h);
        return it == children.end() ? none : it->second;
    };

    std::uint64_t modelSpace = 0, paperSpace = 0;
    for (const auto &[handle, rec] : m_records) {
        const QString upper = rec.name.toUpper();
        if (upper == QLatin1String("*MODEL_SPACE") && !modelSpace)
            modelSpace = handle;
        else if (upper.startsWith(QLatin1String("*PAPER_SPACE")))
            paperSpace = handle;
        else {
            Block b;
            b.handle = handle;
            b.name = rec.name;
            b.base = rec.base;
            b.anonymous = rec.anonymous;
            b.xref = rec.xref;
            m_d.blocks[handle] = std::move(b);
        }
    }
    (void)paperSpace;
    m_d.modelSpace = modelSpace;

    for (Parsed &p : m_objects) {
        if (!p.drawable)
            continue;
        const bool vertex = p.type >= kVertex2D && p.type <= kVertexPfaceFace;
        if (vertex || (p.type == kAttrib && p.entmode == 0 && !m_records.contains(p.owner)))
            continue;
        std::vector<Entity> *target = nullptr;
        if (p.entmode == 2 || (p.entmode == 0 && p.owner == modelSpace && modelSpace))
            target = &m_d.entities;
        else if (p.entmode == 0) {
            const auto it = m_d.blocks.find(p.owner);
            if (it != m_d.blocks.end())
                target = &it->second.entities;
        }
        if (!target)
            continue;
        Entity &e = *p.ent;
        const QString name = typeName(p.type);
        switch (p.type) {
        case kPolyline2D:
        case kPolyline3D: {
            const double elevation = e.center.z;
            e.center = {};
            for (std::size_t k : childrenOf(p.handle)) {
                const Parsed &v = m_objects[k];
                if ((v.type != kVertex2D && v.type != kVertex3D) || !v.drawable || (v.vertexFlags & 16))
                    continue;
                if (qint64(e.vertices.size()) >= maxVertices)
                    break;
                Vertex vx = v.vertex;
                if (p.type == kPolyline2D)
                    vx.point.z = elevation;
                e.vertices.push_back(vx);
            }
            target->push_back(std::move(e));
            break;
        }
        case kPolylinePface: {
            std::vector<Vec3> points;
            for (std::size_t k : childrenOf(p.handle)) {
                const Parsed &v = m_objects[k];
                if (v.type == kVertexPface && v.drawable) {
                    points.push_back(v.vertex.point);
                } else if (v.type == kVertexPfaceFace && v.drawable) {
                    Entity f = e;
                    f.type = EntityType::Face3D;
                    f.handle = v.handle;
                    for (int idx : v.faceIndex) {
                        const int a = std::abs(idx);
                        if (a >= 1 && std::size_t(a) <= points.size())
                            f.points.push_back(points[std::size_t(a) - 1]);
                    }
                    if (f.points.size() >= 3) {
                        while (f.points.size() < 4)
                            f.points.push_back(f.points.back());
                        target->push_back(std::move(f));
                    }
                }
                if (qint64(points.size()) >= maxVertices)
                    break;
            }
            break;
        }
        case kPolylineMesh: {
            std::vector<Vec3> points;
            for (std::size_t k : childrenOf(p.handle)) {
                const Parsed &v = m_objects[k];
                if (v.type == kVertexMesh && v.drawable && qint64(points.size()) < maxVertices)
                    points.push_back(v.vertex.point);
            }
            const int m = p.meshM, n = p.meshN;
            if (m > 0 && n > 0 && std::size_t(m) * std::size_t(n) <= points.size()) {
                const bool closedM = e.closed, closedN = e.center.x != 0;
                e.center = {};
                for (int i = 0; i < m && n > 1 && m <= 4096; ++i) {
                    Entity row = e;
                    row.closed = closedN;
                    for (int j = 0; j < n; ++j)
                        row.vertices.push_back({points[std::size_t(i * n + j)]});
                    target->push_back(std::move(row));
                }
                // Lines across the mesh only where there are few: a mesh one
                // vertex wide would otherwise make an entity per vertex.
                for (int j = 0; j < n && m > 1 && n <= 4096; ++j) {
                    Entity col = e;
                    col.closed = closedM;
                    for (int i = 0; i < m; ++i)
                        col.vertices.push_back({points[std::size_t(i * n + j)]});
                    target->push_back(std::move(col));
                }
            }
            break;
        }
        case kInsert:
        case kMinsert:
            for (std::size_t k : childrenOf(p.handle)) {
                Parsed &a = m_objects[k];
                if (a.type == kAttrib && a.drawable && a.ent)
                    e.attribs.push_back(std::move(*a.ent));
            }
            target->push_back(std::move(e));
            break;
        default:
            target->push_back(std::move(e));
            break;
        }
        if (!name.isEmpty())
            ++m_d.counts[name];
    }
}

void ObjectReader::run()
{
    readHeader();
    readClasses();
    readMap();
    m_objects.reserve(m_map.size());
    qint64 failed = 0;
    for (std::size_t i = 0; i < m_map.size(); ++i) {
        if ((i & 255) == 0 && m_budget.timeUp())
            break;
        Parsed p;
        if (!readObject(m_map[i].second, p)) {
            ++failed;
            continue;
        }
        static const Entity none;
        const Entity &pe = p.ent ? *p.ent : none;
        m_points += p.ent ? qint64(pe.points.size() + pe.vertices.size() + pe.fitPoints.size()) : 1;
        for (const HatchPath &path : pe.paths) {
            m_points += qint64(path.vertices.size() + path.edges.size());
            for (const HatchEdge &edge : path.edges)
                m_points += qint64(edge.controlPoints.size());
        }
        if (m_points > m_budget.limits.totalVertices) {
            m_budget.hit(QStringLiteral("vertex limit reached"));
            break;
        }
        if (!m_index.contains(p.handle)) {
            m_index.emplace(p.handle, m_objects.size());
            m_objects.push_back(std::move(p));
        }
    }
    (void)failed;
    gather();
}

} // namespace kestrune::dwg::detail

namespace kestrune::dwg::detail {

void readObjects(const Sections &s, Budget &budget, Drawing &d)
{
    ObjectReader(s, budget, d).run();
}

} // namespace kestrune::dwg::detail
