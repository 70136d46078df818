// Breaking a paragraph text into lines, for drawing it and for its bounds.
#pragma once

#include <QString>
#include <QStringList>

namespace kestrune::drawing {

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
            const double before = current.isEmpty() ? 0 : (spaced ? space : 0);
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
        out << current;
    }
    return out;
}

} // namespace kestrune::drawing
