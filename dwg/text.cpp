// Texts of a drawing: code pages, MTEXT format codes, and the list of texts.
#include "dwg/dwg.h"
#include "dwg/internal.h"

#include <QHash>
#include <QSet>
#include <QStringDecoder>

namespace kestrune::dwg {

namespace {

struct CodePage {
    const char *name;  // as the format names it
    const char *codec; // as the converter knows it; null when none fits
};

// Indexed by the number stored in the file.
constexpr CodePage kCodePages[] = {
    {"", nullptr},                  {"US_ASCII", "US-ASCII"},      {"ISO8859_1", "ISO-8859-1"},
    {"ISO8859_2", "ISO-8859-2"},    {"ISO8859_3", "ISO-8859-3"},   {"ISO8859_4", "ISO-8859-4"},
    {"ISO8859_5", "ISO-8859-5"},    {"ISO8859_6", "ISO-8859-6"},   {"ISO8859_7", "ISO-8859-7"},
    {"ISO8859_8", "ISO-8859-8"},    {"ISO8859_9", "ISO-8859-9"},   {"DOS437", "IBM437"},
    {"DOS850", "IBM850"},           {"DOS852", "IBM852"},          {"DOS855", "IBM855"},
    {"DOS857", "IBM857"},           {"DOS860", "IBM860"},          {"DOS861", "IBM861"},
    {"DOS863", "IBM863"},           {"DOS864", "IBM864"},          {"DOS865", "IBM865"},
    {"DOS869", "IBM869"},           {"DOS932", "Shift_JIS"},       {"MACINTOSH", "macintosh"},
    {"BIG5", "Big5"},               {"KSC5601", "windows-949"},    {"JOHAB", "windows-949"},
    {"DOS866", "IBM866"},           {"ANSI_1250", "windows-1250"}, {"ANSI_1251", "windows-1251"},
    {"ANSI_1252", "windows-1252"},  {"GB2312", "GBK"},             {"ANSI_1253", "windows-1253"},
    {"ANSI_1254", "windows-1254"},  {"ANSI_1255", "windows-1255"}, {"ANSI_1256", "windows-1256"},
    {"ANSI_1257", "windows-1257"},  {"ANSI_874", "windows-874"},   {"ANSI_932", "Shift_JIS"},
    {"ANSI_936", "GBK"},            {"ANSI_949", "windows-949"},   {"ANSI_950", "Big5"},
    {"ANSI_1361", "windows-949"},   {"ANSI_1200", nullptr},        {"ANSI_1258", "windows-1258"},
};

const char *codecFor(int codePage)
{
    if (codePage < 0 || codePage >= int(std::size(kCodePages)))
        return nullptr;
    return kCodePages[codePage].codec;
}

// Bytes of a code page to text; bytes it cannot map keep their Latin-1 face
// rather than vanish.
QString decodeWith(const char *codec, QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return {};
    if (!codec)
        return QString::fromLatin1(bytes);
    QStringDecoder decoder(codec, QStringDecoder::Flag::Stateless);
    if (!decoder.isValid())
        return QString::fromLatin1(bytes);
    return decoder.decode(bytes);
}

int hexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

bool hexAt(const QString &s, qsizetype at, int digits, unsigned &value)
{
    if (at + digits > s.size())
        return false;
    value = 0;
    for (int i = 0; i < digits; ++i) {
        const int h = hexValue(s[at + i]);
        if (h < 0)
            return false;
        value = value * 16 + unsigned(h);
    }
    return true;
}

// \U+XXXX: a UTF-16 unit; \M+NXXXX: a double-byte character of code page N.
QString escapesResolved(const QString &s)
{
    if (!s.contains(QLatin1Char('\\')))
        return s;
    static const char *mifCodecs[] = {nullptr, "Shift_JIS", "Big5", "windows-949", "windows-949", "GBK"};
    QString out;
    out.reserve(s.size());
    for (qsizetype i = 0; i < s.size(); ++i) {
        unsigned v = 0;
        if (s[i] == QLatin1Char('\\') && i + 2 < s.size() && s[i + 2] == QLatin1Char('+')) {
            const QChar kind = s[i + 1].toUpper();
            if (kind == QLatin1Char('U') && hexAt(s, i + 3, 4, v)) {
                out += QChar(char16_t(v));
                i += 6;
                continue;
            }
            if (kind == QLatin1Char('M') && i + 3 < s.size() && hexAt(s, i + 4, 4, v)) {
                const int n = s[i + 3].digitValue();
                if (n >= 1 && n <= 5) {
                    const char bytes[2] = {char(v >> 8), char(v & 0xFF)};
                    out += decodeWith(mifCodecs[n], QByteArrayView(bytes, 2));
                    i += 7;
                    continue;
                }
            }
        }
        out += s[i];
    }
    return out;
}

} // namespace

namespace detail {
QString resolveEscapes(const QString &s) { return escapesResolved(s); }
} // namespace detail

QString codePageName(int codePage)
{
    if (codePage <= 0 || codePage >= int(std::size(kCodePages)))
        return {};
    return QString::fromLatin1(kCodePages[codePage].name);
}

QString decodeText(std::string_view bytes, int codePage)
{
    const char *codec = codecFor(codePage);
    // Drawings that name no code page are mostly from Western systems.
    if (!codec && codePage != 43)
        codec = "windows-1252";
    return escapesResolved(decodeWith(codec, QByteArrayView(bytes.data(), qsizetype(bytes.size()))));
}

QString plainMText(const QString &m)
{
    QString out;
    out.reserve(m.size());
    const qsizetype n = m.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = m[i];
        if (c == QLatin1Char('{') || c == QLatin1Char('}'))
            continue;
        // A DXF writes a line break and a tab inside a value as ^J and ^I.
        if (c == QLatin1Char('^') && i + 1 < n && (m[i + 1] == QLatin1Char('J') || m[i + 1] == QLatin1Char('I'))) {
            out += m[++i] == QLatin1Char('J') ? QLatin1Char('\n') : QLatin1Char(' ');
            continue;
        }
        if (c != QLatin1Char('\\') || i + 1 >= n) {
            out += c;
            continue;
        }
        const QChar code = m[++i];
        switch (code.unicode()) {
        case 'P': // paragraph
        case 'N': // column
        case 'X': // the dimension text's second line
            out += QLatin1Char('\n');
            break;
        case '~':
            out += QChar(0x00A0);
            break;
        case '\\':
        case '{':
        case '}':
            out += code;
            break;
        case 'L': case 'l': case 'O': case 'o': case 'K': case 'k':
            break; // underline, overline, strike-through on and off
        case 'S': {
            // Stacked: "num^den", "num/den" or "num#den", up to ';'.
            const qsizetype end = m.indexOf(QLatin1Char(';'), i + 1);
            const qsizetype stop = end < 0 ? n : end;
            QString stack = m.mid(i + 1, stop - i - 1);
            stack.replace(QLatin1Char('^'), QLatin1Char('/')).replace(QLatin1Char('#'), QLatin1Char('/'));
            out += stack;
            i = stop;
            break;
        }
        case 'U': case 'u': case 'M': case 'm':
            // Escapes are resolved at reading; one left is not an escape.
            out += QLatin1Char('\\');
            out += code;
            break;
        case 'f': case 'F': case 'H': case 'h': case 'C': case 'c': case 'T': case 't':
        case 'Q': case 'q': case 'W': case 'w': case 'A': case 'a': case 'p': {
            // A setting up to ';': font, height, colour, tracking, slant,
            // width, alignment, indents.
            const qsizetype end = m.indexOf(QLatin1Char(';'), i + 1);
            i = end < 0 ? n : end;
            break;
        }
        default:
            out += code;
            break;
        }
    }
    return out;
}

