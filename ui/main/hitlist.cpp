#include "ui/main/hitlist.h"

#include "i18n/language.h"
#include "ui/shared/dialogs.h"
#include "platform/launch.h"
#include "search/paths.h"
#include "ui/main/hitmodel.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFontMetricsF>
#include <QFile>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QItemSelectionModel>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPointer>
#include <QStandardPaths>
#include <QToolTip>

#include <atomic>
#include <system_error>
#include <thread>

namespace kestrune {

namespace {

// Texts the user sees, in the user's language when read.
using Text = i18n::Text<HitMenu>;
const Text kOpen{QT_TRANSLATE_NOOP("kestrune::HitMenu", "打开")};
const Text kOpenReadOnly{QT_TRANSLATE_NOOP("kestrune::HitMenu", "以只读方式打开")};
const Text kShowInFolder{QT_TRANSLATE_NOOP("kestrune::HitMenu", "打开所在文件夹")};
const Text kCopyPath{QT_TRANSLATE_NOOP("kestrune::HitMenu", "复制完整路径")};
const Text kCopyName{QT_TRANSLATE_NOOP("kestrune::HitMenu", "复制文件名")};
const Text kCannotShowFolder{QT_TRANSLATE_NOOP("kestrune::HitMenu", "无法打开所在文件夹：没有可以显示它的文件管理器。")};

// How long a file manager or xdg-open may take to answer.
constexpr int kAnswerWithinMs = 10000;

std::atomic<int> g_showing{0};

bool isUtf8(const QByteArray &bytes)
{
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

QByteArray fileUri(const QByteArray &path)
{
    return "file://" + path.toPercentEncoding("/");
}

void putOnClipboard(const QString &text, const QByteArray &path)
{
    auto *data = new QMimeData;
    data->setText(text);
    // Text cannot hold every byte of a name; a URI can.
    if (!isUtf8(path))
        data->setData(QStringLiteral("text/uri-list"), fileUri(path) + "\r\n");
    QGuiApplication::clipboard()->setMimeData(data);
}

// The freedesktop file manager interface: opens the folder with the file selected.
bool showItemsOverDBus(const QByteArray &path)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QString::fromLatin1(fileUri(path))} << QString();
    return bus.call(call, QDBus::Block, kAnswerWithinMs).type() == QDBusMessage::ReplyMessage;
}

bool openFolderWithXdgOpen(const QByteArray &path)
{
    const QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (xdgOpen.isEmpty())
        return false;
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray folder = slash > 0 ? path.left(slash) : QByteArray("/");
    // Still running after the wait: it is showing the folder.
    return runDetached(QFile::encodeName(xdgOpen), folder, kAnswerWithinMs) <= 0;
}

} // namespace

// ---------------------------------------------------------------------------
// How a hit is shown

QString HitDelegate::elidePath(const QString &path, const QFontMetrics &metrics, int width)
{
    // Measured in fractions of a pixel, as the style lays the text out: a
    // path whole pixels call fitting may still be a fraction too wide.
    const QFontMetricsF f(metrics);
    if (f.horizontalAdvance(path) <= width)
        return path;
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString name = path.mid(slash + 1);
    const qreal nameWidth = f.horizontalAdvance(name);
    // A name too wide alone loses its middle; its end, the extension, stays.
    if (slash < 0 || nameWidth + f.horizontalAdvance(QStringLiteral("/…/")) > width)
        return f.elidedText(name, Qt::ElideMiddle, width);
    const QString folder = path.left(slash + 1);
    QString shown;
    // The pieces measured apart may be a little wider together.
    for (qreal room = width - nameWidth; room > 0; room -= 1) {
        shown = f.elidedText(folder, Qt::ElideMiddle, room) + name;
        if (f.horizontalAdvance(shown) <= width)
            return shown;
    }
    return f.elidedText(name, Qt::ElideMiddle, width);
}

namespace {

// The option and text rectangle a hit is drawn with.
QRect textRect(const QStyleOptionViewItem &option)
{
    const QWidget *widget = option.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    // The style keeps this margin on both sides of an item's text.
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    // The style's text rectangle is no wider than the text it is given:
    // asked with a text wider than any row, it is the room the row has.
    QStyleOptionViewItem wide(option);
    wide.text = QString(option.rect.width() + 1, QLatin1Char('M'));
    return style->subElementRect(QStyle::SE_ItemViewItemText, &wide, widget).adjusted(margin, 0, -margin, 0);
}

} // namespace

void HitDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    opt.text = elidePath(opt.text, opt.fontMetrics, textRect(opt).width());
    // Shortened here already: the style must not cut the end off as well.
    opt.textElideMode = Qt::ElideNone;
    const QWidget *widget = opt.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
}

QSize HitDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // A list row takes the list's width when the rows ask for less; with
    // uniform row sizes the first hit's width would otherwise be every row's.
    return QSize(1, QStyledItemDelegate::sizeHint(option, index).height());
}

