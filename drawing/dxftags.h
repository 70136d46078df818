// Inside the DXF readers: group codes and values, ASCII and binary, read
// through a fixed window onto the file.
#pragma once

#include "drawing/bytes.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QIODevice>

#include <cstring>

namespace kestrune::drawing::dxf {

inline constexpr char kBinarySentinel[] = "AutoCAD Binary DXF\r\n\x1a";
inline constexpr qint64 kBinarySentinelSize = 22; // with its closing NUL
inline constexpr qint64 kChunk = 64 * 1024;
// Longer lines or strings than this are skipped unread; no tag we look at comes close.
inline constexpr qint64 kMaxKept = 4096;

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
    // Bytes of the device read past so far.
    qint64 consumed() const { return m_device.pos() - (m_end - m_pos); }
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
    QByteArray value;  // strings, and binary data as bytes (only the wanted ones)
    // Every value's text (ASCII) or bytes (binary strings), trimmed; valid
    // until the next tag is read.
    QByteArrayView view;
    qint64 integer = 0;
    double real = 0;   // a binary DXF's floating-point values
    bool binary = false;
};

enum class Next { Tag, End, Broken };

inline QByteArrayView trimmed(QByteArrayView v)
{
    qsizetype b = 0;
    qsizetype e = v.size();
    while (b < e && (v[b] == ' ' || v[b] == '\t'))
        ++b;
    while (e > b && (v[e - 1] == ' ' || v[e - 1] == '\t' || v[e - 1] == '\r'))
        --e;
    return v.sliced(b, e - b);
}

inline bool parseInt(QByteArrayView text, qint64 *value)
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

inline bool Stream::isSectionStart(const char *base, qint64 avail, qint64 at, qint64 *next)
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
inline void setBytes(QByteArray &to, QByteArrayView from)
{
    to.resize(0);
    to.append(from.data(), from.size());
}

// The tags whose values the scan looks at: structure, byte count, data.
inline bool wanted(int code)
{
    return code == 0 || code == 2 || code == 90 || code == 310;
}

// ASCII DXF: a group code line and a value line per tag.
class AsciiTags {
public:
    // everything: keep every value, not only those the thumbnail scan looks at.
    explicit AsciiTags(Stream &s, bool everything = false) : m_stream(s), m_everything(everything) {}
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
        tag.binary = false;
        // No DXF value comes near an overlong line's length.
        if (!m_stream.line(&line, &cut) || cut)
            return Next::Broken;
        tag.view = trimmed(line);
        if (m_everything || wanted(tag.code)) {
            setBytes(tag.value, tag.view);
        } else {
            tag.value.resize(0);
        }
        // The bytes stay in the window until the next line is asked for.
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
    bool m_everything;
};

// Binary DXF: a group code (two bytes; one byte in R12 files, 255 escaping a
// two-byte code), then the value in the form its code range has.
class BinaryTags {
public:
    BinaryTags(Stream &s, bool wideCodes, bool everything = false)
        : m_stream(s), m_wide(wideCodes), m_everything(everything)
    {
    }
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
        tag.binary = true;
        tag.view = {};
        switch (kindOf(code)) {
        case Kind::String:
            return string(tag, m_everything || wanted(code));
        case Kind::Binary:
            return binary(tag, m_everything || wanted(code));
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
        else if (n == 8) {
            quint64 bits = quint64(le32(p)) | (quint64(le32(p + 4)) << 32);
            std::memcpy(&tag.real, &bits, 8);
            tag.integer = qint64(bits);
        }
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
            if (nul) {
                tag.view = tag.value;
                return Next::Tag;
            }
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
        tag.view = tag.value;
        m_stream.skip(1 + n);
        return Next::Tag;
    }

    Stream &m_stream;
    bool m_wide;
    bool m_everything;
};

} // namespace kestrune::drawing::dxf
