/*
 * Turns raw name bytes into case-folded code points or UTF-8 sort keys, and puts a folder's names
 * in order by them. Each name is read as strict UTF-8. At the first ill-formed sequence, what was
 * emitted is thrown away and the whole name is read again as GB18030, or as Latin-1 when that
 * codec is unavailable. foldedCodePoints and appendSortKey both go through foldReadable, so
 * matching and sorting fold alike. Sorter first checks with compareUtf8, building no keys, whether
 * the names already stand in order, and builds keys in its reused buffers only when they do not.
 */
#include "search/names.h"

#include <QChar>
#include <QString>
#include <QStringDecoder>

#include <algorithm>
#include <cstring>

namespace kestrune::names {

namespace {

// Built at compile time: A..Z map to a..z, and every other byte below 128 maps to itself.
struct AsciiFold {
    char32_t table[128];
    constexpr AsciiFold() : table{}
    {
        for (int c = 0; c < 128; ++c)
            table[c] = (c >= 'A' && c <= 'Z') ? char32_t(c + 32) : char32_t(c);
    }
};
constexpr AsciiFold kAscii;

// Decodes one well-formed UTF-8 sequence at s[i]; returns false when the
// bytes there are not one.
inline bool decodeOne(const unsigned char *s, qsizetype n, qsizetype &i, char32_t &c)
{
    const unsigned char b = s[i];
    if (b < 0x80) {
        c = b;
        ++i;
        return true;
    }
    // True when byte i+k exists and lies in [lo, hi]; this keeps every read inside the n bytes.
    auto cont = [&](qsizetype k, unsigned char lo, unsigned char hi) {
        return i + k < n && s[i + k] >= lo && s[i + k] <= hi;
    };
    // C0 and C1 are excluded because they could only start overlong forms of ASCII.
    if (b >= 0xC2 && b <= 0xDF) {
        if (!cont(1, 0x80, 0xBF))
            return false;
        c = char32_t(b & 0x1F) << 6 | (s[i + 1] & 0x3F);
        i += 2;
        return true;
    }
    if (b >= 0xE0 && b <= 0xEF) {
        // After E0 the next byte must be A0 or above, so nothing below U+0800 is accepted; after
        // ED it must be at most 9F. Example: E4 B8 AD gives 0x4000 | 0x38<<6 | 0x2D = U+4E2D.
        const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b == 0xED ? 0x9F : 0xBF; // no surrogates
        if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF))
            return false;
        c = char32_t(b & 0x0F) << 12 | char32_t(s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F);
        i += 3;
        return true;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        // After F0 a byte of 90 or above rules out forms below U+10000; F4 capped at 8F stops at
        // U+10FFFF.
        const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
        if (!cont(1, lo, hi) || !cont(2, 0x80, 0xBF) || !cont(3, 0x80, 0xBF))
            return false;
        c = char32_t(b & 0x07) << 18 | char32_t(s[i + 1] & 0x3F) << 12
            | char32_t(s[i + 2] & 0x3F) << 6 | (s[i + 3] & 0x3F);
        i += 4;
        return true;
    }
    return false;
}

QString gb18030(QByteArrayView bytes)
{
    QStringDecoder decoder("GB18030");
    return decoder.isValid() ? QString(decoder(bytes)) : QString::fromLatin1(bytes);
}

template<typename Emit>
void foldReadable(QByteArrayView bytes, Emit put, auto reset)
{
    const auto *s = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    char32_t c;
    while (i < n) {
        if (s[i] < 0x80) {
            put(kAscii.table[s[i++]]);
        } else if (decodeOne(s, n, i, c)) {
            put(fold(c));
        } else {
            // Output is cleared so that the whole name comes from one reading; GB18030 decodes
            // from the first byte again, not from the failing one.
            reset();
            const QString text = gb18030(bytes);
            for (auto it = text.cbegin(); it != text.cend(); ++it) {
                char32_t u = it->unicode();
                // A surrogate pair becomes one code point; a lone surrogate is folded as it
                // stands.
                if (it->isHighSurrogate() && it + 1 != text.cend() && (it + 1)->isLowSurrogate()) {
                    u = QChar::surrogateToUcs4(*it, *(it + 1));
                    ++it;
                }
                put(fold(u));
            }
            return;
        }
    }
}

inline void putUtf8(char32_t c, std::string &out)
{
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

} // namespace

char32_t fold(char32_t c)
{
    if (c < 128)
        return kAscii.table[c];
    return QChar::toCaseFolded(c);
}