QString HitDelegate::shownText(const QListView *list, int row)
{
    const QModelIndex index = list->model()->index(row, 0);
    QStyleOptionViewItem opt;
    opt.initFrom(list->viewport());
    opt.widget = list;
    opt.font = list->font();
    opt.fontMetrics = list->fontMetrics();
    opt.rect = list->visualRect(index);
    opt.features |= QStyleOptionViewItem::HasDisplay;
    opt.text = index.data(Qt::DisplayRole).toString();
    return elidePath(opt.text, opt.fontMetrics, textRect(opt).width());
}

bool HitDelegate::helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                            const QModelIndex &index)
{
    if (event->type() != QEvent::ToolTip || !index.isValid())
        return QStyledItemDelegate::helpEvent(event, view, option, index);
    // Every hit's full path, shortened on screen or not.
    QToolTip::showText(event->globalPos(), index.data(Qt::DisplayRole).toString(), view, view->visualRect(index));
    return true;
}

// ---------------------------------------------------------------------------
// The context menu

HitMenu::HitMenu(QListView *list, Handlers handlers)
    : QObject(list), m_list(list), m_handlers(std::move(handlers))
{
    m_list->installEventFilter(this);
    m_list->viewport()->installEventFilter(this);
}

QModelIndex HitMenu::selectedHit() const
{
    const QModelIndexList selected = m_list->selectionModel()->selectedIndexes();
    return selected.isEmpty() ? QModelIndex() : selected.first();
}

QByteArray HitMenu::selectedPath() const
{
    return selectedHit().data(HitModel::BytesRole).toByteArray();
}

bool HitMenu::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_list->viewport() && event->type() == QEvent::ContextMenu) {
        auto *menuEvent = static_cast<QContextMenuEvent *>(event);
        if (menuEvent->reason() == QContextMenuEvent::Mouse) {
            // The hit under the pointer is the one the menu is for.
            if (const QModelIndex index = m_list->indexAt(menuEvent->pos()); index.isValid()) {
                m_list->setCurrentIndex(index);
                popup(menuEvent->globalPos());
            }
            return true;
        }
    }
    if (watched != m_list)
        return false;
    if (event->type() == QEvent::ContextMenu) {
        popupAtHit(m_list->currentIndex());
        return true;
    }
    if (event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->matches(QKeySequence::Copy)) {
            if (const QByteArray path = selectedPath(); !path.isEmpty())
                copyPath(path);
            return true;
        }
        if (key->key() == Qt::Key_Menu || (key->key() == Qt::Key_F10 && key->modifiers() == Qt::ShiftModifier)) {
            popupAtHit(m_list->currentIndex());
            return true;
        }
    }
    return false;
}

void HitMenu::popupAtHit(QModelIndex index)
{
    if (!index.isValid())
        index = selectedHit();
    if (!index.isValid())
        return;
    m_list->setCurrentIndex(index);
    m_list->scrollTo(index);
    const QRect rect = m_list->visualRect(index);
    popup(m_list->viewport()->mapToGlobal(QPoint(rect.left() + rect.height(), rect.bottom())));
}

QMenu *HitMenu::popup(const QPoint &globalPos)
{
    if (m_menu && m_menu->isVisible())
        return m_menu;
    const QByteArray path = selectedPath();
    if (path.isEmpty())
        return nullptr;
    auto *menu = new QMenu(m_list);
    m_menu = menu;
    menu->setObjectName(QStringLiteral("List1Menu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const auto add = [this, menu](const QString &text, const char *name, auto handler) {
        QAction *action = menu->addAction(text);
        action->setObjectName(QLatin1String(name));
        // Queued: the menu is closed before a handler unloads the window.
        connect(action, &QAction::triggered, m_list, handler, Qt::QueuedConnection);
        return action;
    };
    QWidget *window = m_list->window();
    menu->setDefaultAction(add(kOpen, "Open", [this] { m_handlers.open(); }));
    add(kOpenReadOnly, "OpenReadOnly", [this] { m_handlers.openReadOnly(); });
    add(kShowInFolder, "ShowInFolder", [path, window] {
        showInFolder(path, window, [window] { messageBox(window, kCannotShowFolder, MsgIcon::Information); });
    });
    menu->addSeparator();
    add(kCopyPath, "CopyPath", [path] { copyPath(path); });
    add(kCopyName, "CopyName", [path] { copyName(path); });
    menu->popup(globalPos);
    return menu;
}

void HitMenu::copyPath(const QByteArray &path)
{
    putOnClipboard(readableText(path), path);
}

void HitMenu::copyName(const QByteArray &path)
{
    putOnClipboard(readableText(QByteArrayView(path).sliced(path.lastIndexOf('/') + 1)), path);
}

void HitMenu::showInFolder(const QByteArray &path, QObject *context, std::function<void()> failed)
{
    // Only the window's thread reads the guard.
    QPointer<QObject> guard(context);
    auto done = [guard, failed = std::move(failed)](bool shown) {
        if (!shown && guard)
            failed();
        g_showing.fetch_sub(1);
    };
    g_showing.fetch_add(1);
    auto work = [path, done]() mutable {
        const bool shown = showItemsOverDBus(path) || openFolderWithXdgOpen(path);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [done = std::move(done), shown] { done(shown); }, Qt::QueuedConnection);
    };
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error &) {
        done(false);
    }
}

int HitMenu::threadsRunning()
{
    return g_showing.load();
}

} // namespace kestrune
