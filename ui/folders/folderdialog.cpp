#include "ui/folders/folderdialog.h"

#include "ui/shared/twipslayout.h"

#include <QKeyEvent>
#include <QTimer>

namespace kestrune {

void FolderDialog::keyPressEvent(QKeyEvent *event)
{
    // QDialog would press a button on Enter, and close on Esc without what
    // "返回" does.
    switch (event->key()) {
    case Qt::Key_Escape:
        event->accept();
        escapePressed();
        return;
    case Qt::Key_Enter:
    case Qt::Key_Return:
        event->accept();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

void FolderDialog::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    applyLayout();
}

void FolderDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    m_frameExtra = twips::frameExtra(this);
    applyLayout();
    // The resize rules work on the outer size, and a window manager frames
    // the window a moment after it shows, without a move or resize to tell:
    // look for the frame a few times a second, until a second after it was
    // found, or for ten seconds.
    if (!m_frameWatch) {
        m_frameWatch = new QTimer(this);
        m_frameWatch->setInterval(50);
        connect(m_frameWatch, &QTimer::timeout, this, [this] {
            frameMaybeChanged();
            ++m_frameLooks;
            if (m_framedAt < 0 && !m_frameExtra.isNull())
                m_framedAt = m_frameLooks;
            if (m_frameLooks >= 200 || (m_framedAt >= 0 && m_frameLooks - m_framedAt >= 20))
                m_frameWatch->stop();
        });
    }
    m_framedAt = -1;
    m_frameLooks = 0;
    m_frameWatch->start();
}

void FolderDialog::moveEvent(QMoveEvent *event)
{
    QDialog::moveEvent(event);
    frameMaybeChanged();
}

void FolderDialog::frameMaybeChanged()
{
    if (!isVisible() || isMinimized())
        return;
    const QSize extra = twips::frameExtra(this);
    if (extra == m_frameExtra)
        return;
    m_frameExtra = extra;
    applyLayout();
}

} // namespace kestrune
