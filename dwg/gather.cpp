// Entities gathered into model space and their blocks: vertices into their
// polylines, attributes into their inserts.
#include "dwg/objectreader.h"

namespace kestrune::dwg::detail {

// Collects each entity-mode-0 vertex and attribute under its owner's handle, then turns the block
// records into model space and blocks. It then walks the objects in file order and sends each
// drawable one to model space or to its block. Vertices are folded into their polylines, pface and
// mesh polylines are turned into faces and outlines, and attributes are moved into their inserts.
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
    // Handles without children get one shared empty vector, so the loops below need no lookup
    // check.
    auto childrenOf = [&](std::uint64_t h) -> const std::vector<std::size_t> & {
        static const std::vector<std::size_t> none;
        const auto it = children.find(h);
        return it == children.end() ? none : it->second;
    };

    std::uint64_t modelSpace = 0, paperSpace = 0;
    for (const auto &[handle, rec] : m_records) {
        const QString upper = rec.name.toUpper();
        // The name test ignores case. Only the first model space record is taken, and a later
        // duplicate falls through to become a block. Paper space records make no block, so
        // entities they own find no target below and are dropped.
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
        // Vertices and owned attributes were already gathered as children, so they are not drawn
        // on their own. An attribute owned by a block record is an exception and is drawn as a
        // plain entity.
        if (vertex || (p.type == kAttrib && p.entmode == 0 && !m_records.contains(p.owner)))
            continue;
        std::vector<Entity> *target = nullptr;
        // Entity mode 2 means model space whatever the owner. The `&& modelSpace` check stops an
        // owner of 0 from matching when no model space record was found.
        if (p.entmode == 2 || (p.entmode == 0 && p.owner == modelSpace && modelSpace))
            target = &m_d.entities;
        else if (p.entmode == 0) {
            const auto it = m_d.blocks.find(p.owner);
            if (it != m_d.blocks.end())
                target = &it->second.entities;
        }
        // Entities with any other entity mode, or whose owner is not a known block, are dropped
        // and not counted.
        if (!target)
            continue;
        Entity &e = *p.ent;
        const QString name = typeName(p.type);
        switch (p.type) {
        case kPolyline2D:
        case kPolyline3D: {
            // The polyline's elevation arrives in center.z. It is copied into each 2D vertex's z
            // and then cleared. Vertices with flag bit 16 are left out.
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
        // The pface polyline itself is never pushed, only its faces. Face indices are 1-based and
        // their sign is ignored, so a face can only use points listed before it. For example,
        // indices 2,-3,4,0 with four points give points 2,3,4; the last is repeated to make four
        // corners.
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
            // Point (i,j) is points[i*n+j]. For example, m=2 and n=3 give rows {0,1,2} and {3,4,5}
            // and columns {0,3}, {1,4} and {2,5}: five polylines. The N-direction closed flag
            // arrives in center.x.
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
            // The attribute entities are moved out, so their Parsed entries keep only an emptied
            // entity.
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
        // Counted once per object: a mesh that yields many polylines counts once, and a pface
        // counts even though only its faces are pushed.
        if (!name.isEmpty())
            ++m_d.counts[name];
    }
}

// The header, classes and map must be read first, since objects are read at the map's offsets.
// Objects that fail to read are skipped, and the run stops early on the time or vertex limit.
void ObjectReader::run()
{
    readHeader();
    readClasses();
    readMap();
    m_objects.reserve(m_map.size());
    qint64 failed = 0;
    for (std::size_t i = 0; i < m_map.size(); ++i) {
        // The clock is checked only every 256 objects, so up to 255 more may be read after time
        // runs out.
        if ((i & 255) == 0 && m_budget.timeUp())
            break;
        Parsed p;
        if (!readObject(m_map[i].second, p)) {
            ++failed;
            continue;
        }
        static const Entity none;
        const Entity &pe = p.ent ? *p.ent : none;
        // An object without an entity counts as one point, so objects made only of vertices still
        // use up the budget.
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
        // For a duplicate handle the first object is kept, but the later one's points have already
        // been counted.
        if (!m_index.contains(p.handle)) {
            m_index.emplace(p.handle, m_objects.size());
            m_objects.push_back(std::move(p));
        }
    }
    (void)failed;
    gather();
}

void readObjects(const Sections &s, Budget &budget, Drawing &d)
{
    // The reader lives only for this call; everything it keeps ends up in d.
    ObjectReader(s, budget, d).run();
}

} // namespace kestrune::dwg::detail
