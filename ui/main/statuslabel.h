// Label5, the main window's status area: a few lines of text in a box of
// fixed size. A text that does not fit at the window's font is set with
// closer lines, then in a smaller font down to a readable floor; a path that
// still does not fit is shortened in its middle.
#pragma once

#include <QFont>
#include <QLabel>
#include <QSizeF>
#include <QStringList>

namespace kestrune {

struct StatusFit {
    QFont font;            // the font the text is drawn in
    qreal lineHeight = 0;  // distance from one line's top to the next one's
    QString text;          // the text as drawn (a long path shortened)
    QSizeF size;           // room the drawn lines take
    int lines = 0;
    bool fits = false;     // false: even the floor leaves lines outside the box
};

class StatusLabel : public QLabel {
    Q_OBJECT
public:
    // The smallest font size a status text is set in.
    static constexpr qreal kFloorPointSize = 7.5;

    explicit StatusLabel(QWidget *parent = nullptr);

    // Shows `text`; from `elideFrom` on (-1: nowhere) it may be shortened in
    // its middle where it cannot fit otherwise (a folder path).
    void setStatusText(const QString &text, qsizetype elideFrom = -1);

    // How the current text is drawn in the label's box now.
    StatusFit currentFit() const;
    // Its lines as drawn now.
    QStringList shownLines() const;

    // `paragraph` as it is laid out: joins (U+2060) between the characters
    // of a number and its unit, of a word, of a quoted name, so that no
    // line breaks inside them.
    static QString wordsKeptWhole(const QString &paragraph);

    // How `text` would be drawn in a box of `box` pixels, starting from `base`.
    static StatusFit fit(const QString &text, qsizetype elideFrom, const QFont &base, const QSizeF &box);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void updateToolTip();

    qsizetype m_elideFrom = -1;
    QString m_elideText; // the text that m_elideFrom belongs to
};

} // namespace kestrune
