/*
 * Shows one picture in a window of its own: a picture larger than the view is scaled down with its
 * shape kept, and any picture is centred on black. open sets the drawing and title and, on the
 * first call, fills the screen. A caller reads pictureSize, makes a picture of that size and hands
 * it to showPicture. The resized signal asks for a new picture, closed reports any hide, and
 * list-movement keys are passed on through listKey.
 */
#include "ui/main/largepreview.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>

namespace kestrune {

LargePreview::LargePreview(QWidget *owner) : QWidget(owner, Qt::Window)
{
    setObjectName(QStringLiteral("LargePreview"));
    // paintEvent fills every pixel itself, so Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
}

void LargePreview::open(const QByteArray &drawing, const QString &title)
{
    m_drawing = drawing;
    setWindowTitle(title);
    // Once the window is showing, only the drawing and the title change; its geometry and focus
    // stay as they are.
    if (isVisible())
        return;
    const QScreen *screen = parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen();
    if (screen)
        setGeometry(screen->availableGeometry());
    showMaximized();
    raise();
    activateWindow();
}

QSize LargePreview::pictureSize() const
{
    // For example, an 800x600 view at a device pixel ratio of 2 asks for a 1600x1200 picture.
    return size() * devicePixelRatio();
}

void LargePreview::showPicture(const QImage &image, const QString &facts)
{
    m_picture = image;
    m_facts = facts;
    setToolTip(facts);
    update();
}

QRect LargePreview::pictureRect() const
{
    if (m_picture.isNull())
        return {};
    // In device-independent pixels: a stored picture keeps its own size.
    QSize shown = m_picture.size() / devicePixelRatio();
    if (shown.width() > width() || shown.height() > height())
        shown.scale(size(), Qt::KeepAspectRatio);
    return QRect(QPoint((width() - shown.width()) / 2, (height() - shown.height()) / 2), shown);
}

void LargePreview::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The previews' own dark background around the picture.
    painter.fillRect(rect(), Qt::black);
    if (m_picture.isNull())
        return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.drawImage(pictureRect(), m_picture);
}

void LargePreview::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Escape:
        close();
        return;
    case Qt::Key_Up:
    case Qt::Key_Down:
    case Qt::Key_PageUp:
    case Qt::Key_PageDown:
    case Qt::Key_Home:
    case Qt::Key_End:
        emit listKey(event);
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

void LargePreview::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The setGeometry in open runs before the window shows, so it emits nothing.
    if (isVisible())
        emit resized();
}

void LargePreview::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // This is emitted on every hide, including close() from Space or Esc.
    emit closed();
}

} // namespace kestrune
