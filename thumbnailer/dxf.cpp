// DXF, ASCII and binary: the THUMBNAILIMAGE section.
//
//   0 SECTION / 2 THUMBNAILIMAGE / 90 byte count / 310 data ... / 0 ENDSEC
//
// The section comes after the drawing's data, so the file is read up to it
// through a fixed buffer (a binary DXF tag by tag, an ASCII one searched for
// the section's name) and no further than the section's end.
#include "thumbnailer/readers.h"

#include <cstring>

namespace kestrune::thumbnail {

namespace {

constexpr char kBinarySentinel[] = "AutoCAD Binary DXF\r\n\x1a";
constexpr qint64 kBinarySentinelSize = 22; // with its closing NUL
constexpr qint64 kChunk = 64 * 1024;
// Longer lines or strings than this are skipped unread; no tag we look at comes close.
constexpr qint64 kMaxKept = 4096;
// The largest thumbnail section (kMaxImageBytes as hex, with its group codes
// and line ends) fits in this many bytes at a drawing's end.
constexpr qint64 kTailWindow = 40 * 1024 * 1024;

// A window onto the device: refilled from it, never larger than kChunk.
class Stream {
public:
    explicit Stream(QIODevice &device) : m_device(device) { m_buffer.resize(kChunk); }

    bool failed() const { return m_failed; }

    // Makes at least n bytes available (fewer only at the end of the data).
    qint64 fill(qint64 n)
    {
        n = qMin(n, kChunk);
        if (m_end - m_pos >= n)
            return m_end - m_pos;
        if (m_pos > 0) {
            std::memmove(m_buffer.data(), m_buffer.constData() + m_pos, size_t(m_end - m_pos));
            m_end -= m_pos;
            m_pos = 0;
        }
        while (m_end < n && !m_atEnd) {
            const qint64 got = m_device.read(m_buffer.data() + m_end, kChunk - m_end);
            if (got < 0)
                m_failed = true;
            if (got <= 0)
                m_atEnd = true;
            else
                m_end += got;
        }
        return m_end - m_pos;
    }

    const char *data() const { return m_buffer.constData() + m_pos; }
    void skip(qint64 n) { m_pos += n; }

    // The next line without its line end (valid until consumeLine()); false at
    // the end of the data. A line longer than kMaxKept comes back empty with
    // *cut set, read no further: no tag looked at comes close, and a file that
    // is no DXF must not be read to the end of a line that never ends.
    bool line(QByteArrayView *out, bool *cut)
    {
        *cut = false;
        qint64 scanned = 0; // bytes from data() known to hold no line end
        for (;;) {
            const qint64 avail = fill(scanned + 1);
            if (avail <= scanned) {
                // The end of the data ends the last line too.
                if (avail == 0)
                    return false;
                *out = QByteArrayView(data(), trimEnd(avail));
                m_pendingSkip = avail;
                return true;
            }
            const auto *nl = static_cast<const char *>(
                std::memchr(data() + scanned, '\n', size_t(avail - scanned)));
            if (nl) {
                const qint64 n = nl - data();
                *cut = n > kMaxKept;
                *out = *cut ? QByteArrayView() : QByteArrayView(data(), trimEnd(n));
                m_pendingSkip = n + 1;
                return true;
            }
            scanned = avail;
            if (scanned > kMaxKept) {
                *cut = true;
                *out = QByteArrayView();
                m_pendingSkip = scanned;
                return true;
            }
        }
    }

    // In a file larger than `window`, moves to its last `window` bytes when
    // they lie ahead: the thumbnail section is a DXF's last, so only they can
    // hold it, and the work stays bounded however large the drawing is.
    bool jumpToTail(qint64 window)
    {
        if (m_device.isSequential())
            return false;
        const qint64 here = m_device.pos() - (m_end - m_pos);
        const qint64 size = m_device.size();
        if (size - here <= window || !m_device.seek(size - window))
            return false;
        m_pos = m_end = m_pendingSkip = 0;
        m_atEnd = false;
        return true;
    }

