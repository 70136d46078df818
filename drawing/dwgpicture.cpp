// DWG R13 to R2018: the image block that the seeker at 0x0D points to.
//
//   start sentinel (16) | overall size (RL) | entry count (RC) |
//   entries: code (RC), start (RL, from the file's start), size (RL) |
//   the entries' data | end sentinel (16), at block + 20 + overall size
//
// Entry codes: 1 header data, 2 BMP (a DIB without its file header),
// 3 WMF, 6 PNG (R2013 and later).
#include "drawing/pictures.h"

#include <cstring>

namespace kestrune::drawing {

namespace {

constexpr uchar kStartSentinel[16] = {0x1F, 0x25, 0x6D, 0x07, 0xD4, 0x36, 0x28, 0x28,
                                      0x9D, 0x57, 0xCA, 0x3F, 0x9D, 0x44, 0x10, 0x2B};
constexpr uchar kEndSentinel[16] = {0xE0, 0xDA, 0x92, 0xF8, 0x2B, 0xC9, 0xD7, 0xD7,
                                    0x62, 0xA8, 0x35, 0xC0, 0x62, 0xBB, 0xEF, 0xD4};
constexpr qint64 kSeekerOffset = 0x0D;
constexpr int kFirstVersion = 1012; // R13
constexpr int kLastVersion = 1032;  // R2018

enum EntryCode : uchar { HeaderData = 1, Bmp = 2, Wmf = 3, Png = 6 };

struct Entry {
    uchar code;
    qint64 start;
    qint64 size;
};

// Exactly n bytes at pos, or false.
bool readAt(QIODevice &device, qint64 pos, qint64 n, QByteArray &out)
{
    // Fails on a negative position or length, a failed seek, or a read that returns 0 or less
    // before n bytes are gathered; short reads are retried until done reaches n. On false, out may
    // hold only part of the bytes.
    if (pos < 0 || n < 0 || !device.seek(pos))
        return false;
    out.resize(n);
    qint64 done = 0;
    while (done < n) {
        const qint64 got = device.read(out.data() + done, n - done);
        if (got <= 0)
            return false;
        done += got;
    }
    return true;
}

// The array's storage seen as unsigned bytes, so le32 and the sentinel compares read the values
// without sign extension.
const uchar *bytes(const QByteArray &a)
{
    return reinterpret_cast<const uchar *>(a.constData());
}

} // namespace

// Only the first six bytes are looked at: "AC", then four characters that are each a digit or a
// dot.
bool looksLikeDwg(const QByteArray &head)
{
    if (head.size() < 6 || !head.startsWith("AC"))
        return false;
    for (int i = 2; i < 6; ++i) {
        const char c = head[i];
        if (!((c >= '0' && c <= '9') || c == '.'))
            return false;
    }
    return true;
}

Preview readDwgPicture(QIODevice &device, const QByteArray &head)
{
    // The version is the four characters after "AC" read as a number, so "AC1015" gives 1015; a
    // dot makes toInt fail, and such a version counts as one without a preview block.
    const QByteArray version = head.left(6);
    bool numeric = false;
    const int number = version.mid(2).toInt(&numeric);
    if (!numeric || number < kFirstVersion)
        return failure(Outcome::NoPicture,
                       QStringLiteral("DWG version %1 has no preview block").arg(QLatin1String(version)));
    if (number > kLastVersion)
        return failure(Outcome::NoPicture,
                       QStringLiteral("DWG version %1 is not known").arg(QLatin1String(version)));
    // The image block is reached by seeking to the seeker's value, so a stream that cannot seek is
    // refused before anything is read.
    if (device.isSequential())
        return failure(Outcome::Unreadable, QStringLiteral("a DWG needs a random-access device"));

    const qint64 fileSize = device.size();
    if (head.size() < kSeekerOffset + 4)
        return failure(Outcome::Damaged, QStringLiteral("DWG header cut short"));
    // The seeker is a 32-bit little-endian offset from the file's start; 21 bytes must fit there:
    // the 16-byte sentinel, the 4-byte overall size and the 1-byte entry count.
    const qint64 block = le32(bytes(head) + kSeekerOffset);
    // The seeker's value differs from writer to writer: trust nothing but what it reads.
    if (block < kSeekerOffset + 4 || block + 21 > fileSize)
        return failure(Outcome::Damaged,
                       QStringLiteral("image seeker 0x%1 lies outside the file").arg(block, 0, 16));

    QByteArray top;
    if (!readAt(device, block, 21, top))
        return failure(Outcome::Unreadable, QStringLiteral("cannot read the image block"));
    if (std::memcmp(top.constData(), kStartSentinel, 16) != 0)
        return failure(Outcome::Damaged, QStringLiteral("no image block at the seeker"));
    const qint64 overall = le32(bytes(top) + 16);
    // One byte, so 0 to 255 entries and at most 2295 bytes of table.
    const int count = uchar(top[20]);
    // The overall size is counted from just after the size field, at block + 20, so it covers the
    // count byte, the table and the data; with block 0x100 and overall 100 the end sentinel is
    // looked for at 376.
    const qint64 blockEnd = block + 20 + overall;
    // The overall size must at least hold the count byte and 9 bytes per entry: 3 entries need 28.
    if (overall < 1 + 9 * qint64(count) || blockEnd + 16 > fileSize)
        return failure(Outcome::Damaged, QStringLiteral("image block size %1 does not fit").arg(overall));

    QByteArray table;
    QByteArray end;
    // The table is read from just after the count byte; the end sentinel is read on its own at
    // blockEnd.
    if (!readAt(device, block + 21, 9 * qint64(count), table) || !readAt(device, blockEnd, 16, end))
        return failure(Outcome::Unreadable, QStringLiteral("cannot read the image block"));
    if (std::memcmp(end.constData(), kEndSentinel, 16) != 0)
        return failure(Outcome::Damaged, QStringLiteral("image block without its end sentinel"));

    // Prefer a PNG, else the first BMP; some files hold a second, blank BMP.
    QList<Entry> candidates;
    bool hasWmf = false;
    int pngs = 0;
    // PNG entries are inserted at the front in file order and BMP entries appended, so entries
    // BMP, PNG, BMP are tried as PNG, BMP, BMP; WMF entries are only noted for the failure's
    // reason.
    for (int i = 0; i < count; ++i) {
        const uchar *e = bytes(table) + 9 * i;
        const Entry entry{e[0], qint64(le32(e + 1)), qint64(le32(e + 5))};
        if (entry.code == Wmf)
            hasWmf = true;
        if (entry.code == Png)
            candidates.insert(pngs++, entry);
        else if (entry.code == Bmp)
            candidates.append(entry);
    }
    if (candidates.isEmpty())
        return failure(Outcome::NoPicture, hasWmf ? QStringLiteral("only a WMF preview")
                                                  : QStringLiteral("no preview image in the block"));

    // Keeps the reason of the latest failed candidate, so when none decodes the last one's reason
    // is returned.
    Preview last;
    for (const Entry &entry : candidates) {
        const QString kind = entry.code == Png ? QStringLiteral("PNG") : QStringLiteral("BMP");
        // An entry whose size is out of range is skipped before any bytes are read for it; the
        // next candidate is tried.
        if (entry.size <= 0 || entry.size > kMaxImageBytes) {
            last = failure(Outcome::Damaged, QStringLiteral("%1 entry of %2 bytes").arg(kind).arg(entry.size));
            continue;
        }
        // An entry's start is an offset from the file's start and must lie at or past the table's
        // start, and its data must end within the file.
        if (entry.start < block + 21 || entry.start + entry.size > fileSize) {
            last = failure(Outcome::Damaged, QStringLiteral("%1 entry lies outside the file").arg(kind));
            continue;
        }
        QByteArray data;
        // A read that fails ends the search at once, while a bad size, a bad place or a failed
        // decode only moves on to the next candidate.
        if (!readAt(device, entry.start, entry.size, data))
            return failure(Outcome::Unreadable, QStringLiteral("cannot read the %1 entry").arg(kind));
        last = entry.code == Png ? bmpFromPng(data) : bmpFromDib(data);
        if (last.ok()) {
            // The origin is set only on a successful decode, telling a PNG entry from a BMP one.
            last.origin = entry.code == Png ? Origin::DwgPng : Origin::DwgBmp;
            return last;
        }
    }
    return last;
}

} // namespace kestrune::drawing
