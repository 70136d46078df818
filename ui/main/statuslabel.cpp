#include "ui/main/statuslabel.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QRegularExpression>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace kestrune {

namespace {

// A path keeps at least this many of its characters when shortened; below
// that a smaller font serves the user better.
constexpr qsizetype kMinPathChars = 12;

QTextOption wrapping()
{
    QTextOption option;
    // Chinese has no spaces: lines break between any two characters.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

// Lays out one paragraph per line break; calls `line` for every line made.
template <class OnLine>
int layOut(const QString &text, const QFont &font, qreal width, OnLine line)
{
    const QTextOption option = wrapping();
    int count = 0;
    for (const QString &paragraph : text.split(QLatin1Char('\n'))) {
        QTextLayout layout(StatusLabel::wordsKeptWhole(paragraph), font);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine l = layout.createLine(); l.isValid(); l = layout.createLine()) {
            l.setLineWidth(width);
            line(layout, l, count);
            ++count;
        }
        layout.endLayout();
    }
    return count;
}

struct Extent {
    int lines = 0;
    qreal widest = 0;
};

Extent measure(const QString &text, const QFont &font, qreal width)
{
    Extent e;
    e.lines = layOut(text, font, width, [&e](QTextLayout &, QTextLine &line, int) {
        e.widest = std::max(e.widest, line.naturalTextWidth());
    });
    return e;
}

QString shortened(const QString &text, qsizetype from, qsizetype keep)
{
    const QString head = text.left(from);
    const QString path = text.mid(from);
    if (keep >= path.size())
        return text;
    const qsizetype front = (keep + 1) / 2;
    return head + path.left(front) + QChar(0x2026) + path.right(keep - front);
}

constexpr QChar kWordJoiner(0x2060);

} // namespace

QString StatusLabel::wordsKeptWhole(const QString &paragraph)
{
    // Chinese breaks between any two characters; these stay on one line: a
    // number with its unit ("25毫秒", "3个目录", "6 ms"), a few words a
    // break would make unreadable, and a quoted name.
    static const QRegularExpression whole(QStringLiteral(
        "\\d[\\d.,]*(?: ?(?:毫秒|秒|个文件|个目录|个|ms|s\\b))?|“[^”]{1,40}”|《[^》]{1,40}》"
        "|核对|毫秒|团队索引|网络驱动器"));
    QString out;
    out.reserve(paragraph.size() * 2);
    qsizetype at = 0;
    for (auto it = whole.globalMatch(paragraph); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(paragraph).sliced(at, m.capturedStart() - at);
        const QString run = m.captured();
        for (qsizetype i = 0; i < run.size(); ++i) {
            if (i > 0 && !run[i].isLowSurrogate())
                out += kWordJoiner;
            out += run[i] == QLatin1Char(' ') ? QChar(0x00A0) : run[i];
        }
        at = m.capturedEnd();
    }
    out += QStringView(paragraph).sliced(at);
    return out;
}

QStringList StatusLabel::shownLines() const
{
    const StatusFit f = currentFit();
    QStringList lines;
    layOut(f.text, f.font, contentsRect().width(), [&lines](QTextLayout &layout, QTextLine &line, int) {
        lines.append(layout.text().mid(line.textStart(), line.textLength()).remove(kWordJoiner).replace(QChar(0x00A0), QLatin1Char(' ')));
    });
    return lines;
}

StatusLabel::StatusLabel(QWidget *parent) : QLabel(parent)
{
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

void StatusLabel::setStatusText(const QString &text, qsizetype elideFrom)
{
    m_elideText = text;
    m_elideFrom = elideFrom >= 0 && elideFrom < text.size() ? elideFrom : -1;
    setText(text);
    updateToolTip();
    update();
}

StatusFit StatusLabel::currentFit() const
{
    const qsizetype from = text() == m_elideText ? m_elideFrom : -1;
    return fit(text(), from, font(), contentsRect().size());
}

StatusFit StatusLabel::fit(const QString &text, qsizetype elideFrom, const QFont &base, const QSizeF &box)
{
    const qreal basePoints = base.pointSizeF() > 0 ? base.pointSizeF() : 9.0;
    StatusFit last;
    // Closer lines first, a smaller font only where that is not enough.
    for (qreal points = basePoints; points >= kFloorPointSize - 1e-6; points -= 0.5) {
        QFont font = base;
        font.setPointSizeF(points);
        const QFontMetricsF metrics(font);
        // No closer than nine tenths of the font's height: lines still do
        // not touch.
        const qreal natural = std::ceil(metrics.lineSpacing());
        for (const qreal lineHeight : {natural, metrics.height() * 0.95, metrics.height() * 0.9}) {
            const auto attempt = [&](const QString &candidate) {
                const Extent e = measure(candidate, font, box.width());
                StatusFit f{font, lineHeight, candidate, QSizeF(e.widest, e.lines * lineHeight), e.lines,
                            false};
                f.fits = f.size.height() <= box.height() + 0.01 && f.size.width() <= box.width() + 0.01;
                return f;
            };
            StatusFit full = attempt(text);
            if (full.fits)
                return full;
            last = full;
            if (elideFrom < 0)
                continue;
            // The longest middle-shortened path that fits.
            qsizetype low = 0;
            qsizetype high = text.size() - elideFrom;
            StatusFit best;
            while (low <= high) {
                const qsizetype keep = (low + high) / 2;
                StatusFit f = attempt(shortened(text, elideFrom, keep));
                if (f.fits) {
                    best = f;
                    low = keep + 1;
                } else {
                    high = keep - 1;
                }
            }
            const qsizetype pathChars = text.size() - elideFrom;
            if (best.fits && best.text.size() - elideFrom - 1 >= std::min(pathChars, kMinPathChars))
                return best;
        }
    }
    return last; // drawn at the floor, the end cut off
}

void StatusLabel::paintEvent(QPaintEvent *)
{
    const StatusFit f = currentFit();
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    const QRectF box = contentsRect();
    const QTextOption option = wrapping();
    qreal y = 0;
    for (const QString &paragraph : f.text.split(QLatin1Char('\n'))) {
        QTextLayout layout(wordsKeptWhole(paragraph), f.font);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine l = layout.createLine(); l.isValid(); l = layout.createLine()) {
            l.setLineWidth(box.width());
            // Centred on its line's band, so closer lines stay even.
            l.setPosition(QPointF(0, y + (f.lineHeight - l.height()) / 2));
            y += f.lineHeight;
        }
        layout.endLayout();
        layout.draw(&painter, box.topLeft());
    }
}

void StatusLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    updateToolTip();
}

void StatusLabel::updateToolTip()
{
    // Only a shortened or cut text needs its full form on hover.
    const StatusFit f = currentFit();
    setToolTip(f.fits && f.text == text() ? QString() : text());
}

} // namespace kestrune