    // Moves just past the next occurrence of pattern; false at the end of the data.
    bool skipPast(QByteArrayView pattern)
    {
        const qint64 overlap = pattern.size() - 1;
        for (;;) {
            const qint64 avail = fill(kChunk);
            if (const void *hit = memmem(data(), size_t(avail), pattern.data(), size_t(pattern.size()))) {
                skip(static_cast<const char *>(hit) - data() + pattern.size());
                return true;
            }
            if (avail < kChunk) {
                skip(avail);
                return false;
            }
            skip(avail - overlap);
        }
    }

    void consumeLine()
    {
        skip(m_pendingSkip);
        m_pendingSkip = 0;
    }

    // Moves past the line "THUMBNAILIMAGE" of a "0 SECTION / 2 THUMBNAILIMAGE"
    // start in an ASCII DXF, found by searching the bytes rather than walking
    // every tag. Sound because DXF values never span lines: "SECTION" cannot
    // be a group code line, so those four lines can only be a section start.
    // False at the end of the data.
    bool skipToThumbnailSection()
    {
        constexpr qint64 kOverlap = 512; // a name cut at the end is found whole next time
        for (;;) {
            const qint64 avail = fill(kChunk);
            const char *base = data();
            qint64 from = 0;
            while (const void *hit = memmem(base + from, size_t(avail - from), kName.data(),
                                            size_t(kName.size()))) {
                const qint64 at = static_cast<const char *>(hit) - base;
                qint64 next = 0;
                if (isSectionStart(base, avail, at, &next)) {
                    skip(next);
                    return true;
                }
                from = at + 1;
            }
            if (avail < kChunk) { // the end of the data
                skip(avail);
                return false;
            }
            skip(avail - kOverlap);
        }
    }

private:
    static constexpr QByteArrayView kName{"THUMBNAILIMAGE"};

    qint64 trimEnd(qint64 n) const { return n > 0 && data()[n - 1] == '\r' ? n - 1 : n; }

    // Whether the name at `at` is the value of a "2" tag right after "0 SECTION";
    // *next: just past its line.
    static bool isSectionStart(const char *base, qint64 avail, qint64 at, qint64 *next);

    QIODevice &m_device;
    QByteArray m_buffer;
    qint64 m_pos = 0;
    qint64 m_end = 0;
    qint64 m_pendingSkip = 0;
    bool m_atEnd = false;
    bool m_failed = false;
};

struct Tag {
    int code = 0;
    QByteArray value;  // strings, and binary data as bytes
    qint64 integer = 0;
};

enum class Next { Tag, End, Broken };

QByteArrayView trimmed(QByteArrayView v)
{
    qsizetype b = 0;
    qsizetype e = v.size();
    while (b < e && (v[b] == ' ' || v[b] == '\t'))
        ++b;
    while (e > b && (v[e - 1] == ' ' || v[e - 1] == '\t' || v[e - 1] == '\r'))
        --e;
    return v.sliced(b, e - b);
}

bool parseInt(QByteArrayView text, qint64 *value)
{
    text = trimmed(text);
    if (text.isEmpty() || text.size() > 12)
        return false;
    qsizetype i = 0;
    const bool negative = text[0] == '-';
    if (text[0] == '-' || text[0] == '+')
        ++i;
    if (i == text.size())
        return false;
    qint64 v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        v = v * 10 + (text[i] - '0');
    }
    *value = negative ? -v : v;
    return true;
}

bool Stream::isSectionStart(const char *base, qint64 avail, qint64 at, qint64 *next)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    qint64 end = at + kName.size();
    while (end < avail && blank(base[end]))
        ++end;
    if (end >= avail || base[end] != '\n')
        return false;
    // The three lines before, nearest first: "2", "SECTION", "0"; each must be whole.
    qint64 lineEnd = at; // just past the previous line's '\n'
    while (lineEnd > 0 && blank(base[lineEnd - 1]))
        --lineEnd;
    if (lineEnd == 0 || base[lineEnd - 1] != '\n')
        return false;
    QByteArrayView lines[3];
    lineEnd -= 1;
    for (QByteArrayView &line : lines) {
        const char *nl = nullptr;
        for (qint64 i = lineEnd - 1; i >= 0 && lineEnd - i <= 64; --i) {
            if (base[i] == '\n') {
                nl = base + i;
                break;
            }
        }
        if (!nl)
            return false;
        line = QByteArrayView(nl + 1, base + lineEnd - (nl + 1));
        lineEnd = nl - base;
    }
    qint64 code2 = -1;
    qint64 code0 = -1;
    if (!parseInt(lines[0], &code2) || code2 != 2 || trimmed(lines[1]) != "SECTION"
        || !parseInt(lines[2], &code0) || code0 != 0)
        return false;
    *next = end + 1;
    return true;
}

