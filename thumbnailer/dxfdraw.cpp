// Drawing a DXF's model space: the entities are read into a compact list
// (blocks kept for their inserts), their extents found, then drawn.
#include "thumbnailer/drawing.h"

#include "thumbnailer/dxftags.h"
#include "thumbnailer/dxftext.h"

#include <QColor>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QTransform>

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

namespace kestrune::thumbnail {

namespace {

using namespace dxf;

constexpr double kPi = 3.14159265358979323846;
constexpr double kHuge = 1e15; // coordinates beyond this are nonsense
// The ground is black, which is why aciColor gives white for 7 and for any index it has no colour
// for.
const QColor kBackground(0, 0, 0);

// --- the drawing as read -------------------------------------------------------

enum class Kind : quint8 { Line, Poly, Ellipse, Fill, Text, Point, Insert };
// Bits of Ent::flags: Closed joins a Poly's last point to its first; HasOcs puts a six-number map
// before the entity's own numbers; Mtext and NoBase mark paragraph texts and dimension inserts;
// Solid makes a Fill filled rather than outlined.
enum Flag : quint8 { Closed = 1, HasOcs = 2, Mtext = 4, NoBase = 8, Solid = 16 };

// Colours: an ACI index (0 by block, 256 by layer) or, with kTrue, RGB.
constexpr quint32 kTrue = 0x80000000u;
// Exactly kByBlock or kByLayer is resolved only when drawing, from the insert's colour or the
// layer's; any other value without kTrue is looked up as an ACI index.
constexpr quint32 kByBlock = 0;
constexpr quint32 kByLayer = 256;

// One entity: its numbers are nums[first, first + count). With HasOcs the
// first six are the affine map from its plane to the drawing's XY plane.
struct Ent {
    // Kind decides the layout of the numbers after any OCS map: Line x1 y1 x2 y2; Point x y; Poly
    // triples x y bulge; Ellipse centre, axis A, axis B, start and end angle; Fill a loop count,
    // then for each loop a point count and its x y pairs; Text an index into texts, x, y, height,
    // angle, width factor, halign, valign, wrap width; Insert a block index, x, y, two scales,
    // rotation, columns, rows and their two spacings.
    Kind kind;
    quint8 flags;
    // An index into Model::layers, 16 bits wide, which is why the reader stops adding layers at
    // 65535.
    quint16 layer;
    // Either kTrue with a 24-bit RGB value in its low bits, or an ACI index from 0 to 256.
    quint32 color;
    quint32 first;
    quint32 count;
};

struct Layer {
    // ACI 7 for layers the table does not describe; may also hold kTrue with RGB.
    quint32 color = 7;
    // Set by a negative colour in the layer table; hides the layer's entities but not inserts
    // placed on it.
    bool off = false;
    // Bit 1 of the table's group 70; hides everything on the layer, inserts included.
    bool frozen = false;
};

struct Block {
    // The block's entities are ents[first, end): kept in the same list as the model's, but outside
    // modelRanges, so they are drawn only through inserts.
    quint32 first = 0;
    quint32 end = 0;
    // The base point, subtracted by every insert of the block except a dimension's.
    double baseX = 0;
    double baseY = 0;
    // Set only at ENDBLK; a placeholder made by an insert naming a block not yet read stays false,
    // and such a block draws and measures as nothing.
    bool defined = false;
    int boundsState = 0; // 0 not yet, 1 being found, 2 found
    // Cached by blockBounds in the block's own coordinates, valid once boundsState is 2.
    QRectF bounds;
};

struct Model {
    std::vector<Ent> ents;
    // Every entity's numbers one after another; each Ent holds its own [first, first + count).
    std::vector<double> nums;
    // Decoded texts, found through the first number of a Text entity.
    std::vector<QString> texts;
    // Running total checked against limits::kTextTotalChars before each text is read.
    qint64 textChars = 0;
    // Layer "0" is always index 0, the one an entity without a layer name falls to.
    std::vector<Layer> layers{Layer{}};
    // Keys are upper-cased names, so layer names match without regard to case.
    QHash<QByteArray, int> layerIndex{{"0", 0}};
    std::vector<Block> blocks;
    // Upper-cased block names to indexes in blocks.
    QHash<QByteArray, int> blockIndex;
    // Each ENTITIES section as a range [first, end) of ents; only these are drawn at the top
    // level.
    std::vector<std::pair<quint32, quint32>> modelRanges;
    // True only when the header's $EXTMIN and $EXTMAX passed the checks in header().
    bool hasExtents = false;
    double ext[4] = {0, 0, 0, 0}; // min x, min y, max x, max y
};

// Shared by the reader and the drawer: stop ends the current phase at once, while report->limited
// keeps the first reason; drawDxf clears stop between reading, measuring and drawing so each phase
// still gets its turn.
struct Budget {
    QElapsedTimer clock;
    DrawReport *report;
    bool stop = false;

    // Returns false so that a caller can return its result as a failure; only the first limit
    // reached names itself in the report.
    bool limit(const char *which)
    {
        if (!stop) {
            stop = true;
            report->limited = true;
            report->limit = QString::fromLatin1(which);
        }
        return false;
    }
    // A limit reached in one place: what lies beyond it is left out, the rest drawn.
    void note(const char *which)
    {
        if (!report->limited) {
            report->limited = true;
            report->limit = QString::fromLatin1(which);
        }
    }
    // False once stop is set, or once kMilliseconds have passed, in which case it sets stop with
    // the reason "time".
    bool timeLeft()
    {
        if (stop)
            return false;
        return clock.elapsed() < limits::kMilliseconds || limit("time");
    }
};

// Beyond NaN and infinity, magnitudes from 1e15 up also count as unusable, so later sums and
// products of coordinates stay far from overflow.
bool finite(double v)
{
    return std::isfinite(v) && std::fabs(v) < kHuge;
}

// A count of steps from a measure that may be anything.
int stepCount(double v, int lo, int hi)
{
    // Written as !(v >= lo) so that NaN also gives lo; e.g. stepCount(20.9, 2, 64) is 20,
    // stepCount(500, 2, 64) is 64, stepCount(NaN, 2, 64) is 2.
    if (!(v >= lo))
        return lo;
    return v >= hi ? hi : int(v);
}

int toInt(double v, int fallback = 0)
{
    // NaN, infinity and anything beyond ±2e9 give the fallback, so the conversion to int is always
    // in range; in range the value is truncated, 3.9 giving 3.
    if (!std::isfinite(v) || std::fabs(v) > 2e9)
        return fallback;
    return int(v);
}

// --- reading -------------------------------------------------------------------

// One record: the tags from one "0" to the next.
struct Item {
    int code;
    // An offset rather than a pointer, because chars may move as later string values are appended.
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

// An exact, case-sensitive match against the table by length and bytes; a name not listed is
// Other, whose records neither finishRecord nor entity do anything with.
Type typeOf(QByteArrayView name)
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

// Group codes whose values are kept as text in Record::chars; every other code's value is taken as
// a number.
bool isStringCode(int c)
{
    return (c >= 0 && c <= 9) || c == 100 || c == 102 || (c >= 300 && c <= 309)
           || (c >= 1000 && c <= 1009) || c == 999;
}

// For binary tags, the codes whose value comes as a double; the others carry an integer.
bool isRealCode(int c)
{
    return (c >= 10 && c <= 59) || (c >= 110 && c <= 149) || (c >= 210 && c <= 239)
           || (c >= 460 && c <= 469) || (c >= 1010 && c <= 1059);
}

double parseNumber(QByteArrayView v)
{
    const char *b = v.data();
    const char *e = b + v.size();
    // Leading blanks and a '+' are skipped here because std::from_chars accepts neither.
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
    // At most 16 digits are read; a 16th digit, an exponent or any other character leaves the fast
    // path. E.g. "-12.50" gives digits 1250, count 4, fraction 2, so 1250 / 1e2 = 12.5, negated.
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
    // The fast path needs the whole text consumed; "1e3" stops at 'e' and goes to from_chars,
    // which gives 1000.
    if (p == e && count > 0 && count <= 15) {
        const double d = double(digits) / kTens[std::max(fraction, 0)];
        return negative ? -d : d;
    }
    double d = 0;
    const auto r = std::from_chars(b, e, d);
    // Text from_chars cannot read, such as "." or "abc", gives 0.
    return r.ec == std::errc() ? d : 0.0;
}

// The tags of the record being read, with an index of where each group code first occurs; read()
// fills it one tag at a time and clears it at each 0 tag, so its buffers are reused from record to
// record.
struct Record {
    Type type = Type::Other;
    std::vector<Item> items;
    std::string chars; // the string values one after another, the capacity kept from record to record

    // -1 marks a code not yet seen.
    Record() { first.fill(-1); }

    // Only the index entries recorded in touched are reset, so clearing costs as much as the codes
    // the record had, not all 1072.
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
        // Tags past kEntityTags are dropped without notice: a huge record keeps only its first
        // tags.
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
        // Only a code's first occurrence is indexed; later tags of the same code are reached only
        // by walking items, as LWPOLYLINE, SPLINE, HATCH and LEADER records do.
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
        // Codes inside the table are found through it at once; codes outside it, negative ones
        // included, by a scan of items.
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
        // A missing code or a non-finite value gives the fallback, e.g. num(40, 1) is 1 when the
        // record has no group 40.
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

// The map from an entity's plane (normal nx, ny, nz) to the XY plane, by the
// arbitrary axis rule; elevation is the plane's distance along the normal.
bool ocsTransform(double nx, double ny, double nz, double elevation, QTransform *out)
{
    const double len = std::sqrt(nx * nx + ny * ny + nz * nz);
    if (!(len > 1e-12) || !std::isfinite(len))
        return false;
    nx /= len;
    ny /= len;
    nz /= len;
    if (std::fabs(nx) < 1e-12 && std::fabs(ny) < 1e-12 && nz > 0)
        return false; // the XY plane itself
    double ax, ay, az;
    // The 1/64 threshold chooses between the two cross products as the arbitrary axis rule
    // prescribes, so that Ax never comes from a near-parallel pair.
    if (std::fabs(nx) < 1.0 / 64 && std::fabs(ny) < 1.0 / 64) { // Wy x N
        ax = nz;
        ay = 0;
        az = -nx;
    } else { // Wz x N
        ax = -ny;
        ay = nx;
        az = 0;
    }
    const double al = std::sqrt(ax * ax + ay * ay + az * az);
    ax /= al;
    ay /= al;
    az /= al;
    // Ay = N x Ax
    const double bx = ny * az - nz * ay;
    const double by = nz * ax - nx * az;
    if (!std::isfinite(elevation))
        elevation = 0;
    *out = QTransform(ax, ay, bx, by, elevation * nx, elevation * ny);
    return true;
}

// Turns the tag stream into the Model. Each record is buffered in m_rec and processed by
// finishRecord when the next 0 tag arrives; the section state decides what a record means, and a
// POLYLINE's state lasts across the VERTEX records that follow it.
class Reader {
public:
    Reader(Model &model, Budget &budget) : m_model(model), m_budget(budget) {}

    // Reads records until the end, a break or a limit. False when it is no DXF.
    template <typename Tags>
    bool read(Tags &tags, Stream &stream);

private:
    void finishRecord();
    void header();
    void layer();
    void entity();
    int layerOf();
    int lookUpLayer(const QByteArray &upperName);
    void startSection(QByteArrayView name);
    quint32 colorOf();
    bool begin(Kind kind, const Record &r, bool ocs, double elevation);
    void push(double v) { m_model.nums.push_back(v); }
    void end();
    void polylineStart();
    void vertex();
    void finishPolyline();
    void lwpolyline();
    void spline();
    void hatch();
    void text(bool mtext);
    void insert(bool dimension);
    int blockNamed(QByteArrayView name);
    void pushArc(double cx, double cy, double r, double a0, double a1, bool ccw, std::vector<double> &out);

