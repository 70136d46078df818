// The root folder editor: the user's list of top folders, stored in Dwgpath
// whenever the window closes. It lives only while it is shown.
#pragma once

#include "ui/folders/folderdialog.h"

#include <QRect>
#include <QStringList>

#include <functional>

class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace kestrune {

class Frmsetpath : public FolderDialog {
    Q_OBJECT
public:
    explicit Frmsetpath(QWidget *parent = nullptr);
    ~Frmsetpath() override;

    // What stands for drives here: "/" first, then the other mount points
    // that hold user data, without a trailing separator.
    static QStringList mountedDrives();
    // Test seam: while set, the drive list comes from `source` instead.
    static void setDriveSource(std::function<QStringList()> source);

    QString lastDrive() const { return Lastdrive; }
    // The folder that Dir1 shows as its current one.
    QString dirPath() const { return m_dirPath; }

    void done(int result) override;

protected:

private:
    void Form_Load();
    void Form_Unload();
    void Drive1_Change();
    void Dir1_Click(QTreeWidgetItem *item);
    void Command1_Click();
    void Command2_Click();
    void applyLayout() override;
    void escapePressed() override;
    bool showFolder(const QString &path);

    QComboBox *Drive1;
    QTreeWidget *Dir1;
    QListWidget *List1;
    QLineEdit *Text1;
    QPushButton *Command1;
    QPushButton *Command2;
    QPushButton *Command3;

    QString Lastdrive;
    QString m_dirPath;
    bool m_unloaded = false;
};

} // namespace kestrune
