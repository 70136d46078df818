#include "ui/folders/frmsetsubpath.h"

#include "i18n/language.h"
#include "ui/shared/module3.h"
#include "ui/shared/dialogs.h"
#include "platform/events.h"
#include "sets/setsfile.h"
#include "ui/folders/checklistmodel.h"
#include "ui/shared/componenticon.h"
#include "ui/main/form1.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QItemSelectionModel>
#include <QListView>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QShortcut>

#include <algorithm>
#include <exception>
#include <thread>

namespace kestrune {

namespace {

// Texts the user sees, in the user's language when read.
using Text = i18n::Text<frmSetsubpath>;
const Text kCaption{QT_TRANSLATE_NOOP("kestrune::frmSetsubpath", "搜索路径详细设置")};
const Text kNamePrompt{QT_TRANSLATE_NOOP("kestrune::frmSetsubpath", "请输入你想保存的名字:")};
const Text kNameTitle{QT_TRANSLATE_NOOP("kestrune::frmSetsubpath", "输入路径名字")};
const Text kOverwrite{QT_TRANSLATE_NOOP("kestrune::frmSetsubpath",
    "文件<Savedpath.ini>已存在,里面有设置好的路径,如果要复盖以前的路径,请点<Y>,否则请点<N>,"
    "将现有路径添加到文件中.")};
// The answers named as the question names them; in Chinese the system's 是 and 否.
const Text kReplace{QT_TRANSLATE_NOOP("kestrune::frmSetsubpath", "是(&Y)")};
const Text kAppend{QT_TRANSLATE_NOOP("kestrune::frmSetsubpath", "否(&N)")};
const Text kSaved{QT_TRANSLATE_NOOP("kestrune::frmSetsubpath", "当前所选择路径保存完成！保存在文件“Savedpath.ini”中!")};
const Text kBackupKept{QT_TRANSLATE_NOOP("kestrune::frmSetsubpath", "原来的路径已备份到“%1”。")};
const Text kNotSaved{QT_TRANSLATE_NOOP("kestrune::frmSetsubpath", "当前所选择路径没有保存！")};
const Text kReservedName{QT_TRANSLATE_NOOP("kestrune::frmSetsubpath", "名字“begin”用于分隔文件中的各组路径，请换一个名字。")};
const Text kCannotWrite{QT_TRANSLATE_NOOP("kestrune::frmSetsubpath", "无法写入文件：%1")};
const Text kSaving{QT_TRANSLATE_NOOP("kestrune::frmSetsubpath", "正在保存…")};
const Text kFilterHint{QT_TRANSLATE_NOOP("kestrune::frmSetsubpath", "筛选路径")};
const Text kFilterTip{QT_TRANSLATE_NOOP("kestrune::frmSetsubpath",
    "只显示包含所输入文字的路径（勾选了“拼音”时也按拼音）；隐藏的路径保留其勾选")};

// The filter box's least width, twips.
constexpr int kFilterMinWidth = 1200;

// The time of day as the locale writes it, without the time zone that Qt's
// long format adds.
QString localeTime(const QTime &time, const QLocale &locale)
{
    QString format = locale.timeFormat(QLocale::LongFormat);
    format.remove(QRegularExpression(QStringLiteral("\\s*t+\\s*")));
    return locale.toString(time, format.trimmed());
}

// Writes the set on a thread of its own: a save waits up to 10 s for
// another process's, and the window answers meanwhile (a local event loop,
// as a message box runs one) and shows that it waits.
std::optional<SetsWriteError> writeAnswering(QPushButton *button, const SetsFile &file,
                                             SetsFile::WriteMode mode, const QString &name,
                                             const PathList &folders, QByteArray *backup)
{
    const QPointer<QPushButton> shown(button);
    const QString caption = button->text();
    button->setText(kSaving);
    button->window()->setCursor(Qt::BusyCursor);
    std::optional<SetsWriteError> error;
    QEventLoop loop;
    std::thread writer([&] {
        error = file.write(mode, name, folders, backup);
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    writer.join();
    if (shown) {
        shown->window()->unsetCursor();
        shown->setText(caption);
    }
    return error;
}

} // namespace

frmSetsubpath::frmSetsubpath(QWidget *owner) : FolderDialog(owner)
{
    setObjectName(QStringLiteral("frmSetsubpath"));
    setWindowTitle(kCaption);
    setWindowIcon(componentIcon());
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);

    Label1 = new QLabel(tr("当前所有搜索路径"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Command3 = new QPushButton(tr("全部选择"), this);
    Command3->setObjectName(QStringLiteral("Command3"));
    Command4 = new QPushButton(tr("全不选择"), this);
    Command4->setObjectName(QStringLiteral("Command4"));
    List1 = new QListView(this);
    List1->setObjectName(QStringLiteral("List1"));
    m_marks = new ChecklistModel(List1);
    List1->setModel(m_marks);
    List1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    List1->setSelectionMode(QAbstractItemView::SingleSelection);
    // A scanned tree can hold a hundred thousand folders.
    List1->setUniformItemSizes(true);
    Label2 = new QLabel(tr("说明：请将不搜索的路径前勾去掉"), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setAutoFillBackground(false);
    QFont font;
    font.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("NSimSun")});
    font.setPointSize(12);
    Label2->setFont(font);
    QPalette palette = Label2->palette();
    palette.setColor(QPalette::WindowText, Qt::red);
    Label2->setPalette(palette);
    Command5 = new QPushButton(tr("保存到文件"), this);
    Command5->setObjectName(QStringLiteral("Command5"));
    Command1 = new QPushButton(tr("返回"), this);
    Command1->setObjectName(QStringLiteral("Command1"));
    // A QDialog makes its buttons answer Enter unless told otherwise.
    for (QPushButton *button : {Command1, Command3, Command4, Command5}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    setTabOrder(List1, Command1);
    setTabOrder(Command1, Command3);
    setTabOrder(Command3, Command4);
    setTabOrder(Command4, Command5);
    // Not in the system's window: the free end of the top row holds it, so
    // every control keeps its place; last in the tab order.
    Txtfilter = new QLineEdit(this);
    Txtfilter->setObjectName(QStringLiteral("Txtfilter"));
    Txtfilter->setPlaceholderText(kFilterHint);
    Txtfilter->setToolTip(kFilterTip);
    Txtfilter->setClearButtonEnabled(true);
    setTabOrder(Command5, Txtfilter);
    connect(new QShortcut(QKeySequence::Find, this), &QShortcut::activated, Txtfilter,
            [this] { Txtfilter->setFocus(Qt::ShortcutFocusReason); Txtfilter->selectAll(); });
    if (owner)
        m_pinyin = owner->findChild<QCheckBox *>(QStringLiteral("Chkpinyin"));

    // Twips; the resize rules change some of them.
    m_layout.place(Label1, {240, 240, 1695, 255});
    m_layout.place(Command3, {2040, 120, 975, 375});
    m_layout.place(Command4, {3000, 120, 975, 375});
    m_layout.place(List1, {120, 600, 6135, 2580});
    // The note keeps off the window's edge, and ends where the buttons start.
    m_layout.place(Label2, {60, 3240, 3660, 375});
    m_layout.place(Command5, {3720, 3240, 1215, 375});
    m_layout.place(Command1, {5040, 3240, 735, 375});
    resize(twips::toPixelsX(6375, this), twips::toPixelsY(3780, this));
    applyLayout();

    // A click is any user's change of the current entry (mouse or keyboard),
    // a click on an entry that is current already, and a toggled mark.
    connect(List1, &QAbstractItemView::clicked, this, &frmSetsubpath::List1_Click);
    connect(List1->selectionModel(), &QItemSelectionModel::currentRowChanged, this, &frmSetsubpath::List1_Click);
    connect(m_marks, &ChecklistModel::markToggled, this, &frmSetsubpath::List1_ItemCheck);
    connect(Command1, &QAbstractButton::clicked, this, &frmSetsubpath::Command1_Click);
    connect(Command3, &QAbstractButton::clicked, this, &frmSetsubpath::Command3_Click);
    connect(Command4, &QAbstractButton::clicked, this, &frmSetsubpath::Command4_Click);
    connect(Command5, &QAbstractButton::clicked, this, &frmSetsubpath::Command5_Click);
    connect(Txtfilter, &QLineEdit::textChanged, this, &frmSetsubpath::Txtfilter_Change);
    if (m_pinyin)
        connect(m_pinyin, &QCheckBox::toggled, this, &frmSetsubpath::Txtfilter_Change);

    Form_Load();
}

frmSetsubpath::~frmSetsubpath() = default;

void frmSetsubpath::Form_Load()
{
    Module3 &m = module3();
    for (const QByteArray &folder : std::as_const(m.Folderlist)) {
        if (!folder.isEmpty())
            m.Checklist.append(folder);
    }
    // The rows are Checklist itself, all checked; the window is not visible
    // yet, so this starts no cascade.
    m_marks->setFolders(m.Checklist);
    if (m_marks->rowCount() > 0)
        List1->setCurrentIndex(m_marks->index(0));
    Label1->setText(tr("当前共有%1条路径。").arg(m_marks->rowCount()));
    // From five digits on the count needs more room than the label has: the
    // two buttons beside it move right to make it.
    const int needed = twips::fromPixelsX(Label1->fontMetrics().horizontalAdvance(Label1->text()) + 2, this);
    if (const int shift = needed - m_layout[Label1].width(); shift > 0) {
        m_layout.setWidth(Label1, needed);
        m_layout.place(Command3, m_layout[Command3].translated(shift, 0));
        m_layout.place(Command4, m_layout[Command4].translated(shift, 0));
    }
}

void frmSetsubpath::Txtfilter_Change()
{
    // The current folder stays current while it is shown; a change of rows
    // is no click, so no cascade runs from it.
    const int current = m_marks->folderOfRow(List1->currentIndex().row());
    m_filtering = true;
    m_marks->setFilter(Txtfilter->text(), m_pinyin && m_pinyin->isChecked());
    const int row = m_marks->rowOfFolder(current);
    if (row >= 0) {
        List1->setCurrentIndex(m_marks->index(row));
        List1->scrollTo(m_marks->index(row));
    }
    m_filtering = false;
}

void frmSetsubpath::List1_ItemCheck(int row)
{
    m_settledFolder = -1;
    // A click on a check box toggles it without making its entry current;
    // the mark carries over from the entry that was toggled.
    if (row != List1->currentIndex().row())
        List1->setCurrentIndex(m_marks->index(row)); // runs the click
    else
        List1_Click();
}

void frmSetsubpath::List1_Click()
{
    if (m_filtering)
        return;
    QString failure;
    try {
        cascade();
    } catch (const std::exception &error) {
        failure = QString::fromLocal8Bit(error.what());
    }
    if (!failure.isEmpty())
        messageBox(this, failure, MsgIcon::None, MsgButtons::Ok);
}

void frmSetsubpath::cascade()
{
    if (!isVisible())
        return;
    // Folders, not rows: the cascade reaches the folders the filter hides,
    // as it would without one.
    const int from = m_marks->folderOfRow(List1->currentIndex().row());
    // The first entry is the root of a scanned tree and never carries over.
    if (from <= 0)
        return;
    QByteArray text = m_marks->folder(from);
    if (text.isEmpty())
        return;
    if (!text.endsWith('/'))
        text += '/';
    if (text == "/")
        return;
    // Nothing has changed a mark since the last cascade from here; a mouse
    // click reports the same change more than once.
    if (from == m_settledFolder)
        return;

    const QPointer<frmSetsubpath> self(this);
    EventPump letEventsRun;
    const int last = m_marks->folderCount() - 1;
    const int run = ++m_cascadeRuns;
    ++m_cascadeDepth;
    m_settledFolder = -1;
    for (int i = from; i <= last; ++i) {
        // Whole path components: "/r/a/" is not inside "/r/b/r/a/x".
        if (isSameOrAncestor(text, m_marks->folder(i)))
            m_marks->setFolderMark(i, m_marks->folderMark(from));
        letEventsRun();
        // Unloaded by a handler that ran meanwhile.
        if (!self)
            return;
        if (m_unloading)
            break;
    }
    --m_cascadeDepth;
    // A click that ran meanwhile, or an outer cascade still running, may set
    // other marks.
    if (m_cascadeRuns == run && m_cascadeDepth == 0)
        m_settledFolder = from;
    unloadIfDue();
}

void frmSetsubpath::Command3_Click()
{
    m_settledFolder = -1;
    m_marks->setAllMarks(Qt::Checked);
    List1->repaint();
}

void frmSetsubpath::Command4_Click()
{
    m_settledFolder = -1;
    m_marks->setAllMarks(Qt::Unchecked);
}

void frmSetsubpath::escapePressed()
{
    Command1->click();
}

void frmSetsubpath::Command1_Click()
{
    module3().Folderlist = m_marks->checkedFolders();
    hide();
    emit hiddenByUser();
}

QString frmSetsubpath::proposedSetName(const QDateTime &now, const QLocale &locale)
{
    return locale.toString(now.date(), QLocale::ShortFormat) + QLatin1Char('-')
           + localeTime(now.time(), locale) + QLatin1Char('-') + QString::number(now.time().second());
}

void frmSetsubpath::Command5_Click()
{
    const QPointer<frmSetsubpath> self(this);
    m_saving = true;
    Command5->setEnabled(false);
    save();
    if (!self)
        return;
    m_saving = false;
    Command5->setEnabled(true);
    unloadIfDue();
}

void frmSetsubpath::save()
{
    const QPointer<frmSetsubpath> self(this);

    InputRequest request;
    request.prompt = kNamePrompt;
    request.title = kNameTitle;
    request.defaultText = proposedSetName(QDateTime::currentDateTime(), QLocale::system());
    const QRect screenArea = screen() ? screen()->geometry() : QRect();
    request.position = QPoint(frameGeometry().left(),
                              screenArea.top() + screenArea.height() / 2 - twips::toPixelsY(500, this));
    const QString name = inputBox(this, request);
    if (!self)
        return;

    const SetsFile file = SetsFile::standard();
    bool rewrite = true;
    bool answeredYes = false;
    if (file.exists()) {
        // Enter appends, which loses nothing.
        const MsgAnswer answer = messageBox(this, kOverwrite, MsgIcon::None, MsgButtons::YesNoCancel,
                                            kComponentTitle, MsgAnswer::No, {kReplace, kAppend});
        if (!self)
            return;
        if (answer == MsgAnswer::Cancel)
            return;
        answeredYes = answer == MsgAnswer::Yes;
        rewrite = answeredYes;
    }
    if (name.isEmpty())
        return;

    const PathList folders = m_marks->checkedFolders();
    QByteArray backup;
    const std::optional<SetsWriteError> error = writeAnswering(
        Command5, file, rewrite ? SetsFile::WriteMode::Rewrite : SetsFile::WriteMode::Append, name, folders,
        &backup);
    if (!self)
        return;
    if (error) {
        // Said plainly rather than reported as saved; the file is as it was.
        Command5->setEnabled(true);
        const QString reason = error->code == SetsWriteError::ReservedName
                                   ? kReservedName
                                   : kCannotWrite.arg(error->detail);
        messageBox(this, kNotSaved + QLatin1Char('\n') + reason, MsgIcon::Stop);
        return;
    }
    // The selector learns the new name without running its click.
    if (auto *form = qobject_cast<Form1 *>(parentWidget()); form && form->savedSetMode())
        form->appendSetName(name, answeredYes);
    Command5->setEnabled(true);
    // The system's text, then where the file is (the component folder varies),
    // and the backup a replace kept.
    QString saved = kSaved + QLatin1Char('\n') + QFile::decodeName(file.path());
    if (!backup.isEmpty())
        saved += QLatin1Char('\n') + kBackupKept.arg(readableText(backup.mid(backup.lastIndexOf('/') + 1)));
    messageBox(this, saved, MsgIcon::Information);
}

bool frmSetsubpath::busy() const
{
    return m_cascadeDepth > 0 || m_saving || m_modalShowing;
}

void frmSetsubpath::unload()
{
    if (m_unloading)
        return;
    m_unloading = true;
    hide();
    // A box or a loop of ours may still be open on top of this window: the
    // handler that runs it deletes the window once it has unwound.
    if (!busy())
        delete this;
}

void frmSetsubpath::unloadIfDue()
{
    if (m_unloading && !busy())
        deleteLater();
}

void frmSetsubpath::endModalShowing()
{
    m_modalShowing = false;
    unloadIfDue();
}

void frmSetsubpath::closeEvent(QCloseEvent *event)
{
    if (m_unloading) {
        event->accept();
        return;
    }
    // The user leaves the window: it is hidden, not unloaded, and the marks
    // are applied only by a later "返回".
    event->ignore();
    hide();
    emit hiddenByUser();
}

void frmSetsubpath::applyLayout()
{
    if (isMinimized())
        return;
    const QSize outer = twips::outerSize(this);
    const int W = outer.width();
    const int H = outer.height();
    TwipsLayout &tw = m_layout;
    tw.setTop(Label2, H - tw[Label2].height() - 600, TwipsLayout::Refused);
    tw.setTop(Command5, tw[Label2].top());
    tw.setTop(Command1, tw[Command5].top());
    tw.setWidth(List1, W - 200);
    tw.setHeight(List1, tw[Label2].top() - tw[List1].top() - 100);
    // The filter box ends where the list does.
    const int filterLeft = tw[Command4].left() + tw[Command4].width() + 105;
    const int listRight = tw[List1].left() + tw[List1].width();
    tw.place(Txtfilter, {filterLeft, tw[Command4].top(), std::max(kFilterMinWidth, listRight - filterLeft),
                         tw[Command4].height()});
    tw.placeAll();

    // The buttons' right edges, and the filter box at its least width, stay
    // inside the client area, also under a window manager's frame.
    const int buttonsRight = std::max({tw[Command1].left() + tw[Command1].width(),
                                       tw[Command4].left() + tw[Command4].width(),
                                       filterLeft + kFilterMinWidth + W - listRight});
    const int frame = twips::fromPixelsX(twips::frameExtra(this).width(), this);
    twips::enforceMinimum(this, outer,
                          QSize(std::max(tw[Label2].left() + tw[Label2].width(), buttonsRight + frame), 3000));
}

} // namespace kestrune