// Replaces the bytes, keeping the allocation for the next tag.
void setBytes(QByteArray &to, QByteArrayView from)
{
    to.resize(0);
    to.append(from.data(), from.size());
}

// The tags whose values the scan looks at: structure, byte count, data.
bool wanted(int code)
{
    return code == 0 || code == 2 || code == 90 || code == 310;
}

// ASCII DXF: a group code line and a value line per tag.
class AsciiTags {
public:
    explicit AsciiTags(Stream &s) : m_stream(s) {}
    static bool wide() { return false; }

    Next next(Tag &tag)
    {
        QByteArrayView line;
        bool cut = false;
        if (!m_stream.line(&line, &cut))
            return Next::End;
        qint64 code = 0;
        if (cut || !parseInt(line, &code) || code < -5 || code > 1071)
            return Next::Broken;
        m_stream.consumeLine();
        tag.code = int(code);
        // No DXF value comes near an overlong line's length.
        if (!m_stream.line(&line, &cut) || cut)
            return Next::Broken;
        if (wanted(tag.code)) {
            setBytes(tag.value, trimmed(line));
        } else {
            tag.value.resize(0);
        }
        m_stream.consumeLine();
        return Next::Tag;
    }

    // A group 310 line: hex digits, appended to out as bytes.
    static bool appendHex(QByteArrayView hex, QByteArray &out)
    {
        hex = trimmed(hex);
        if (hex.size() % 2 != 0)
            return false;
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            return -1;
        };
        for (qsizetype i = 0; i < hex.size(); i += 2) {
            const int hi = nibble(hex[i]);
            const int lo = nibble(hex[i + 1]);
            if (hi < 0 || lo < 0)
                return false;
            out.append(char(hi << 4 | lo));
        }
        return true;
    }

private:
    Stream &m_stream;
};

// Binary DXF: a group code (two bytes; one byte in R12 files, 255 escaping a
// two-byte code), then the value in the form its code range has.
class BinaryTags {
public:
    BinaryTags(Stream &s, bool wideCodes) : m_stream(s), m_wide(wideCodes) {}
    bool wide() const { return m_wide; }

    Next next(Tag &tag)
    {
        if (m_stream.fill(1) == 0)
            return Next::End;
        int code;
        if (m_wide || uchar(m_stream.data()[0]) == 255) {
            const qint64 skipFirst = m_wide ? 0 : 1;
            if (m_stream.fill(skipFirst + 2) < skipFirst + 2)
                return Next::Broken;
            code = qint16(le16(reinterpret_cast<const uchar *>(m_stream.data()) + skipFirst));
            m_stream.skip(skipFirst + 2);
        } else {
            code = uchar(m_stream.data()[0]);
            m_stream.skip(1);
        }
        tag.code = code;
        switch (kindOf(code)) {
        case Kind::String:
            return string(tag, wanted(code));
        case Kind::Binary:
            return binary(tag, wanted(code));
        case Kind::Double:
            return fixed(8, tag);
        case Kind::Int64:
            return fixed(8, tag);
        case Kind::Int32:
            return fixed(4, tag);
        case Kind::Int16:
            return fixed(2, tag);
        case Kind::Bool:
            return fixed(1, tag);
        case Kind::Unknown:
            break;
        }
        return Next::Broken;
    }

private:
    enum class Kind { String, Binary, Double, Int64, Int32, Int16, Bool, Unknown };

