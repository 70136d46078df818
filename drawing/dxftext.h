// Text values of a DXF: the drawing's code page, \U+XXXX escapes, MTEXT codes.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

namespace kestrune::drawing::dxf {

// Turns a DXF's byte strings into text. Drawings before the 2007 format are
// in the code page their header names ($DWGCODEPAGE, e.g. ANSI_936 for GBK);
// later ones are UTF-8.
class TextDecoder {
public:
    TextDecoder();
    ~TextDecoder();
    TextDecoder(const TextDecoder &) = delete;
    TextDecoder &operator=(const TextDecoder &) = delete;

    // From the header: $ACADVER ("AC1021" and later are UTF-8) and $DWGCODEPAGE.
    void setVersion(const QByteArray &acadver);
    void setCodePage(const QByteArray &dwgcodepage);

    // The bytes as text, \U+XXXX and \M+NXXXX escapes resolved; at most maxChars.
    QString decode(const QByteArray &bytes, int maxChars) const;

private:
    QString convert(const QByteArray &bytes, const QByteArray &codec) const;
    bool m_utf8 = false;
    QByteArray m_codec; // iconv's name for the code page; empty: Latin-1
    // The last conversion opened, kept: opening one costs more than most texts.
    mutable void *m_iconv = nullptr;
    mutable QByteArray m_iconvCodec;
};

// TEXT: %%d %%p %%c and %%nnn as the characters they stand for, %%u %%o %%k dropped.
QString plainText(const QString &text);

// MTEXT: its formatting codes taken out, paragraphs (\P) as line breaks,
// stacked fractions as a/b.
QString plainMtext(const QString &text);

} // namespace kestrune::drawing::dxf
