// Where an R2007 drawing keeps its sections: a file header coded for error
// correction and compressed, a page map and a section map on system pages,
// and data pages, all with a compression of this version's own.
//
// The parity bytes of the error-correcting code are not checked: a damaged
// byte reads as it stands, and the checks further on (sizes, sentinels,
// the objects' own structure) catch what matters.
#include "dwg/internal.h"

#include <array>
#include <cstring>
#include <map>

namespace kestrune::dwg::detail {

namespace {

// Reads the sections of an R2007 drawing: the file header, the page map and the section map lead
// to the data pages of the header, classes, handles and objects sections, each decompressed into a
// buffer of its own. readPaged2007 takes the data of the three code words at 0x80 and unpacks the
// file header, whose fields locate the page map. The page map gives every page's place counted
// from kDataStart, and by it the section map is found. Both maps go through readSystemPage, which
// strips the code words and calls decompress2007; parseSectionMap then lists each section's data
// pages, and the load lambda copies every page into its section's buffer, kept in s.store. Map and
// section sizes are charged to the shared Budget before their bytes are unpacked, and le64 reads
// every field as 8 little-endian bytes, byte 0 lowest.
std::uint64_t le64(const std::uint8_t *p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// Views the bytes as unsigned, so that shifts in le64 and the decoders see 0..255 and never a
// sign-extended char.
const std::uint8_t *bytes(QByteArrayView v) { return reinterpret_cast<const std::uint8_t *>(v.data()); }

// A page's running offset from the page map plus this value is its position in the file;
// readPaged2007 requires at least this many bytes before it reads anything.
constexpr std::uint64_t kDataStart = 0x480; // page offsets count from here
constexpr std::size_t kCodeWord = 255;
constexpr std::size_t kSystemData = 239; // data bytes of a code word on system pages
constexpr std::size_t kPageData = 251;   // on data pages

// The data bytes of `blocks` code words: interleaved byte by byte, or the
// data of all words first and the parity after.
QByteArray dataOfCodeWords(const std::uint8_t *src, std::size_t blocks, std::size_t k, bool interleaved)
{
    // Exactly blocks*k bytes are read from src in either layout, so the caller must make sure that
    // many are readable; the parity bytes are not touched.
    QByteArray out(qsizetype(blocks * k), '\0');
    auto *o = reinterpret_cast<std::uint8_t *>(out.data());
    if (!interleaved) {
        std::memcpy(o, src, blocks * k);
        return out;
    }
    // Byte i of word b sits at i*blocks+b. Example with 3 words: word 0 takes src[0], src[3],
    // src[6] and so on, and word 1 takes src[1], src[4], src[7].
    for (std::size_t b = 0; b < blocks; ++b)
        for (std::size_t i = 0; i < k; ++i)
            o[b * k + i] = src[i * blocks + b];
    return out;
}

// Literal runs are stored in a shuffled byte order, 32 bytes at a time:
// order[n][i] is where in the stored run of n bytes output byte i comes from.
struct LiteralOrder {
    // Row n gives, for each of the n output bytes, its source index; row 0 stays unused and the
    // entries of a row past n stay zero.
    std::array<std::array<std::uint8_t, 32>, 33> order{};

    // Each row is built once by expanding parts(n) down to single bytes, with `at` counting the
    // output positions filled so far. Example: parts(5) is {1 byte from 4, 4 bytes from 0}, and
    // parts(4) is four single bytes in order, so row 5 is {4, 0, 1, 2, 3}.
    LiteralOrder()
    {
        for (int n = 1; n <= 32; ++n) {
            int at = 0;
            fill(n, 0, order[std::size_t(n)], at);
        }
    }

private:
    // Each run length is made of smaller runs taken from the given places.
    static const std::vector<std::pair<int, int>> &parts(int n)
    {
        // Each pair is (size, from): a sub-run of `size` bytes, ordered by its own row, starting
        // at stored offset `from` within the run. Apart from n = 1, which fill never looks up,
        // every listed size is smaller than its n, so the recursion ends.
        static const std::vector<std::pair<int, int>> table[33] = {
            {},
            {{1, 0}},
            {{1, 1}, {1, 0}},
            {{1, 2}, {1, 1}, {1, 0}},
            {{1, 0}, {1, 1}, {1, 2}, {1, 3}},
            {{1, 4}, {4, 0}},
            {{1, 5}, {4, 1}, {1, 0}},
            {{2, 5}, {4, 1}, {1, 0}},
            {{4, 0}, {4, 4}},
            {{1, 8}, {8, 0}},
            {{1, 9}, {8, 1}, {1, 0}},
            {{2, 9}, {8, 1}, {1, 0}},
            {{4, 8}, {8, 0}},
            {{1, 12}, {4, 8}, {8, 0}},
            {{1, 13}, {4, 9}, {8, 1}, {1, 0}},
            {{2, 13}, {4, 9}, {8, 1}, {1, 0}},
            {{8, 8}, {8, 0}},
            {{8, 9}, {1, 8}, {8, 0}},
            {{1, 17}, {16, 1}, {1, 0}},
            {{3, 16}, {16, 0}},
            {{4, 16}, {16, 0}},
            {{1, 20}, {4, 16}, {16, 0}},
            {{2, 20}, {4, 16}, {16, 0}},
            {{3, 20}, {4, 16}, {16, 0}},
            {{8, 16}, {16, 0}},
            {{8, 17}, {1, 16}, {16, 0}},
            {{1, 25}, {8, 17}, {1, 16}, {16, 0}},
            {{2, 25}, {8, 17}, {1, 16}, {16, 0}},
            {{4, 24}, {8, 16}, {16, 0}},
            {{1, 28}, {4, 24}, {8, 16}, {16, 0}},
            {{2, 28}, {4, 24}, {8, 16}, {16, 0}},
            {{1, 30}, {4, 26}, {8, 18}, {16, 2}, {2, 0}},
            {{16, 16}, {16, 0}},
        };
        return table[n];
    }

    static void fill(int n, int base, std::array<std::uint8_t, 32> &out, int &at)
    {
        // A single byte ends the recursion: it takes the next output position, its source being
        // the sum of the offsets of all the enclosing parts.
        if (n == 1) {
            out[std::size_t(at++)] = std::uint8_t(base);
            return;
        }
        // Example: parts(2) is {1 from 1, 1 from 0}, so fill(2, 5) writes 6 and then 5, which
        // reverses the pair.
        for (const auto &[size, from] : parts(n))
            fill(size, base + from, out, at);
    }
};

void copyLiteral(std::uint8_t *dst, const std::uint8_t *src, std::size_t n)
{
    // Built on the first call and shared afterwards. Row 32 takes stored bytes 24..31, 16..23,
    // 8..15 and then 0..7, so each 8-byte group keeps its order while the groups come in reverse.
    static const LiteralOrder lo;
    for (; n >= 32; n -= 32, src += 32, dst += 32)
        for (std::size_t i = 0; i < 32; ++i)
            dst[i] = src[lo.order[32][i]];
    // The rest, shorter than 32, uses its own row. Example n = 37: one block of 32, then 5 bytes
    // by row 5, so dst[32] comes from src[36].
    for (std::size_t i = 0; i < n; ++i)
        dst[i] = src[lo.order[n][i]];
}

// Where a page lies, according to the page map: offset counts from kDataStart.
struct Page {
    std::uint64_t offset = 0; // from kDataStart
    std::uint64_t size = 0;
};

// One entry of a section's page list: offset is where its decompressed bytes go in the section
// buffer, id is looked up in the page map, and the two sizes decide between a raw copy and
// decompression.
struct DataPage {
    std::uint64_t offset = 0; // in the section
    std::uint64_t id = 0;
    std::uint64_t uncompressed = 0;
    std::uint64_t compressed = 0;
};

// One entry of the section map; encrypted equal to 1 makes load refuse the section, and encoding
// equal to 4 makes its pages interleaved.
struct Section {
    QString name;
    std::uint64_t size = 0;
    std::uint64_t maxPageSize = 0;
    std::uint64_t encrypted = 0;
    std::uint64_t encoding = 0;
    std::vector<DataPage> pages;
};

// A page map or section map: compressed, padded to 8 bytes, repeated
// `factor` times and coded in interleaved words of 239 data bytes.
bool readSystemPage(QByteArrayView file, std::uint64_t address, std::uint64_t compressed,
                    std::uint64_t uncompressed, std::uint64_t factor, Budget &budget, QByteArray &out,
                    QString &error)
{
    const std::uint64_t n = std::uint64_t(file.size());
    // Refused before any reading when the decompressed size passes the per-page limit or what
    // remains of the budget; the hit is recorded in the budget.
    if (uncompressed > std::uint64_t(budget.limits.pageBytes)
        || budget.decompressed + qint64(uncompressed) > budget.maxDecompressed) {
        error = QStringLiteral("a system page would decompress beyond the limit");
        budget.hit(error);
        return false;
    }
    // A factor of 0 is taken as 1, so the page is still read once.
    factor = std::max<std::uint64_t>(factor, 1);
    if (compressed > n || factor > n) {
        error = QStringLiteral("a system page's size is not plausible");
        return false;
    }
    // Example: compressed 499 rounds up to 504, and with factor 3 that makes 1512 data bytes,
    // which at 239 per word is 7 code words, so 7*255 = 1785 bytes must remain after address.
    const std::uint64_t aligned = (compressed + 7) & ~std::uint64_t(7);
    const std::uint64_t blocks = (aligned * factor + kSystemData - 1) / kSystemData;
    // Written as a division so that address + blocks*255 is never formed; address > n is tested
    // first, so n - address cannot wrap.
    if (address > n || (n - address) / kCodeWord < blocks) {
        error = QStringLiteral("a system page lies past the end of the file");
        return false;
    }
    // Only the first `compressed` bytes of this are used: the repeated copies are unpacked from
    // the code words along with the first, but they are never compared with it.
    const QByteArray data = dataOfCodeWords(bytes(file) + address, std::size_t(blocks), kSystemData, true);
    out = QByteArray(qsizetype(uncompressed), '\0');
    // Charged as soon as the buffer exists, even if decompression then fails.
    budget.decompressed += qint64(uncompressed);
    auto *dst = reinterpret_cast<std::uint8_t *>(out.data());
    // A compressed size not below the uncompressed one means the bytes are stored as they are;
    // data holds at least `compressed` bytes, so copying `uncompressed` stays within it.
    if (compressed >= uncompressed) {
        std::memcpy(dst, data.constData(), std::size_t(uncompressed));
        return true;
    }
    std::size_t produced = 0;
    // Accepted unless decompression both reports a fault and falls short; a short result without a
    // fault leaves the rest of out zero.
    if (!decompress2007(bytes(data), std::size_t(compressed), dst, std::size_t(uncompressed), produced)
        && produced < uncompressed) {
        error = QStringLiteral("a system page does not decompress");
        return false;
    }
    return true;
}

std::vector<Section> parseSectionMap(const QByteArray &map)
{
    std::vector<Section> sections;
    const std::uint8_t *p = bytes(map);
    const std::size_t size = std::size_t(map.size());
    std::size_t at = 0;
    // Each entry is a 64-byte head (size at 0, page size at 8, encrypted at 16, name length at 32,
    // encoding at 48, page count at 56), then the name in UTF-16LE, then the page entries of 56
    // bytes each. Parsing stops after 256 sections, at a name longer than 512 bytes or than what
    // remains, or at the map's end; the sections read before that are kept.
    while (at + 64 <= size && sections.size() < 256) {
        Section sec;
        sec.size = le64(p + at);
        sec.maxPageSize = le64(p + at + 8);
        sec.encrypted = le64(p + at + 16);
        const std::uint64_t nameLength = le64(p + at + 32);
        sec.encoding = le64(p + at + 48);
        const std::uint64_t pageCount = le64(p + at + 56);
        at += 64;
        // The name's length is in bytes, its terminating zero included.
        if (nameLength > 512 || nameLength > size - at)
            break;
        const std::size_t nameBytes = std::size_t(nameLength);
        std::u16string name;
        // The name ends at its first zero code unit or at its stated length; an odd last byte is
        // dropped.
        for (std::size_t i = 0; i + 1 < nameBytes && (p[at + i] || p[at + i + 1]); i += 2)
            name.push_back(char16_t(p[at + i] | p[at + i + 1] << 8));
        sec.name = QString::fromStdU16String(name);
        at += nameBytes;
        // A page count larger than the map can hold stops at the map's end, so a section may list
        // fewer pages than it claims. Each page entry keeps offset at 0, id at 16, the
        // uncompressed size at 24 and the compressed size at 32.
        for (std::uint64_t k = 0; k < pageCount && at + 56 <= size; ++k, at += 56)
            sec.pages.push_back({le64(p + at), le64(p + at + 16), le64(p + at + 24), le64(p + at + 32)});
        sections.push_back(std::move(sec));
    }
    return sections;
}

} // namespace

bool readPaged2007(QByteArrayView file, Budget &budget, Sections &s)
{
    const std::uint64_t n = std::uint64_t(file.size());
    // Everything read before the first page, the header's code words included (0x80 + 3*239
    // bytes), lies below kDataStart, so this one check covers it.
    if (n < kDataStart) {
        s.error = QStringLiteral("file header cut short");
        return false;
    }
    // The file header: three interleaved code words at 0x80, holding a
    // compressed block of 0x110 bytes.
    const QByteArray coded = dataOfCodeWords(bytes(file) + 0x80, 3, kSystemData, true);
    const auto *c = bytes(coded);
    // The low 32 bits, taken as signed: a negative value means the header is stored raw, its
    // length being the magnitude.
    const std::int32_t comprLen = std::int32_t(le64(c + 0x18) & 0xFFFFFFFF);
    std::array<std::uint8_t, 0x110> h{};
    // 717 data bytes, less the 0x20 that come before the block, leave 685 for it.
    const std::size_t room = std::size_t(coded.size()) - 0x20;
    if (comprLen < 0) {
        const std::uint64_t length = std::uint64_t(-std::int64_t(comprLen));
        // Clamped to both the header array and the data at hand, so even the largest magnitude
        // copies at most 0x110 bytes.
        std::memcpy(h.data(), c + 0x20, std::min<std::size_t>({std::size_t(length), h.size(), room}));
    } else {
        std::size_t produced = 0;
        // A length of 0 fails as well, since decompress2007 succeeds on empty input only when the
        // output is empty too.
        if (std::size_t(comprLen) > room
            || (!decompress2007(c + 0x20, std::size_t(comprLen), h.data(), h.size(), produced)
                && produced < h.size())) {
            s.error = QStringLiteral("the file header does not decompress");
            return false;
        }
    }
    // Offsets into the unpacked header; the two correction values are the repeat factors that
    // readSystemPage takes.
    const std::uint64_t pageMapCorrection = le64(h.data() + 0x18);
    const std::uint64_t pageMapOffset = le64(h.data() + 0x38);
    const std::uint64_t pageMapCompressed = le64(h.data() + 0x50);
    const std::uint64_t pageMapSize = le64(h.data() + 0x58);
    const std::uint64_t sectionMapCompressed = le64(h.data() + 0xB0);
    const std::uint64_t sectionMapId = le64(h.data() + 0xC0);
    const std::uint64_t sectionMapSize = le64(h.data() + 0xC8);
    const std::uint64_t sectionMapCorrection = le64(h.data() + 0xD8);
    if (pageMapOffset > n) {
        s.error = QStringLiteral("the page map lies past the end of the file");
        return false;
    }

    QByteArray pageMap;
    if (!readSystemPage(file, kDataStart + pageMapOffset, pageMapCompressed, pageMapSize, pageMapCorrection,
                        budget, pageMap, s.error))
        return false;
    // Page number -> place; pages follow each other from kDataStart, a
    // negative number marking a gap.
    std::map<std::uint64_t, Page> pages;
    {
        const std::uint8_t *p = bytes(pageMap);
        std::uint64_t offset = 0;
        // Id 0 is skipped like a gap, and a repeated id keeps its last place. Example: entries
        // (0x400, id 1), (0x400, id -2), (0x7400, id 3) put page 1 at 0 and page 3 at 0x800, which
        // is file address 0xC80, because the gap still advances the offset.
        for (std::size_t at = 0; at + 16 <= std::size_t(pageMap.size()); at += 16) {
            const std::uint64_t size = le64(p + at);
            const std::int64_t id = std::int64_t(le64(p + at + 8));
            if (id > 0)
                pages[std::uint64_t(id)] = Page{offset, size};
            // The entry is recorded before this check, so the page that runs past the end stays in
            // the map; reads of it are bounded later.
            if (size > n - std::min(offset, n))
                break; // the rest would lie past the end of the file
            offset += size;
        }
    }
    // Only the offset comes from the page map; the section map's sizes come from the file header.
    const auto sm = pages.find(sectionMapId);
    if (sm == pages.end()) {
        s.error = QStringLiteral("the section map is not in the page map");
        return false;
    }
    QByteArray sectionMap;
    if (!readSystemPage(file, kDataStart + sm->second.offset, sectionMapCompressed, sectionMapSize,
                        sectionMapCorrection, budget, sectionMap, s.error))
        return false;
    const std::vector<Section> sections = parseSectionMap(sectionMap);

    // Fills view from the first section with that name; when none matches, view and s.error are
    // left as they were.
    auto load = [&](const QString &name, QByteArrayView &view) {
        for (const Section &sec : sections) {
            if (sec.name != name)
                continue;
            if (sec.encrypted == 1) {
                s.error = QStringLiteral("section %1 is encrypted").arg(name);
                return;
            }
            // A page may decompress to more than the section's page size.
            const std::uint64_t pageMax = std::uint64_t(budget.limits.pageBytes);
            // The size must fit in the listed pages at the per-page limit and in what remains of
            // the budget; otherwise nothing of the section is read.
            if (sec.size > std::uint64_t(sec.pages.size()) * pageMax
                || sec.size > std::uint64_t(budget.maxDecompressed - budget.decompressed)) {
                s.error = QStringLiteral("section %1 would decompress beyond the limit").arg(name);
                budget.hit(s.error);
                return;
            }
            // Zero-filled, so a page that is skipped or comes up short leaves zeros instead of
            // failing the section; each skip or shortfall overwrites s.error, so the last one is
            // kept.
            QByteArray out(qsizetype(sec.size), '\0');
            budget.decompressed += qint64(sec.size);
            auto *dst = reinterpret_cast<std::uint8_t *>(out.data());
            std::vector<std::uint8_t> scratch;
            for (const DataPage &dp : sec.pages) {
                // When time runs out, the pages read so far are kept and the section is still
                // stored.
                if (budget.timeUp())
                    break;
                const auto pg = pages.find(dp.id);
                // With the offset at most n - kDataStart, the address below is at most n, which
                // the code-word count after it relies on.
                if (pg == pages.end() || pg->second.offset > n - kDataStart) {
                    s.error = QStringLiteral("a page of section %1 lies past the end of the file").arg(name);
                    continue;
                }
                if (dp.uncompressed > pageMax || dp.compressed > pageMax) {
                    s.error = QStringLiteral("a page of section %1 is beyond the limit").arg(name);
                    budget.hit(s.error);
                    continue;
                }
                // An offset equal to the size is allowed and copies nothing, since `into` is then
                // 0.
                if (dp.offset > sec.size) {
                    s.error = QStringLiteral("a page of section %1 lies outside it").arg(name);
                    continue;
                }
                const std::uint64_t address = kDataStart + pg->second.offset;
                const std::uint64_t aligned = (dp.compressed + 7) & ~std::uint64_t(7);
                std::uint64_t blocks = (aligned + kPageData - 1) / kPageData;
                // A page cut off by the end of the file is read as far as its whole code words go,
                // with an error noted.
                if ((n - address) / kCodeWord < blocks) {
                    s.error = QStringLiteral("a page of section %1 goes past the end of the file").arg(name);
                    blocks = (n - address) / kCodeWord;
                }
                const QByteArray data =
                    dataOfCodeWords(bytes(file) + address, std::size_t(blocks), kPageData, sec.encoding == 4);
                const std::size_t have = std::size_t(std::min<std::uint64_t>(dp.compressed, std::uint64_t(data.size())));
                // Example: in a section of 70000 bytes, a page at 65536 holding 29800 bytes gets
                // into = 4464, so only the section's tail is written.
                const std::size_t into = std::size_t(std::min(sec.size - dp.offset, dp.uncompressed));
                if (dp.compressed >= dp.uncompressed) {
                    std::memcpy(dst + dp.offset, data.constData(), std::min(into, have));
                    continue;
                }
                scratch.assign(std::size_t(dp.uncompressed), 0);
                std::size_t produced = 0;
                if (!decompress2007(bytes(data), have, scratch.data(), scratch.size(), produced)
                    && produced < scratch.size())
                    s.error = QStringLiteral("a page of section %1 does not decompress").arg(name);
                // A page that fails still contributes what was decompressed before the fault.
                std::memcpy(dst + dp.offset, scratch.data(), std::min(into, produced));
            }
            s.store.push_back(std::move(out));
            // The view refers to the copy held in s.store, since out has been moved there.
            view = QByteArrayView(s.store.back());
            return;
        }
    };
    load(QStringLiteral("AcDb:Header"), s.header);
    load(QStringLiteral("AcDb:Classes"), s.classes);
    load(QStringLiteral("AcDb:Handles"), s.handles);
    load(QStringLiteral("AcDb:AcDbObjects"), s.objects);
    // Header and classes may be missing. Without handles or objects the read fails, and an error
    // already set by load takes the place of the general one.
    if (s.handles.isEmpty() || s.objects.isEmpty()) {
        if (s.error.isEmpty())
            s.error = QStringLiteral("no object map or no objects");
        return false;
    }
    return true;
}

// Literal runs and back references again, coded differently from R2004's.
bool decompress2007(const std::uint8_t *src, std::size_t srcSize, std::uint8_t *dst, std::size_t dstSize,
                    std::size_t &produced)
{
    std::size_t i = 0, o = 0;
    bool bad = false;
    // Past the end of src, next returns 0 and marks the stream bad, so the code tests bad once
    // instead of after every read.
    auto next = [&]() -> std::uint32_t {
        if (i >= srcSize) {
            bad = true;
            return 0;
        }
        return src[i++];
    };
    // A back reference's offset and length; op becomes its last byte, whose
    // low bits tell the length of the literal run after it.
    auto instruction = [&](std::uint32_t &op, std::size_t &offset, std::size_t &length) {
        // Chosen by the high nibble. Example for 3 to 15: op 0x52 followed by 0x19 gives length 5,
        // offset 2 + (0x18 << 1) + 1 = 51, and op becomes 0x19, whose low bits (1) ask for one
        // literal byte next.
        switch (op >> 4) {
        case 0: {
            length = (op & 0xF) + 0x13;
            offset = next();
            op = next();
            // Adds 16 when bit 7 of the second byte is set.
            length += (op >> 3) & 0x10;
            offset += ((op & 0x78) << 5) + 1;
            break;
        }
        case 1:
            length = (op & 0xF) + 3;
            offset = next();
            op = next();
            offset += ((op & 0xF8) << 5) + 1;
            break;
        case 2:
            offset = next();
            // A 16-bit little-endian offset; when bit 3 of op is set, the offset is one more and
            // the length gains two further bytes plus 0x100.
            offset |= (next() << 8) & 0xFF00;
            length = op & 7;
            if ((op & 8) == 0) {
                op = next();
                length += op & 0xF8;
            } else {
                ++offset;
                length += std::size_t(next()) << 3;
                op = next();
                length += (std::size_t(op & 0xF8) << 8) + 0x100;
            }
            break;
        default:
            length = op >> 4;
            offset = op & 0xF;
            op = next();
            offset += ((op & 0xF8) << 1) + 1;
            break;
        }
    };

    produced = 0;
    // Empty input counts as valid only when the output is empty too.
    if (srcSize == 0)
        return dstSize == 0;
    std::uint32_t op = next();
    std::size_t length = 0;
    // When the first byte's high nibble is 2, bytes 1 and 2 are skipped and the low bits of byte 3
    // give the first literal length; otherwise the first byte is itself the literal opcode.
    if ((op >> 4) == 2) {
        // Two bytes skipped, then a short literal's length.
        i = 3;
        length = next() & 7;
    }
    while (!bad && i < srcSize) {
        if (length == 0) {
            // Example: op 3 gives 11 literal bytes; op 0x0F gives 0x17 plus the next byte, and
            // when that byte is 0xFF, 16-bit words are added for as long as each one is 0xFFFF.
            length = op + 8;
            if (length == 0x17) {
                std::uint32_t more = next();
                length += more;
                if (more == 0xFF) {
                    do {
                        more = next();
                        more |= next() << 8;
                        length += more;
                    } while (more == 0xFFFF && !bad);
                }
            }
        }
        // Checked before copying so that neither buffer is overrun; inside the loop i and o stay
        // within their sizes, so the subtractions cannot wrap.
        if (bad || length > srcSize - i || length > dstSize - o) {
            bad = true;
            break;
        }
        copyLiteral(dst + o, src + i, length);
        i += length;
        o += length;
        if (i >= srcSize)
            break;
        op = next();
        std::size_t offset = 0;
        instruction(op, offset, length);
        for (;;) {
            // An offset of 0, or one reaching before the start of the output, is a fault. The copy
            // goes byte by byte, so an offset smaller than the length repeats recent output:
            // offset 1 with length 5 writes the last byte five times.
            if (bad || offset == 0 || offset > o || length > dstSize - o) {
                bad = true;
                break;
            }
            for (std::size_t k = 0; k < length; ++k, ++o)
                dst[o] = dst[o - offset];
            // The low three bits of the reference's last byte give the literal run that follows;
            // zero means another instruction comes next.
            length = op & 7;
            if (length != 0 || i >= srcSize)
                break;
            op = next();
            // High nibble 0 returns to the outer loop with length 0, where op + 8 becomes the
            // literal length; 15 is masked down to 0..15, so instruction takes its case-0 form.
            if ((op >> 4) == 0)
                break;
            if ((op >> 4) == 15)
                op &= 15;
            instruction(op, offset, length);
        }
    }
    // produced counts the output even on failure, and a stream without faults may end before dst
    // is full.
    produced = o;
    return !bad;
}

} // namespace kestrune::dwg::detail
