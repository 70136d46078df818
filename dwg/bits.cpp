/*
 * Decodes DWG values through a bit cursor over a bounded buffer. bits() reads most significant bit
 * first within each byte, and apart from TV's aligned copy every reader is built from it or from
 * RC. A read that would pass the end sets the sticky error flag and parks the cursor at the end,
 * so later reads in the group return zero too. HandleRef::resolve makes stored relative handles
 * absolute, and crc16 computes the file's check values from a table built once.
 */
#include "dwg/bits.h"

#include <array>
#include <cstring>

namespace kestrune::dwg {

// Codes 6 and 8 step one from the referring handle, 10 and 12 add or subtract the stored value,
// and any other code is absolute. Example: own 0x20, code 0xC, value 3 gives 0x1D.
std::uint64_t HandleRef::resolve(std::uint64_t own) const
{
    switch (code) {
    case 0x6: return own + 1;
    case 0x8: return own - 1;
    case 0xA: return own + value;
    case 0xC: return own - value;
    default: return value;
    }
}

void BitReader::seekBit(std::uint64_t bit)
{
    // Seeking exactly to bitSize is allowed and leaves nothing to read; beyond it sets the error
    // and clamps.
    if (bit > bitSize()) {
        m_error = true;
        m_bit = bitSize();
        return;
    }
    m_bit = bit;
}

std::uint32_t BitReader::bits(int n)
{
    if (n <= 0)
        return 0;
    // The whole count is checked first, so a short read consumes nothing partly: the cursor jumps
    // to the end and 0 is returned.
    if (std::uint64_t(n) > remaining()) {
        m_error = true;
        m_bit = bitSize();
        return 0;
    }
    std::uint32_t v = 0;
    // Each pass takes what is left of the current byte or what is still wanted, whichever is
    // fewer. Example: 6 bits at bit offset 5 take the low three bits of this byte, then the top
    // three of the next.
    while (n > 0) {
        const std::size_t byte = std::size_t(m_bit >> 3);
        const int off = int(m_bit & 7);
        const int take = std::min(8 - off, n);
        const std::uint32_t chunk = (std::uint32_t(m_data[byte]) >> (8 - off - take)) & ((1u << take) - 1);
        v = (v << take) | chunk;
        m_bit += std::uint64_t(take);
        n -= take;
    }
    return v;
}

// Stops at the first 0 bit, so the result is 0, 2, 6 or 7 (bits 0, 10, 110, 111).
std::uint8_t BitReader::B3()
{
    std::uint8_t v = 0;
    for (int i = 0; i < 3; ++i) {
        const std::uint8_t b = B();
        v = std::uint8_t((v << 1) | b);
        if (!b)
            break;
    }
    return v;
}

std::uint16_t BitReader::RS()
{
    // Low byte first. The check before reading keeps a short read from returning a half-built
    // value, as in RL and RLL.
    if (remaining() < 16) {
        m_error = true;
        m_bit = bitSize();
        return 0;
    }
    const std::uint16_t lo = RC();
    return std::uint16_t(lo | (std::uint16_t(RC()) << 8));
}

std::uint32_t BitReader::RL()
{
    if (remaining() < 32) {
        m_error = true;
        m_bit = bitSize();
        return 0;
    }
    const std::uint32_t lo = RS();
    return lo | (std::uint32_t(RS()) << 16);
}

std::uint64_t BitReader::RLL()
{
    if (remaining() < 64) {
        m_error = true;
        m_bit = bitSize();
        return 0;
    }
    const std::uint64_t lo = RL();
    return lo | (std::uint64_t(RL()) << 32);
}

double BitReader::RD()
{
    // The eight bytes, assembled little-endian, are copied bit for bit into a double.
    const std::uint64_t raw = RLL();
    double d;
    std::memcpy(&d, &raw, sizeof d);
    return d;
}

std::uint16_t BitReader::BS()
{
    // Prefix 0: a full 16-bit value; 1: one byte; 2: the constant 0; 3: the constant 256.
    switch (BB()) {
    case 0: return RS();
    case 1: return RC();
    case 2: return 0;
    default: return 256;
    }
}

std::uint32_t BitReader::BL()
{
    switch (BB()) {
    case 0: return RL();
    case 1: return RC();
    case 2: return 0;
    default: // not used by the format
        m_error = true;
        return 0;
    }
}

std::uint64_t BitReader::BLL()
{
    // The 3-bit count gives how many little-endian bytes follow, 0 to 7.
    const int n = int(bits(3));
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v |= std::uint64_t(RC()) << (8 * i);
    return m_error ? 0 : v;
}

double BitReader::BD()
{
    switch (BB()) {
    case 0: return RD();
    case 1: return 1.0;
    case 2: return 0.0;
    default:
        m_error = true;
        return 0.0;
    }
}

double BitReader::DD(double def)
{
    // Code 0 keeps the default, 3 reads a whole double. 1 replaces the default's low four bytes; 2
    // replaces bytes 4 and 5, then the low four, keeping the top two.
    const int code = BB();
    if (code == 0)
        return def;
    if (code == 3)
        return RD();
    std::uint8_t b[8];
    std::memcpy(b, &def, 8);
    if (code == 1) {
        for (int i = 0; i < 4; ++i)
            b[i] = RC();
    } else {
        b[4] = RC();
        b[5] = RC();
        for (int i = 0; i < 4; ++i)
            b[i] = RC();
    }
    double d;
    std::memcpy(&d, b, 8);
    return m_error ? 0.0 : d;
}

std::int64_t BitReader::MC(bool isSigned)
{
    // Seven bits per byte, low group first, with a set high bit meaning more follow. The last byte
    // of the signed form gives six bits and a sign in 0x40. Example: 0x85 0x41 gives 5 + (1 << 7)
    // = 133, negated to -133.
    std::uint64_t v = 0;
    // At most nine bytes: 63 bits, so that the value and its negation fit.
    for (int shift = 0; shift < 63; shift += 7) {
        const std::uint8_t b = RC();
        if (m_error)
            return 0;
        if (b & 0x80) {
            v |= std::uint64_t(b & 0x7F) << shift;
            continue;
        }
        if (isSigned) {
            v |= std::uint64_t(b & 0x3F) << shift;
            return (b & 0x40) ? -std::int64_t(v) : std::int64_t(v);
        }
        v |= std::uint64_t(b & 0x7F) << shift;
        return std::int64_t(v);
    }
    m_error = true; // more bytes than any value needs
    return 0;
}

std::uint64_t BitReader::MS()
{
    // Fifteen bits per little-endian word, with a set high bit for more. At most four words
    // (shifts 0, 15, 30, 45); a fifth is an error.
    std::uint64_t v = 0;
    for (int shift = 0; shift < 60; shift += 15) {
        const std::uint16_t w = RS();
        if (m_error)
            return 0;
        v |= std::uint64_t(w & 0x7FFF) << shift;
        if (!(w & 0x8000))
            return v;
    }
    m_error = true;
    return 0;
}

std::uint16_t BitReader::OT()
{
    // Before R2010 a plain BS. From R2010 prefix 0 is one byte, 1 is a byte added to 0x1F0, and 2
    // or 3 is a full 16-bit value.
    if (!atLeast(Version::R2010))
        return BS();
    switch (BB()) {
    case 0: return RC();
    case 1: return std::uint16_t(0x1F0 + RC());
    default: return RS();
    }
}

HandleRef BitReader::H()
{
    HandleRef h;
    // The high nibble is the kind and the low nibble the count of value bytes, most significant
    // first. More than eight cannot fit 64 bits; a short read gives an empty reference, not a
    // partial one.
    const std::uint8_t first = RC();
    h.code = first >> 4;
    const int count = first & 0x0F;
    if (count > 8) {
        m_error = true;
        return h;
    }
    for (int i = 0; i < count; ++i)
        h.value = (h.value << 8) | RC();
    if (m_error)
        return {};
    return h;
}

std::string BitReader::TV()
{
    const std::uint16_t n = BS();
    // The length is checked against the bits left before the string is sized, so a bad length
    // allocates nothing and reads nothing out of range.
    if (m_error || std::uint64_t(n) * 8 > remaining()) {
        m_error = true;
        return {};
    }
    std::string s;
    s.resize(n);
    if ((m_bit & 7) == 0) {
        std::memcpy(s.data(), m_data + (m_bit >> 3), n);
        m_bit += std::uint64_t(n) * 8;
    } else {
        for (std::uint16_t i = 0; i < n; ++i)
            s[i] = char(RC());
    }
    // Stored strings may carry their terminating zero.
    while (!s.empty() && s.back() == '\0')
        s.pop_back();
    return s;
}

std::u16string BitReader::TU()
{
    const std::uint16_t n = BS();
    if (m_error || std::uint64_t(n) * 16 > remaining()) {
        m_error = true;
        return {};
    }
    std::u16string s;
    s.resize(n);
    // Each code unit is an RS, so little-endian.
    for (std::uint16_t i = 0; i < n; ++i)
        s[i] = char16_t(RS());
    while (!s.empty() && s.back() == u'\0')
        s.pop_back();
    return s;
}

RawColor BitReader::CMC(BitReader *strings)
{
    RawColor c;
    c.index = std::int16_t(BS());
    // From R2004 an RGB value and a flags byte follow the index. Flag values 1 and 2 each announce
    // a name, read and dropped (TU from R2007, TV before), only so the stream holding it moves
    // past it.
    if (atLeast(Version::R2004)) {
        c.rgb = BL();
        c.hasRgb = true;
        const std::uint8_t flags = RC();
        BitReader &s = strings ? *strings : *this;
        if (flags & 1)
            atLeast(Version::R2007) ? (void)s.TU() : (void)s.TV();
        if (flags & 2)
            atLeast(Version::R2007) ? (void)s.TU() : (void)s.TV();
    }
    return c;
}

RawColor BitReader::ENC()
{
    if (!atLeast(Version::R2004))
        return CMC();
    RawColor c;
    // The low nine bits are the index. 0x8000 announces an RGB value, 0x4000 a colour book
    // reference, and 0x2000 a value that is read and dropped.
    const std::uint16_t raw = BS();
    c.index = raw & 0x1FF;
    if (raw & 0x8000) {
        c.rgb = BL();
        c.hasRgb = true;
    }
    if (raw & 0x4000)
        c.bookRef = true;
    if (raw & 0x2000)
        (void)BL(); // transparency
    return c;
}

Vec3 BitReader::BE()
{
    // From R2000 a single set bit stands for (0, 0, 1) and nothing more is read; otherwise three
    // BDs. BT works the same way with 0.0.
    if (atLeast(Version::R2000) && B())
        return {0, 0, 1};
    return BD3();
}

double BitReader::BT()
{
    if (atLeast(Version::R2000) && B())
        return 0.0;
    return BD();
}

std::uint16_t crc16(const std::uint8_t *data, std::size_t size, std::uint16_t seed)
{
    // A right-shifting table for the 0xA001 polynomial, built on first call. crc starts from the
    // caller's seed, so passing one result as the next seed continues the check over data read in
    // pieces.
    static const auto table = [] {
        std::array<std::uint16_t, 256> t{};
        for (unsigned i = 0; i < 256; ++i) {
            std::uint16_t c = std::uint16_t(i);
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? std::uint16_t((c >> 1) ^ 0xA001) : std::uint16_t(c >> 1);
            t[i] = c;
        }
        return t;
    }();
    std::uint16_t crc = seed;
    for (std::size_t i = 0; i < size; ++i)
        crc = std::uint16_t((crc >> 8) ^ table[(crc ^ data[i]) & 0xFF]);
    return crc;
}

} // namespace kestrune::dwg
