// What the two folder windows have in common: no button answers Enter, Esc
// is "返回", and the resize rules run on every resize and at the first showing.
#pragma once

#include "i18n/language.h"
#include "ui/shared/twipslayout.h"

#include <QDialog>
#include <QSize>

class QTimer;

namespace kestrune {

class FolderDialog : public QDialog {
    Q_OBJECT
public:
    using QDialog::QDialog;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void moveEvent(QMoveEvent *event) override;

    virtual void applyLayout() = 0;
    // Esc: the window's "返回".
    virtual void escapePressed() = 0;

    TwipsLayout m_layout{this}; // the controls' places and sizes in twips, as last assigned

private:
    void frameMaybeChanged();

    // Constructed before the window's own controls, so their texts are in
    // the user's language.
    i18n::TranslationScope m_translation;

    QSize m_frameExtra;          // what the frame added when last looked at
    QTimer *m_frameWatch = nullptr;
    int m_frameLooks = 0;
    int m_framedAt = -1;         // the look that first found a frame
};

} // namespace kestrune
