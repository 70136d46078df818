#include "ui/main/outersize.h"

#include "ui/shared/windowframe.h"
#include "settings/settings.h"
#include "ui/shared/twips.h"

#include <QTimer>
#include <QWidget>

#include <cmath>
#include <optional>

namespace kestrune {

namespace {

// Rounded up so that a minimum holds after the conversion to pixels.
int ceilPixels(double tw, double dpi)
{
    return int(std::ceil(tw * dpi / twips::kPerInch - 1e-9));
}

} // namespace

OuterSize::OuterSize(QWidget *window, std::function<void()> relayout)
    : m_window(window), m_relayout(std::move(relayout))
{
}

void OuterSize::restore(const QString &width, const QString &height)
{
    // The frame is known only once a window manager has framed the window,
    // often a moment after it shows: until then the client takes the whole
    // size, and the frame is taken off it as soon as it is known.
    const std::optional<double> w = settings::twipsValue(width);
    const std::optional<double> h = settings::twipsValue(height);
    if (!w && !h)
        return;
    // A stored size larger than the screen is a broken setting, not a wish.
    QSizeF limit(1e9, 1e9);
    if (QScreen *s = twips::screenOf(m_window)) {
        const QSize avail = s->availableGeometry().size();
        limit = QSizeF(twips::fromPixelsX(avail.width(), m_window), twips::fromPixelsY(avail.height(), m_window));
    }
    if (w) {
        m_wanted.setWidth(ceilPixels(qMin(*w, limit.width()), twips::dpiX(m_window)));
        if (*w <= limit.width())
            m_loadedWidth = width;
    }
    if (h) {
        m_wanted.setHeight(ceilPixels(qMin(*h, limit.height()), twips::dpiY(m_window)));
        if (*h <= limit.height())
            m_loadedHeight = height;
    }
    applyWanted();
}

void OuterSize::firstShown()
{
    noteFrameMargins();
    applyWanted();
    // Centred on the screen, frame included.
    if (QScreen *s = twips::screenOf(m_window)) {
        const QRect avail = s->availableGeometry();
        const QSize outer = m_window->size().grownBy(m_margins);
        m_window->move(avail.center().x() - outer.width() / 2 + m_margins.left(),
                       avail.center().y() - outer.height() / 2 + m_margins.top());
    }
}

void OuterSize::noteFrameMargins()
{
    if (!m_window->isVisible() || m_window->isMinimized())
        return;
    const QMargins m = frameMargins(m_window);
    if (m.left() >= 0 && m.top() >= 0 && m.right() >= 0 && m.bottom() >= 0)
        m_margins = m;
}

QSize OuterSize::twips() const
{
    const QSize outer = m_window->size().grownBy(m_margins);
    return QSize(twips::fromPixelsX(outer.width(), m_window), twips::fromPixelsY(outer.height(), m_window));
}

QSize OuterSize::normalOuterPixels() const
{
    const bool normal = !m_window->isMinimized() && !m_window->isMaximized() && !m_window->isFullScreen();
    return (normal ? m_window->size() : m_window->normalGeometry().size()).grownBy(m_margins);
}

QString OuterSize::widthToStore() const
{
    const int outer = normalOuterPixels().width();
    return !m_loadedWidth.isEmpty() && outer == m_wanted.width() ? m_loadedWidth
                                                                 : QString::number(twips::fromPixelsX(outer, m_window));
}

QString OuterSize::heightToStore() const
{
    const int outer = normalOuterPixels().height();
    return !m_loadedHeight.isEmpty() && outer == m_wanted.height()
               ? m_loadedHeight
               : QString::number(twips::fromPixelsY(outer, m_window));
}

void OuterSize::resizeClient(const QSize &size)
{
    // Remembered, so that the resize it brings is not taken for the user's.
    m_requestedSizes.append(size);
    if (m_requestedSizes.size() > 8)
        m_requestedSizes.removeFirst();
    m_window->resize(size);
}

void OuterSize::setWidthTw(double width)
{
    const int px = ceilPixels(width, twips::dpiX(m_window));
    resizeClient(QSize(qMax(1, px - m_margins.left() - m_margins.right()), m_window->height()));
}

void OuterSize::setHeightTw(double height)
{
    const int px = ceilPixels(height, twips::dpiY(m_window));
    resizeClient(QSize(m_window->width(), qMax(1, px - m_margins.top() - m_margins.bottom())));
}

void OuterSize::applyWanted()
{
    if (m_window->isMaximized() || m_window->isMinimized() || m_window->isFullScreen())
        return;
    QSize client = m_window->size();
    if (m_wanted.width() >= 0)
        client.setWidth(qMax(1, m_wanted.width() - m_margins.left() - m_margins.right()));
    if (m_wanted.height() >= 0)
        client.setHeight(qMax(1, m_wanted.height() - m_margins.top() - m_margins.bottom()));
    if (client != m_window->size())
        resizeClient(client);
}

void OuterSize::watchFrame()
{
    // A window manager frames the window a moment after it shows (longer on
    // a busy machine), without a move or resize to tell: look for the frame
    // a few times a second, until a second after it was found, or for ten
    // seconds. A manager that never reports one leaves the client as large
    // as the stored outer size.
    auto *watch = new QTimer(m_window);
    watch->setInterval(50);
    int ticks = 0;
    int framedAt = -1;
    QObject::connect(watch, &QTimer::timeout, m_window, [this, watch, ticks, framedAt]() mutable {
        frameMaybeChanged();
        ++ticks;
        if (framedAt < 0 && !m_margins.isNull())
            framedAt = ticks;
        if (ticks >= 200 || (framedAt >= 0 && ticks - framedAt >= 20))
            watch->deleteLater();
    });
    watch->start();
}

void OuterSize::frameMaybeChanged()
{
    const QMargins before = m_margins;
    noteFrameMargins();
    if (m_margins == before)
        return;
    // The frame now known is taken off the client; a size the user chose
    // meanwhile stays.
    if (!m_userSized)
        applyWanted();
    // W and H changed even where the client did not.
    m_relayout();
}

void OuterSize::resized(const QSize &client)
{
    if (m_window->isVisible() && m_window->windowState() == Qt::WindowNoState && !m_requestedSizes.contains(client))
        m_userSized = true;
    frameMaybeChanged();
}

} // namespace kestrune
