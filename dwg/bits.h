// Reading the bit-packed values of a DWG file from a bounded byte buffer.
//
// A read past the end sets the error flag, returns zero and leaves the
// position at the end: callers check error() once after a group of reads
// instead of before each one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrune::dwg {

enum class Version : std::uint8_t { Unknown, R13, R14, R2000, R2004, R2007, R2010, R2013, R2018 };

struct Vec3 {
    double x = 0, y = 0, z = 0;
    bool operator==(const Vec3 &) const = default;
};

// A handle reference as stored: its kind (the high nibble of the code byte)
// and its value, still to be resolved against the referring object's handle
// for the relative kinds.
struct HandleRef {
    std::uint8_t code = 0;
    std::uint64_t value = 0;
    // The handle referred to; 0 when none.
    std::uint64_t resolve(std::uint64_t own) const;
};

// An object's colour as stored: index 0 = by block, 256 = by layer,
// negative = the layer is off. rgb's high byte tells the kind from R2004 on
// (0xC2 true colour, 0xC3 an index in the low byte, 0xC0 by layer, 0xC1 by
// block).
struct RawColor {
    int index = 256;
    std::uint32_t rgb = 0;
    bool hasRgb = false;
    bool bookRef = false; // a colour book entry is referred to in the handles
};

class BitReader {
public:
    BitReader() = default;
    BitReader(const std::uint8_t *data, std::size_t size, Version version)
        : m_data(data), m_size(size), m_version(version) {}

    std::uint64_t bitPos() const { return m_bit; }
    std::uint64_t bitSize() const { return std::uint64_t(m_size) * 8; }
    std::size_t bytePos() const { return std::size_t(m_bit >> 3); }
    void seekBit(std::uint64_t bit);
    void seekByte(std::size_t byte) { seekBit(std::uint64_t(byte) * 8); }
    bool error() const { return m_error; }
    void setError() { m_error = true; }
    Version version() const { return m_version; }
    bool atLeast(Version v) const { return m_version >= v; }
    const std::uint8_t *data() const { return m_data; }
    std::size_t size() const { return m_size; }

    // Raw values, not aligned to bytes.
    std::uint32_t bits(int n); // n <= 32
    std::uint8_t B() { return std::uint8_t(bits(1)); }
    std::uint8_t BB() { return std::uint8_t(bits(2)); }
    std::uint8_t B3();
    std::uint8_t RC() { return std::uint8_t(bits(8)); }
    std::uint16_t RS();
    std::uint32_t RL();
    std::uint64_t RLL();
    double RD();
    // Bit-coded values.
    std::uint16_t BS();
    std::uint32_t BL();
    std::uint64_t BLL();
    double BD();
    double DD(double def);
    // Modular values: the char form is signed unless told otherwise.
    std::int64_t MC(bool isSigned = true);
    std::uint64_t MS();
    std::uint16_t OT(); // object type, coded from R2010 on
    HandleRef H();
    // Strings: TV bytes in the drawing's code page, TU UTF-16 code units.
    std::string TV();
    std::u16string TU();
    // A colour's names, from R2004 on, come from strings (the string stream
    // from R2007 on); null: this reader.
    RawColor CMC(BitReader *strings = nullptr);
    RawColor ENC();
    Vec3 BE();
    double BT();
    Vec3 RD2() { Vec3 v; v.x = RD(); v.y = RD(); return v; }
    Vec3 RD3() { Vec3 v; v.x = RD(); v.y = RD(); v.z = RD(); return v; }
    Vec3 BD2() { Vec3 v; v.x = BD(); v.y = BD(); return v; }
    Vec3 BD3() { Vec3 v; v.x = BD(); v.y = BD(); v.z = BD(); return v; }
    Vec3 DD2(const Vec3 &def) { Vec3 v; v.x = DD(def.x); v.y = DD(def.y); return v; }
    Vec3 DD3(const Vec3 &def) { Vec3 v = DD2(def); v.z = DD(def.z); return v; }
    void skipBytes(std::uint64_t n) { seekBit(m_bit + n * 8); }

    // Bits left before the end of the buffer.
    std::uint64_t remaining() const { return bitSize() - m_bit; }

private:
    const std::uint8_t *m_data = nullptr;
    std::size_t m_size = 0;
    std::uint64_t m_bit = 0;
    Version m_version = Version::Unknown;
    bool m_error = false;
};

// The 16-bit check value used throughout the file, with the format's seeds.
std::uint16_t crc16(const std::uint8_t *data, std::size_t size, std::uint16_t seed);

} // namespace kestrune::dwg
