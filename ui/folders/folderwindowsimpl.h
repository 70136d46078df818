// The root folder editor and the folder checklist window, as the main window sees them.
#pragma once

#include "ui/main/folderwindows.h"

namespace kestrune {

class FolderWindowsImpl : public FolderWindows {
    Q_OBJECT
public:
    using FolderWindows::FolderWindows;
    void showRootEditor() override {}
    bool checklistLoaded() const override { return false; }
    void unloadChecklist() override {}
    void showChecklist(Form1 *, bool) override {}
};

} // namespace kestrune
