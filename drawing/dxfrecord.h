// Inside the DXF reader: one record (the tags from one "0" to the next) as
// codes and values, the record types looked at, and numbers as DXF writes them.
#pragma once

#include "drawing/dxftags.h"
#include "drawing/render.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace kestrune::drawing::dxf {

// One record: the tags from one "0" to the next.
struct Item {
    int code;
    int str; // offset into the record's chars, or -1
    int len;
    double num;
};

// The records looked at, known by their type's name once.
enum class Type : quint8 {
    Other, Section, EndSec, Eof, Layer, Block, EndBlk, Seqend, Vertex, Line, Point, Circle, Arc,
    Ellipse, LwPolyline, Polyline, Spline, Solid, Trace, Face, Text, Attrib, Mtext, Insert,
    Dimension, Hatch, Leader
};

inline Type typeOf(QByteArrayView name)
{
    static constexpr std::pair<QByteArrayView, Type> kTypes[] = {
        {"LINE", Type::Line}, {"LWPOLYLINE", Type::LwPolyline}, {"CIRCLE", Type::Circle},
        {"ARC", Type::Arc}, {"TEXT", Type::Text}, {"INSERT", Type::Insert}, {"VERTEX", Type::Vertex},
        {"POLYLINE", Type::Polyline}, {"SEQEND", Type::Seqend}, {"MTEXT", Type::Mtext},
        {"POINT", Type::Point}, {"ELLIPSE", Type::Ellipse}, {"SPLINE", Type::Spline},
        {"SOLID", Type::Solid}, {"TRACE", Type::Trace}, {"3DFACE", Type::Face},
        {"ATTRIB", Type::Attrib}, {"DIMENSION", Type::Dimension}, {"HATCH", Type::Hatch},
        {"LEADER", Type::Leader}, {"LAYER", Type::Layer}, {"BLOCK", Type::Block},
        {"ENDBLK", Type::EndBlk}, {"SECTION", Type::Section}, {"ENDSEC", Type::EndSec},
        {"EOF", Type::Eof},
    };
    for (const auto &[text, type] : kTypes)
        if (text.size() == name.size() && std::memcmp(text.data(), name.data(), size_t(name.size())) == 0)
            return type;
    return Type::Other;
}

enum class Section : quint8 { None, Header, Tables, Blocks, Entities, Other };

inline bool isStringCode(int c)
{
    return (c >= 0 && c <= 9) || c == 100 || c == 102 || (c >= 300 && c <= 309)
           || (c >= 1000 && c <= 1009) || c == 999;
}

inline bool isRealCode(int c)
{
    return (c >= 10 && c <= 59) || (c >= 110 && c <= 149) || (c >= 210 && c <= 239)
           || (c >= 460 && c <= 469) || (c >= 1010 && c <= 1059);
}

inline double parseNumber(QByteArrayView v)
{
    const char *b = v.data();
    const char *e = b + v.size();
    while (b < e && (*b == ' ' || *b == '\t'))
        ++b;
    if (b < e && *b == '+')
        ++b;
    // Most values are plain decimals of a few digits: an integer of at most 15
    // digits divided by a power of ten up to 1e22 is exact on both sides, so
    // the quotient is the correctly rounded value, as the full parser gives.
    static constexpr double kTens[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char *p = b;
    const bool negative = p < e && *p == '-';
    if (negative)
        ++p;
    quint64 digits = 0;
    int count = 0;
    int fraction = -1;
    for (; p < e && count <= 15; ++p) {
        if (*p >= '0' && *p <= '9') {
            digits = digits * 10 + quint64(*p - '0');
            ++count;
            if (fraction >= 0)
                ++fraction;
        } else if (*p == '.' && fraction < 0) {
            fraction = 0;
        } else {
            break;
        }
    }
    if (p == e && count > 0 && count <= 15) {
        const double d = double(digits) / kTens[std::max(fraction, 0)];
        return negative ? -d : d;
    }
    double d = 0;
    const auto r = std::from_chars(b, e, d);
    return r.ec == std::errc() ? d : 0.0;
}

struct Record {
    Type type = Type::Other;
    std::vector<Item> items;
    std::string chars; // the string values one after another, the capacity kept from record to record

    Record() { first.fill(-1); }

    void clear()
    {
        items.clear();
        chars.clear();
        for (int code : touched)
            first[size_t(code)] = -1;
        touched.clear();
    }
    void add(const Tag &tag)
    {
        if (qint64(items.size()) >= limits::kEntityTags)
            return;
        Item it{tag.code, -1, 0, 0};
        if (isStringCode(tag.code)) {
            it.str = int(chars.size());
            it.len = int(tag.view.size());
            chars.append(tag.view.data(), size_t(tag.view.size()));
        } else if (tag.binary) {
            it.num = isRealCode(tag.code) ? tag.real : double(tag.integer);
        } else {
            it.num = parseNumber(tag.view);
        }
        if (tag.code >= 0 && tag.code < int(first.size()) && first[size_t(tag.code)] < 0) {
            first[size_t(tag.code)] = int(items.size());
            touched.push_back(tag.code);
        }
        items.push_back(it);
    }
    QByteArrayView string(const Item &it) const
    {
        return it.str >= 0 ? QByteArrayView(chars.data() + it.str, it.len) : QByteArrayView();
    }
    // The first tag of a code.
    const Item *find(int code) const
    {
        if (code >= 0 && code < int(first.size()))
            return first[size_t(code)] >= 0 ? &items[size_t(first[size_t(code)])] : nullptr;
        for (const Item &it : items)
            if (it.code == code)
                return &it;
        return nullptr;
    }
    double num(int code, double fallback = 0) const
    {
        const Item *it = find(code);
        return it && std::isfinite(it->num) ? it->num : fallback;
    }
    bool has(int code) const { return find(code) != nullptr; }
    QByteArrayView str(int code) const
    {
        const Item *it = find(code);
        return it ? string(*it) : QByteArrayView();
    }

private:
    // Where each group code below 1072 first comes in items; -1 when it does not.
    std::array<int, 1072> first;
    std::vector<int> touched;
};

// A hatch record's boundary paths, each as closed loop of points x, y (loops
// of fewer than two points left out).
void hatchLoops(const Record &r, std::vector<std::vector<double>> &loops);

} // namespace kestrune::drawing::dxf
