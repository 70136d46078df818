// Form1's keys: those the window, the hit list and the search box take
// before a control does.
#include "ui/main/form1.h"

#include "ui/main/hitmodel.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>

namespace kestrune {

void Form1::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
        if (!m_unloaded)
            Cmdexit->click();
        event->accept();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // No default button: Enter outside the search box presses nothing.
        event->accept();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}


bool Form1::List1_KeyDown(const QKeyEvent *event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Enter opens as a double click does, Shift+Enter read-only.
        if (modifiers == Qt::NoModifier)
            List1_DblClick();
        else if (modifiers == Qt::ShiftModifier && selectedRow() >= 0)
            Command4_Click();
        else
            return false;
        return true;
    case Qt::Key_Space:
        if (modifiers != Qt::NoModifier)
            return false;
        toggleLargePreview();
        return true;
    case Qt::Key_Down:
        // Getting the focus, the list makes a row current without selecting
        // it; the first Down selects that row instead of passing over it.
        if (modifiers != Qt::NoModifier || m_hitModel->rowCount() == 0 || selectedRow() >= 0)
            return false;
        selectRow(qMax(List1->currentIndex().row(), 0));
        return true;
    default:
        return false;
    }
}

bool Form1::Txtdwgname_KeyDown(const QKeyEvent *event)
{
    // Down and Page Down go from the search box to the first hit.
    if ((event->key() != Qt::Key_Down && event->key() != Qt::Key_PageDown)
        || (event->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier || m_hitModel->rowCount() == 0
        || !List1->isEnabled())
        return false;
    selectRow(0);
    List1->scrollToTop();
    List1->setFocus(Qt::OtherFocusReason);
    return true;
}

bool Form1::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == Image1 && event->type() == QEvent::MouseButtonDblClick && !m_unloaded) {
        toggleLargePreview();
        return true;
    }
    if (event->type() == QEvent::KeyPress && !m_unloaded) {
        const auto *key = static_cast<const QKeyEvent *>(event);
        if ((watched == List1 && List1_KeyDown(key)) || (watched == Txtdwgname && Txtdwgname_KeyDown(key)))
            return true;
    }
    return QDialog::eventFilter(watched, event);
}

void Form1::Txtdwgname_Enter()
{
    // Pressing a disabled button does nothing: no search starts while one
    // runs or while the folder list is being built.
    Command1->click();
}

} // namespace kestrune
