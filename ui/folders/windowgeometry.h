// Placing the folder windows' controls, designed in twips, and the outer
// size (frame and title bar included) that their resize rules work on.
#pragma once

#include "platform/windowframe.h"
#include "ui/main/twips.h"

#include <QSize>

#include <algorithm>
#include <QWidget>

namespace kestrune::twips {

// `rect` in twips, relative to the window's client area.
inline void place(QWidget *control, const QRect &rect)
{
    control->setGeometry(toPixels(rect, control->window()));
}

// The pixels that the frame and the title bar add to the client area.
inline QSize frameExtra(const QWidget *window)
{
    const QMargins m = frameMargins(window);
    return {m.left() + m.right(), m.top() + m.bottom()};
}

inline QSize outerSize(const QWidget *window)
{
    const QSize px = window->size() + frameExtra(window);
    return {fromPixelsX(px.width(), window), fromPixelsY(px.height(), window)};
}

inline void resizeOuter(QWidget *window, const QSize &outer)
{
    const QSize extra = frameExtra(window);
    window->resize(toPixelsX(outer.width(), window) - extra.width(),
                   toPixelsY(outer.height(), window) - extra.height());
}

// A layout rule whose value comes out negative is skipped; the others still run.
inline void setUnlessNegative(int &field, int value)
{
    if (value >= 0)
        field = value;
}

// Makes `minimum` (outer, in twips) the window's smallest size: as Qt's
// minimum, and by enlarging it now when `outer` is below it. The resize this
// causes lays the window out again.
inline void enforceMinimum(QWidget *window, const QSize &outer, const QSize &minimum)
{
    const QSize extra = frameExtra(window);
    window->setMinimumSize(std::max(0, toPixelsX(minimum.width(), window) - extra.width()),
                           std::max(0, toPixelsY(minimum.height(), window) - extra.height()));
    if ((outer.width() < minimum.width() || outer.height() < minimum.height())
        && !window->isMaximized() && !window->isFullScreen())
        resizeOuter(window, outer.expandedTo(minimum));
}

} // namespace kestrune::twips
