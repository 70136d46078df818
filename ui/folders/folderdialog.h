// What the two folder windows have in common: no button answers Enter or
// Esc, and the resize rules run on every resize and at the first showing.
#pragma once

#include <QDialog>

namespace kestrune {

class FolderDialog : public QDialog {
    Q_OBJECT
public:
    using QDialog::QDialog;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

    virtual void applyLayout() = 0;
};

} // namespace kestrune
