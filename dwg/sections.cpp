// The sections around the objects: header variables (the extents), the
// classes (which numbers stand for which kinds) and the object map.
#include "dwg/objectreader.h"

#include <cmath>

namespace kestrune::dwg::detail {

// From R2007 text is UTF-16 with its escapes resolved. Earlier it is bytes decoded with the
// drawing's code page, which also resolves escapes.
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
    // Works on a copy. A dataEnd under 17 bits cannot hold the flag plus a 16-bit size, so the
    // copy is returned at its end with its error set.
    BitReader s = r;
    if (dataEnd < 17 || dataEnd > r.bitSize()) {
        s.seekBit(s.bitSize());
        s.setError();
        return s;
    }
    s.seekBit(dataEnd - 1);
    // A clear flag means there are no strings; the copy is left at its end.
    if (!s.B()) {
        s.seekBit(s.bitSize()); // reads give errors and empty strings
        return s;
    }
    // The 16-bit size sits just before the flag bit. With its top bit set, 16 more bits before it
    // hold the upper part: low 0x8003 and high 2 give 3 | (2 << 15) = 65539 bits.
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
    // The strings start size bits before the size field.
    s.seekBit(pos - size);
    return s;
}

// Skips the header variables one by one, in the file's order for each version, to reach the
// extents; only EXTMIN and EXTMAX are kept. Each read must match the layout, because one read too
// many or too few shifts every later value.
void ObjectReader::readHeader()
{
    const QByteArrayView h = m_s.header;
    if (h.size() < 20)
        return;
    BitReader r(reinterpret_cast<const std::uint8_t *>(h.data()), std::size_t(h.size()), m_v);
    // The first 16 bytes are skipped; the size field follows them.
    r.seekByte(16);
    const std::uint32_t size = r.RL();
    if (hasSizeHigh())
        (void)r.RL();
    std::uint64_t start = r.bitPos();
    BitReader strings = r;
    // The R2007 bit count is measured from where the count itself starts, hence start - 32.
    if (at(Version::R2007)) {
        const std::uint32_t bits = r.RL();
        start = r.bitPos();
        // Sized from the size field on.
        strings = stringStream(r, start - 32 + bits);
    }
    (void)size;
    BitReader &s = at(Version::R2007) ? strings : r;
    // T reads a string from the matching stream. H skips a handle only before R2007, since from
    // then on handles are not in the data.
    auto T = [&] { at(Version::R2007) ? (void)s.TU() : (void)s.TV(); };
    // Handles live in a stream of their own from R2007 on.
    auto H = [&] { if (!at(Version::R2007)) (void)r.H(); };
    // Marks the variables that only versions before R2000 store.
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
    // The extents are kept only if both points are finite, their x and y stay under 1e20 in
    // magnitude, and min is not above max; otherwise hasExtents stays false.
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

// Fills m_classes, which maps a class number to its DXF name and a flag for item id 0x1F2.
// readObject uses the name to renumber object types of 500 and above.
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
    // end is the bit after the class data, clamped to the section's size.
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
    // Stops after 5000 classes, within 8 bits of end, or on an error.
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
        // An error in either stream ends the loop, and the class being read is not stored.
        if (r.error() || s.error())
            break;
        m_classes[number] = {dxf, itemId == 0x1F2};
    }
}

// The map comes in sections, each starting with a 2-byte big-endian size and followed by pairs of
// deltas. Handles add unsigned deltas and locations add signed ones: deltas (5, 100) then (2, -20)
// give handle 5 at 100 and handle 7 at 80. A section size of 2 or less ends the map.
void ObjectReader::readMap()
{
    const auto *p = reinterpret_cast<const std::uint8_t *>(m_s.handles.data());
    const std::size_t n = std::size_t(m_s.handles.size());
    std::size_t at = 0;
    while (at + 2 <= n) {
        const std::size_t size = std::size_t(p[at]) << 8 | p[at + 1];
        if (size <= 2)
            return;
        // A section that claims more than remains is still read as far as the bytes go.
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
            // Stops the whole map once the object count limit is reached.
            if (std::int64_t(m_map.size()) >= m_budget.limits.objects) {
                m_budget.hit(QStringLiteral("object count limit reached"));
                return;
            }
            m_map.emplace_back(handle, location);
        }
        // The size counts its own two bytes and the pairs; the two bytes after it are the check
        // value.
        at += size + 2; // and its check value
    }
    note(QStringLiteral("the object map has no end"));
}

} // namespace kestrune::dwg::detail
