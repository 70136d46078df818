// A stand-in for the root folder editor and the checklist window that records
// what the main window asks of them.
#pragma once

#include "settings/settings.h"
#include "ui/main/folderwindows.h"

#include <QStringList>

#include <functional>
#include <optional>

namespace kestrune {

class RecordingFolderWindows : public FolderWindows {
    Q_OBJECT
public:
    using FolderWindows::FolderWindows;

    QStringList calls;                       // "editor", "unload", "checklist modal", "checklist modeless"
    std::optional<QStringList> editorResult; // the root list the editor stores when it closes
    std::function<void()> duringEditor;      // runs while the "editor" is open
    bool loaded = false;

    void showRootEditor() override
    {
        calls.append(QStringLiteral("editor"));
        if (duringEditor)
            duringEditor();
        if (editorResult)
            settings::save(QStringLiteral("Dwgpath"), settings::writeRootList(*editorResult));
    }
    bool checklistLoaded() const override { return loaded; }
    void unloadChecklist() override
    {
        calls.append(QStringLiteral("unload"));
        loaded = false;
    }
    void showChecklist(Form1 *owner, bool modal) override
    {
        calls.append(modal ? QStringLiteral("checklist modal") : QStringLiteral("checklist modeless"));
        lastOwner = owner;
        loaded = true;
        if (modal)
            emit checklistHidden();
    }
    Form1 *lastOwner = nullptr;
};

} // namespace kestrune
