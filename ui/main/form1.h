// The main search window.
#pragma once

#include <QDialog>

class QPushButton;
class QTimer;

namespace kestrune {

class FolderWindows;

class Form1 : public QDialog {
    Q_OBJECT
public:
    explicit Form1(FolderWindows *folderWindows = nullptr, QWidget *parent = nullptr);
    ~Form1() override;

    // Shows the window modally and returns once it has been unloaded.
    void showModalAndWait();

    // For the checklist window's "保存到文件": whether saved-set mode is on,
    // and adding a set name to the selector without running its click.
    bool savedSetMode() const;
    void appendSetName(const QString &name, bool clearFirst);

protected:
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void Cmdexit_Click();
    void Timer1_Timer();
    void unload();

    FolderWindows *m_folderWindows;
    QPushButton *Cmdexit;
    QTimer *Timer1;
    bool m_unloaded = false;
};

} // namespace kestrune