    static Kind kindOf(int c)
    {
        auto in = [c](int lo, int hi) { return c >= lo && c <= hi; };
        if (in(310, 319) || c == 1004)
            return Kind::Binary;
        if (in(0, 9) || in(100, 109) || in(300, 309) || in(320, 369) || in(390, 399)
            || in(410, 419) || in(430, 439) || in(470, 481) || c == 999 || in(1000, 1009))
            return Kind::String;
        if (in(10, 59) || in(110, 149) || in(210, 239) || in(460, 469) || in(1010, 1059))
            return Kind::Double;
        if (in(60, 79) || in(170, 179) || in(270, 289) || in(370, 389) || in(400, 409)
            || in(1060, 1070))
            return Kind::Int16;
        if (in(90, 99) || in(420, 429) || in(440, 459) || c == 1071)
            return Kind::Int32;
        if (in(160, 169))
            return Kind::Int64;
        if (in(290, 299))
            return Kind::Bool;
        return Kind::Unknown;
    }

    Next fixed(qint64 n, Tag &tag)
    {
        if (m_stream.fill(n) < n)
            return Next::Broken;
        const auto *p = reinterpret_cast<const uchar *>(m_stream.data());
        if (n == 4)
            tag.integer = qint32(le32(p));
        else if (n == 2)
            tag.integer = qint16(le16(p));
        else if (n == 1)
            tag.integer = p[0];
        m_stream.skip(n);
        return Next::Tag;
    }

    Next string(Tag &tag, bool wantValue)
    {
        tag.value.resize(0);
        qint64 taken = 0;
        for (;;) {
            const qint64 avail = m_stream.fill(1);
            if (avail == 0)
                return Next::Broken;
            const char *nul = static_cast<const char *>(std::memchr(m_stream.data(), 0, size_t(avail)));
            const qint64 n = nul ? nul - m_stream.data() : avail;
            // No DXF string comes near this; bytes without an end are no DXF.
            taken += n;
            if (taken > kMaxKept)
                return Next::Broken;
            if (wantValue)
                tag.value.append(m_stream.data(), n);
            m_stream.skip(nul ? n + 1 : n);
            if (nul)
                return Next::Tag;
        }
    }

    Next binary(Tag &tag, bool wantValue)
    {
        tag.value.resize(0);
        if (m_stream.fill(1) < 1)
            return Next::Broken;
        const qint64 n = uchar(m_stream.data()[0]);
        if (m_stream.fill(1 + n) < 1 + n)
            return Next::Broken;
        if (wantValue)
            setBytes(tag.value, QByteArrayView(m_stream.data() + 1, n));
        m_stream.skip(1 + n);
        return Next::Tag;
    }

    Stream &m_stream;
    bool m_wide;
};

