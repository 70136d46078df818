// List1, the hit list (a view over HitModel): how a hit is shown (its file name always whole, its
// full path as tooltip) and its context menu (right-click, the Menu key,
// Shift+F10) with Ctrl+C.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QStyledItemDelegate>

#include <functional>

class QListView;
class QMenu;

namespace kestrune {

// Draws a hit too long for the list with the middle of its folder part left
// out, so that the start of the path and the whole file name show.
class HitDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    // No width of its own: each row is as wide as the list, never wider.
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;

    // The text shown for `row` of `list` at its size now.
    static QString shownText(const QListView *list, int row);
    // `path` shortened to `width` pixels of `metrics`: the folder part in its
    // middle first; a file name that alone is too wide, in its middle.
    static QString elidePath(const QString &path, const QFontMetrics &metrics, int width);
};

class HitMenu : public QObject {
    Q_OBJECT
public:
    struct Handlers {
        std::function<void()> open;                // as "打开所选图形"
        std::function<void()> openReadOnly;        // as "以只读方式打开"
    };
    // Serves `list` (its parent) until it is destroyed.
    HitMenu(QListView *list, Handlers handlers);

    // The menu for the selected hit at `globalPos` (the one already open, if
    // any); null without a hit.
    QMenu *popup(const QPoint &globalPos);

    // Puts a hit's full path, or its file name, on the clipboard: as text
    // (its readable form), and where the bytes are not UTF-8 also the exact
    // path as text/uri-list.
    static void copyPath(const QByteArray &path);
    static void copyName(const QByteArray &path);

    // Shows the folder holding `path` with the file selected, off the
    // window's thread: the file manager's ShowItems over D-Bus, else the
    // folder through xdg-open; if neither can, `failed` runs on the thread
    // of `context` (while it exists).
    static void showInFolder(const QByteArray &path, QObject *context, std::function<void()> failed);
    // Threads still showing a folder: the component's code runs in them.
    static int threadsRunning();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QModelIndex selectedHit() const;
    QByteArray selectedPath() const;
    void popupAtHit(QModelIndex index);

    QListView *m_list;
    Handlers m_handlers;
    QPointer<QMenu> m_menu; // the one open now

};

} // namespace kestrune