namespace {

struct TextWalker {
    const Drawing &d;
    const Limits &limits;
    QStringList out;
    QSet<std::uint64_t> entered;

    void add(const QString &s)
    {
        if (!s.trimmed().isEmpty())
            out << s;
    }

    // Depth first, each block where it is first inserted and only there: a
    // title block on every sheet, or a block inserting itself, gives its
    // texts once.
    void enter(std::uint64_t block, int depth)
    {
        if (!block || entered.contains(block) || depth >= limits.nesting)
            return;
        const auto it = d.blocks.find(block);
        if (it == d.blocks.end())
            return;
        entered.insert(block);
        entities(it->second.entities, depth + 1);
    }

    void entities(const std::vector<Entity> &list, int depth)
    {
        for (const Entity &e : list) {
            switch (e.type) {
            case EntityType::Text:
                add(e.text);
                break;
            case EntityType::MText:
                add(plainMText(e.text));
                break;
            case EntityType::Insert:
                enter(e.block, depth);
                // Its attributes follow it, as they do in a DXF.
                for (const Entity &a : e.attribs)
                    if (a.type == EntityType::Attrib)
                        add(a.text);
                break;
            case EntityType::Dimension:
                enter(e.block, depth);
                break;
            default:
                break;
            }
        }
    }
};

} // namespace

QStringList texts(const Drawing &drawing, const Limits &limits)
{
    TextWalker w{drawing, limits, {}, {}};
    w.entities(drawing.entities, 0);
    return w.out;
}

} // namespace kestrune::dwg