    Model &m_model;
    Budget &m_budget;
    Record m_rec;
    TextDecoder m_decoder;
    Section m_section = Section::None;
    QByteArray m_lastLayerName;
    // The last layer name seen raw, as a cache in front of the case-blind lookup.
    int m_lastLayer = -1;
    QByteArray m_lastBlockName;
    int m_lastBlock = -1;
    // -1 outside a block, and also for a repeated or nameless block, whose entities are then
    // dropped.
    int m_block = -1;        // the block being defined
    bool m_inBlock = false;
    // Index in ents where the open ENTITIES section began; -1 when none is open.
    qint64 m_rangeStart = -1; // of the ENTITIES section
    // A POLYLINE waits for its VERTEX records and SEQEND.
    bool m_polyline = false;
    int m_polyFlags = 0;
    int m_polyLayer = 0;
    quint32 m_polyColor = kByLayer;
    bool m_polyOcs = false;
    QTransform m_polyTransform;
    std::vector<double> m_vertices; // x, y, bulge
    std::vector<double> m_faces;    // polyface: vertex numbers, four each
    std::vector<double> m_points;   // polyface: its vertices' x, y
};

template <typename Tags>
bool Reader::read(Tags &tags, Stream &stream)
{
    Tag tag;
    bool started = false;
    qint64 count = 0;
    for (;;) {
        const Next n = tags.next(tag);
        if (n != Next::Tag)
            break;
        // Before the first SECTION only 999 comments may come; any other first tag means the
        // stream is no DXF.
        if (!started) {
            if (tag.code == 999)
                continue;
            if (tag.code != 0 || tag.view != "SECTION")
                return false;
            started = true;
            m_budget.report->dxf = true;
        }
        // Time and the bytes consumed are checked once every 4096 tags.
        if ((++count & 4095) == 0) {
            if (!m_budget.timeLeft())
                break;
            if (stream.consumed() > limits::kReadBytes) {
                m_budget.limit("read");
                break;
            }
        }
        // A 0 tag ends the record before it, which must be processed before m_rec is cleared,
        // since finishRecord and what it calls read m_rec.
        if (tag.code == 0) {
            finishRecord();
            if (m_budget.stop)
                break;
            m_rec.clear();
            m_rec.type = typeOf(tag.view);
            // Everything after EOF is left unread.
            if (m_rec.type == Type::Eof)
                break;
            continue;
        }
        // Values are kept only where they are looked at.
        if ((m_section != Section::None && m_section != Section::Other) || m_rec.type == Type::Section)
            m_rec.add(tag);
    }
    // The record still open when the stream ended or a limit broke the loop is processed too; an
    // EOF record has nothing to process.
    if (m_rec.type != Type::Eof)
        finishRecord();
    // A POLYLINE left without SEQEND is still kept.
    if (m_polyline)
        finishPolyline();
    // An ENTITIES section left without ENDSEC still counts as drawn.
    if (m_rangeStart >= 0)
        m_model.modelRanges.emplace_back(quint32(m_rangeStart), quint32(m_model.ents.size()));
    return started;
}

void Reader::startSection(QByteArrayView name)
{
    // Names match exactly; any other section is Other, whose tags read() does not keep.
    m_section = name == "HEADER" ? Section::Header
                : name == "TABLES" ? Section::Tables
                : name == "BLOCKS" ? Section::Blocks
                : name == "ENTITIES" ? Section::Entities
                                     : Section::Other;
}

void Reader::finishRecord()
{
    const Type t = m_rec.type;
    if (t == Type::Section) {
        // In HEADER no 0 tag comes before ENDSEC, so all the section's variables are tags of this
        // SECTION record, kept by read() because its type is Section; header() reads them from
        // here.
        startSection(m_rec.str(2));
        if (m_section == Section::Header)
            header();
        else if (m_section == Section::Entities)
            m_rangeStart = qint64(m_model.ents.size());
        return;
    }
    if (t == Type::EndSec) {
        // A POLYLINE still waiting for its SEQEND is closed at the section's end.
        if (m_polyline)
            finishPolyline();
        if (m_section == Section::Entities && m_rangeStart >= 0) {
            m_model.modelRanges.emplace_back(quint32(m_rangeStart), quint32(m_model.ents.size()));
            m_rangeStart = -1;
        }
        m_section = Section::None;
        return;
    }
    if (m_section == Section::Tables) {
        // Of the tables, only LAYER records are used.
        if (t == Type::Layer)
            layer();
        return;
    }
    if (m_section == Section::Blocks) {
        if (t == Type::Block) {
            if (m_polyline)
                finishPolyline();
            m_inBlock = true;
            const int b = blockNamed(m_rec.str(2));
            // A second definition of one name is ignored: the first stays.
            m_block = b >= 0 && !m_model.blocks[size_t(b)].defined ? b : -1;
            if (m_block >= 0) {
                Block &block = m_model.blocks[size_t(m_block)];
                block.first = quint32(m_model.ents.size());
                block.baseX = m_rec.num(10);
                block.baseY = m_rec.num(20);
                // A base point that is missing gives 0, and one that is not finite is set to 0.
                if (!finite(block.baseX) || !finite(block.baseY))
                    block.baseX = block.baseY = 0;
            }
            return;
        }
        if (t == Type::EndBlk) {
            if (m_polyline)
                finishPolyline();
            // Only now is the block defined; a block measured or drawn while still being read
            // counts as empty.
            if (m_block >= 0) {
                Block &block = m_model.blocks[size_t(m_block)];
                block.end = quint32(m_model.ents.size());
                block.defined = true;
            }
            m_block = -1;
            m_inBlock = false;
            return;
        }
        // Entities of a skipped block, a repeated or nameless one, are dropped here.
        if (m_inBlock && m_block >= 0)
            entity();
        return;
    }
    if (m_section == Section::Entities)
        entity();
}

void Reader::header()
{
    // Variables: "9 $NAME" followed by its values.
    QByteArrayView name;
    // NaN to start with, so a coordinate that never comes fails the finite test below.
    double extMin[2] = {NAN, NAN};
    double extMax[2] = {NAN, NAN};
    for (const Item &it : m_rec.items) {
        if (it.code == 9) {
            name = m_rec.string(it);
            continue;
        }
        // The version and code page go to the decoder as soon as they are read, so that texts
        // decoded later use them.
        if (name == "$ACADVER" && it.code == 1)
            m_decoder.setVersion(m_rec.string(it).toByteArray());
        else if (name == "$DWGCODEPAGE" && it.code == 3)
            m_decoder.setCodePage(m_rec.string(it).toByteArray());
        else if ((name == "$EXTMIN" || name == "$EXTMAX") && (it.code == 10 || it.code == 20))
            (name == "$EXTMIN" ? extMin : extMax)[it.code == 10 ? 0 : 1] = it.num;
    }
    // Accepted only when all four are finite, min is not past max, and they are not a single
    // point: min (0, 0) with max (0, 5) passes, min = max fails.
    if (finite(extMin[0]) && finite(extMin[1]) && finite(extMax[0]) && finite(extMax[1])
        && extMin[0] <= extMax[0] && extMin[1] <= extMax[1]
        && (extMax[0] > extMin[0] || extMax[1] > extMin[1])) {
        m_model.hasExtents = true;
        m_model.ext[0] = extMin[0];
        m_model.ext[1] = extMin[1];
        m_model.ext[2] = extMax[0];
        m_model.ext[3] = extMax[1];
    }
}

void Reader::layer()
{
    m_lastLayer = -1;
    const QByteArray name = m_rec.str(2).toByteArray().toUpper();
    // Nameless entries are ignored, as are new ones past 65535 layers, the most a 16-bit layer
    // index can name.
    if (name.isEmpty() || m_model.layers.size() >= 65535)
        return;
    Layer l;
    // A missing group 62 gives 7. E.g. 62 = -3 makes the layer off with colour 3.
    const int aci = toInt(m_rec.num(62, 7), 7);
    l.off = aci < 0;
    l.color = quint32(qBound(0, std::abs(aci), 256));
    // A group 420 overrides the ACI colour with its low 24 bits as RGB.
    if (m_rec.has(420))
        l.color = kTrue | (quint32(toInt(m_rec.num(420))) & 0xFFFFFF);
    l.frozen = (toInt(m_rec.num(70)) & 1) != 0;
    const auto found = m_model.layerIndex.constFind(name);
    // A layer already known, from an earlier entry or from an entity that named it first, is
    // overwritten in place, so the index entities already hold keeps pointing at it.
    if (found != m_model.layerIndex.constEnd()) {
        m_model.layers[size_t(*found)] = l;
        return;
    }
    m_model.layerIndex.insert(name, int(m_model.layers.size()));
    m_model.layers.push_back(l);
}

int Reader::layerOf()
{
    const QByteArrayView raw = m_rec.str(8);
    // Entities come in runs on one layer.
    if (m_lastLayer >= 0 && raw == m_lastLayerName)
        return m_lastLayer;
    const QByteArray name = raw.toByteArray().toUpper();
    // An empty name gives layer 0 without touching the cache.
    if (name.isEmpty())
        return 0;
    m_lastLayerName = raw.toByteArray();
    m_lastLayer = lookUpLayer(name);
    return m_lastLayer;
}

int Reader::lookUpLayer(const QByteArray &name)
{
    const auto found = m_model.layerIndex.constFind(name);
    if (found != m_model.layerIndex.constEnd())
        return *found;
    // A layer the table does not name: shown, in white.
    if (m_model.layers.size() >= 65535)
        return 0;
    m_model.layerIndex.insert(name, int(m_model.layers.size()));
    m_model.layers.push_back(Layer{});
    return int(m_model.layers.size() - 1);
}

quint32 Reader::colorOf()
{
    if (m_rec.has(420))
        return kTrue | (quint32(toInt(m_rec.num(420))) & 0xFFFFFF);
    // The sign is dropped: 62 = -5 gives 5; a missing 62 gives kByLayer; anything past 256, such
    // as 300, gives kByLayer too.
    const int aci = std::abs(toInt(m_rec.num(62, kByLayer), int(kByLayer)));
    return aci > 256 ? kByLayer : quint32(aci);
}

int Reader::blockNamed(QByteArrayView rawName)
{
    // Inserts of one block often come one after another.
    if (m_lastBlock >= 0 && rawName == m_lastBlockName)
        return m_lastBlock;
    const QByteArray name = rawName.toByteArray().toUpper();
    // A nameless reference gives -1, which makes inserts drop themselves.
    if (name.isEmpty())
        return -1;
    int index = -1;
    const auto found = m_model.blockIndex.constFind(name);
    if (found != m_model.blockIndex.constEnd()) {
        index = *found;
    } else {
        // New placeholders stop at kEntities blocks; a name past that gives -1.
        if (m_model.blocks.size() >= size_t(limits::kEntities))
            return -1;
        index = int(m_model.blocks.size());
        m_model.blockIndex.insert(name, index);
        // A name not yet defined gets an empty placeholder at once, so inserts met before their
        // block keep an index that the BLOCK record fills in later.
        m_model.blocks.emplace_back();
    }
    m_lastBlockName = rawName.toByteArray();
    m_lastBlock = index;
    return index;
}

// Starts an entity of the current record; false when it is not to be kept.
bool Reader::begin(Kind kind, const Record &r, bool ocs, double elevation)
{
    if (qint64(m_model.ents.size()) >= limits::kEntities) {
        m_budget.limit("entities");
        return false;
    }
    // first is taken before any OCS numbers are pushed, so that the entity's range covers them.
    Ent e{kind, 0, quint16(layerOf()), colorOf(), quint32(m_model.nums.size()), 0};
    QTransform t;
    // Only when the caller asks and the normal is not +Z: then the six map numbers come first and
    // HasOcs tells local() to skip them.
    if (ocs && ocsTransform(r.num(210, 0), r.num(220, 0), r.num(230, 1), elevation, &t)) {
        e.flags |= HasOcs;
        for (double v : {t.m11(), t.m12(), t.m21(), t.m22(), t.dx(), t.dy()})
            push(v);
    }
    m_model.ents.push_back(e);
    return true;
}

void Reader::end()
{
    Ent &e = m_model.ents.back();
    // The count covers all numbers pushed since begin, the map included.
    e.count = quint32(m_model.nums.size() - e.first);
    ++m_budget.report->entities;
}

void Reader::entity()
{
    const Type t = m_rec.type;
    // Any record but VERTEX ends a pending POLYLINE; a SEQEND has nothing else to do.
    if (m_polyline && t != Type::Vertex) {
        finishPolyline();
        if (t == Type::Seqend)
            return;
    }
    // A VERTEX with no POLYLINE open is dropped.
    if (t == Type::Vertex) {
        if (m_polyline)
            vertex();
        return;
    }
    // Invisible, or on a paper-space layout.
    if (toInt(m_rec.num(60)) == 1 || (!m_inBlock && toInt(m_rec.num(67)) == 1))
        return;
    const Record &r = m_rec;
    if (t == Type::Line) {
        const double v[4] = {r.num(10), r.num(20), r.num(11), r.num(21)};
        if (!begin(Kind::Line, r, false, 0))
            return;
        for (double x : v)
            push(x);
        end();
    } else if (t == Type::Point) {
        if (!begin(Kind::Point, r, false, 0))
            return;
        push(r.num(10));
        push(r.num(20));
        end();
    } else if (t == Type::Circle || t == Type::Arc) {
        const double radius = r.num(40);
        // A radius that is missing, zero, negative or NaN drops the entity.
        if (!(radius > 0) || !begin(Kind::Ellipse, r, true, r.num(30)))
            return;
        const bool circle = t == Type::Circle;
        // Degrees to radians; a circle is the arc from 0 to 2π.
        double a0 = circle ? 0 : r.num(50) * kPi / 180;
        double a1 = circle ? 2 * kPi : r.num(51) * kPi / 180;
        // End angles are raised by whole turns until past the start: 350° to 10° becomes 350° to
        // 370°, and equal angles give a full turn, as ceil(1e-12) is 1.
        if (a1 <= a0)
            a1 += 2 * kPi * std::ceil((a0 - a1) / (2 * kPi) + 1e-12);
        // Stored as centre, axis A = (r, 0), axis B = (0, r) and the two angles, all in the
        // entity's plane, so the OCS map placed before them bends the circle into an ellipse when
        // the plane is tilted.
        for (double v : {r.num(10), r.num(20), radius, 0.0, 0.0, radius, a0, a1})
            push(v);
        end();
    } else if (t == Type::Ellipse) {
        // Centre and major axis in the drawing's coordinates; the minor axis
        // is the major turned about the normal and scaled by the ratio.
        const double ax = r.num(11), ay = r.num(21), az = r.num(31);
        const double nx = r.num(210, 0), ny = r.num(220, 0), nz = r.num(230, 1);
        const double ratio = r.num(40, 1);
        double t0 = r.num(41, 0);
        double t1 = r.num(42, 2 * kPi);
        // Parameters past ±100 radians are taken as damage and drop the entity.
        if (!finite(t0) || !finite(t1) || std::fabs(t0) > 100 || std::fabs(t1) > 100)
            return;
        if (t1 <= t0)
            t1 += 2 * kPi * std::ceil((t0 - t1) / (2 * kPi) + 1e-12);
        const double nl = std::sqrt(nx * nx + ny * ny + nz * nz);
        // No OCS map: an ELLIPSE's centre and axis are already in drawing coordinates. A
        // zero-length or NaN normal drops the entity.
        if (!(nl > 1e-12) || !begin(Kind::Ellipse, r, false, 0))
            return;
        // The minor axis is ratio · (N × A) / |N|, with only its x and y kept; for N = (0, 0, 1),
        // A = (2, 0, 0) and ratio 0.5 it is (0, 1).
        const double bx = ratio * (ny * az - nz * ay) / nl;
        const double by = ratio * (nz * ax - nx * az) / nl;
        for (double v : {r.num(10), r.num(20), ax, ay, bx, by, t0, t1})
            push(v);
        end();
    } else if (t == Type::LwPolyline) {
        lwpolyline();
    } else if (t == Type::Polyline) {
        polylineStart();
    } else if (t == Type::Spline) {
        spline();
    } else if (t == Type::Solid || t == Type::Trace) {
        if (!begin(Kind::Fill, r, true, r.num(30)))
            return;
        m_model.ents.back().flags |= Solid;
        // Stored as a Fill of one loop of four points.
        push(1);
        push(4);
        // The fourth corner is taken before the third because a SOLID lists its corners crosswise;
        // this order runs round the outline instead of crossing it.
        for (int c : {10, 11, 13, 12}) {
            push(r.num(c));
            push(r.num(c + 10));
        }
        end();
    } else if (t == Type::Face) {
        // A 3DFACE is drawn flat: its z values are dropped and its four corners joined as a closed
        // outline, with no OCS map.
        if (!begin(Kind::Poly, r, false, 0))
            return;
        m_model.ents.back().flags |= Closed;
        for (int c : {10, 11, 12, 13}) {
            push(r.num(c));
            push(r.num(c + 10));
            push(0);
        }
        end();
    } else if (t == Type::Text || t == Type::Attrib) {
        // Bit 1 of group 70 marks the attribute invisible.
        if (t == Type::Attrib && (toInt(r.num(70)) & 1))
            return; // an invisible attribute
        text(false);
    } else if (t == Type::Mtext) {
        text(true);
    } else if (t == Type::Insert) {
        insert(false);
    } else if (t == Type::Dimension) {
        insert(true);
    } else if (t == Type::Hatch) {
        hatch();
    } else if (t == Type::Leader) {
        if (!begin(Kind::Poly, r, false, 0))
            return;
        // Each x is held until its y arrives; every pair becomes a vertex with bulge 0.
        double x = 0;
        for (const Item &it : r.items) {
            if (it.code == 10)
                x = it.num;
            else if (it.code == 20) {
                push(x);
                push(it.num);
                push(0);
            }
        }
        end();
    }
}

void Reader::lwpolyline()
{
    const Record &r = m_rec;
    // An LWPOLYLINE lies in its OCS plane at the elevation of group 38.
    if (!begin(Kind::Poly, r, true, r.num(38)))
        return;
    if (toInt(r.num(70)) & 1)
        m_model.ents.back().flags |= Closed;
    double x = 0;
    bool open = false; // a vertex whose bulge may follow
    for (const Item &it : r.items) {
        if (it.code == 10) {
            x = it.num;
        } else if (it.code == 20) {
            push(x);
            push(it.num);
            push(0);
            open = true;
        } else if (it.code == 42 && open) {
            m_model.nums.back() = it.num;
        }
    }
    end();
}

void Reader::polylineStart()
{
    // No entity is made yet: the POLYLINE's layer, colour, flags and plane are held until SEQEND
    // or the next record, when finishPolyline builds it from the vertices gathered.
    const Record &r = m_rec;
    m_polyline = true;
    m_polyFlags = toInt(r.num(70));
    m_polyLayer = layerOf();
    m_polyColor = colorOf();
    // 3D polylines and meshes are in the drawing's coordinates, 2D ones in their plane.
    m_polyOcs = !(m_polyFlags & (8 | 16 | 64))
                && ocsTransform(r.num(210, 0), r.num(220, 0), r.num(230, 1), r.num(30), &m_polyTransform);
    m_vertices.clear();
    m_faces.clear();
    m_points.clear();
}

void Reader::vertex()
{
    const Record &r = m_rec;
    // Vertices past kEntityTags numbers are dropped, so a runaway polyline keeps its first part.
    if (qint64(m_vertices.size() + m_faces.size()) >= limits::kEntityTags)
        return;
    const int flags = toInt(r.num(70));
    if (m_polyFlags & 64) { // polyface mesh: positions, then faces naming them
        // A face record has bit 128 set and bit 64 clear; its four vertex numbers have their signs
        // dropped, as only which vertex is named matters here.
        if ((flags & 128) && !(flags & 64)) {
            for (int c : {71, 72, 73, 74})
                m_faces.push_back(std::fabs(r.num(c)));
        } else {
            m_points.push_back(r.num(10));
            m_points.push_back(r.num(20));
        }
        return;
    }
    if (flags & 16)
        return; // a spline's frame point, not on the curve
    m_vertices.push_back(r.num(10));
    m_vertices.push_back(r.num(20));
    // A missing bulge reads as 0, a straight segment.
    m_vertices.push_back(r.num(42));
}

void Reader::finishPolyline()
{
    // Cleared first, so that an early return below still leaves no polyline pending.
    m_polyline = false;
    if (qint64(m_model.ents.size()) >= limits::kEntities) {
        m_budget.limit("entities");
        return;
    }
    // Uses the layer, colour and plane held from the POLYLINE record rather than m_rec, which by
    // now holds a later record.
    auto start = [&](quint8 flags) {
        Ent e{Kind::Poly, flags, quint16(m_polyLayer), m_polyColor, quint32(m_model.nums.size()), 0};
        if (m_polyOcs) {
            e.flags |= HasOcs;
            const QTransform &t = m_polyTransform;
            for (double v : {t.m11(), t.m12(), t.m21(), t.m22(), t.dx(), t.dy()})
                push(v);
        }
        m_model.ents.push_back(e);
    };
    if (m_polyFlags & 64) {
        // Each face as a closed outline through the vertices it names (from 1).
        const size_t points = m_points.size() / 2;
        // Faces are taken four numbers at a time; an incomplete last group is ignored.
        for (size_t f = 0; f + 4 <= m_faces.size(); f += 4) {
            if (qint64(m_model.ents.size()) >= limits::kEntities)
                return;
            start(Closed);
            for (size_t k = 0; k < 4; ++k) {
                const double v = m_faces[f + k];
                // Numbers outside 1..points are left out, so a face 1, 2, 3, 0 becomes a triangle.
                if (!(v >= 1 && v <= double(points)))
                    continue;
                const size_t i = size_t(v) - 1;
                push(m_points[2 * i]);
                push(m_points[2 * i + 1]);
                push(0);
            }
            end();
        }
        return;
    }
    // Bit 1 of the POLYLINE's flags closes it.
    start((m_polyFlags & 1) ? Closed : 0);
    for (double v : m_vertices)
        push(v);
    end();
}

// A smooth curve through points (x, y): a cubic from each to the next, whose
// direction at a point is that from its neighbour before to its neighbour
// after, spaced by the distances between them (so that a short step next to a
// long one does not overshoot); at the ends the given tangents, else that of
// the parabola through the first (last) three. Points met twice in a row count once.
template <typename Out>
void fitCurve(const std::vector<double> &xs, const std::vector<double> &ys, bool closed, QPointF startTangent,
              QPointF endTangent, Out &&out)
{
    // Non-finite points and repeats in a row are dropped before anything is fitted.
    std::vector<QPointF> p;
    for (size_t i = 0; i < xs.size(); ++i) {
        const QPointF q(xs[i], ys[i]);
        if (!finite(q.x()) || !finite(q.y()))
            continue;
        if (p.empty() || q != p.back())
            p.push_back(q);
    }
    // A closed curve whose last point repeats its first drops the repeat, so the closing segment
    // is not of zero length.
    if (closed && p.size() > 2 && p.front() == p.back())
        p.pop_back();
    const size_t n = p.size();
    // One point or none is passed on as it is.
    if (n < 2) {
        for (const QPointF &q : p)
            out(q.x(), q.y());
        return;
    }
    // A closed curve needs at least three distinct points; otherwise it is fitted open.
    closed = closed && n > 2;
    auto length = [](QPointF v) { return std::hypot(v.x(), v.y()); };
    const size_t segments = closed ? n : n - 1;
    std::vector<double> d(segments);
    for (size_t i = 0; i < segments; ++i)
        d[i] = length(p[(i + 1) % n] - p[i]);
    // The direction at each point, per unit of length along the curve.
    std::vector<QPointF> m(n);
    for (size_t i = 0; i < n; ++i) {
        if (!closed && (i == 0 || i == n - 1))
            continue;
        const size_t before = (i + n - 1) % n, after = (i + 1) % n;
        // The distances to the neighbours before and after; for an open curve those are d[i - 1]
        // and d[i], for a closed one they wrap.
        const double span = d[closed ? before : i - 1] + d[i % segments];
        m[i] = span > 0 ? (p[after] - p[before]) / span : QPointF();
    }
    if (!closed) {
        auto unit = [&](QPointF v) { const double l = length(v); return l > 0 && std::isfinite(l) ? v / l : QPointF(); };
        const QPointF chordStart = (p[1] - p[0]) / d[0], chordEnd = (p[n - 1] - p[n - 2]) / d[n - 2];
        // A given tangent that is not zero is made a unit vector; otherwise, with three or more
        // points, the parabola's end slope 2 · chord − m[1]; with two, the chord.
        m[0] = !unit(startTangent).isNull() ? unit(startTangent) : n > 2 ? 2 * chordStart - m[1] : chordStart;
        m[n - 1] = !unit(endTangent).isNull() ? unit(endTangent) : n > 2 ? 2 * chordEnd - m[n - 2] : chordEnd;
    }
    // Steps per segment shrink as segments grow, so the output stays near 4096 points: 3 segments
    // get 16 steps, 1000 get 4, 3000 get 2.
    const int steps = int(std::clamp<size_t>(4096 / segments, 2, 16));
    out(p[0].x(), p[0].y());
    for (size_t i = 0; i < segments; ++i) {
        const QPointF a = p[i], b = p[(i + 1) % n];
        // m is per unit length, so multiplying by the segment's length gives the Hermite tangents
        // for u from 0 to 1.
        const QPointF ta = m[i] * d[i], tb = m[(i + 1) % n] * d[i];
        for (int k = 1; k <= steps; ++k) {
            const double u = double(k) / steps, u2 = u * u, u3 = u2 * u;
            // The cubic Hermite basis; at u = 1 it gives b exactly, so consecutive segments join
            // without a gap.
            const QPointF q = a * (2 * u3 - 3 * u2 + 1) + ta * (u3 - 2 * u2 + u) + b * (-2 * u3 + 3 * u2)
                              + tb * (u3 - u2);
            out(q.x(), q.y());
        }
    }
}

// B-spline points by de Boor's rule, knots checked; else a curve through its
// fit points, else its control points joined.
void Reader::spline()
{
    // Knots, weights, control points and fit points are gathered from every tag in order, as a
    // code repeats once for each value.
    const Record &r = m_rec;
    std::vector<double> knots, weights, cx, cy, fx, fy;
    for (const Item &it : r.items) {
        switch (it.code) {
        case 40: knots.push_back(it.num); break;
        case 41: weights.push_back(it.num); break;
        case 10: cx.push_back(it.num); break;
        case 20: cy.push_back(it.num); break;
        case 11: fx.push_back(it.num); break;
        case 21: fy.push_back(it.num); break;
        default: break;
        }
    }
    const int degree = toInt(r.num(71, 3), 3);
    const bool closed = toInt(r.num(70)) & 1;
    const size_t n = std::min(cx.size(), cy.size());
    // The entity is begun before the data is checked, so a spline with no usable points still
    // makes an empty Poly.
    if (!begin(Kind::Poly, r, false, 0))
        return;
    auto vertex = [&](double x, double y) {
        push(x);
        push(y);
        push(0);
    };
    // The knot vector must hold n + degree + 1 values, non-decreasing: 4 control points of degree
    // 3 need 8 knots.
    bool knotsOk = degree >= 1 && degree <= limits::kSplineDegree && n > size_t(degree)
                   && knots.size() == n + size_t(degree) + 1;
    for (size_t i = 1; knotsOk && i < knots.size(); ++i)
        knotsOk = std::isfinite(knots[i]) && knots[i] >= knots[i - 1];
    // Weights count only when there is one for each control point; then each must be positive and
    // finite.
    const bool rational = weights.size() == n;
    for (size_t i = 0; knotsOk && rational && i < n; ++i)
        knotsOk = weights[i] > 0 && std::isfinite(weights[i]);
    // The domain runs from knots[degree] to knots[n] and must not be empty.
    if (knotsOk && knots[size_t(degree)] < knots[n]) {
        const size_t p = size_t(degree);
        const double u0 = knots[p];
        const double u1 = knots[n];
        // Eight samples per control point, at least 16 and at most 4096: 4 control points give 32
        // samples, 33 points with both ends.
        const size_t samples = std::min<size_t>(std::max<size_t>(16, n * 8), 4096);
        std::vector<double> dx(p + 1), dy(p + 1), dw(p + 1);
        size_t span = p;
        for (size_t s = 0; s <= samples; ++s) {
            const double u = s == samples ? u1 : u0 + (u1 - u0) * double(s) / double(samples);
            // The span only moves forward as u grows, and stays below n, so u1 itself falls in the
            // last non-empty span.
            while (span + 1 < n && knots[span + 1] <= u)
                ++span;
            // Points are weighted (x·w, y·w, w), so that the rational curve is evaluated as a
            // plain one and divided at the end.
            for (size_t j = 0; j <= p; ++j) {
                const size_t i = span - p + j;
                const double w = rational ? weights[i] : 1.0;
                dx[j] = cx[i] * w;
                dy[j] = cy[i] * w;
                dw[j] = w;
            }
            for (size_t k = 1; k <= p; ++k) {
                // Working downwards from j = p lets each round overwrite dx[j] after its value is
                // used and before dx[j - 1] is.
                for (size_t j = p; j >= k; --j) {
                    const size_t i = span - p + j;
                    const double den = knots[i + p - k + 1] - knots[i];
                    // Repeated knots give a zero span, treated as a zero ratio rather than a
                    // division by zero.
                    const double a = den > 0 ? (u - knots[i]) / den : 0;
                    dx[j] = (1 - a) * dx[j - 1] + a * dx[j];
                    dy[j] = (1 - a) * dy[j - 1] + a * dy[j];
                    dw[j] = (1 - a) * dw[j - 1] + a * dw[j];
                }
            }
            if (dw[p] != 0)
                vertex(dx[p] / dw[p], dy[p] / dw[p]);
        }
    } else if (std::min(fx.size(), fy.size()) >= 2) {
        fx.resize(std::min(fx.size(), fy.size()));
        fy.resize(fx.size());
        QPointF startTangent, endTangent;
        if (r.has(12))
            startTangent = QPointF(r.num(12), r.num(22));
        if (r.has(13))
            endTangent = QPointF(r.num(13), r.num(23));
        fitCurve(fx, fy, closed, startTangent, endTangent, vertex);
    } else {
        for (size_t i = 0; i < n; ++i)
            vertex(cx[i], cy[i]);
    }
    if (closed)
        m_model.ents.back().flags |= Closed;
    end();
}

void Reader::pushArc(double cx, double cy, double r, double a0, double a1, bool ccw, std::vector<double> &out)
{
    // Negating both angles reflects the arc, and the negative sweep below takes it clockwise.
    if (!ccw) {
        // Clockwise edges give their angles mirrored.
        a0 = -a0;
        a1 = -a1;
    }
    // Counter-clockwise arcs get a positive sweep and clockwise ones a negative one: from 0 to 0
    // counter-clockwise is a full turn of 2π.
    double sweep = a1 - a0;
    if (ccw && sweep <= 0)
        sweep += 2 * kPi;
    if (!ccw && sweep >= 0)
        sweep -= 2 * kPi;
    // A sweep that is not finite or passes a full turn is drawn as a whole circle.
    if (!std::isfinite(sweep) || std::fabs(sweep) > 2 * kPi + 1e-9)
        sweep = ccw ? 2 * kPi : -2 * kPi;
    // 48 steps per full turn, at least 2: a quarter circle gets 12 steps, 13 points.
    const int steps = std::max(2, int(std::ceil(std::fabs(sweep) / (2 * kPi) * 48)));
    for (int i = 0; i <= steps; ++i) {
        const double a = a0 + sweep * i / steps;
        out.push_back(cx + r * std::cos(a));
        out.push_back(cy + r * std::sin(a));
    }
}

// A hatch's boundary paths as closed loops of points; filled when solid,
// else outlined.
void Reader::hatch()
{
    const Record &r = m_rec;
    const auto &items = r.items;
    size_t i = 0;
    // The boundary data is read in strict order with a cursor: take consumes a tag only when its
    // code is the one expected, and otherwise gives the fallback and leaves the cursor in place.
    auto at = [&](int code) { return i < items.size() && items[i].code == code; };
    auto take = [&](int code, double fallback = 0) {
        if (!at(code))
            return fallback;
        // A non-finite value is still consumed, but gives the fallback.
        return std::isfinite(items[i].num) ? items[i++].num : (++i, fallback);
    };
    // Past the common part to the number of paths.
    while (i < items.size() && items[i].code != 91)
        ++i;
    if (i == items.size())
        return;
    // An unreadable count gives 0 paths; the loop also ends when the tags run out.
    const int paths = toInt(take(91));
    std::vector<std::vector<double>> loops;
    for (int p = 0; p < paths && i < items.size(); ++p) {
        // Each path starts at its group 92 type; anything left unread from the path before is
        // skipped over.
        while (i < items.size() && items[i].code != 92)
            ++i;
        const int type = toInt(take(92));
        std::vector<double> loop;
        if (type & 2) { // a polyline
            // Group 72 tells whether each vertex carries a bulge; group 73 is passed over.
            const bool bulges = toInt(take(72)) != 0;
            take(73);
            const int count = toInt(take(93));
            double px = 0, py = 0, pb = 0;
            bool have = false;
            // The vertex loop also ends at the first tag that is not an x, so a short count or
            // missing data stops it without misreading later tags.
            for (int v = 0; v < count && at(10); ++v) {
                const double x = take(10);
                const double y = take(20);
                const double b = bulges ? take(42) : 0;
                // A bulge belongs to the segment leaving the vertex before, so it is applied when
                // the next vertex arrives.
                if (have && pb != 0) {
                    // The arc from the last point: its centre from the bulge.
                    const double dx = x - px, dy = y - py;
                    const double chord = std::sqrt(dx * dx + dy * dy);
                    const double angle = 4 * std::atan(pb);
                    if (chord > 0 && std::isfinite(angle)) {
                        const double radius = chord / (2 * std::sin(angle / 2));
                        const double mx = (px + x) / 2, my = (py + y) / 2;
                        const double h = radius * std::cos(angle / 2);
                        const double cxp = mx - h * dy / chord, cyp = my + h * dx / chord;
                        const double a0 = std::atan2(py - cyp, px - cxp);
                        // Eleven points between the two ends, which are pushed as vertices
                        // themselves.
                        const int steps = 12;
                        for (int s = 1; s < steps; ++s) {
                            const double a = a0 + angle * s / steps;
                            loop.push_back(cxp + std::fabs(radius) * std::cos(a));
                            loop.push_back(cyp + std::fabs(radius) * std::sin(a));
                        }
                    }
                }
                loop.push_back(x);
                loop.push_back(y);
                px = x;
                py = y;
                pb = b;
                have = true;
            }
        } else {
            const int edges = toInt(take(93));
            for (int e = 0; e < edges && i < items.size(); ++e) {
                const int kind = toInt(take(72));
                if (kind == 1) {
                    // Each line edge adds both its ends, so the end shared with the next edge
                    // appears twice in the loop.
                    loop.push_back(take(10));
                    loop.push_back(take(20));
                    loop.push_back(take(11));
                    loop.push_back(take(21));
                } else if (kind == 2) {
                    const double cx = take(10), cy = take(20), radius = take(40);
                    const double a0 = take(50) * kPi / 180, a1 = take(51) * kPi / 180;
                    // A missing group 73 counts as counter-clockwise.
                    const bool ccw = take(73, 1) != 0;
                    pushArc(cx, cy, radius, a0, a1, ccw, loop);
                } else if (kind == 3) {
                    // The major axis (mx, my) is relative to the centre; the minor axis is (−my,
                    // mx) scaled by the ratio.
                    const double cx = take(10), cy = take(20), mx = take(11), my = take(21);
                    const double ratio = take(40, 1);
                    double a0 = take(50) * kPi / 180, a1 = take(51) * kPi / 180;
                    const bool ccw = take(73, 1) != 0;
                    // On the unit circle, then stretched onto the ellipse.
                    std::vector<double> unit;
                    pushArc(0, 0, 1, a0, a1, ccw, unit);
                    for (size_t k = 0; k + 1 < unit.size(); k += 2) {
                        const double u = unit[k], v = unit[k + 1] * ratio;
                        // A unit-circle point (u, v / ratio) goes to centre + u · major + v ·
                        // (−my, mx).
                        loop.push_back(cx + u * mx - v * my);
                        loop.push_back(cy + u * my + v * mx);
                    }
                } else if (kind == 4) {
                    // A spline edge: its control points joined.
                    take(94);
                    take(73);
                    take(74);
                    const int knots = toInt(take(95));
                    const int controls = toInt(take(96));
                    for (int k = 0; k < knots && at(40); ++k)
                        take(40);
                    for (int k = 0; k < controls && at(10); ++k) {
                        loop.push_back(take(10));
                        loop.push_back(take(20));
                        if (at(42))
                            take(42);
                    }
                    const int fits = at(97) ? toInt(take(97)) : 0;
                    for (int k = 0; k < fits && at(11); ++k) {
                        take(11);
                        take(21);
                    }
                    for (int c : {12, 22, 13, 23})
                        take(c);
                } else {
                    // An edge type not known here ends this path's edges, since its tags cannot be
                    // skipped reliably.
                    break;
                }
            }
        }
        // The boundary objects it came from.
        if (at(97)) {
            const int sources = toInt(take(97));
            for (int s = 0; s < sources && at(330); ++s)
                ++i;
        }
        // A loop needs at least two points, four numbers, to be kept.
        if (loop.size() >= 4)
            loops.push_back(std::move(loop));
    }
    // The entity is made only when some loop survived; hatches, like solids, lie in their OCS
    // plane at the elevation of group 30.
    if (loops.empty() || !begin(Kind::Fill, r, true, r.num(30)))
        return;
    // Bit 1 of group 70 is the solid fill; without it only the boundary is outlined.
    if (toInt(r.num(70)) & 1)
        m_model.ents.back().flags |= Solid;
    // The Fill layout: the loop count, then for each loop its point count and its x y pairs.
    push(double(loops.size()));
    for (const auto &loop : loops) {
        push(double(loop.size() / 2));
        for (double v : loop)
            push(v);
    }
    end();
}

void Reader::text(bool mtext)
{
    const Record &r = m_rec;
    // Once the total of kTextTotalChars is reached, no more text is read and reading stops with
    // the reason "text".
    if (m_model.textChars >= limits::kTextTotalChars) {
        m_budget.limit("text");
        return;
    }
    QByteArray bytes;
    if (mtext) {
        // Its text in pieces of 250: groups 3 first, group 1 last.
        for (const Item &it : r.items)
            if (it.code == 3 && bytes.size() < limits::kTextChars * 4)
                bytes += r.string(it);
        bytes += r.str(1);
    } else {
        bytes = r.str(1).toByteArray();
    }
    // Decoding is bounded at twice the per-text cap, before the formatting is stripped and the
    // rest truncated to the cap.
    QString s = m_decoder.decode(bytes, limits::kTextChars * 2);
    s = mtext ? plainMtext(s) : plainText(s);
    s.truncate(limits::kTextChars);
    // A text that is blank once stripped makes no entity.
    if (s.trimmed().isEmpty())
        return;
    const double height = r.num(40, 1);
    // A height that is missing gives 1, but one that is zero, negative or past the finite range
    // drops the text.
    if (!(height > 0) || !finite(height))
        return;
    double x = r.num(10), y = r.num(20), angle = 0;
    int halign = 0, valign = 0;
    double width = r.num(41, 1);
    double wrap = 0; // the width an MTEXT's lines are broken to, when it has one
    if (mtext) {
        const double reference = r.num(41, 0);
        // A positive reference width, group 41, becomes the width to wrap lines to; otherwise
        // lines break only where the text does.
        if (finite(reference) && reference > 0)
            wrap = reference;
        // The direction along the text: group 11 when given, else the angle.
        if (r.has(11) && (r.num(11) != 0 || r.num(21) != 0))
            angle = std::atan2(r.num(21), r.num(11)) * 180 / kPi;
        else
            angle = r.num(50);
        // Attachment points 1 to 9 in rows of three, top row first: 5 gives halign 1 and valign 2,
        // the middle centre; 9 gives halign 2 and valign 1, bottom right.
        const int attach = qBound(1, toInt(r.num(71, 1), 1), 9);
        halign = (attach - 1) % 3;              // left, centre, right
        valign = 3 - (attach - 1) / 3;          // top 3, middle 2, bottom 1
        width = 1;
    } else {
        angle = r.num(50);
        halign = toInt(r.num(72));
        valign = toInt(r.num(73));
        // An aligned TEXT is placed by its second point, group 11/21, when it has one; a
        // left-aligned baseline text keeps group 10/20.
        if ((halign != 0 || valign != 0) && r.has(11)) {
            x = r.num(11);
            y = r.num(21);
        }
        if (halign == 3 || halign == 5)
            halign = 0; // aligned and fit: from its start
        else if (halign == 4) {
            halign = 1; // middle
            valign = 2;
        }
        // Width factors outside (0.01, 100] become 1.
        if (!(width > 0.01) || width > 100)
            width = 1;
    }
    // Only TEXT gets an OCS map; MTEXT's position and direction are already in drawing
    // coordinates.
    if (!begin(Kind::Text, r, !mtext, r.num(30)))
        return;
    if (mtext)
        m_model.ents.back().flags |= Mtext;
    push(double(m_model.texts.size()));
    // Alignments are bounded to halign 0..2 and valign 0..3, the only values drawing knows.
    for (double v : {x, y, height, angle, width, double(qBound(0, halign, 2)), double(qBound(0, valign, 3)), wrap})
        push(v);
    m_model.textChars += s.size();
    m_model.texts.push_back(std::move(s));
    end();
}

void Reader::insert(bool dimension)
{
    const Record &r = m_rec;
    // A nameless reference or a block past the cap drops the insert.
    const int block = blockNamed(r.str(2));
    if (block < 0 || !begin(Kind::Insert, r, !dimension, r.num(30)))
        return;
    if (dimension) {
        // Its picture is a block in the drawing's coordinates.
        m_model.ents.back().flags |= NoBase;
        // A dimension's picture is drawn where its block lies: no base point, scale 1, no
        // rotation, one copy.
        for (double v : {double(block), 0.0, 0.0, 1.0, 1.0, 0.0, 1.0, 1.0, 0.0, 0.0})
            push(v);
    } else {
        // Columns and rows are at least 1; groups 44 and 45 give the spacing between copies.
        for (double v : {double(block), r.num(10), r.num(20), r.num(41, 1), r.num(42, 1), r.num(50),
                         double(std::max(1, toInt(r.num(70, 1), 1))), double(std::max(1, toInt(r.num(71, 1), 1))),
                         r.num(44), r.num(45)})
            push(v);
    }
    end();
}

// --- drawing -------------------------------------------------------------------

QRgb aciColor(int aci)
{
    // The table is built once, on the first call, and is read-only afterwards.
    static const std::array<QRgb, 257> table = [] {
        std::array<QRgb, 257> t{};
        for (int i = 0; i <= 256; ++i) {
            QColor c(255, 255, 255); // 7, and anything else: white on the dark ground
            switch (i) {
            case 1: c = QColor(255, 0, 0); break;
            case 2: c = QColor(255, 255, 0); break;
            case 3: c = QColor(0, 255, 0); break;
            case 4: c = QColor(0, 255, 255); break;
            case 5: c = QColor(0, 0, 255); break;
            case 6: c = QColor(255, 0, 255); break;
            case 8: c = QColor(128, 128, 128); break;
            case 9: c = QColor(192, 192, 192); break;
            default: break;
            }
            if (i >= 10 && i <= 249) {
                // 24 hues of 10 shades: five brightnesses, each full and half saturated.
                static const double value[5] = {1.0, 0.65, 0.5, 0.3, 0.15};
                // Indices 10 to 249 step the hue by 15° every ten: 10 is red at full saturation
                // and value, 11 the same hue half saturated, 12 full saturation at value 0.65.
                const int hue = (i / 10 - 1) * 15;
                const int shade = i % 10;
                c = QColor::fromHsvF(hue / 360.0, shade % 2 ? 0.5 : 1.0, value[shade / 2]);
            } else if (i >= 250 && i <= 255) {
                // Greys rise by 41 per index: 250 gives 51, 251 gives 92.
                const int grey = 51 + (i - 250) * 41;
                c = QColor(grey, grey, grey);
            }
            t[size_t(i)] = c.rgb();
        }
        return t;
    }();
    // Anything outside 0..256 draws in colour 7.
    return aci >= 0 && aci <= 256 ? table[size_t(aci)] : table[7];
}

QRgb colorOf(quint32 c)
{
    // True colours get full alpha, as QRgb needs for an opaque pixel.
    if (c & kTrue)
        return QRgb(0xFF000000u | (c & 0xFFFFFF));
    return aciColor(int(c));
}

// An affine map (all of them here are) without QTransform's general case.
inline QPointF map(const QTransform &t, double x, double y)
{
    // Leaves out the projective terms QTransform::map would divide by.
    return {t.m11() * x + t.m21() * y + t.dx(), t.m12() * x + t.m22() * y + t.dy()};
}

// A paragraph text's lines broken to fit width (an MTEXT's reference width):
// between words, and between any two ideographs, which need no spaces; a word
// wider than the line alone is broken where it reaches the edge. measure(s)
// gives a piece's width; pieces add up, which is near enough for breaking.
template <typename Measure>
QStringList wrapLines(const QString &text, double width, Measure measure)
{
    QStringList out;
    const double space = measure(u" ");
    for (QStringView paragraph : QStringView(text).split(u'\n')) {
        QString current;
        double used = 0;
        bool gap = false; // a space between what is on the line and what comes
        auto put = [&](QStringView piece, bool spaced) {
            const double w = measure(piece);
            // A space is counted only between a piece and what is already on the line, never at a
            // line's start.
            const double before = current.isEmpty() ? 0 : (spaced ? space : 0);
            // A piece that would pass the width starts a new line, unless the line is empty. With
            // letters 0.6 wide and width 2, "abc de" gives "abc" (1.8), then "de", since 1.8 + 0.6
            // + 1.2 passes 2.
            if (!current.isEmpty() && used + before + w > width) {
                out << current;
                current.clear();
                used = 0;
            } else if (!current.isEmpty() && spaced) {
                current += u' ';
                used += space;
            }
            current += piece;
            used += w;
        };
        qsizetype i = 0;
        while (i < paragraph.size()) {
            if (paragraph[i] == u' ') {
                gap = true;
                ++i;
                continue;
            }
            qsizetype j = i + 1;
            // A character from U+2E80 up is a word by itself; other characters run together up to
            // a space or such a character.
            if (paragraph[i].unicode() < 0x2E80) // a word runs to a space or an ideograph
                while (j < paragraph.size() && paragraph[j] != u' ' && paragraph[j].unicode() < 0x2E80)
                    ++j;
            QStringView word = paragraph.sliced(i, j - i);
            // Too long for any line: a character at a time.
            if (measure(word) > width && word.size() > 1) {
                for (qsizetype k = 0; k < word.size(); ++k)
                    put(word.sliced(k, 1), k == 0 && gap);
            } else {
                put(word, gap);
            }
            gap = false;
            i = j;
        }
        // A paragraph's last line is always added, even an empty one, so that blank lines keep
        // their place.
        out << current;
    }
    return out;
}

// The arc of a polyline segment from a to b turning through 4·atan(bulge):
// points centre + r·(cos θ, sin θ) for θ from a0 through a0 + sweep. False
// when the segment is drawn straight.
struct BulgeArc {
    double cx, cy, r, a0, sweep;
};

// E.g. a = (0, 0), b = (2, 0), bulge 1: a half turn of π, radius 1, h 0, so the centre is (1, 0)
// with a0 = π, and the arc runs through (1, −1).
bool bulgeArc(double ax, double ay, double bx, double by, double bulge, BulgeArc *out)
{
    // A zero, non-finite or past ±1e6 bulge means a straight segment.
    if (bulge == 0 || !std::isfinite(bulge) || std::fabs(bulge) > 1e6)
        return false;
    const double dx = bx - ax, dy = by - ay;
    const double chord = std::sqrt(dx * dx + dy * dy);
    if (!(chord > 0) || !std::isfinite(chord))
        return false;
    const double angle = 4 * std::atan(bulge);
    // The radius is signed with the bulge, which puts the centre on the correct side of the chord;
    // only its size is kept in r.
    const double radius = chord / (2 * std::sin(angle / 2));
    const double h = radius * std::cos(angle / 2);
    out->cx = (ax + bx) / 2 - h * dy / chord;
    out->cy = (ay + by) / 2 + h * dx / chord;
    out->r = std::fabs(radius);
    out->a0 = std::atan2(ay - out->cy, ax - out->cx);
    out->sweep = angle;
    return std::isfinite(out->cx) && std::isfinite(out->cy) && std::isfinite(out->r);
}

// The points of centre + A·cos θ + B·sin θ for θ from t0 to t1 (t0 <= t1) that
// bound it: its ends and where x or y turn back. Any affine map of a circle
// or an ellipse is of this form, so bounds are found after mapping.
void arcExtremes(QPointF c, QPointF a, QPointF b, double t0, double t1, std::vector<QPointF> &out)
{
    // Each coordinate of at(t) has zero slope where tan t equals b over a in that coordinate,
    // which is what the atan2 terms below give, each with its opposite point.
    auto at = [&](double t) { return c + a * std::cos(t) + b * std::sin(t); };
    // A range of a full turn or more, or one made of NaN, is measured as the whole curve.
    if (!(t1 - t0 < 2 * kPi)) {
        t0 = 0;
        t1 = 2 * kPi;
    }
    out.push_back(at(t0));
    out.push_back(at(t1));
    for (double turn : {std::atan2(b.x(), a.x()), std::atan2(b.y(), a.y())}) {
        for (double t : {turn, turn + kPi}) {
            // The same angle moved into [t0, t0 + 2π).
            const double k = std::floor((t - t0) / (2 * kPi));
            t -= k * 2 * kPi;
            if (t <= t1)
                out.push_back(at(t));
        }
    }
}

struct Context {
    QTransform t;
    // Entities on layer 0 inside a block are drawn as if on this layer, the insert's; −1 at the
    // top level.
    int layer0 = -1;                   // what layer 0 stands for inside a block
    // The colour of entities marked by block; white at the top level.
    QRgb byBlock = 0xFFFFFFFFu;
};

class Drawer {
public:
    Drawer(Model &model, Budget &budget) : m_model(model), m_budget(budget) {}

