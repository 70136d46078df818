// Between the object reader's parts: the object kinds it knows, an object
// as read, and the reader itself (header variables, classes and object map
// in sections.cpp, objects and tables in objects.cpp, entities in
// entities.cpp, blocks gathered in gather.cpp).
#pragma once

#include "dwg/internal.h"

#include <map>
#include <memory>
#include <unordered_map>

namespace kestrune::dwg::detail {

enum Type : int {
    kText = 1, kAttrib = 2, kAttdef = 3, kBlock = 4, kEndblk = 5, kSeqend = 6, kInsert = 7, kMinsert = 8,
    kVertex2D = 10, kVertex3D = 11, kVertexMesh = 12, kVertexPface = 13, kVertexPfaceFace = 14,
    kPolyline2D = 15, kPolyline3D = 16, kArc = 17, kCircle = 18, kLine = 19, kDimFirst = 20, kDimLast = 26,
    kPoint = 27, kFace3D = 28, kPolylinePface = 29, kPolylineMesh = 30, kSolid = 31, kTrace = 32,
    kEllipse = 35, kSpline = 36, kMText = 44, kLeader = 45, kBlockHeader = 49, kLayer = 51,
    kLwPolyline = 77, kHatch = 78,
};

bool fixedIsEntity(int t);
// The kinds drawn by their DXF names ("LWPOLYLINE"), empty for others.
QString typeName(int t);
Color toColor(const RawColor &c);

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

// The string stream of R2007 and later, which ends the data part.
BitReader stringStream(const BitReader &r, std::uint64_t dataEnd);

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
    // The data of the entity kinds drawn, after their common part.
    bool readEntity(BitReader &r, BitReader &s, BitReader &h, const Common &c, Parsed &out, Entity &e);
    void gather();
    void note(const QString &e)
    {
        if (m_d.error.isEmpty())
            m_d.error = e;
    }
};

} // namespace kestrune::dwg::detail
