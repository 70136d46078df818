// The folder checklist window: the folders of Folderlist with a check mark
// each. "返回" keeps the checked ones in Folderlist; "保存到文件" stores them
// as a saved set. Leaving the window hides it, so its marks last until the
// main window unloads it.
#pragma once

#include "search/paths.h"

#include "ui/folders/folderdialog.h"

#include <QPointer>
#include <QRect>

class QCheckBox;
class QDateTime;
class QLabel;
class QLineEdit;
class QListView;
class QLocale;
class QPushButton;

namespace kestrune {

class ChecklistModel;

class frmSetsubpath : public FolderDialog {
    Q_OBJECT
public:
    // Loads the window from Folderlist, keeping a copy in Checklist. An
    // owner that is the main window gets the names of sets saved here.
    explicit frmSetsubpath(QWidget *owner = nullptr);
    ~frmSetsubpath() override;

    // The name proposed for a new set: the date and the time of day as the
    // locale writes them, then the seconds, joined by "-".
    static QString proposedSetName(const QDateTime &now, const QLocale &locale);

    // The component unloads the window: it is hidden at once and deleted
    // at once, or, while one of its handlers still runs (a cascade, a save,
    // a modal showing), when that handler has unwound.
    void unload();
    bool isUnloading() const { return m_unloading; }
    // Around a modal showing, which unload() must not delete from under.
    void beginModalShowing() { m_modalShowing = true; }
    void endModalShowing();

signals:
    // "返回" or the close box hid the window.
    void hiddenByUser();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void Form_Load();
    void List1_Click();
    void List1_ItemCheck(int row);
    void Command1_Click();
    void Command3_Click();
    void Command4_Click();
    void Command5_Click();
    void save();
    void cascade();
    void Txtfilter_Change();
    void escapePressed() override;
    bool busy() const;
    void unloadIfDue();
    void applyLayout() override;

    QLabel *Label1;
    QPushButton *Command3;
    QPushButton *Command4;
    QLineEdit *Txtfilter; // narrows the rows shown
    QListView *List1;
    ChecklistModel *m_marks; // the rows and their marks
    QPointer<QCheckBox> m_pinyin; // the owner's pinyin box, if any
    QLabel *Label2;
    QPushButton *Command5;
    QPushButton *Command1;

    int m_cascadeDepth = 0;
    int m_cascadeRuns = 0;
    int m_settledFolder = -1;    // a cascade from here would change nothing
    bool m_filtering = false;    // the rows change under the current entry, which is no click
    bool m_saving = false;
    bool m_modalShowing = false;
    bool m_unloading = false;
};

} // namespace kestrune
