// Small DXF drawings made by the tests, written as ASCII or binary DXF from
// one list of group codes and values.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

#include <cstring>

namespace testdxf {

// One group code and its value, kept as the text an ASCII DXF holds. encodeBinary turns that text
// into the binary form that the code's range asks for.
struct Tag {
    int code;
    QByteArray value;
};
using Tags = QList<Tag>;

// Seventeen significant digits let a double written here read back as the same double, and 'g'
// drops trailing zeros, so num(2.5) gives "2.5".
inline QByteArray num(double v)
{
    return QByteArray::number(v, 'g', 17);
}

// all() always lays the four lists out as HEADER, TABLES, BLOCKS, ENTITIES, whatever order the
// builder methods were called in. ascii() and binary() both write that one list, which is how the
// tests get an ASCII and a binary twin of the same drawing.
class Dxf {
public:
    QByteArray version = "AC1015";
    QByteArray codePage = "ANSI_1252";
    Tags headerExtra; // further header variables
    Tags tables;      // LAYER entries
    Tags blocks;      // BLOCK ... ENDBLK
    Tags entities;

    // The tests pass a negative colour for a layer that is off and flags 1 for a frozen one. The
    // tags are written exactly as given.
    Dxf &layer(const QByteArray &name, int color, int flags = 0)
    {
        tables += Tags{{0, "LAYER"}, {2, name}, {70, QByteArray::number(flags)}, {62, QByteArray::number(color)}};
        return *this;
    }
    // The BLOCK header is always on layer 0 with its base point at z 0, and the content goes
    // between BLOCK and ENDBLK unchanged.
    Dxf &block(const QByteArray &name, const Tags &content, double baseX = 0, double baseY = 0)
    {
        blocks += Tags{{0, "BLOCK"}, {8, "0"}, {2, name}, {70, "0"}, {10, num(baseX)}, {20, num(baseY)}, {30, "0"}};
        blocks += content;
        blocks += Tags{{0, "ENDBLK"}, {8, "0"}};
        return *this;
    }
    Dxf &add(const Tags &tags)
    {
        entities += tags;
        return *this;
    }

    // The TABLES section and its one LAYER table are written even when no layer was added, so an
    // empty Dxf still has every section.
    Tags all() const
    {
        Tags t{{0, "SECTION"}, {2, "HEADER"}, {9, "$ACADVER"}, {1, version}, {9, "$DWGCODEPAGE"}, {3, codePage}};
        t += headerExtra;
        t += Tags{{0, "ENDSEC"}, {0, "SECTION"}, {2, "TABLES"}, {0, "TABLE"}, {2, "LAYER"}};
        t += tables;
        t += Tags{{0, "ENDTAB"}, {0, "ENDSEC"}, {0, "SECTION"}, {2, "BLOCKS"}};
        t += blocks;
        t += Tags{{0, "ENDSEC"}, {0, "SECTION"}, {2, "ENTITIES"}};
        t += entities;
        t += Tags{{0, "ENDSEC"}, {0, "EOF"}};
        return t;
    }

    // Group codes are right-justified to three characters and lines end in CRLF, so code 0 becomes
    // "  0\r\n".
    QByteArray ascii() const
    {
        QByteArray out;
        for (const Tag &t : all())
            out += QByteArray::number(t.code).rightJustified(3) + "\r\n" + t.value + "\r\n";
        return out;
    }

    QByteArray binary() const { return encodeBinary(all()); }

    // Two-byte group codes; values in the form their code's range has.
    static QByteArray encodeBinary(const Tags &tags)
    {
        // The 22 bytes include the string literal's closing NUL, which ends the binary sentinel.
        QByteArray out("AutoCAD Binary DXF\r\n\x1a", 22);
        // Both ends of the range are inclusive.
        auto in = [](int c, int lo, int hi) { return c >= lo && c <= hi; };
        for (const Tag &t : tags) {
            const int c = t.code;
            out.append(char(c & 0xFF));
            out.append(char((c >> 8) & 0xFF));
            // The double is copied in the machine's own byte order.
            if (in(c, 10, 59) || in(c, 110, 149) || in(c, 210, 239) || in(c, 1010, 1059)) {
                const double d = t.value.toDouble();
                char bytes[8];
                std::memcpy(bytes, &d, 8);
                out.append(bytes, 8);
            } else if (in(c, 60, 79) || in(c, 170, 179) || in(c, 270, 289) || in(c, 370, 389)) {
                // Value text that is not a number gives 0, and larger values are cut to 16 bits.
                const qint16 v = qint16(t.value.toInt());
                out.append(char(v & 0xFF));
                out.append(char((v >> 8) & 0xFF));
            } else if (in(c, 90, 99) || in(c, 420, 429)) {
                const qint32 v = t.value.toInt();
                for (int i = 0; i < 4; ++i)
                    out.append(char((v >> (8 * i)) & 0xFF));
            } else {
                // Everything else is written as text with a closing NUL, whether it is a string
                // code or a code no branch lists.
                out.append(t.value);
                out.append('\0');
            }
        }
        return out;
    }
};

// An ASCII DXF's tags, written again as binary DXF.
inline QByteArray binaryOf(const QByteArray &ascii)
{
    // Splitting on LF and dropping a trailing CR lets both LF and CRLF drawings be read. The loop
    // needs a whole code/value pair, so the empty piece after the final newline is left out: "
    // 0\r\nEOF\r\n" gives three pieces and one tag.
    const QList<QByteArray> lines = ascii.split('\n');
    Tags tags;
    for (qsizetype i = 0; i + 1 < lines.size(); i += 2) {
        QByteArray value = lines[i + 1];
        if (value.endsWith('\r'))
            value.chop(1);
        // trimmed() strips both the CR and the padding from the code line.
        tags += Tag{lines[i].trimmed().toInt(), value};
    }
    return Dxf::encodeBinary(tags);
}

// Two points at the corners (0,0) and (100,100) fix a drawing's extents, so
// that a test knows where a place lands in the picture.
inline Tags frame()
{
    return Tags{{0, "POINT"}, {8, "0"}, {10, "0"}, {20, "0"}, {30, "0"},
                {0, "POINT"}, {8, "0"}, {10, "100"}, {20, "100"}, {30, "0"}};
}

inline Tags line(double x1, double y1, double x2, double y2, const Tags &extra = {})
{
    Tags t{{0, "LINE"}};
    // A group 8 is added only when extra has none, so a layer given in extra is the only one
    // written.
    bool layered = false;
    for (const Tag &e : extra)
        layered = layered || e.code == 8;
    if (!layered)
        t += Tag{8, "0"};
    t += extra;
    t += Tags{{10, num(x1)}, {20, num(y1)}, {30, "0"}, {11, num(x2)}, {21, num(y2)}, {31, "0"}};
    return t;
}

} // namespace testdxf
