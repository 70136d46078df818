// The large view of the selected drawing, opened on demand (Space in the
// hit list, a double-click on the preview box): a window as large as the
// screen allows. Space or Esc closes it; the keys that move along the hit
// list go to the list, so the view follows the selection.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QWidget>

namespace kestrune {

class LargePreview : public QWidget {
    Q_OBJECT
public:
    // A window of its own, kept above `owner` and closed with it.
    explicit LargePreview(QWidget *owner);

    // Shows the view for `drawing` (its name as the title), as large as the
    // owner's screen allows; the picture shown so far stays until another comes.
    void open(const QByteArray &drawing, const QString &title);
    const QByteArray &drawing() const { return m_drawing; }
    // The size a picture fills the view at, in device pixels.
    QSize pictureSize() const;
    // A picture larger than the view is made smaller to fit (its shape
    // kept); a smaller one is shown at its own size, centred, never blown up.
    // A null image: no picture.
    void showPicture(const QImage &image, const QString &facts);
    const QImage &picture() const { return m_picture; }
    // Where the picture is drawn, in the view's coordinates.
    QRect pictureRect() const;

signals:
    // The view was shown at another size: a picture of pictureSize() is wanted.
    void resized();
    // A key that moves along the hit list.
    void listKey(QKeyEvent *event);
    void closed();

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QByteArray m_drawing;
    QImage m_picture;
    QString m_facts;
};

} // namespace kestrune