// Walks the tags up to the thumbnail section and reads it.
template <typename Tags>
Preview scan(Tags &tags, Stream &stream, bool binary)
{
    Tag tag;
    auto broken = [&](const QString &why) {
        return failure(stream.failed() ? Outcome::Unreadable : Outcome::Damaged, why);
    };
    // At the top level only "0 SECTION", "2 name" and "0 EOF" matter; values
    // are kept only where they are looked at.
    bool sawSection = false;
    bool afterSectionStart = false;
    for (;;) {
        const Next n = tags.next(tag);
        if (n != Next::Tag && stream.failed())
            return failure(Outcome::Unreadable, QStringLiteral("cannot read the file"));
        if (n == Next::End)
            return sawSection ? failure(Outcome::NoPicture, QStringLiteral("no THUMBNAILIMAGE section"))
                              : failure(Outcome::NotADrawing, QStringLiteral("empty"));
        if (n == Next::Broken)
            return sawSection ? broken(QStringLiteral("DXF tags break off"))
                              : failure(Outcome::NotADrawing, QStringLiteral("not a DXF"));
        if (!sawSection) {
            // What a DXF starts with: comments, then the first section.
            if (tag.code == 999)
                continue;
            if (tag.code != 0 || tag.value != "SECTION")
                return failure(Outcome::NotADrawing, QStringLiteral("not a DXF"));
            sawSection = true;
            afterSectionStart = true;
            continue;
        }
        if (afterSectionStart) {
            afterSectionStart = false;
            if (tag.code == 2 && tag.value == "THUMBNAILIMAGE")
                break;
            const bool jumped = stream.jumpToTail(kTailWindow);
            if (binary && !jumped)
                continue; // walked on, tag by tag
            if (binary) {
                // Its start as bytes: "0 SECTION", then "2 THUMBNAILIMAGE".
                static const char wideStart[] = "\0\0SECTION\0\x02\0THUMBNAILIMAGE";
                static const char narrowStart[] = "\0SECTION\0\x02THUMBNAILIMAGE";
                // Each with its string's closing NUL.
                static const QByteArray wide(wideStart, sizeof wideStart);
                static const QByteArray narrow(narrowStart, sizeof narrowStart);
                if (!stream.skipPast(tags.wide() ? wide : narrow))
                    return stream.failed()
                               ? broken(QStringLiteral("cannot read the DXF"))
                               : failure(Outcome::NoPicture, QStringLiteral("no THUMBNAILIMAGE section"));
                break;
            }
            // Past the first section, an ASCII DXF is searched, not walked.
            if (!stream.skipToThumbnailSection())
                return stream.failed()
                           ? broken(QStringLiteral("cannot read the DXF"))
                           : failure(Outcome::NoPicture, QStringLiteral("no THUMBNAILIMAGE section"));
            break;
        }
        if (tag.code == 0) {
            if (tag.value == "SECTION")
                afterSectionStart = true;
            else if (tag.value == "EOF")
                return failure(Outcome::NoPicture, QStringLiteral("no THUMBNAILIMAGE section"));
        }
    }

    // The thumbnail section: group 90 gives the byte count, groups 310 the data.
    qint64 count = -1;
    QByteArray data;
    for (;;) {
        const Next n = tags.next(tag);
        if (n != Next::Tag)
            return broken(QStringLiteral("THUMBNAILIMAGE section breaks off"));
        if (tag.code == 0) {
            if (tag.value != "ENDSEC")
                return broken(QStringLiteral("THUMBNAILIMAGE section breaks off"));
            break;
        }
        if (tag.code == 90) {
            if (!binary && !parseInt(tag.value, &tag.integer))
                return broken(QStringLiteral("THUMBNAILIMAGE byte count unreadable"));
            if (count >= 0 || tag.integer <= 0 || tag.integer > kMaxImageBytes)
                return broken(QStringLiteral("THUMBNAILIMAGE byte count %1").arg(tag.integer));
            count = tag.integer;
            data.reserve(count);
        } else if (tag.code == 310) {
            if (count < 0)
                return broken(QStringLiteral("THUMBNAILIMAGE data before its byte count"));
            if (binary)
                data.append(tag.value);
            else if (!AsciiTags::appendHex(tag.value, data))
                return broken(QStringLiteral("THUMBNAILIMAGE data is not hexadecimal"));
            if (data.size() > count)
                return broken(QStringLiteral("THUMBNAILIMAGE holds more than %1 bytes").arg(count));
        }
    }
    if (count < 0)
        return failure(Outcome::NoPicture, QStringLiteral("empty THUMBNAILIMAGE section"));
    if (data.size() != count)
        return broken(QStringLiteral("THUMBNAILIMAGE says %1 bytes but holds %2").arg(count).arg(data.size()));

    const bool png = data.startsWith("\x89PNG");
    Preview result = png ? bmpFromPng(data) : bmpFromDib(data);
    if (result.ok())
        result.origin = png ? Origin::DxfPng : Origin::DxfBmp;
    return result;
}

} // namespace

bool looksLikeBinaryDxf(const QByteArray &head)
{
    return head.size() >= kBinarySentinelSize
           && std::memcmp(head.constData(), kBinarySentinel, kBinarySentinelSize) == 0;
}

Preview readDxf(QIODevice &device)
{
    Stream stream(device);
    if (stream.fill(kBinarySentinelSize + 2) >= kBinarySentinelSize
        && std::memcmp(stream.data(), kBinarySentinel, kBinarySentinelSize) == 0) {
        stream.skip(kBinarySentinelSize);
        // The first tag is "0 SECTION": 00 00 'S' with two-byte codes, 00 'S' with one.
        const bool wide = stream.fill(2) >= 2 && stream.data()[0] == 0 && stream.data()[1] == 0;
        BinaryTags tags(stream, wide);
        return scan(tags, stream, true);
    }
    // A byte order mark some writers put first.
    if (stream.fill(3) >= 3 && std::memcmp(stream.data(), "\xEF\xBB\xBF", 3) == 0)
        stream.skip(3);
    AsciiTags tags(stream);
    return scan(tags, stream, false);
}

} // namespace kestrune::thumbnail