bool isUtf8(QByteArrayView bytes)
{
    const auto *s = reinterpret_cast<const unsigned char *>(bytes.data());
    const qsizetype n = bytes.size();
    qsizetype i = 0;
    char32_t c;
    while (i < n) {
        // Most names are mostly ASCII: skip it eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, s + i, 8);
            // A word with any high bit set ends the skip, and decodeOne then reads one sequence,
            // ASCII included, before the skip resumes.
            if (w & 0x8080808080808080ull)
                break;
            i += 8;
        }
        if (i >= n)
            break;
        if (!decodeOne(s, n, i, c))
            return false;
    }
    return true;
}

void foldedCodePoints(QByteArrayView bytes, std::u32string &out)
{
    out.clear();
    foldReadable(bytes, [&](char32_t c) { out.push_back(c); }, [&] { out.clear(); });
}

void appendSortKey(QByteArrayView bytes, std::string &key)
{
    const std::size_t start = key.size();
    foldReadable(bytes, [&](char32_t c) { putUtf8(c, key); }, [&] { key.resize(start); });
}

namespace {

// -1, 0 or 1 as the sort keys of two UTF-8 names compare, then their
// bytes, read as they go; 2 when either is not UTF-8 (its key must be made
// from its GB18030 reading).
int compareUtf8(QByteArrayView a, QByteArrayView b)
{
    const auto *x = reinterpret_cast<const unsigned char *>(a.data());
    const auto *y = reinterpret_cast<const unsigned char *>(b.data());
    qsizetype i = 0, j = 0;
    int order = 0;
    while (i < a.size() && j < b.size()) {
        char32_t cx, cy;
        // Two ASCII bytes are compared by table, with no decoding.
        if (x[i] < 0x80 && y[j] < 0x80) {
            cx = kAscii.table[x[i++]];
            cy = kAscii.table[y[j++]];
        } else {
            // An ill-formed sequence on either side gives 2, which inOrder treats as out of order,
            // so the caller falls back to building keys.
            if (!decodeOne(x, a.size(), i, cx) || !decodeOne(y, b.size(), j, cy))
                return 2;
            cx = fold(cx);
            cy = fold(cy);
        }
        if (cx != cy) {
            order = cx < cy ? -1 : 1;
            break;
        }
    }
    // The rest must be UTF-8 too for this to be the keys' order.
    if (!isUtf8(a.sliced(i)) || !isUtf8(b.sliced(j)))
        return 2;
    if (order != 0)
        return order;
    // Here one folded key is a prefix of the other: "ab" against "abc" ends with i=2=size and
    // j=2<3, giving -1.
    if (i < a.size() || j < b.size())
        return i < a.size() ? 1 : -1; // one key is the start of the other
    // When the folded keys are equal, the raw bytes decide: "A" (0x41) sorts before "a" (0x61).
    const int bytes = std::string_view(a.data(), std::size_t(a.size())).compare(std::string_view(b.data(), std::size_t(b.size())));
    return bytes < 0 ? -1 : bytes > 0 ? 1 : 0;
}

// Whether UTF-8 names already stand in the order users see (as the walk
// and the index keep subfolders): then no key is made.
bool inOrder(const std::vector<QByteArrayView> &names)
{
    for (std::size_t i = 1; i < names.size(); ++i) {
        // Equal names and 2 count as out of order too, so only a strictly rising list skips key
        // building.
        if (compareUtf8(names[i - 1], names[i]) >= 0)
            return false;
    }
    return true;
}

} // namespace

void Sorter::sort(const std::vector<QByteArrayView> &names, std::vector<std::uint32_t> &order)
{
    const std::size_t n = names.size();
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        order[i] = std::uint32_t(i);
    // order already holds the identity, which is the answer in these cases.
    if (n < 2 || inOrder(names))
        return;
    m_keys.clear();
    m_keyEnds.resize(n);
    // All keys are concatenated in m_keys; m_keyEnds[i] is where key i ends, and key i starts
    // where key i-1 ends, or at 0.
    for (std::size_t i = 0; i < n; ++i) {
        appendSortKey(names[i], m_keys);
        m_keyEnds[i] = std::uint32_t(m_keys.size());
    }
    const char *keys = m_keys.data();
    const std::uint32_t *ends = m_keyEnds.data();
    auto key = [&](std::uint32_t i) {
        const std::uint32_t begin = i ? ends[i - 1] : 0;
        return std::string_view(keys + begin, ends[i] - begin);
    };
    // Same rule as compareUtf8: the folded key first, then the raw bytes, so the fast check and
    // this sort agree.
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const int c = key(a).compare(key(b));
        if (c != 0)
            return c < 0;
        return std::string_view(names[a].data(), names[a].size())
             < std::string_view(names[b].data(), names[b].size());
    });
}

} // namespace kestrune::names
