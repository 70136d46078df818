// Placing the folder windows' controls, designed in twips, and the outer
// size (frame and title bar included) that their resize rules work on.
#pragma once

#include "ui/main/twips.h"

#include <QSize>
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
    return window->frameGeometry().size() - window->geometry().size();
}

inline QSize outerSize(const QWidget *window)
{
    const QSize px = window->frameGeometry().size();
    return {fromPixelsX(px.width(), window), fromPixelsY(px.height(), window)};
}

inline void resizeOuter(QWidget *window, const QSize &outer)
{
    const QSize extra = frameExtra(window);
    window->resize(toPixelsX(outer.width(), window) - extra.width(),
                   toPixelsY(outer.height(), window) - extra.height());
}

} // namespace kestrune::twips
