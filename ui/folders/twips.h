// Places and sizes of the folder windows are designed in twips (1/1440 inch)
// and turned into pixels with the screen's logical DPI.
#pragma once

#include <QRect>
#include <QSize>
#include <QWidget>

#include <cmath>

namespace kestrune::twips {

inline int toPxX(const QWidget *w, double twips) { return int(std::lround(twips * w->logicalDpiX() / 1440.0)); }
inline int toPxY(const QWidget *w, double twips) { return int(std::lround(twips * w->logicalDpiY() / 1440.0)); }
inline int fromPxX(const QWidget *w, int px) { return int(std::lround(px * 1440.0 / w->logicalDpiX())); }
inline int fromPxY(const QWidget *w, int px) { return int(std::lround(px * 1440.0 / w->logicalDpiY())); }

// `rect` in twips, relative to the window's client area.
inline void place(QWidget *control, const QRect &rect)
{
    const QWidget *w = control->window();
    control->setGeometry(toPxX(w, rect.left()), toPxY(w, rect.top()), toPxX(w, rect.width()),
                         toPxY(w, rect.height()));
}

// The window's outer size (frame and title bar included), in twips.
inline QSize outerSize(const QWidget *window)
{
    const QSize px = window->frameGeometry().size();
    return {fromPxX(window, px.width()), fromPxY(window, px.height())};
}

// The pixels that the frame and the title bar add to the client area.
inline QSize frameExtra(const QWidget *window)
{
    return window->frameGeometry().size() - window->geometry().size();
}

// Sizes the window so that its outer size is `outer` twips.
inline void resizeOuter(QWidget *window, const QSize &outer)
{
    const QSize extra = frameExtra(window);
    window->resize(toPxX(window, outer.width()) - extra.width(),
                   toPxY(window, outer.height()) - extra.height());
}

} // namespace kestrune::twips
