// Controls placed in twips on one of the component's windows: each
// control's rectangle as last assigned, the setters a window's resize rules
// use, and the window's outer size (frame and title bar included).
#pragma once

#include "ui/shared/twips.h"

#include <QHash>
#include <QRect>
#include <QSize>

class QWidget;

namespace kestrune {

class TwipsLayout {
public:
    explicit TwipsLayout(QWidget *window) : m_window(window) {}

    // Places `control` at `rect` (twips, in its parent) and remembers it.
    void place(QWidget *control, const QRect &rect);
    QRect operator[](const QWidget *control) const { return m_rects.value(control); }
    // Every control again, at the window's DPI now.
    void placeAll();

    // The resize rules' setters; each places the control again. A negative
    // width or height is refused (the control keeps its former value), as
    // is a negative position where `negative` says so.
    enum Negative { Allowed, Refused };
    void setLeft(QWidget *control, int left, Negative negative = Allowed);
    void setTop(QWidget *control, int top, Negative negative = Allowed);
    void setWidth(QWidget *control, int width);
    void setHeight(QWidget *control, int height);

private:
    QWidget *m_window;
    QHash<const QWidget *, QRect> m_rects;
};

namespace twips {

// The pixels that the frame and the title bar add to the client area.
QSize frameExtra(const QWidget *window);
// The outer size in twips.
QSize outerSize(const QWidget *window);
void resizeOuter(QWidget *window, const QSize &outer);
// Makes `minimum` (outer, in twips) the window's smallest size: as Qt's
// minimum, and by enlarging it now when `outer` is below it. The resize this
// causes lays the window out again.
void enforceMinimum(QWidget *window, const QSize &outer, const QSize &minimum);

} // namespace twips
} // namespace kestrune
