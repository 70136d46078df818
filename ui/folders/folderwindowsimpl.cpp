#include "ui/folders/folderwindowsimpl.h"

#include "ui/shared/module3.h"
#include "ui/folders/frmsetpath.h"
#include "ui/folders/frmsetsubpath.h"
#include "ui/main/form1.h"

namespace kestrune {

FolderWindowsImpl::~FolderWindowsImpl()
{
    unloadChecklist();
}

void FolderWindowsImpl::showRootEditor()
{
    // Loaded afresh for each showing; closing it stores Dwgpath.
    Frmsetpath editor;
    editor.exec();
}

frmSetsubpath *FolderWindowsImpl::checklist() const
{
    return m_checklist;
}

bool FolderWindowsImpl::checklistLoaded() const
{
    return m_checklist && !m_checklist->isUnloading();
}

void FolderWindowsImpl::unloadChecklist()
{
    if (!m_checklist)
        return;
    frmSetsubpath *window = m_checklist;
    m_checklist = nullptr;
    disconnect(window, nullptr, this, nullptr);
    window->unload();
}

void FolderWindowsImpl::showChecklist(Form1 *owner, bool modal)
{
    // An empty Checklist means Folderlist was replaced since the window was
    // filled: a window left loaded would offer another tree's folders.
    if (m_checklist && module3().Checklist.isEmpty())
        unloadChecklist();
    if (!m_checklist) {
        m_checklist = new frmSetsubpath(owner);
        connect(m_checklist, &frmSetsubpath::hiddenByUser, this, &FolderWindows::checklistHidden);
    } else if (m_checklist->parentWidget() != owner) {
        m_checklist->setParent(owner, m_checklist->windowFlags());
    }

    frmSetsubpath *window = m_checklist;
    if (!modal) {
        window->setWindowModality(Qt::NonModal);
        window->show();
        window->raise();
        window->activateWindow();
        return;
    }
    // Modality only takes effect when the window is shown anew.
    if (window->isVisible())
        window->hide();
    const QPointer<frmSetsubpath> guard(window);
    window->beginModalShowing();
    window->exec();
    if (guard)
        window->endModalShowing();
}

} // namespace kestrune
