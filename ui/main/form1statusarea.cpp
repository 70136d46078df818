// Form1's status area (Label5): the status text, the note on work in
// progress under it, and the work scope that keeps the modes out of reach.
#include "ui/main/form1.h"

#include "ui/shared/module3.h"
#include "search/job.h"
#include "ui/main/statuslabel.h"
#include "ui/main/statustexts.h"
#include "ui/shared/twips.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>

namespace kestrune {

// ---------------------------------------------------------------------------
// The status area: Label5 shows the status text, and under it a note on
// work in progress (folders read so far, a folder that does not answer).

void Form1::setStatus(const QString &text)
{
    m_status = text;
    m_workNote.clear();
    Label5->setStatusText(m_status);
}

void Form1::setWorkNote(const QString &note, qsizetype pathFrom)
{
    if (note == m_workNote)
        return;
    m_workNote = note;
    if (note.isEmpty() || m_status.isEmpty()) {
        Label5->setStatusText(note.isEmpty() ? m_status : note);
        return;
    }
    // A folder that does not answer is named by its path, which may be
    // shortened in its middle to fit.
    const qsizetype noteStart = m_status.size() + 1;
    Label5->setStatusText(m_status + QLatin1Char('\n') + note, pathFrom >= 0 ? noteStart + pathFrom : -1);
}

QString Form1::scanStatus() const
{
    return status::scanDone(Check1->isChecked(), m_scanFound);
}

QString Form1::searchStatus(qsizetype found, qint64 ms, const JobAnswer &outcome, qint64 checkMs) const
{
    const Module3 &m = module3();
    // The area's width follows the window's, its height stays: a hint is
    // added only while the status fits also the smallest window.
    const QSizeF smallest(Label5->contentsRect().width()
                              - twips::toPixelsX(qMax(0, outerSizeTwips().width() - kMinWidthTw), this),
                          Label5->contentsRect().height());
    const QFont font = Label5->font();
    return status::searchDone(found, ms, outcome,
                              {Check1->isChecked(), m_scanFound, m.Folderlist, m.Checklist, checkMs,
                               [font, smallest](const QString &text) {
                                   return StatusLabel::fit(text, -1, font, smallest).fits;
                               }});
}

Form1::BusyScope::BusyScope(Form1 *form) : m_form(form)
{
    if (m_form->m_workDepth++ == 0 && !m_form->m_unloaded) {
        m_focus = QApplication::focusWidget();
        m_form->enableModes(false);
        m_movedTo = QApplication::focusWidget();
    }
}

Form1::BusyScope::~BusyScope()
{
    if (--m_form->m_workDepth != 0 || m_form->m_unloaded)
        return;
    m_form->enableModes(true);
    if (m_focus && m_focus != m_movedTo && QApplication::focusWidget() == m_movedTo && m_focus->isEnabled())
        m_focus->setFocus(Qt::OtherFocusReason);
}

void Form1::enableModes(bool enabled)
{
    Cbopath->setEnabled(enabled);
    Check1->setEnabled(enabled);
    Command3->setEnabled(enabled);
}


} // namespace kestrune