    QRectF bounds();
    void draw(QImage &image, const QTransform &toPixels);

private:
    bool visible(const Ent &e, const Context &c, int *layer) const;
    QRgb resolve(const Ent &e, const Context &c, int layer) const;
    QTransform local(const Ent &e, const Context &c, const double **n) const;
    QRectF entBounds(const Ent &e, const QTransform &t, int depth);
    QRectF blockBounds(int block, int depth);
    void drawRange(quint32 first, quint32 end, const Context &c, int depth);
    void drawEnt(const Ent &e, const Context &c, int depth);
    void drawText(const Ent &e, const QTransform &t, const double *n, QRgb color);
    bool insertTransforms(const double *n, bool noBase, const QTransform &t, int col, int row, QTransform *out) const;
    void setColor(QRgb color) { m_color = color; }
    void dot(QPointF p);
    void line(QPointF a, QPointF b);
    bool spend(qint64 n = 1);

    Model &m_model;
    Budget &m_budget;
    QPainter *m_painter = nullptr;
    // The picture widened by 4 pixels on each side; things wholly outside it are skipped.
    QRectF m_guard;
    // Lines and dots are set straight into the picture's pixels: one colour,
    // no blending, far cheaper per line than the painter.
    QRgb m_color = 0xFFFFFFFFu;
    QRgb *m_bits = nullptr;
    // image.bytesPerLine() over 4, as each RGB32 pixel is four bytes.
    qsizetype m_stride = 0; // in pixels
    int m_width = 0;
    int m_height = 0;
    // One vector reused for every entity's points, so measuring allocates rarely; calls that
    // recurse refill it.
    std::vector<QPointF> m_boundsPoints;
    // True only when a QGuiApplication exists; otherwise texts are drawn as lines.
    bool m_fonts = false;
    QFont m_font;
};

// Charges n primitives; false when drawing must stop. Time is checked when the counter crosses a
// multiple of 1024: from 1020, charging 10 gives 1030, whose low bits 6 are below 10.
bool Drawer::spend(qint64 n)
{
    if (m_budget.stop)
        return false;
    m_budget.report->primitives += n;
    if (m_budget.report->primitives > limits::kPrimitives)
        return m_budget.limit("primitives");
    if ((m_budget.report->primitives & 1023) < n)
        return m_budget.timeLeft();
    return true;
}

// Layer 0 inside a block takes the insert's layer, so what is on it hides or shows with that
// layer.
bool Drawer::visible(const Ent &e, const Context &c, int *layer) const
{
    *layer = e.layer == 0 && c.layer0 >= 0 ? c.layer0 : e.layer;
    const Layer &l = m_model.layers[size_t(*layer)];
    if (l.frozen)
        return false;
    // An insert on a layer that is off still shows what lies on other layers.
    return e.kind == Kind::Insert || !l.off;
}

QRgb Drawer::resolve(const Ent &e, const Context &c, int layer) const
{
    // A colour by layer uses the resolved layer's colour, which inside a block may be the insert's
    // layer.
    if (e.color == kByLayer)
        return colorOf(m_model.layers[size_t(layer)].color);
    if (e.color == kByBlock)
        return c.byBlock;
    return colorOf(e.color);
}

QTransform Drawer::local(const Ent &e, const Context &c, const double **n) const
{
    // Returns the entity's own numbers through *n, past the OCS map when there is one; the map is
    // applied before the context's transform.
    const double *p = m_model.nums.data() + e.first;
    if (e.flags & HasOcs) {
        *n = p + 6;
        return QTransform(p[0], p[1], p[2], p[3], p[4], p[5]) * c.t;
    }
    *n = p;
    return c.t;
}

// The chain, first applied first: the block's base point to the origin, the scales, the column and
// row offset, the rotation, the move to the insertion point, then the parent transform, which
// holds the insert's OCS.
bool Drawer::insertTransforms(const double *n, bool noBase, const QTransform &t, int col, int row,
                              QTransform *out) const
{
    const Block &b = m_model.blocks[size_t(n[0])];
    const double x = n[1], y = n[2], sx = n[3], sy = n[4], rot = n[5], cs = n[8], rs = n[9];
    // Any coordinate, scale, angle or spacing that is not finite makes the insert draw nothing.
    for (double v : {x, y, sx, sy, rot, cs, rs})
        if (!finite(v))
            return false;
    QTransform m;
    if (!noBase)
        m.translate(-b.baseX, -b.baseY);
    QTransform s = QTransform::fromScale(sx, sy);
    // The offset comes after the scales, so spacing is in the insert's own units and is not
    // scaled, but it is rotated with the copy.
    QTransform a = QTransform::fromTranslate(col * cs, row * rs);
    QTransform r;
    r.rotate(std::fmod(rot, 360.0));
    *out = QTransform(m) * s * a * r * QTransform::fromTranslate(x, y) * t;
    return true;
}

QRectF unite(const QRectF &a, const QRectF &b)
{
    // A null rectangle counts as nothing, so the first real bounds replace the empty start.
    if (a.isNull())
        return b;
    if (b.isNull())
        return a;
    const double l = std::min(a.left(), b.left()), t = std::min(a.top(), b.top());
    const double r = std::max(a.right(), b.right()), bt = std::max(a.bottom(), b.bottom());
    return QRectF(QPointF(l, t), QPointF(r, bt));
}

// Bounds that may be degenerate (a horizontal line): QRectF's own union drops those.
QRectF pointsBounds(const std::vector<QPointF> &pts)
{
    // Any non-finite point makes the whole set count as nothing.
    if (pts.empty())
        return {};
    double l = pts[0].x(), r = l, t = pts[0].y(), b = t;
    for (const QPointF &p : pts) {
        if (!finite(p.x()) || !finite(p.y()))
            return {};
        l = std::min(l, p.x());
        r = std::max(r, p.x());
        t = std::min(t, p.y());
        b = std::max(b, p.y());
    }
    // Never null: a single point still counts.
    const double tiny = std::max({std::fabs(l), std::fabs(t), 1.0}) * 1e-9;
    return QRectF(QPointF(l, t), QPointF(std::max(r, l + tiny), std::max(b, t + tiny)));
}

QRectF Drawer::entBounds(const Ent &e, const QTransform &parent, int depth)
{
    Context c;
    c.t = parent;
    const double *n = nullptr;
    // Measures in the space of the transform given: the identity for a block's contents, and the
    // parent's space when this entity sits in a block.
    const QTransform t = local(e, c, &n);
    const double *end = m_model.nums.data() + e.first + e.count;
    std::vector<QPointF> &pts = m_boundsPoints;
    pts.clear();
    switch (e.kind) {
    case Kind::Line:
        pts.push_back(map(t, n[0], n[1]));
        pts.push_back(map(t, n[2], n[3]));
        break;
    case Kind::Point:
        pts.push_back(map(t, n[0], n[1]));
        break;
    case Kind::Poly: {
        // Poly numbers come in threes, so the count is the vertex number.
        const qint64 count = (end - n) / 3;
        for (qint64 i = 0; i < count; ++i) {
            const double *p = n + 3 * i;
            pts.push_back(map(t, p[0], p[1]));
            // A bulge's arc may reach past both its ends (a donut's vertices
            // lie on one line).
            const double *q = i + 1 < count ? p + 3 : (e.flags & Closed) && count > 1 ? n : nullptr;
            BulgeArc arc;
            if (q && bulgeArc(p[0], p[1], q[0], q[1], p[2], &arc)) {
                const QPointF c = map(t, arc.cx, arc.cy);
                // The sweep may be negative; the range is put in increasing order for arcExtremes.
                const double t0 = std::min(arc.a0, arc.a0 + arc.sweep), t1 = std::max(arc.a0, arc.a0 + arc.sweep);
                arcExtremes(c, map(t, arc.cx + arc.r, arc.cy) - c, map(t, arc.cx, arc.cy + arc.r) - c, t0, t1, pts);
            }
        }
        break;
    }
    case Kind::Ellipse: {
        const QPointF c = map(t, n[0], n[1]);
        // The ellipse's axes are mapped into the target space first, so the turning points are
        // exact even under shear or rotation.
        arcExtremes(c, map(t, n[0] + n[2], n[1] + n[3]) - c, map(t, n[0] + n[4], n[1] + n[5]) - c, n[6], n[7], pts);
        break;
    }
    case Kind::Fill: {
        const double *p = n + 1;
        // The declared counts stop at the entity's end, so damaged counts cannot read past its
        // numbers.
        for (int l = 0; l < int(n[0]) && p < end; ++l) {
            const int count = int(*p++);
            for (int i = 0; i < count && p + 2 <= end; ++i, p += 2)
                pts.push_back(map(t, p[0], p[1]));
        }
        break;
    }
    case Kind::Text: {
        const QString &s = m_model.texts[size_t(n[0])];
        const double h = n[3];
        // Letters guessed at 0.6 of the height, ideographs at their full height.
        auto measure = [&](QStringView l) {
            double w = 0;
            for (QChar ch : l)
                w += ch.unicode() >= 0x2E80 ? 1.0 : 0.6;
            return w * h * n[5];
        };
        // Wrapped texts are broken with the same estimated widths, in drawing units.
        const QStringList lines = n[8] > 0 ? wrapLines(s, n[8], measure) : s.split(u'\n');
        double w = 0;
        for (const QString &l : lines)
            w = std::max(w, measure(l));
        // The lines are 1.6 heights apart.
        const double tall = h * (1 + 1.6 * double(lines.size() - 1));
        const double left = -w * n[6] / 2;
        // top is the box's upper edge above the anchor: 0 for top alignment, half the block's
        // height for middle, else all of it; a TEXT's block is its single height.
        const double top = (e.flags & Mtext) ? (n[7] == 3 ? 0 : n[7] == 2 ? tall / 2 : tall)
                                             : (n[7] == 3 ? 0 : n[7] == 2 ? h / 2 : h);
        QTransform r;
        r.rotate(std::isfinite(n[4]) ? std::fmod(n[4], 360.0) : 0);
        const QTransform at = r * QTransform::fromTranslate(n[1], n[2]) * t;
        for (QPointF corner : {QPointF(left, top), QPointF(left + w, top), QPointF(left, top - tall),
                               QPointF(left + w, top - tall)})
            pts.push_back(at.map(corner));
        break;
    }
    case Kind::Insert: {
        const int block = int(n[0]);
        // Past kNesting levels an insert's contents are left out and the limit noted, while the
        // rest is still measured.
        if (depth >= limits::kNesting) {
            m_budget.note("nesting");
            return {};
        }
        const QRectF inner = blockBounds(block, depth + 1);
        // Clearing after blockBounds rather than before it matters, as that call refilled the
        // vector.
        pts.clear(); // the points vector is shared with the block's entities just measured
        if (inner.isNull())
            return {};
        // Since every copy's map is affine and the copies form a regular grid, the four corner
        // copies bound them all.
        const int cols = int(std::min(n[6], 32767.0)), rows = int(std::min(n[7], 32767.0));
        for (auto [col, row] : {std::pair{0, 0}, {cols - 1, 0}, {0, rows - 1}, {cols - 1, rows - 1}}) {
            QTransform m;
            if (!insertTransforms(n, e.flags & NoBase, t, col, row, &m))
                return {};
            const QPolygonF box = m.map(QPolygonF(inner));
            for (const QPointF &p : box)
                pts.push_back(p);
        }
        break;
    }
    }
    return pointsBounds(pts);
}

QRectF Drawer::blockBounds(int index, int depth)
{
    // Bounds are cached per block, so a block inserted many times is measured once.
    Block &b = m_model.blocks[size_t(index)];
    if (b.boundsState == 2)
        return b.bounds;
    // State 1 means the block is already being measured further up, a block that inserts itself;
    // it counts as empty, which ends the recursion.
    if (b.boundsState == 1 || !b.defined)
        return {}; // a block inside itself
    b.boundsState = 1;
    QRectF r;
    for (quint32 i = b.first; i < b.end && !m_budget.stop; ++i) {
        const Ent &e = m_model.ents[i];
        const Layer &l = m_model.layers[e.layer];
        // Layer 0 is kept even when off, as inside a block it stands for the insert's layer.
        if (l.frozen || (l.off && e.layer != 0 && e.kind != Kind::Insert))
            continue;
        r = unite(r, entBounds(e, QTransform(), depth));
        // Only to let timeLeft set stop, which ends the loop above.
        if ((i & 1023) == 0)
            m_budget.timeLeft();
    }
    b.bounds = r;
    b.boundsState = 2;
    return r;
}

QRectF Drawer::bounds()
{
    QRectF r;
    Context top;
    for (const auto &[first, end] : m_model.modelRanges) {
        for (quint32 i = first; i < end && !m_budget.stop; ++i) {
            const Ent &e = m_model.ents[i];
            int layer = 0;
            if (!visible(e, top, &layer))
                continue;
            // Each entity is measured in the drawing's own coordinates; visibility is judged as at
            // the top level.
            r = unite(r, entBounds(e, QTransform(), 0));
            if ((i & 1023) == 0)
                m_budget.timeLeft();
        }
    }
    return r;
}

void Drawer::dot(QPointF p)
{
    // Only points inside the picture are set.
    if (p.x() >= 0 && p.y() >= 0 && p.x() < m_width && p.y() < m_height)
        m_bits[qsizetype(p.y()) * m_stride + qsizetype(p.x())] = m_color;
}

// Clipped to the picture, then stepped pixel by pixel from end to end.
void Drawer::line(QPointF a, QPointF b)
{
    // Clips with the Liang–Barsky method to the picture, then walks the pixels with Bresenham's
    // method.
    if (!std::isfinite(a.x()) || !std::isfinite(a.y()) || !std::isfinite(b.x()) || !std::isfinite(b.y()))
        return;
    // Pixel x covers [x, x + 1): the last one's right edge is left out.
    const double right = m_width - 1e-6, bottom = m_height - 1e-6;
    if ((a.x() < 0 && b.x() < 0) || (a.y() < 0 && b.y() < 0) || (a.x() > right && b.x() > right)
        || (a.y() > bottom && b.y() > bottom))
        return;
    double t0 = 0, t1 = 1;
    const double dx = b.x() - a.x(), dy = b.y() - a.y();
    if (!std::isfinite(dx) || !std::isfinite(dy))
        return;
    // For each edge, p is the segment's rate of leaving and q the distance from a to that edge; t0
    // and t1 narrow to the part inside.
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {a.x(), right - a.x(), a.y(), bottom - a.y()};
    for (int i = 0; i < 4; ++i) {
        if (p[i] == 0) {
            if (q[i] < 0)
                return;
            continue;
        }
        const double r = q[i] / p[i];
        if (p[i] < 0)
            t0 = std::max(t0, r);
        else
            t1 = std::min(t1, r);
        if (t0 > t1)
            return;
    }
    // Clamps to the picture, in case rounding still left an end a hair outside.
    auto pixel = [](double v, int side) { return v >= 0 ? (v < side ? int(v) : side - 1) : 0; };
    int x0 = pixel(a.x() + t0 * dx, m_width), y0 = pixel(a.y() + t0 * dy, m_height);
    const int x1 = pixel(a.x() + t1 * dx, m_width), y1 = pixel(a.y() + t1 * dy, m_height);
    const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    const int ax = std::abs(x1 - x0), ay = -std::abs(y1 - y0);
    int err = ax + ay;
    QRgb *row = m_bits + qsizetype(y0) * m_stride;
    const qsizetype step = sy * m_stride;
    for (;;) {
        row[x0] = m_color;
        if (x0 == x1 && y0 == y1)
            break;
        const int e2 = 2 * err;
        if (e2 >= ay) {
            err += ay;
            x0 += sx;
        }
        if (e2 <= ax) {
            err += ax;
            y0 += sy;
            row += step;
        }
    }
}

void Drawer::draw(QImage &image, const QTransform &toPixels)
{
    // The pixels are taken before the painter starts, so that it holds the only reference.
    m_bits = reinterpret_cast<QRgb *>(image.bits());
    m_stride = image.bytesPerLine() / 4;
    m_width = image.width();
    m_height = image.height();
    QPainter painter(&image);
    // Lines whole pixels in their full colour, as CAD previews are; letters smoothed.
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    m_painter = &painter;
    // The 4-pixel margin keeps things whose edge just touches the picture from being culled.
    m_guard = QRectF(image.rect()).adjusted(-4, -4, 4, 4);
    m_color = 0xFFFFFFFFu;
    // Text needs the application's fonts; without a GUI application it is
    // shown as the lines it takes up.
    m_fonts = qobject_cast<QGuiApplication *>(QCoreApplication::instance()) != nullptr;
    if (m_fonts) {
        m_font.setFamily(QStringLiteral("Sans Serif"));
        m_font.setStyleHint(QFont::SansSerif);
    }
    Context top;
    // One transform takes drawing coordinates to pixels; every insert multiplies its own on top.
    top.t = toPixels;
    for (const auto &[first, end] : m_model.modelRanges)
        drawRange(first, end, top, 0);
    m_painter = nullptr;
}

void Drawer::drawRange(quint32 first, quint32 end, const Context &c, int depth)
{
    for (quint32 i = first; i < end && !m_budget.stop; ++i)
        drawEnt(m_model.ents[i], c, depth);
}

void Drawer::drawEnt(const Ent &e, const Context &c, int depth)
{
    int layer = 0;
    // Hidden entities cost nothing; each one drawn charges one primitive before its own parts.
    if (!visible(e, c, &layer) || !spend())
        return;
    const QRgb color = resolve(e, c, layer);
    const double *n = nullptr;
    const QTransform t = local(e, c, &n);
    const double *end = m_model.nums.data() + e.first + e.count;
    switch (e.kind) {
    case Kind::Line:
        setColor(color);
        line(map(t, n[0], n[1]), map(t, n[2], n[3]));
        break;
    case Kind::Point:
        setColor(color);
        dot(map(t, n[0], n[1]));
        break;
    case Kind::Poly: {
        setColor(color);
        const qint64 count = (end - n) / 3;
        if (count < 1)
            break;
        // The square root of the determinant is the transform's mean scale, used to judge arcs'
        // lengths in pixels.
        const double scale = std::sqrt(std::fabs(t.determinant()));
        auto segment = [&](const double *a, const double *b) {
            const QPointF pa = map(t, a[0], a[1]), pb = map(t, b[0], b[1]);
            BulgeArc arc;
            if (!bulgeArc(a[0], a[1], b[0], b[1], a[2], &arc)) {
                line(pa, pb);
                return;
            }
            const double cx = arc.cx, cy = arc.cy, r = arc.r, angle = arc.sweep;
            const double pixels = std::fabs(r * angle) * scale;
            // About one step per 3 pixels of arc, 2 to 64: radius 10, sweep π and scale 2 give
            // 62.8 pixels, so 20 steps.
            const int count = stepCount(pixels / 3, 2, 64);
            if (!spend(count))
                return;
            // Turned step by step rather than a sine and cosine for each point.
            const double turnC = std::cos(angle / count), turnS = std::sin(angle / count);
            double c0 = std::cos(arc.a0), s0 = std::sin(arc.a0);
            QPointF prev = pa;
            for (int s = 1; s <= count; ++s) {
                const double c1 = c0 * turnC - s0 * turnS;
                s0 = s0 * turnC + c0 * turnS;
                c0 = c1;
                // The last point is the segment's own end, so rounding in the turns cannot leave a
                // gap before the next segment.
                const QPointF p = s == count ? pb : map(t, cx + r * c0, cy + r * s0);
                line(prev, p);
                prev = p;
            }
        };
        // A single vertex is drawn as a dot.
        if (count == 1) {
            dot(map(t, n[0], n[1]));
            break;
        }
        if (!spend(count))
            break;
        for (qint64 i = 0; i + 1 < count; ++i)
            segment(n + 3 * i, n + 3 * (i + 1));
        if (e.flags & Closed)
            segment(n + 3 * (count - 1), n);
        break;
    }
    case Kind::Ellipse: {
        setColor(color);
        const double t0 = n[6], t1 = n[7];
        const QPointF ca = map(t, n[0], n[1]);
        const QPointF ea = map(t, n[0] + n[2], n[1] + n[3]) - ca;
        const QPointF eb = map(t, n[0] + n[4], n[1] + n[5]) - ca;
        // The longer semi-axis in pixels.
        const double r = std::max(std::hypot(ea.x(), ea.y()), std::hypot(eb.x(), eb.y()));
        if (!std::isfinite(r))
            break;
        // Less than 0.75 pixel across: one dot.
        if (r < 0.75) {
            dot(ca);
            break;
        }
        // Wholly outside the picture: nothing to draw.
        if (!m_guard.intersects(QRectF(ca.x() - r, ca.y() - r, 2 * r, 2 * r)))
            break;
        // At most one full turn is drawn.
        const double sweep = std::min(t1 - t0, 2 * kPi);
        if (!std::isfinite(sweep))
            break;
        // About one step per 3 pixels around a circle with the radius capped at 4000, 4 to 720
        // steps: a full circle of radius 30 pixels gets 63.
        const int count = stepCount(std::ceil(sweep * std::min(r, 4000.0) / 3), 4, 720);
        if (!spend(count))
            break;
        const double turnC = std::cos(sweep / count), turnS = std::sin(sweep / count);
        double c = std::cos(t0), s = std::sin(t0);
        QPointF prev = ca + ea * c + eb * s;
        for (int i = 1; i <= count; ++i) {
            const double c1 = c * turnC - s * turnS;
            s = s * turnC + c * turnS;
            c = c1;
            const QPointF p = ca + ea * c + eb * s;
            line(prev, p);
            prev = p;
        }
        break;
    }
    case Kind::Fill: {
        QPainterPath path;
        path.setFillRule(Qt::OddEvenFill);
        const double *p = n + 1;
        // Points are clamped to a box 1000 pixels beyond the guard, keeping coordinates the
        // painter gets within a bounded range.
        const QRectF far = m_guard.adjusted(-1000, -1000, 1000, 1000);
        qint64 points = 0;
        for (int l = 0; l < int(std::min(n[0], 1e6)) && p < end; ++l) {
            const double declared = *p++;
            // A declared count larger than what remains in the entity is cut to it.
            const int count = int(std::min(declared, double(end - p) / 2));
            QPolygonF poly;
            for (int i = 0; i < count; ++i, p += 2) {
                QPointF q = map(t, p[0], p[1]);
                if (!std::isfinite(q.x()) || !std::isfinite(q.y()))
                    continue;
                q.setX(std::clamp(q.x(), far.left(), far.right()));
                q.setY(std::clamp(q.y(), far.top(), far.bottom()));
                poly << q;
            }
            points += poly.size();
            // A loop of fewer than two points is left out of the path.
            if (poly.size() >= 2)
                path.addPolygon(poly), path.closeSubpath();
        }
        // Points are charged only after the path is built, all at once.
        if (!spend(points))
            break;
        if (e.flags & Solid) {
            m_painter->fillPath(path, QColor::fromRgb(color));
        } else {
            m_painter->setPen(QPen(QColor::fromRgb(color), 0));
            m_painter->setBrush(Qt::NoBrush);
            m_painter->drawPath(path);
        }
        break;
    }
    case Kind::Text:
        drawText(e, t, n, color);
        break;
    case Kind::Insert: {
        const int block = int(n[0]);
        const Block &b = m_model.blocks[size_t(block)];
        // An undefined or empty block draws nothing, at no cost.
        if (!b.defined || b.first == b.end)
            break;
        if (depth >= limits::kNesting) {
            m_budget.note("nesting");
            break;
        }
        // The block's bounds, measured once, let copies wholly outside the picture be skipped.
        const QRectF inner = blockBounds(block, depth + 1);
        Context inside;
        // The insert's resolved layer and colour carry into the block for what is on layer 0 or
        // marked by block.
        inside.layer0 = layer;
        inside.byBlock = color;
        const int cols = int(std::min(n[6], 32767.0)), rows = int(std::min(n[7], 32767.0));
        for (int row = 0; row < rows && !m_budget.stop; ++row) {
            for (int col = 0; col < cols && !m_budget.stop; ++col) {
                // Each copy costs one primitive besides its contents; a failure leaves this row.
                if (!insertTransforms(n, e.flags & NoBase, t, col, row, &inside.t) || !spend())
                    break;
                if (!inner.isNull()) {
                    const QRectF box = inside.t.mapRect(inner);
                    if (!box.intersects(m_guard))
                        continue;
                    // Smaller than a pixel: a dot in its colour.
                    if (box.width() < 1 && box.height() < 1) {
                        setColor(color);
                        dot(box.center());
                        continue;
                    }
                }
                // The block's contents are drawn with the copy's transform as their context.
                drawRange(b.first, b.end, inside, depth + 1);
            }
        }
        break;
    }
    }
}

void Drawer::drawText(const Ent &e, const QTransform &t, const double *n, QRgb color)
{
    const QString &text = m_model.texts[size_t(n[0])];
    const double x = n[1], y = n[2], h = n[3], angle = n[4], widthFactor = n[5];
    const int halign = int(n[6]), valign = int(n[7]);
    const double wrap = n[8];
    if (!finite(x) || !finite(y) || !finite(angle))
        return;
    const double rad = std::fmod(angle, 360.0) * kPi / 180;
    const QPointF anchor = map(t, x, y);
    // along and up are one letter height in pixels, along the text and towards its top, after
    // every transform.
    const QPointF along = map(t, x + std::cos(rad) * h, y + std::sin(rad) * h) - anchor;
    const QPointF up = map(t, x - std::sin(rad) * h, y + std::cos(rad) * h) - anchor;
    const double pixels = std::hypot(up.x(), up.y()); // the letters' height on the picture
    // Anchors more than 100 letter heights beyond the guard are skipped; a NaN height skips the
    // text too.
    if (!std::isfinite(pixels) || !m_guard.adjusted(-pixels * 100, -pixels * 100, pixels * 100, pixels * 100)
                                        .contains(anchor))
        return;
    const double length = std::hypot(along.x(), along.y());
    if (!(length > 0))
        return;
    // Glyphs only from 3 pixels high and with fonts at hand; smaller text and text without fonts
    // is drawn as lines.
    const bool glyphs = m_fonts && pixels >= 3 && pixels <= 4 * kMaxPictureSide;
    if (glyphs) {
        m_font.setPixelSize(std::max(1, int(std::lround(pixels / 0.72))));
    }
    const QFontMetricsF metrics(m_font);
    // In the frame drawn in below: x along the text in pixels over the width factor.
    auto measure = [&](QStringView s) { return glyphs ? metrics.horizontalAdvance(s.toString()) : 0.6 * pixels * double(s.size()); };
    // The wrap width in drawing units becomes pixels through pixels / h, then is divided by the
    // width factor to match measure's frame.
    const QStringList lines = wrap > 0 ? wrapLines(text, wrap * pixels / (h * widthFactor), measure) : text.split(u'\n');
    const bool mtext = e.flags & Mtext;
    const double spacing = 1.667;
    // The lines are 1.667 letter heights apart.
    const double tall = pixels * (1 + spacing * double(lines.size() - 1));
    // The first baseline below the anchor, in letter heights on the picture (down positive).
    double first = 0;
    // An MTEXT's first baseline is one height below its top edge, which sits at, half a block
    // above, or a block above the anchor. A TEXT's baseline is at the anchor for baseline and
    // bottom, half a height below for middle, a height below for top.
    if (mtext)
        first = valign == 3 ? pixels : valign == 2 ? pixels - tall / 2 : pixels - tall;
    else
        first = valign == 3 ? pixels : valign == 2 ? pixels / 2 : 0;
    // The frame: from the anchor along the text, down the lines; mirrored when
    // the plane is seen from below.
    const double turn = std::atan2(along.y(), along.x());
    // With a plain view along is (10, 0) and up is (0, −10), the cross product is −100 and mirror
    // is 1; a plane seen from below turns the sign, and the letters are flipped.
    const double mirror = along.x() * up.y() - along.y() * up.x() > 0 ? -1 : 1;
    // The width factor, times any extra stretch the transform puts along the text compared to
    // across it.
    const double stretch = widthFactor * length / pixels;
    if (!glyphs) {
        // Too small to read (or no fonts): the lines the text takes up.
        setColor(color);
        const QPointF ax(std::cos(turn) * stretch, std::sin(turn) * stretch);
        const QPointF ay(-std::sin(turn) * mirror, std::cos(turn) * mirror);
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const double w = measure(lines[i]);
            const double left = halign == 1 ? -w / 2 : halign == 2 ? -w : 0;
            // Each line is drawn 0.4 of a height above its baseline, near the middle of lowercase
            // letters.
            const double base = first + spacing * pixels * double(i) - pixels * 0.4;
            if (!spend())
                break;
            line(anchor + ax * left + ay * base, anchor + ax * (left + w) + ay * base);
        }
        return;
    }
    m_painter->save();
    m_painter->translate(anchor);
    m_painter->rotate(turn * 180 / kPi);
    m_painter->scale(stretch, mirror);
    m_painter->setPen(QPen(QColor::fromRgb(color), 0));
    m_painter->setFont(m_font);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // Each line costs its character count, at least 1.
        if (!spend(std::max<qsizetype>(1, lines[i].size())))
            break;
        const double w = measure(lines[i]);
        const double left = halign == 1 ? -w / 2 : halign == 2 ? -w : 0;
        m_painter->drawText(QPointF(left, first + spacing * pixels * double(i)), lines[i]);
    }
    m_painter->restore();
}

// The extents to fit: the header's when they agree with what is drawn, else
// what is drawn.
QRectF extentsOf(const Model &model, const QRectF &drawn)
{
    if (!model.hasExtents)
        return drawn;
    const QRectF header(QPointF(model.ext[0], model.ext[1]), QPointF(model.ext[2], model.ext[3]));
    // Header extents with nothing drawn give nothing to fit, so the picture is left blank.
    if (drawn.isNull())
        return {};
    const double slackX = std::max(header.width(), drawn.width()) * 0.05;
    const double slackY = std::max(header.height(), drawn.height()) * 0.05;
    const bool covers = header.left() <= drawn.left() + slackX && header.right() >= drawn.right() - slackX
                        && header.top() <= drawn.top() + slackY && header.bottom() >= drawn.bottom() - slackY;
    const bool tight = header.width() <= std::max(drawn.width() * 2, drawn.height() * 0.5) + slackX
                       && header.height() <= std::max(drawn.height() * 2, drawn.width() * 0.5) + slackY;
    return covers && tight ? header : drawn;
}

} // namespace

QImage drawDxf(QIODevice &device, const DrawRequest &request, DrawReport *reportOut)
{
    DrawReport local;
    // A caller's report is reset as well, so no counts carry over from an earlier call.
    DrawReport &report = reportOut ? *reportOut : local;
    report = DrawReport{};
    Budget budget;
    budget.clock.start();
    budget.report = &report;
    // Each side is kept between 1 and kMaxPictureSide.
    const QSize box(std::clamp(request.size.width(), 1, kMaxPictureSide),
                    std::clamp(request.size.height(), 1, kMaxPictureSide));

    Model model;
    {
        // Room for what a file of this size holds, so that the lists are not
        // copied as they grow (untouched room takes no memory).
        const qint64 expected = std::clamp<qint64>(device.size() - device.pos(), 0, limits::kReadBytes);
        // The reservation is sized from the bytes left to read, capped at kReadBytes.
        model.nums.reserve(size_t(expected / 24));
        model.ents.reserve(size_t(expected / 100));
        Reader reader(model, budget);
        Stream stream(device);
        bool dxf = false;
        // A binary DXF starts with a fixed sentinel; anything else is read as text.
        if (stream.fill(kBinarySentinelSize + 2) >= kBinarySentinelSize
            && std::memcmp(stream.data(), kBinarySentinel, kBinarySentinelSize) == 0) {
            stream.skip(kBinarySentinelSize);
            // Two zero bytes just after the sentinel choose the wider binary form for group codes.
            const bool wide = stream.fill(2) >= 2 && stream.data()[0] == 0 && stream.data()[1] == 0;
            BinaryTags tags(stream, wide, true); // strings are gathered, across the window's refills
            dxf = reader.read(tags, stream);
        } else {
            if (stream.fill(3) >= 3 && std::memcmp(stream.data(), "\xEF\xBB\xBF", 3) == 0)
                stream.skip(3);
            AsciiTags tags(stream); // the values are read in place
            dxf = reader.read(tags, stream);
        }
        // A stream that never started with a section gives a null image.
        if (!dxf)
            return {};
    }
    // Reading may have used the time up: the picture still gets what was read.
    budget.stop = false;

    Drawer drawer(model, budget);
    const QRectF drawn = drawer.bounds();
    // Measuring may have used the time up too; drawing still goes ahead.
    budget.stop = false;
    const QRectF ext = extentsOf(model, drawn);

    QSize size = box;
    // A margin of 4% of the smaller side, at least 1 pixel.
    const double margin = std::max(1.0, std::min(box.width(), box.height()) * 0.04);
    double scale = 1;
    if (!ext.isNull()) {
        const double w = std::max(ext.width(), 0.0), h = std::max(ext.height(), 0.0);
        const double sx = w > 0 ? (box.width() - 2 * margin) / w : HUGE_VAL;
        const double sy = h > 0 ? (box.height() - 2 * margin) / h : HUGE_VAL;
        // The smaller scale fits both sides. E.g. a 256 × 256 box has margin 10.24; for extents
        // 100 × 50, sx is 2.355 and sy 4.71, so scale is 2.355.
        scale = std::min(sx, sy);
        if (!std::isfinite(scale) || scale <= 0)
            scale = 1; // a single point
        // With fitToDrawing the picture shrinks to the drawing's shape: the example above gives
        // 256 × 139, since 50 · 2.355 + 20.48 is 138.2, rounded up.
        if (request.fitToDrawing) {
            size = QSize(std::clamp(int(std::ceil(w * scale + 2 * margin)), 1, box.width()),
                         std::clamp(int(std::ceil(h * scale + 2 * margin)), 1, box.height()));
        }
    }
    QImage image(size, QImage::Format_RGB32);
    image.fill(kBackground);
    // With nothing to fit, the blank picture is the result.
    if (ext.isNull())
        return image;
    const QPointF centre = ext.center();
    // The extents' centre goes to the origin, is scaled with y turned over, as drawing y runs up
    // and pixel y down, then moves to the picture's centre.
    const QTransform toPixels = QTransform::fromTranslate(-centre.x(), -centre.y())
                                * QTransform::fromScale(scale, -scale)
                                * QTransform::fromTranslate(size.width() / 2.0, size.height() / 2.0);
    drawer.draw(image, toPixels);
    return image;
}

} // namespace kestrune::thumbnail
