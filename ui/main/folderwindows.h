// What the main window needs of the root folder editor and the folder
// checklist window. ui/folders implements it; the component installs it.
#pragma once

#include <QObject>

namespace kestrune {

class Form1;

class FolderWindows : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~FolderWindows() override = default;

    // Shows the root folder editor modally, with no owner; returns when it has
    // closed, Dwgpath then holding the edited list.
    virtual void showRootEditor() = 0;

    // The checklist window: whether it is loaded (possibly hidden), unloading
    // it, and showing it owned by `owner`, modally (returns when hidden) or
    // modeless (returns at once).
    virtual bool checklistLoaded() const = 0;
    virtual void unloadChecklist() = 0;
    virtual void showChecklist(Form1 *owner, bool modal) = 0;

signals:
    // The checklist window was hidden ("返回" or its close box) and the focus
    // goes back to its owner.
    void checklistHidden();
};

} // namespace kestrune
