/*
 * Turns DXF byte strings into text. setVersion and setCodePage record, from the header, whether
 * strings are UTF-8 or in which code page, and that state applies to every later decode. decode
 * converts the bytes and then resolves \U+ and \M+ escapes. convert keeps one iconv descriptor
 * open in mutable members, so const calls can reuse it. plainText and plainMtext turn TEXT's %%
 * codes, and MTEXT's codes, into plain characters.
 */
#include "drawing/dxftext.h"

#include "dwg/dwg.h"

#include <cerrno>

#include <iconv.h>

namespace kestrune::drawing::dxf {

namespace {

// iconv's name for a $DWGCODEPAGE value; empty when unknown (read as Latin-1).
QByteArray codecFor(const QByteArray &codePage)
{
    // Trimmed and upper-cased first, so " ansi_1252" matches the "ANSI_" prefix and gives
    // "CP1252".
    const QByteArray name = codePage.trimmed().toUpper();
    if (name == "UTF8" || name == "UTF-8")
        return "UTF-8";
    // Gives 0 both for a missing prefix and for a suffix that is no number or is 0, so each if
    // below treats all of these as a miss: "DOS850" gives "CP850", while "DOSX" falls through.
    auto numbered = [&](const char *prefix) -> int {
        if (!name.startsWith(prefix))
            return 0;
        bool ok = false;
        const int n = name.mid(qsizetype(qstrlen(prefix))).toInt(&ok);
        return ok ? n : 0;
    };
    if (const int n = numbered("ANSI_")) {
        // Most ANSI_n pages become "CPn"; these three get the names below instead.
        switch (n) {
        case 936:
            return "GBK";
        case 950:
            return "BIG5";
        case 1361:
            return "JOHAB";
        default:
            return "CP" + QByteArray::number(n);
        }
    }
    if (const int n = numbered("DOS"))
        return "CP" + QByteArray::number(n);
    if (const int n = numbered("ISO8859-"))
        return "ISO-8859-" + QByteArray::number(n);
    return {};
}

// The code page of \M+N escapes.
QByteArray codecForMif(int n)
{
    switch (n) {
    case 1:
        return "CP932";
    case 2:
        return "BIG5";
    case 3:
        return "CP949";
    case 4:
        return "JOHAB";
    case 5:
        return "GBK";
    default:
        return {};
    }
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

// Up to `digits` hex digits at text[at]; -1 unless all are there.
int hexAt(const QString &text, qsizetype at, int digits)
{
    // An escape cut short by the end of the text gives -1, so decode copies it literally.
    if (at + digits > text.size())
        return -1;
    int v = 0;
    for (int i = 0; i < digits; ++i) {
        const int h = hexValue(text[at + i]);
        if (h < 0)
            return -1;
        // For example, "00B0" gives digits 0, 0, 11, 0 and so 0xB0 (176).
        v = v * 16 + h;
    }
    return v;
}

} // namespace

TextDecoder::TextDecoder() = default;
TextDecoder::~TextDecoder()
{
    if (m_iconv)
        iconv_close(iconv_t(m_iconv));
}

void TextDecoder::setVersion(const QByteArray &acadver)
{
    const QByteArray v = acadver.trimmed().toUpper();
    bool ok = false;
    // "AC1021" gives 1021 and so UTF-8; "AC1018", or a value without "AC", leaves m_utf8 false and
    // the code page in use.
    const int n = v.startsWith("AC") ? v.mid(2).toInt(&ok) : 0;
    m_utf8 = ok && n >= 1021;
}

void TextDecoder::setCodePage(const QByteArray &dwgcodepage)
{
    m_codec = codecFor(dwgcodepage);
}

QString TextDecoder::convert(const QByteArray &bytes, const QByteArray &codec) const
{
    // An empty codec means Latin-1: one character per byte.
    if (codec.isEmpty())
        return QString::fromLatin1(bytes);
    if (codec == "UTF-8")
        return QString::fromUtf8(bytes);
    // A descriptor is reopened only when the codec changes. If opening fails, m_iconv stays null,
    // this text falls back to Latin-1 and the next call tries to open it again.
    if (!m_iconv || m_iconvCodec != codec) {
        if (m_iconv)
            iconv_close(iconv_t(m_iconv));
        m_iconv = nullptr;
        const iconv_t opened = iconv_open("UTF-16LE", codec.constData());
        if (opened == iconv_t(-1))
            return QString::fromLatin1(bytes);
        m_iconv = opened;
        m_iconvCodec = codec;
    }
    const iconv_t cd = iconv_t(m_iconv);
    // Clears any shift state left by an earlier call, so each text converts the same way whatever
    // came before it.
    iconv(cd, nullptr, nullptr, nullptr, nullptr); // from the initial state
    QString out;
    out.reserve(bytes.size());
    // Copied because iconv advances a non-const pointer through its input.
    QByteArray in = bytes;
    char *src = in.data();
    size_t left = size_t(in.size());
    // Output goes out in passes of 256 UTF-16 units; E2BIG only means the buffer filled, and the
    // loop goes on from where iconv stopped.
    char16_t buffer[256];
    while (left > 0) {
        char *dst = reinterpret_cast<char *>(buffer);
        size_t room = sizeof buffer;
        const size_t r = iconv(cd, &src, &left, &dst, &room);
        // iconv advanced dst, so its distance from buffer is the number of units written in this
        // pass.
        out.append(reinterpret_cast<const QChar *>(buffer),
                   qsizetype((reinterpret_cast<char16_t *>(dst) - buffer)));
        if (r == size_t(-1) && errno != E2BIG) {
            // A byte that is no character of the code page, or a cut one.
            out.append(QChar::ReplacementCharacter);
            // Skipping exactly one byte and resetting the state means each error still moves the
            // loop forward.
            ++src;
            --left;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    return out;
}

QString TextDecoder::decode(const QByteArray &bytes, int maxChars) const
{
    // Pure ASCII reads the same in every code page handled here, so iconv is skipped.
    bool ascii = true;
    for (char c : bytes)
        if (uchar(c) >= 0x80) {
            ascii = false;
            break;
        }
    // Once the version says UTF-8, the code page is ignored.
    const QString text = ascii ? QString::fromLatin1(bytes) : convert(bytes, m_utf8 ? QByteArray("UTF-8") : m_codec);
    if (!text.contains(u'\\'))
        return text.left(maxChars);
    QString out;
    out.reserve(text.size());
    // maxChars bounds the output, not the input; an escape adds its converted characters to out.
    for (qsizetype i = 0; i < text.size() && out.size() < maxChars; ++i) {
        if (text[i] == u'\\' && i + 2 < text.size() && text[i + 2] == u'+') {
            const QChar kind = text[i + 1].toUpper();
            if (kind == u'U') {
                // In "\U+00B0", i is at the backslash and the digits sit at i+3 to i+6; i += 6
                // plus the loop's ++i moves past all 7 characters.
                const int u = hexAt(text, i + 3, 4);
                if (u >= 0) {
                    out.append(QChar(char16_t(u)));
                    i += 6;
                    continue;
                }
            } else if (kind == u'M') {
                // \M+NXXXX: one page digit at i+3, then four hex digits. A bad digit, an unknown
                // page or a cut code falls through, and the backslash is copied literally.
                const int page = i + 3 < text.size() ? text[i + 3].digitValue() : -1;
                const int code = hexAt(text, i + 4, 4);
                const QByteArray codec = codecForMif(page);
                if (code >= 0 && !codec.isEmpty()) {
                    // High byte first: a code of 0x815F gives the bytes 0x81 and 0x5F.
                    const char pair[2] = {char(code >> 8), char(code & 0xFF)};
                    out.append(convert(QByteArray(pair, 2), codec));
                    i += 7;
                    continue;
                }
            }
        }
        out.append(text[i]);
    }
    return out;
}

QString plainText(const QString &text)
{
    if (!text.contains(QLatin1String("%%")))
        return text;
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A "%%" with nothing after it, or any lone '%', is copied as it stands.
        if (text[i] != u'%' || i + 2 >= text.size() || text[i + 1] != u'%') {
            out.append(text[i]);
            continue;
        }
        const QChar c = text[i + 2].toLower();
        if (c == u'd')
            out.append(QChar(0x00B0));
        else if (c == u'p')
            out.append(QChar(0x00B1));
        else if (c == u'c')
            out.append(QChar(0x2300));
        else if (c == u'%')
            out.append(u'%');
        else if (c.isDigit()) {
            // Up to three digits: "%%176" gives n = 176, which is U+00B0. i then moves on by
            // digits + 2 in total. "%%0" gives nothing.
            int n = 0;
            int digits = 0;
            while (digits < 3 && i + 2 + digits < text.size() && text[i + 2 + digits].isDigit())
                n = n * 10 + text[i + 2 + digits++].digitValue();
            if (n > 0)
                out.append(QChar(char16_t(n)));
            i += digits - 1;
        } else if (c != u'u' && c != u'o' && c != u'k') {
            out.append(text[i]);
            continue;
        }
        i += 2;
    }
    return out;
}

// The shared MTEXT reading runs first, then plainText's %% codes on what it leaves.
QString plainMtext(const QString &text)
{
    // MTEXT's codes are the same in a DWG: one reading of them for both.
    return plainText(dwg::plainMText(text));
}

} // namespace kestrune::drawing::dxf
