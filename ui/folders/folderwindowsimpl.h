// The root folder editor and the folder checklist window, as the main window sees them.
#pragma once

#include "ui/main/folderwindows.h"

#include <QPointer>

namespace kestrune {

class frmSetsubpath;

class FolderWindowsImpl : public FolderWindows {
    Q_OBJECT
public:
    using FolderWindows::FolderWindows;
    ~FolderWindowsImpl() override;

    void showRootEditor() override;
    bool checklistLoaded() const override;
    void unloadChecklist() override;
    void showChecklist(Form1 *owner, bool modal) override;

    // The loaded checklist window, shown or hidden; null when not loaded.
    frmSetsubpath *checklist() const;

private:
    QPointer<frmSetsubpath> m_checklist;
};

} // namespace kestrune
