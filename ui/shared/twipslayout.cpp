/*
 * Keeps each control's twips rectangle so that it can be placed in pixels again, and converts a
 * window's outer size between twips and pixels using the frame that windowframe measures. Each
 * setter reads the stored rectangle, changes one value and calls place, which stores and applies
 * it; placeAll applies them all again after the DPI changes.
 */
#include "ui/shared/twipslayout.h"

#include "ui/shared/windowframe.h"

#include <QWidget>

#include <algorithm>

namespace kestrune {

void TwipsLayout::place(QWidget *control, const QRect &rect)
{
    // The twips rectangle is stored rather than the pixels, so placeAll rounds afresh at a new DPI
    // and rounding errors do not add up.
    m_rects.insert(control, rect);
    control->setGeometry(twips::toPixels(rect, m_window));
}

void TwipsLayout::placeAll()
{
    for (auto it = m_rects.cbegin(); it != m_rects.cend(); ++it)
        const_cast<QWidget *>(it.key())->setGeometry(twips::toPixels(it.value(), m_window));
}

void TwipsLayout::setLeft(QWidget *control, int left, Negative negative)
{
    if (left < 0 && negative == Refused)
        return;
    // Stored left 600 and new left 240 translate the rectangle by −360, so its width and height
    // stay the same. A control that was never placed starts from a null rectangle at the origin.
    place(control, m_rects.value(control).translated(left - m_rects.value(control).left(), 0));
}

void TwipsLayout::setTop(QWidget *control, int top, Negative negative)
{
    if (top < 0 && negative == Refused)
        return;
    place(control, m_rects.value(control).translated(0, top - m_rects.value(control).top()));
}

void TwipsLayout::setWidth(QWidget *control, int width)
{
    if (width < 0)
        return;
    QRect rect = m_rects.value(control);
    // The left edge stays where it is, and only the right edge moves.
    rect.setWidth(width);
    place(control, rect);
}

void TwipsLayout::setHeight(QWidget *control, int height)
{
    if (height < 0)
        return;
    QRect rect = m_rects.value(control);
    rect.setHeight(height);
    place(control, rect);
}

namespace twips {

QSize frameExtra(const QWidget *window)
{
    const QMargins m = frameMargins(window);
    return {m.left() + m.right(), m.top() + m.bottom()};
}

QSize outerSize(const QWidget *window)
{
    // size() is the client area only; adding the frame gives the outer size in pixels before it is
    // converted.
    const QSize px = window->size() + frameExtra(window);
    return {fromPixelsX(px.width(), window), fromPixelsY(px.height(), window)};
}

void resizeOuter(QWidget *window, const QSize &outer)
{
    const QSize extra = frameExtra(window);
    // The frame is subtracted so that the client size plus the frame equals the requested outer
    // size.
    window->resize(toPixelsX(outer.width(), window) - extra.width(),
                   toPixelsY(outer.height(), window) - extra.height());
}

void enforceMinimum(QWidget *window, const QSize &outer, const QSize &minimum)
{
    const QSize extra = frameExtra(window);
    // Clamped at zero so that a frame wider than the minimum cannot give a negative minimum size.
    window->setMinimumSize(std::max(0, toPixelsX(minimum.width(), window) - extra.width()),
                           std::max(0, toPixelsY(minimum.height(), window) - extra.height()));
    // A maximized or full-screen window keeps its size, and only Qt's minimum is set on it.
    if ((outer.width() < minimum.width() || outer.height() < minimum.height())
        && !window->isMaximized() && !window->isFullScreen())
        resizeOuter(window, outer.expandedTo(minimum));
}

} // namespace twips
} // namespace kestrune
