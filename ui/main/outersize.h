// The main window's outer size (frame and title bar included) as the
// settings store it: restored, kept while a window manager frames the
// window until the user resizes it, and stored back as it was read when it
// did not change.
#pragma once

#include <QList>
#include <QMargins>
#include <QSize>
#include <QString>

#include <functional>

class QWidget;

namespace kestrune {

class OuterSize {
public:
    // `relayout` runs when the frame's size became known or changed.
    OuterSize(QWidget *window, std::function<void()> relayout);

    // The stored width and height, in twips as text (either may be empty).
    void restore(const QString &width, const QString &height);
    // At the first showing: the stored size with the frame now known, the
    // window centred on its screen. watchFrame() after the first layout.
    void firstShown();
    void watchFrame();
    // From the window's resize and move events.
    void resized(const QSize &client);
    void frameMaybeChanged();

    // The outer size now, in twips.
    QSize twips() const;
    // Sets the outer width or height (twips), rounded up to whole pixels.
    void setWidthTw(double width);
    void setHeightTw(double height);
    // What to store: the text read when the size is the one restored,
    // else the normal (not minimised or maximised) outer size now.
    QString widthToStore() const;
    QString heightToStore() const;

private:
    void noteFrameMargins();
    void applyWanted();
    void resizeClient(const QSize &size);
    QSize normalOuterPixels() const;

    QWidget *m_window;
    std::function<void()> m_relayout;
    QMargins m_margins;            // the frame's, as last seen while visible
    // The stored outer size, in pixels (-1: none stored), and the texts it
    // was read from; until the user resizes the window it is the size kept.
    QSize m_wanted{-1, -1};
    QString m_loadedWidth;
    QString m_loadedHeight;
    QList<QSize> m_requestedSizes; // client sizes asked for by the window itself
    bool m_userSized = false;      // a size came that the window did not ask for
};

} // namespace kestrune
