// Twips (1440 per inch) and widget pixels, at the logical DPI of the screen a
// widget is on. Windows of the component are laid out in twips.
#pragma once

#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QWidget>

#include <cmath>

namespace kestrune::twips {

inline constexpr double kPerInch = 1440.0;

inline QScreen *screenOf(const QWidget *w)
{
    QScreen *s = w ? w->screen() : nullptr;
    return s ? s : QGuiApplication::primaryScreen();
}

inline double dpiX(const QWidget *w)
{
    QScreen *s = screenOf(w);
    return s ? s->logicalDotsPerInchX() : 96.0;
}

inline double dpiY(const QWidget *w)
{
    QScreen *s = screenOf(w);
    return s ? s->logicalDotsPerInchY() : 96.0;
}

inline int toPixelsX(double tw, const QWidget *w) { return int(std::lround(tw * dpiX(w) / kPerInch)); }
inline int toPixelsY(double tw, const QWidget *w) { return int(std::lround(tw * dpiY(w) / kPerInch)); }
inline int fromPixelsX(int px, const QWidget *w) { return int(std::lround(px * kPerInch / dpiX(w))); }
inline int fromPixelsY(int px, const QWidget *w) { return int(std::lround(px * kPerInch / dpiY(w))); }

// Left, top, width, height.
inline QRect toPixels(const QRect &tw, const QWidget *w)
{
    return QRect(toPixelsX(tw.x(), w), toPixelsY(tw.y(), w), toPixelsX(tw.width(), w),
                 toPixelsY(tw.height(), w));
}

inline QRect fromPixels(const QRect &px, const QWidget *w)
{
    return QRect(fromPixelsX(px.x(), w), fromPixelsY(px.y(), w), fromPixelsX(px.width(), w),
                 fromPixelsY(px.height(), w));
}

} // namespace kestrune::twips
