#include "ui/folders/folderdialog.h"

#include <QKeyEvent>

namespace kestrune {

void FolderDialog::keyPressEvent(QKeyEvent *event)
{
    // QDialog would press a button on Enter and close on Esc.
    switch (event->key()) {
    case Qt::Key_Escape:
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
    applyLayout();
}

} // namespace kestrune
