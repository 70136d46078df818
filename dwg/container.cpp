// Where a DWG keeps its sections: the locator records of R13..R2000, the
// encrypted header, page map and section map of R2004 and later.
#include "dwg/internal.h"

#include <cstring>

namespace kestrune::dwg::detail {

namespace {

// The caller must already have checked that all four bytes lie within the buffer.
std::uint32_t le32(const std::uint8_t *p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint64_t le64(const std::uint8_t *p) { return le32(p) | std::uint64_t(le32(p + 4)) << 32; }

const std::uint8_t *bytes(QByteArrayView v) { return reinterpret_cast<const std::uint8_t *>(v.data()); }

// R13..R2000: numbered records of (offset, size) after the fixed header.
bool readLocators(QByteArrayView file, Sections &s)
{
    const std::uint8_t *p = bytes(file);
    const qsizetype n = file.size();
    // The first record begins at 0x19, with the record count in the four bytes before it, at 0x15.
    if (n < 0x19) {
        s.error = QStringLiteral("file header cut short");
        return false;
    }
    const std::uint32_t count = le32(p + 0x15);
    if (count > 64) {
        s.error = QStringLiteral("implausible number of section records");
        return false;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        // Records are nine bytes: a number byte, then offset and size as little-endian 32-bit
        // values. Example: record 2 starts at 0x19 + 18 = 0x2B.
        const qsizetype at = 0x19 + qsizetype(i) * 9;
        if (at + 9 > n) {
            s.error = QStringLiteral("section records cut short");
            // A short record list stops the loop but keeps the records before it; the result then
            // depends on whether record 2 was among them.
            break;
        }
        const int number = p[at];
        const std::uint32_t offset = le32(p + at + 1);
        const std::uint32_t size = le32(p + at + 5);
        QByteArrayView part;
        // A section running past the end is clipped to what the file holds, noted in error but
        // kept; one starting past the end stays empty.
        if (offset < std::uint64_t(n)) {
            const std::uint64_t avail = std::uint64_t(n) - offset;
            part = file.sliced(offset, qsizetype(std::min<std::uint64_t>(size, avail)));
            if (size > avail)
                s.error = QStringLiteral("a section goes past the end of the file");
        } else {
            s.error = QStringLiteral("a section starts past the end of the file");
        }
        // Only numbers 0, 1 and 2 are kept, and a later record with the same number replaces an
        // earlier one.
        switch (number) {
        case 0: s.header = part; break;
        case 1: s.classes = part; break;
        case 2: s.handles = part; break;
        default: break;
        }
    }
    // The whole file is given as the object section; no record names one here.
    s.objects = file;
    // Only a missing object map fails. Errors noted on other records stay in s.error even when
    // true is returned.
    if (s.handles.isEmpty()) {
        if (s.error.isEmpty())
            s.error = QStringLiteral("no object map");
        return false;
    }
    return true;
}

// R2004 and later -----------------------------------------------------------

struct Page {
    std::uint64_t address = 0;
    std::uint32_t size = 0;
};

struct SectionPage {
    std::uint32_t id = 0;
    std::uint32_t dataSize = 0;
    std::uint64_t offset = 0; // in the decompressed section
};

// One entry of the section map. compressed defaults to 2, the value decompressed below, and
// encrypted 1 makes load refuse the section.
struct SectionInfo {
    QString name;
    std::uint64_t size = 0;
    std::uint32_t maxPageSize = 0;
    std::uint32_t compressed = 2;
    std::uint32_t encrypted = 0;
    std::vector<SectionPage> pages;
};

// A system page (the page map, the section map): a plain 20-byte header and
// compressed data.
bool readSystemPage(QByteArrayView file, std::uint64_t address, std::uint32_t type, Budget &budget,
                    QByteArray &out, QString &error)
{
    // Checked as a difference, so an address near the top of the 64-bit range cannot wrap around a
    // sum.
    if (address > std::uint64_t(file.size()) || std::uint64_t(file.size()) - address < 20) {
        error = QStringLiteral("a system page lies past the end of the file");
        return false;
    }
    const std::uint8_t *p = bytes(file) + address;
    if (le32(p) != type) {
        error = QStringLiteral("a system page has the wrong type");
        return false;
    }
    const std::uint32_t decompSize = le32(p + 4);
    const std::uint32_t compSize = le32(p + 8);
    const std::uint32_t compression = le32(p + 12);
    // Both the per-page limit and what is left of the overall allowance are checked before
    // anything is allocated; exceeding either is recorded with the budget.
    if (decompSize > budget.limits.pageBytes || budget.decompressed + decompSize > budget.maxDecompressed) {
        error = QStringLiteral("a system page would decompress beyond the limit");
        budget.hit(error);
        return false;
    }
    // This subtraction cannot wrap, since the first check left at least 20 bytes after address.
    if (compSize > std::uint64_t(file.size()) - address - 20) {
        error = QStringLiteral("a system page goes past the end of the file");
        return false;
    }
    out = QByteArray(qsizetype(decompSize), '\0');
    // The allowance is charged for the declared size even when the page is stored plain.
    budget.decompressed += decompSize;
    if (compression != 2) {
        // A plain page is copied as far as both sizes allow; if it is shorter than decompSize the
        // rest stays zero.
        std::memcpy(out.data(), p + 20, std::min(compSize, decompSize));
        return true;
    }
    std::size_t produced = 0;
    // A result shorter than the declared size is treated as a failure as well.
    if (!decompress2004(p + 20, compSize, reinterpret_cast<std::uint8_t *>(out.data()), decompSize, produced)
        || produced != decompSize) {
        error = QStringLiteral("a system page does not decompress");
        return false;
    }
    return true;
}

// Decodes the second header at 0x80 and takes from it the page map's address and the section map's
// page number. The page map gives each page's file address, the section map lists named sections,
// and load builds each one from its pages into a buffer held in s.store.
bool readPaged2004(QByteArrayView file, Budget &budget, Sections &s)
{
    const qsizetype n = file.size();
    // The decoded header spans 0x80 to 0xEC, and pages begin at 0x100.
    if (n < 0x100) {
        s.error = QStringLiteral("file header cut short");
        return false;
    }
    // The second file header, XORed with a fixed pseudo-random sequence.
    std::uint8_t h[0x6C];
    std::uint32_t seed = 1;
    for (int i = 0; i < 0x6C; ++i) {
        // A linear congruential sequence seeded with 1; bits 16 to 23 of each step mask one header
        // byte.
        seed = seed * 0x343FD + 0x269EC3;
        h[i] = std::uint8_t(bytes(file)[0x80 + i] ^ std::uint8_t(seed >> 16));
    }
    // Only the first 11 bytes are compared; a mismatch means the masking did not produce a header.
    if (std::memcmp(h, "AcFssFcAJMB", 11) != 0) {
        s.error = QStringLiteral("the encrypted file header does not decode");
        return false;
    }
    const std::uint32_t pageMapId = le32(h + 0x50);
    // The stored address counts from 0x100, where pages begin.
    const std::uint64_t pageMapAddress = le64(h + 0x54) + 0x100;
    const std::uint32_t sectionMapId = le32(h + 0x5C);
    (void)pageMapId;

    QByteArray pageMapData;
    if (!readSystemPage(file, pageMapAddress, 0x41630E3B, budget, pageMapData, s.error))
        return false;
    // Page number -> where the page starts; pages follow each other from 0x100.
    std::map<std::uint32_t, Page> pages;
    {
        const std::uint8_t *p = bytes(pageMapData);
        const std::size_t size = std::size_t(pageMapData.size());
        // Addresses are not stored; they are summed from 0x100 in map order, and every entry, free
        // ones included, advances the running address by its size. Example: pages of 0x7400 and
        // 0x200 bytes start at 0x100 and 0x7500.
        std::uint64_t address = 0x100;
        for (std::size_t at = 0; at + 8 <= size;) {
            const std::int32_t number = std::int32_t(le32(p + at));
            const std::uint32_t pageSize = le32(p + at + 4);
            at += 8;
            if (number >= 0)
                pages[std::uint32_t(number)] = Page{address, pageSize};
            else
                at += 16; // a free page: its tree links
            address += pageSize;
            // Caps the map at a million numbered pages, whatever the data holds.
            if (pages.size() > 1'000'000)
                break;
        }
    }

    const auto sm = pages.find(sectionMapId);
    if (sm == pages.end()) {
        s.error = QStringLiteral("the section map is not in the page map");
        return false;
    }
    QByteArray sectionMapData;
    if (!readSystemPage(file, sm->second.address, 0x4163003B, budget, sectionMapData, s.error))
        return false;

    std::vector<SectionInfo> infos;
    {
        const std::uint8_t *p = bytes(sectionMapData);
        const std::size_t size = std::size_t(sectionMapData.size());
        // A 20-byte head precedes the entries, its first four bytes holding the entry count.
        if (size < 20) {
            s.error = QStringLiteral("the section map is cut short");
            return false;
        }
        const std::uint32_t count = le32(p);
        std::size_t at = 20;
        // Each entry is 96 bytes: size, page count, largest page size, compression and encryption
        // values, and a 64-byte name, then 16 bytes per page. Entries or pages that would run past
        // the map's end are not read.
        for (std::uint32_t i = 0; i < count && at + 96 <= size; ++i) {
            SectionInfo info;
            info.size = le64(p + at);
            const std::uint32_t pageCount = le32(p + at + 8);
            info.maxPageSize = le32(p + at + 12);
            info.compressed = le32(p + at + 20);
            info.encrypted = le32(p + at + 28);
            const char *name = reinterpret_cast<const char *>(p + at + 32);
            // strnlen stops at 64, so a name without a terminating zero stays within its entry.
            info.name = QString::fromLatin1(name, qsizetype(strnlen(name, 64)));
            at += 96;
            for (std::uint32_t k = 0; k < pageCount && at + 16 <= size; ++k) {
                info.pages.push_back({le32(p + at), le32(p + at + 4), le64(p + at + 8)});
                at += 16;
            }
            infos.push_back(std::move(info));
        }
    }

    // Takes the first section with the given name, checks it against the budget, and fills a
    // zeroed buffer of its full size from its pages. The buffer is moved into s.store and view
    // points at it. A name not in the map leaves view empty.
    auto load = [&](const QString &name, QByteArrayView &view) {
        for (const SectionInfo &info : infos) {
            if (info.name != name)
                continue;
            // Encryption value 1 refuses the section outright.
            if (info.encrypted == 1) {
                s.error = QStringLiteral("section %1 is encrypted").arg(name);
                return;
            }
            // A section is no larger than its pages can fill.
            if (info.size > std::uint64_t(info.pages.size()) * std::max<std::uint32_t>(info.maxPageSize, 1)
                || info.size > std::uint64_t(budget.maxDecompressed - budget.decompressed)) {
                s.error = QStringLiteral("section %1 would decompress beyond the limit").arg(name);
                budget.hit(s.error);
                return;
            }
            // A largest page size of zero falls back to 0x7400 bytes.
            const std::uint32_t pageMax = info.maxPageSize ? info.maxPageSize : 0x7400;
            if (pageMax > budget.limits.pageBytes) {
                s.error = QStringLiteral("section %1 has pages beyond the limit").arg(name);
                budget.hit(s.error);
                return;
            }
            // Allocated and charged at its full size before any page is read; a page that fails
            // leaves its part zero.
            QByteArray out(qsizetype(info.size), '\0');
            budget.decompressed += qint64(info.size);
            std::uint8_t *dst = reinterpret_cast<std::uint8_t *>(out.data());
            std::vector<std::uint8_t> scratch;
            for (const SectionPage &sp : info.pages) {
                // When time runs out the remaining pages are skipped, and the section is still
                // stored with what was filled.
                if (budget.timeUp())
                    break;
                const auto pg = pages.find(sp.id);
                if (pg == pages.end() || pg->second.address + 32 > std::uint64_t(file.size())) {
                    s.error = QStringLiteral("a page of section %1 lies past the end of the file").arg(name);
                    // A missing page is noted and skipped; the other pages still fill their parts.
                    continue;
                }
                const std::uint64_t address = pg->second.address;
                std::uint8_t ph[32];
                // Each 32-byte page header is XORed with a constant mixed with the page's own file
                // address, four bytes at a time.
                const std::uint32_t mask = 0x4164536B ^ std::uint32_t(address);
                for (int k = 0; k < 32; k += 4) {
                    const std::uint32_t v = le32(bytes(file) + address + k) ^ mask;
                    std::memcpy(ph + k, &v, 4);
                }
                if (le32(ph) != 0x4163043B) {
                    s.error = QStringLiteral("a page of section %1 has the wrong type").arg(name);
                    continue;
                }
                const std::uint32_t compSize = le32(ph + 8);
                const std::uint64_t start = sp.offset;
                // An offset equal to the size passes and gives room 0, so nothing is copied.
                if (start > info.size) {
                    s.error = QStringLiteral("a page of section %1 lies outside it").arg(name);
                    continue;
                }
                // room is the space left in the section from this page's offset, capped at one
                // page, and it bounds every copy into dst. Example: size 0x9000, offset 0x7400,
                // page 0x7400 gives room 0x1C00.
                const std::size_t room = std::size_t(std::min<std::uint64_t>(info.size - start, pageMax));
                // Cannot wrap: the check above kept address + 32 within the file.
                const std::uint64_t avail = std::uint64_t(file.size()) - address - 32;
                const std::uint8_t *src = bytes(file) + address + 32;
                if (info.compressed == 2) {
                    // A page decompresses to its full size, the section's
                    // data first and padding after.
                    std::size_t produced = 0;
                    const std::size_t srcSize = std::size_t(std::min<std::uint64_t>(compSize, avail));
                    scratch.resize(pageMax);
                    // Decompressed into a scratch page. Failure is noted only when it yields less
                    // than room, since a page whose tail fails may still have produced all the
                    // section data it holds.
                    if (!decompress2004(src, srcSize, scratch.data(), pageMax, produced) && produced < room)
                        s.error = QStringLiteral("a page of section %1 does not decompress").arg(name);
                    std::memcpy(dst + start, scratch.data(), std::min(room, produced));
                } else {
                    // A plain page is copied only as far as room, the file and its stored size all
                    // allow.
                    std::memcpy(dst + start, src, std::size_t(std::min<std::uint64_t>({room, avail, compSize})));
                }
            }
            s.store.push_back(std::move(out));
            view = QByteArrayView(s.store.back());
            return;
        }
    };
    // Only handles and objects are required; a missing header or classes section leaves its view
    // empty without failing.
    load(QStringLiteral("AcDb:Header"), s.header);
    load(QStringLiteral("AcDb:Classes"), s.classes);
    load(QStringLiteral("AcDb:Handles"), s.handles);
    load(QStringLiteral("AcDb:AcDbObjects"), s.objects);
    if (s.handles.isEmpty() || s.objects.isEmpty()) {
        if (s.error.isEmpty())
            s.error = QStringLiteral("no object map or no objects");
        return false;
    }
    return true;
}

} // namespace

bool readSections(QByteArrayView file, Budget &budget, Sections &s)
{
    if (file.size() < 0x19)
        return false;
    const std::uint8_t *p = bytes(file);
    // The maintenance byte and code page sit at fixed header offsets, the code page little-endian
    // at 0x13. s.version must already be set, since it alone picks the layout.
    s.maintenance = p[0x0B];
    s.codePage = p[0x13] | p[0x14] << 8;
    switch (s.version) {
    case Version::R13:
    case Version::R14:
    case Version::R2000:
        return readLocators(file, s);
    case Version::R2004:
    case Version::R2010:
    case Version::R2013:
    case Version::R2018:
        return readPaged2004(file, budget, s);
    case Version::R2007:
        return readPaged2007(file, budget, s);
    // An unknown version fails without setting s.error, as does a file shorter than 0x19 bytes.
    default:
        return false;
    }
}

// Literal runs and back references, as the format's pages use them.
bool decompress2004(const std::uint8_t *src, std::size_t srcSize, std::uint8_t *dst, std::size_t dstSize,
                    std::size_t &produced)
{
    // i and o are the read and write positions, and o never passes dstSize. bad marks running out
    // of input, an oversize run, an offset before the output's start or an opcode below 0x10.
    // produced is set even on failure, and readPaged2004 uses it for pages that decode only in
    // part.
    std::size_t i = 0, o = 0;
    bool bad = false;
    auto next = [&]() -> std::uint32_t {
        // Yielding 0x11 on exhausted input stops the main loop without a separate check.
        if (i >= srcSize) {
            bad = true;
            return 0x11; // reads as the end
        }
        return src[i++];
    };
    auto literalLength = [&](std::uint32_t op) -> std::size_t {
        // A nonzero op gives op + 3. Zero starts an extended length: 0x0F, plus 0xFF per zero
        // byte, plus the first nonzero byte, plus 3. Example: op 0 then bytes 00 05 gives 0x0F +
        // 0xFF + 5 + 3 = 0x116.
        if (op != 0)
            return op + 3;
        std::size_t n = 0x0F;
        std::uint32_t b;
        while ((b = next()) == 0 && !bad)
            n += 0xFF;
        return n + b + 3;
    };
    auto longLength = [&]() -> std::size_t {
        std::size_t n = 0;
        std::uint32_t b;
        while ((b = next()) == 0 && !bad)
            n += 0xFF;
        return n + b;
    };
    auto copyLiteral = [&](std::size_t n) {
        // Compared as differences so a large n cannot wrap; an oversize run copies nothing and
        // marks bad.
        if (n > srcSize - i || n > dstSize - o) {
            bad = true;
            return;
        }
        std::memcpy(dst + o, src + i, n);
        i += n;
        o += n;
    };

    std::uint32_t op = next();
    // A zero high nibble in the first opcode marks a leading literal run.
    if ((op & 0xF0) == 0) {
        copyLiteral(literalLength(op));
        op = next();
    }
    while (!bad && op != 0x11) {
        std::size_t length = 0, offset = 0, literal = 0;
        if (op < 0x10) {
            bad = true;
            break;
        }
        // 0x10 to 0x1F is the far copy, 0x20 the long copy, and 0x21 to 0x3F a copy of op - 0x1E
        // bytes (0x25 copies 7). From 0x40 the offset takes one byte.
        if (op < 0x40) {
            if (op < 0x20)
                length = (op & 7) ? (op & 7) + 2 : longLength() + 9;
            else if (op == 0x20)
                length = longLength() + 0x21;
            else
                length = op - 0x1E;
            const std::uint32_t b1 = next();
            const std::uint32_t b2 = next();
            // The first byte's top six bits and the second byte make the offset; the first byte's
            // low two bits count the literal bytes after the copy.
            offset = (b1 >> 2) | (b2 << 6);
            // Bit 3 of the far form is the offset's bit 14.
            offset += op < 0x20 ? ((op & 8) << 11) + 0x3FFF : 1;
            literal = b1 & 3;
        } else {
            // Example: op 0x4D with byte 0x02 gives length 3, offset ((2 << 2) | 3) + 1 = 12 and
            // one literal byte.
            length = ((op & 0xF0) >> 4) - 1;
            const std::uint32_t b2 = next();
            offset = ((b2 << 2) | ((op & 0x0C) >> 2)) + 1;
            literal = op & 3;
        }
        // Rejected before any byte is written, whether the offset reaches before the output's
        // start or the copy runs past dstSize.
        if (bad || offset > o || length > dstSize - o) {
            bad = true;
            break;
        }
        // Byte by byte, so an offset shorter than the length repeats bytes just written. Example:
        // offset 1 and length 4 after 'A' writes AAAA.
        for (std::size_t k = 0; k < length; ++k, ++o)
            dst[o] = dst[o - offset];
        // With no literal bits the next opcode may start its own run; otherwise those bits are the
        // run's length.
        if (literal == 0) {
            op = next();
            if ((op & 0xF0) == 0) {
                copyLiteral(literalLength(op));
                op = next();
            }
        } else {
            copyLiteral(literal);
            op = next();
        }
    }
    produced = o;
    return !bad;
}

} // namespace kestrune::dwg::detail
