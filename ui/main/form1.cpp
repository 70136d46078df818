#include "ui/main/form1.h"

#include "ui/shared/module3.h"
#include "i18n/language.h"
#include "ui/shared/dialogs.h"
#include "platform/events.h"
#include "preview/preview.h"
#include "search/job.h"
#include "search/scan.h"
#include "search/search.h"
#include "sets/setsfile.h"
#include "settings/settings.h"
#include "ui/shared/componenticon.h"
#include "ui/main/folderwindows.h"
#include "ui/main/hitlist.h"
#include "ui/main/hitmodel.h"
#include "ui/main/outersize.h"
#include "ui/main/previewfetcher.h"
#include "ui/main/searchsession.h"
#include "ui/main/statuslabel.h"
#include "ui/main/statustexts.h"
#include "ui/shared/twips.h"
#include "ui/shared/twipslayout.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalBlocker>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>

namespace kestrune {

namespace {

// Texts the user sees, each in one place, in the user's language when read.
using Text = i18n::Text<Form1>;
const Text kCaption{QT_TRANSLATE_NOOP("kestrune::Form1", "查找图形")};
const Text kInfoLine{QT_TRANSLATE_NOOP("kestrune::Form1", "按文件名查找所选路径下的图形，双击结果即可打开。")};
const Text kScanning{QT_TRANSLATE_NOOP("kestrune::Form1", "正在查找所有目录...")};
const Text kSetLoaded{QT_TRANSLATE_NOOP("kestrune::Form1", "已加载保存的路径。")};
const Text kSetNotFound{QT_TRANSLATE_NOOP("kestrune::Form1", "没有找到保存的路径：%1。")};
const Text kSearching{QT_TRANSLATE_NOOP("kestrune::Form1", "正在查找，请稍候...")};
const Text kNoRootsHint{QT_TRANSLATE_NOOP("kestrune::Form1", "还没有搜索路径，请点击“添加/删除路径”添加。")};
const Text kHitGone{QT_TRANSLATE_NOOP("kestrune::Form1", "找不到该图形，它可能已被移动或删除：\n%1")};
const Text kNoSetsFile{QT_TRANSLATE_NOOP("kestrune::Form1", "你还没有保存过路径，请在“路径详细设置”中保存！")};
const Text kNoRoots{QT_TRANSLATE_NOOP("kestrune::Form1", "路径还没有设置，请进行设置！")};
const Text kNoName{QT_TRANSLATE_NOOP("kestrune::Form1", "请输入要搜索的文件名！")};
const Text kNoNameTitle{QT_TRANSLATE_NOOP("kestrune::Form1", "输入文件名")};
const Text kNoPath{QT_TRANSLATE_NOOP("kestrune::Form1", "请选择搜索路径！")};
const Text kNoPathTitle{QT_TRANSLATE_NOOP("kestrune::Form1", "路径选择")};
const Text kNoSelection{QT_TRANSLATE_NOOP("kestrune::Form1", "请选择要打开的图形！")};

// Settings keys.
const QString kOldDwgName = QStringLiteral("olddwgname");
const QString kOpenWhileOne = QStringLiteral("openwhileone");
const QString kPinyin = QStringLiteral("pinyin");
const QString kFrmWidth = QStringLiteral("frmwidth");
const QString kFrmHeight = QStringLiteral("frmheight");
const QString kSDwgpath = QStringLiteral("sDwgpath");
const QString kUseSaveDwgpath = QStringLiteral("usesaveDwgpath");

// The designed client area.
constexpr int kDesignWidthTw = 7920;
constexpr int kDesignHeightTw = 5580;

// The status area takes the whole band above "查找内容" (at 840) and reaches
// to the frame's right edge: its texts run to four lines at the designed size.
constexpr int kStatusTopTw = 45;
constexpr int kStatusHeightTw = 840 - kStatusTopTw;
constexpr int kStatusRightGapTw = 60;


QPushButton *makeButton(const QString &caption, QWidget *parent)
{
    auto *b = new QPushButton(caption, parent);
    // No button answers Enter: Enter belongs to the search box alone.
    b->setAutoDefault(false);
    b->setDefault(false);
    return b;
}

} // namespace

Form1::Form1(FolderWindows *folderWindows, QWidget *parent)
    : QDialog(parent), m_folderWindows(folderWindows)
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(kCaption);
    setWindowIcon(componentIcon());
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    setSizeGripEnabled(false);
    createControls();
    m_session = new SearchSession(
        {[] { QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents); },
         [this] { return m_unloaded; }, [this] { return Cancelflag; },
         [this](const QString &note, qsizetype pathFrom) { setWorkNote(note, pathFrom); },
         [this](JobAnswer answer) { Checkended(std::move(answer)); }},
        this);
    m_preview = new PreviewFetcher(this);
    connect(m_preview, &PreviewFetcher::ready, this, &Form1::Previewready);
    resize(twips::toPixelsX(kDesignWidthTw, this), twips::toPixelsY(kDesignHeightTw, this));

    connect(Cbopath, &QComboBox::activated, this, [this](int) { Cbopath_Click(); });
    connect(Check1, &QAbstractButton::toggled, this, [this](bool) { Check1_Click(); });
    connect(Command1, &QAbstractButton::clicked, this, &Form1::Command1_Click);
    connect(Command2, &QAbstractButton::clicked, this, &Form1::Command2_Click);
    connect(Command3, &QAbstractButton::clicked, this, &Form1::Command3_Click);
    connect(Command4, &QAbstractButton::clicked, this, &Form1::Command4_Click);
    connect(Command6, &QAbstractButton::clicked, this, &Form1::Command6_Click);
    connect(Cmdexit, &QAbstractButton::clicked, this, &Form1::Cmdexit_Click);
    connect(Timer1, &QTimer::timeout, this, &Form1::Timer1_Timer);
    connect(List1->selectionModel(), &QItemSelectionModel::selectionChanged, this, &Form1::Updatepreview);
    connect(List1, &QAbstractItemView::doubleClicked, this, &Form1::List1_DblClick);
    connect(Chkshowbmp, &QAbstractButton::toggled, this, [this](bool) { Updatepreview(); });
    connect(Txtdwgname, &QLineEdit::returnPressed, this, &Form1::Txtdwgname_Enter);
    Txtdwgname->installEventFilter(this);
    List1->installEventFilter(this);
    if (m_folderWindows) {
        // The checklist window gives the focus back when it hides.
        connect(m_folderWindows, &FolderWindows::checklistHidden, this, &Form1::queueActivate,
                Qt::QueuedConnection);
    }

    Form_Load();
}

Form1::~Form1() = default;

void Form1::createControls()
{
    Label4 = new QLabel(tr("搜索路径"), this);
    m_layout.place(Label4, {120, 240, 735, 255});

    Cbopath = new QComboBox(this);
    Cbopath->setEditable(false);
    m_layout.place(Cbopath, {960, 240, 3975, 300});

    Command6 = makeButton(tr("路径详细设置"), this);
    m_layout.place(Command6, {5040, 240, 1335, 375});
    Command3 = makeButton(tr("添加/删除路径"), this);
    m_layout.place(Command3, {6480, 240, 1335, 375});

    Frafile = new QGroupBox(tr("文件"), this);
    m_layout.place(Frafile, {120, 720, 3495, 2055});
    List1 = new QListView(Frafile);
    // The engine's hit list itself; a row's text is made when it is shown.
    m_hitModel = new HitModel(List1);
    List1->setModel(m_hitModel);
    List1->setEditTriggers(QAbstractItemView::NoEditTriggers);
    List1->setSelectionMode(QAbstractItemView::SingleSelection);
    // Every row is one line; with uniform sizes a list of 100,000 hits
    // appears at once instead of measuring each row.
    List1->setUniformItemSizes(true);
    // The file name stays whole, the full path shows as tooltip.
    List1->setItemDelegate(new HitDelegate(List1));
    // The context menu and Ctrl+C: ui/main/hitlist.cpp.
    new HitMenu(List1, {[this] { Command2->click(); }, [this] { Command4->click(); }});
    m_layout.place(List1, {0, 240, 5055, 2400});

    Frame2 = new QGroupBox(this);
    m_layout.place(Frame2, {0, 3000, 4935, 2055});
    Chkshowbmp = new QCheckBox(tr("显示预览图像"), Frame2);
    Chkshowbmp->setChecked(true);
    m_layout.place(Chkshowbmp, {240, 240, 1695, 255});
    Image1 = new QLabel(Frame2);
    Image1->setFrameStyle(QFrame::Box | QFrame::Plain);
    Image1->setScaledContents(true); // stretched to the box, aspect ratio not kept
    m_layout.place(Image1, {120, 480, 2415, 1455});
    Label5 = new StatusLabel(Frame2);
    m_layout.place(Label5, {2520, kStatusTopTw, 2415, kStatusHeightTw});
    Label2 = new QLabel(tr("查找内容"), Frame2);
    m_layout.place(Label2, {2640, 840, 855, 255});
    Txtdwgname = new QLineEdit(Frame2);
    m_layout.place(Txtdwgname, {2640, 1080, 2055, 375});
    Command1 = makeButton(tr("开始查找"), Frame2);
    m_layout.place(Command1, {2640, 1560, 975, 375});
    Cmdexit = makeButton(tr("退出"), Frame2);
    m_layout.place(Cmdexit, {3720, 1560, 975, 375});

    Frame1 = new QGroupBox(tr("查询设置"), this);
    m_layout.place(Frame1, {5160, 3000, 1815, 2055});
    Check1 = new QCheckBox(tr("使用保存的路径"), Frame1);
    m_layout.place(Check1, {120, 360, 1575, 255});
    Label1 = new QLabel(tr("后缀名"), Frame1);
    m_layout.place(Label1, {120, 720, 735, 255});
    Txtfil = new QLineEdit(QStringLiteral("dwg"), Frame1);
    m_layout.place(Txtfil, {840, 720, 615, 270});
    Chkone = new QCheckBox(tr("一个直接打开"), Frame1);
    // 180 twips clip the check box's indicator: it gets the height that its
    // indicator and text need, down to Command2's top at the most.
    m_layout.place(Chkone, {120, 1080, 1455,
                            std::clamp(twips::fromPixelsY(Chkone->sizeHint().height(), this), 180, 1320 - 1080)});
    Command2 = makeButton(tr("打开所选图形"), Frame1);
    Command2->setEnabled(false);
    m_layout.place(Command2, {120, 1320, 1575, 375});
    Command4 = makeButton(tr("以只读方式打开"), Frame1);
    Command4->setEnabled(false);
    m_layout.place(Command4, {120, 1680, 1575, 375});
    Chkfull = new QCheckBox(tr("完全匹配"), Frame1);
    Chkfull->setVisible(false);
    m_layout.place(Chkfull, {1320, 0, 1095, 255});
    // The one free place of the window: past the end of Chkshowbmp's
    // caption, above Image1 and left of Label5. Like its neighbours it keeps
    // its place in Frame2 whatever the window's size.
    Chkpinyin = new QCheckBox(tr("拼音"), Frame2);
    Chkpinyin->setToolTip(tr("也按拼音查找中文文件名，如 jzpm 或 jianzhu 可找到“建筑平面图”"));
    m_layout.place(Chkpinyin, {1785, 240, 735, 240});

    Label3 = new QLabel(kInfoLine, this);
    m_layout.place(Label3, {120, 5280, 6495, 255});

    Timer1 = new QTimer(this);
    Timer1->setInterval(10);

    const std::pair<QObject *, const char *> names[] = {
        {Label4, "Label4"},   {Cbopath, "Cbopath"},       {Command6, "Command6"},
        {Command3, "Command3"}, {Frafile, "Frafile"},     {List1, "List1"},
        {Frame2, "Frame2"},   {Chkshowbmp, "Chkshowbmp"}, {Image1, "Image1"},
        {Label5, "Label5"},   {Label2, "Label2"},         {Txtdwgname, "Txtdwgname"},
        {Command1, "Command1"}, {Cmdexit, "Cmdexit"},     {Frame1, "Frame1"},
        {Check1, "Check1"},   {Label1, "Label1"},         {Txtfil, "Txtfil"},
        {Chkone, "Chkone"},   {Command2, "Command2"},     {Command4, "Command4"},
        {Chkfull, "Chkfull"}, {Label3, "Label3"},         {Timer1, "Timer1"},
        {Chkpinyin, "Chkpinyin"},
    };
    for (const auto &[object, name] : names)
        object->setObjectName(QLatin1String(name));

    // The tab order over the whole window; labels and frames take no focus.
    QWidget *const tabOrder[] = {List1,      Command1, Txtfil,   Command2, Chkshowbmp,
                                 Cbopath,    Command3, Txtdwgname, Command4, Cmdexit,
                                 Command6,   Check1,   Chkone,   Chkpinyin};
    for (size_t i = 1; i < std::size(tabOrder); ++i)
        setTabOrder(tabOrder[i - 1], tabOrder[i]);
}

QRect Form1::twipsGeometry(const QWidget *control) const
{
    return twips::fromPixels(control->geometry(), this);
}

bool Form1::previewInFlight() const
{
    return m_preview->inFlight();
}

QByteArray Form1::hitBytes(int row) const
{
    return m_hitModel->bytesAt(row);
}

int Form1::selectedRow() const
{
    const QModelIndexList selected = List1->selectionModel()->selectedIndexes();
    return selected.isEmpty() ? -1 : selected.first().row();
}

void Form1::selectRow(int row)
{
    List1->setCurrentIndex(m_hitModel->index(row));
}

// ---------------------------------------------------------------------------
// Showing, loading, unloading

void Form1::showModalAndWait()
{
    if (m_unloaded)
        return;
    setWindowModality(Qt::ApplicationModal);
    QEventLoop loop;
    connect(this, &QDialog::finished, &loop, &QEventLoop::quit);
    show();
    if (!m_unloaded)
        loop.exec();
}

void Form1::Form_Load()
{
    Lastroot.clear();
    Cancelflag = false;
    Txtdwgname->setText(settings::get(kOldDwgName, QString()));
    // Chkone's click has no handler, so nothing runs here.
    Chkone->setChecked(settings::checkValue(settings::get(kOpenWhileOne, QStringLiteral("0"))) != 0);
    Chkpinyin->setChecked(settings::checkValue(settings::get(kPinyin, QStringLiteral("0"))) != 0);

    // The saved size is the outer size.
    m_outer.restore(settings::get(kFrmWidth, QString()), settings::get(kFrmHeight, QString()));
    module3().Checklist.clear();
}

void Form1::Form_Unload()
{
    if (m_unloaded)
        return;
    m_unloaded = true;
    Timer1->stop();
    dropCheck();
    m_preview->stop();
    // A window still at the size it was opened with stores the value it was
    // opened with, exactly; any other size is stored as it is now.
    const QString width = m_outer.widthToStore();
    const QString height = m_outer.heightToStore();
    // Gone from the screen at once; the settings store may take a moment.
    hide();
    settings::save({{kOpenWhileOne, Chkone->isChecked() ? QStringLiteral("1") : QStringLiteral("0")},
                    {kPinyin, Chkpinyin->isChecked() ? QStringLiteral("1") : QStringLiteral("0")},
                    {kSDwgpath, Cbopath->currentText()},
                    {kOldDwgName, Txtdwgname->text()},
                    {kFrmWidth, width},
                    {kFrmHeight, height}});
    module3().Scandone = false;
    if (m_folderWindows)
        m_folderWindows->unloadChecklist();
    done(QDialog::Rejected);
}

void Form1::closeEvent(QCloseEvent *event)
{
    // The close box unloads at once: no Cancelflag, no timer.
    Form_Unload();
    event->accept();
}

void Form1::reject()
{
    // QDialog's own ways of rejecting (Esc) must go through Exit.
    if (!m_unloaded)
        Cmdexit->click();
}

void Form1::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
        if (!m_unloaded)
            Cmdexit->click();
        event->accept();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // No default button: Enter outside the search box presses nothing.
        event->accept();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

void Form1::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (m_shownOnce)
        return;
    m_shownOnce = true;
    m_outer.firstShown();
    // The first layout pass: the resize that showing delivers came while the
    // window was not yet visible.
    applyLayout();
    m_outer.watchFrame();
    queueActivate();
}

// ---------------------------------------------------------------------------
// Layout

QSize Form1::outerSizeTwips() const
{
    return m_outer.twips();
}

void Form1::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    m_outer.resized(event->size());
    applyLayout();
}

void Form1::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    // Restoring a minimised window brings no resize when its size did not
    // change, yet it must be laid out (and held to the minimum) again.
    if (event->type() == QEvent::WindowStateChange && !isMinimized())
        applyLayout();
}

void Form1::moveEvent(QMoveEvent *event)
{
    QDialog::moveEvent(event);
    m_outer.frameMaybeChanged();
}

void Form1::applyLayout()
{
    if (!isVisible() || m_layoutDepth > 4)
        return;
    ++m_layoutDepth;
    const auto W = [this] { return outerSizeTwips().width(); };
    const auto H = [this] { return outerSizeTwips().height(); };
    TwipsLayout &tw = m_layout;
    tw.setWidth(Frafile, W() - 300);                                               // 1
    tw.setTop(Frame2, H() - tw[Frame2].height() - 900);                            // 2
    tw.setTop(Frame1, tw[Frame2].top());                                           // 3
    tw.setHeight(Frafile, tw[Frame2].top() - tw[Frafile].top() - 100);             // 4
    tw.setWidth(List1, tw[Frafile].width() - 100);                                 // 5
    tw.setHeight(List1, tw[Frafile].height() - 250);                               // 6
    tw.setLeft(Frame1, W() - tw[Frame1].width() - 300);                            // 7
    tw.setWidth(Frame2, tw[Frame1].left() - 200);                                  // 8
    tw.setLeft(Txtdwgname, tw[Image1].width() + 200);                              // 9
    tw.setWidth(Txtdwgname, tw[Frame2].width() - tw[Txtdwgname].left() - 200);     // 10
    tw.setLeft(Label2, tw[Txtdwgname].left());                                     // 11
    tw.setLeft(Command1, tw[Txtdwgname].left());                                   // 12
    tw.setLeft(Cmdexit, tw[Frame2].width() - tw[Cmdexit].width() - 200);           // 13
    tw.setLeft(Command3, W() - tw[Command3].width() - 250);                        // 14
    tw.setLeft(Command6, tw[Command3].left() - tw[Command6].width() - 100);        // 15
    tw.setWidth(Cbopath, tw[Command6].left() - tw[Cbopath].left() - 100);          // 16
    tw.setLeft(Label5, tw[Txtdwgname].left());                                     // 17
    tw.setWidth(Label5, tw[Frame2].width() - tw[Label5].left() - kStatusRightGapTw); // 18
    tw.setTop(Label3, H() - tw[Label3].height() - 550);                            // 19
    // The minimum outer size; a minimised or maximised window refuses it.
    const bool sizable = !isMinimized() && !isMaximized() && !isFullScreen();
    if (sizable && W() < kMinWidthTw)                                              // 20
        m_outer.setWidthTw(kMinWidthTw);
    if (sizable && H() < kMinHeightTw)                                             // 21
        m_outer.setHeightTw(kMinHeightTw);
    --m_layoutDepth;
}

// ---------------------------------------------------------------------------
// Selector and modes

void Form1::selectCbopathIndex(int index)
{
    if (index < 0 || index >= Cbopath->count())
        return;
    {
        QSignalBlocker block(Cbopath);
        Cbopath->setCurrentIndex(index);
    }
    Cbopath_Click();
}

bool Form1::selectCbopathText(const QString &text)
{
    // Paths are case-sensitive, so is the lookup.
    const int index = text.isEmpty() ? -1 : Cbopath->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0) {
        // No such entry: nothing is selected and nothing runs.
        QSignalBlocker block(Cbopath);
        Cbopath->setCurrentIndex(-1);
        return false;
    }
    selectCbopathIndex(index);
    return true;
}

void Form1::clearCbopath()
{
    QSignalBlocker block(Cbopath);
    Cbopath->clear();
}

void Form1::addCbopathItems(const QStringList &items)
{
    QSignalBlocker block(Cbopath);
    const bool hadSelection = Cbopath->currentIndex() >= 0;
    Cbopath->addItems(items);
    // A non-editable combo box makes the first item added to an empty box
    // current; a fill must leave it without a selection and an empty text.
    if (!hadSelection)
        Cbopath->setCurrentIndex(-1);
}

bool Form1::savedSetMode() const
{
    return Check1->isChecked();
}

void Form1::appendSetName(const QString &name, bool clearFirst)
{
    if (clearFirst)
        clearCbopath();
    addCbopathItems({name});
}

// ---------------------------------------------------------------------------
// The status area: Label5 shows the status text, and under it a note on
// work in progress (folders read so far, a folder that does not answer).

void Form1::setStatus(const QString &text)
{
    m_status = text;
    m_workNote.clear();
    Label5->setStatusText(m_status);
}

void Form1::setWorkNote(const QString &note, qsizetype pathFrom)
{
    if (note == m_workNote)
        return;
    m_workNote = note;
    if (note.isEmpty() || m_status.isEmpty()) {
        Label5->setStatusText(note.isEmpty() ? m_status : note);
        return;
    }
    // A folder that does not answer is named by its path, which may be
    // shortened in its middle to fit.
    const qsizetype noteStart = m_status.size() + 1;
    Label5->setStatusText(m_status + QLatin1Char('\n') + note, pathFrom >= 0 ? noteStart + pathFrom : -1);
}

QString Form1::scanStatus() const
{
    return status::scanDone(Check1->isChecked(), m_scanFound);
}

QString Form1::searchStatus(qsizetype found, qint64 ms, const JobAnswer &outcome) const
{
    const Module3 &m = module3();
    // The area's width follows the window's, its height stays: a hint is
    // added only while the status fits also the smallest window.
    const QSizeF smallest(Label5->contentsRect().width()
                              - twips::toPixelsX(qMax(0, outerSizeTwips().width() - kMinWidthTw), this),
                          Label5->contentsRect().height());
    const QFont font = Label5->font();
    return status::searchDone(found, ms, outcome,
                              {Check1->isChecked(), m_scanFound, m.Folderlist, m.Checklist,
                               [font, smallest](const QString &text) {
                                   return StatusLabel::fit(text, -1, font, smallest).fits;
                               }});
}

Form1::BusyScope::BusyScope(Form1 *form) : m_form(form)
{
    if (m_form->m_workDepth++ == 0 && !m_form->m_unloaded)
        m_form->enableModes(false);
}

Form1::BusyScope::~BusyScope()
{
    if (--m_form->m_workDepth == 0 && !m_form->m_unloaded)
        m_form->enableModes(true);
}

void Form1::enableModes(bool enabled)
{
    Cbopath->setEnabled(enabled);
    Check1->setEnabled(enabled);
    Command3->setEnabled(enabled);
}

void Form1::queueActivate()
{
    QMetaObject::invokeMethod(this, &Form1::Form_Activate, Qt::QueuedConnection);
}

void Form1::Form_Activate()
{
    // Nothing reloads under a running scan, set load or search.
    if (m_unloaded || m_activating || isBusy() || !isVisible())
        return;
    m_activating = true;
    QCoreApplication::processEvents();
    if (!m_unloaded && !isBusy() && !module3().Scandone) {
        // Mode switch runs here when the value changes.
        Check1->setChecked(settings::checkValue(settings::get(kUseSaveDwgpath, QStringLiteral("0"))) != 0);
        if (!m_unloaded && !Check1->isChecked())
            Loadrootlist();
        if (!m_unloaded) {
            Txtdwgname->setFocus();
            Txtdwgname->selectAll();
        }
    }
    m_activating = false;
}

void Form1::Loadrootlist()
{
    if (m_unloaded)
        return;
    const QStringList roots = settings::loadRootList();
    clearCbopath();
    addCbopathItems(roots);
    if (roots.isEmpty())
        setStatus(kNoRootsHint); // a first run: nothing else tells what to do
    const QString saved = settings::get(kSDwgpath, QString());
    selectCbopathText(Lastroot.isEmpty() ? saved : Lastroot);
    if (m_unloaded)
        return;
    if (Cbopath->currentText().isEmpty() && Cbopath->count() > 0)
        selectCbopathIndex(0);
}

void Form1::Cbopath_Click()
{
    if (m_unloaded)
        return;
    const BusyScope busy(this);
    QCoreApplication::processEvents();
    if (m_unloaded)
        return;
    Module3 &m = module3();
    m.Scandone = false;
    Command1->setEnabled(false);
    Command6->setEnabled(false);
    if (Check1->isChecked()) {
        dropCheck();
        const SetsFile sets = SetsFile::standard();
        if (!sets.exists()) {
            messageBox(this, kNoSetsFile, MsgIcon::Information);
            if (!m_unloaded)
                Check1->setChecked(false); // back to root mode: it reselects a root
            if (!m_unloaded && m_folderWindows)
                m_folderWindows->showChecklist(this, false);
            return;
        }
        EventPump pump;
        const std::optional<PathList> folders =
            sets.load(Cbopath->currentText(), SetsReadHooks{[&pump] { pump(); }});
        if (m_unloaded)
            return;
        m.Checklist.clear();
        if (folders) {
            m.Folderlist = *folders;
            setStatus(kSetLoaded);
        } else {
            // Rewritten since the list was read: the last set's folders are
            // no answer. With nothing selected, a search asks for a path.
            m.Folderlist.clear();
            setStatus(kSetNotFound.arg(Cbopath->currentText()));
            QSignalBlocker block(Cbopath);
            Cbopath->setCurrentIndex(-1);
        }
        m.Scandone = true;
    } else {
        Scanfolders();
        if (m_unloaded)
            return;
    }
    Command1->setEnabled(true);
    Command6->setEnabled(true);
    Txtdwgname->setFocus();
}

void Form1::Check1_Click()
{
    if (m_unloaded)
        return;
    const BusyScope busy(this);
    dropCheck();
    settings::save(kUseSaveDwgpath, Check1->isChecked() ? QStringLiteral("1") : QStringLiteral("0"));
    if (Check1->isChecked()) {
        const SetsFile sets = SetsFile::standard();
        if (!sets.exists()) {
            messageBox(this, kNoSetsFile, MsgIcon::Information);
            Keeplastroot = true;
            if (!m_unloaded)
                Check1->setChecked(false); // runs the switch-off at once
            return;
        }
        Module3 &m = module3();
        m.Folderlist.clear();
        m.Checklist.clear();
        Keeplastroot = false;
        clearCbopath();
        EventPump pump;
        const QStringList names = sets.names(SetsReadHooks{[&pump] { pump(); }});
        if (!m_unloaded) {
            addCbopathItems(names);
            selectCbopathText(settings::get(kSDwgpath, QString()));
        }
        if (!m_unloaded && Cbopath->currentText().isEmpty() && Cbopath->count() > 0)
            selectCbopathIndex(0);
    } else {
        if (!Keeplastroot)
            Lastroot.clear(); // the next root selection scans afresh
        clearCbopath();
        Loadrootlist();
    }
}

void Form1::showRootEditor()
{
    if (!m_folderWindows)
        return;
    m_folderWindows->showRootEditor();
    // The editor gives the focus back to this window.
    queueActivate();
}

void Form1::Command3_Click()
{
    if (m_unloaded)
        return;
    showRootEditor();
    if (!m_unloaded && !Check1->isChecked())
        Loadrootlist();
}

void Form1::Command6_Click()
{
    if (m_unloaded)
        return;
    if (module3().Checklist.isEmpty()) {
        // Built afresh from the current folder list.
        if (m_folderWindows && m_folderWindows->checklistLoaded())
            m_folderWindows->unloadChecklist();
        QCoreApplication::processEvents();
        if (m_unloaded)
            return;
    }
    if (m_folderWindows)
        m_folderWindows->showChecklist(this, true);
}

// ---------------------------------------------------------------------------
// Scan and search

void Form1::Scanfolders()
{
    const QString root = Cbopath->currentText();
    if (root.isEmpty())
        return;
    Module3 &m = module3();
    if (!Check1->isChecked() && root != Lastroot) {
        Lastroot = root;
        dropCheck();
        m.Folderlist.clear();
        m.Checklist.clear();
        setStatus(kScanning);
        EventPump pump;
        pump.now(); // the status text shows before the walk
        if (m_unloaded)
            return;
        JobAnswer answer;
        switch (m_session->scan(pathBytes(root), answer)) {
        case SearchSession::Outcome::Stopped:
            return; // closed under the walk: the window is left as the unload left it
        case SearchSession::Outcome::FirstAnswer:
            // The index's folder list is used at once while every folder is checked.
            m.Folderlist = answer.folders;
            m_scanFound = {answer.unreadable, 0, answer.indexUnavailable};
            m.Scandone = true;
            setStatus(status::withIndexNote(scanStatus(), status::indexChecking(answer.asOfNs)));
            return;
        case SearchSession::Outcome::Done:
            m.Folderlist = std::move(answer.folders);
            m_scanFound = {answer.unreadable, answer.rootError, answer.indexUnavailable, answer.emptiedFrom};
            break;
        }
    }
    m.Scandone = true;
    setStatus(scanStatus());
}

void Form1::dropCheck()
{
    m_session->dropCheck();
    m_listChanged = false;
    m_refreshAfterSearch = false;
}

void Form1::Checkended(JobAnswer answer)
{
    Module3 &m = module3();
    m_scanFound.unreadable = answer.unreadable;
    m_scanFound.rootError = answer.rootError;
    m_scanFound.emptiedFrom = answer.emptiedFrom;
    if (answer.folders != m.Folderlist) {
        m.Folderlist = std::move(answer.folders);
        m.Checklist.clear();
        m_listChanged = true;
    }
    // A search under way finishes first; its hits are brought up to date then.
    if (m_searching) {
        m_refreshAfterSearch = true;
        return;
    }
    refreshAfterCheck();
}

void Form1::refreshAfterCheck()
{
    const bool changed = std::exchange(m_listChanged, false);
    // A search after this one asks every folder again.
    const std::shared_ptr<Job> check = m_session->takeEndedCheck();
    if (m_unloaded)
        return;
    // A root that reads empty now says so in its status instead.
    const bool emptied = m_scanFound.emptiedFrom > 0;
    if (!m_hitsShown) {
        setStatus(emptied ? scanStatus() : status::withIndexNote(scanStatus(), status::indexChecked()));
        return;
    }
    if (!changed) {
        setStatus(status::withIndexNote(m_lastSearchStatus, status::indexChecked()));
        return;
    }
    // The hits shown came from a folder list that was not the tree's: the
    // search runs again, its hits replacing those shown in place.
    QElapsedTimer clock;
    clock.start();
    JobAnswer answer;
    if (!searchAndList(answer, check))
        return;
    m_lastSearchStatus = searchStatus(m_hitModel->rowCount(), clock.elapsed(), answer);
    setStatus(emptied ? m_lastSearchStatus : status::withIndexNote(m_lastSearchStatus, status::indexChecked()));
}

int Form1::jobsRunning()
{
    return kestrune::jobsRunning() + HitMenu::threadsRunning();
}

void Form1::useFolderSystem(std::shared_ptr<FolderSystem> fs)
{
    SearchSession::useFolderSystem(std::move(fs));
}

void Form1::Command1_Click()
{
    // A search never starts inside a running one.
    if (m_unloaded || m_searching)
        return;
    Module3 &m = module3();
    if (!settings::anyRootSet()) {
        messageBox(this, kNoRoots, MsgIcon::Information);
        if (m_unloaded)
            return;
        showRootEditor();
        if (!m_unloaded)
            Loadrootlist();
        return;
    }
    if (Txtdwgname->text().isEmpty()) {
        messageBox(this, kNoName, MsgIcon::Stop, MsgButtons::Ok, kNoNameTitle);
        if (!m_unloaded)
            Txtdwgname->setFocus();
        return;
    }
    if (Cbopath->currentText().isEmpty()) {
        messageBox(this, kNoPath, MsgIcon::Stop, MsgButtons::Ok, kNoPathTitle);
        return;
    }
    Findext = Txtfil->text().toLower();
    Findtext = Txtdwgname->text();
    Findpinyin = Chkpinyin->isChecked();
    if (!m.Scandone)
        return; // the folder list is not ready: nothing visible happens

    m_hitModel->clear();
    m_hitsShown = false;
    Command2->setEnabled(false);
    Command4->setEnabled(false);
    Image1->clear();
    const bool openDirectly = Chkone->checkState() != Qt::Unchecked;
    QElapsedTimer clock;
    clock.start();
    setCursor(Qt::WaitCursor);
    Command1->setEnabled(false);
    setStatus(kSearching);

    JobAnswer answer;
    if (!searchAndList(answer, m_session->check(), &clock))
        return; // closed under the search: touch nothing of the closed window
    unsetCursor();
    Command1->setEnabled(true);
    m_hitsShown = true;

    if (m_hitModel->rowCount() == 1 && openDirectly) {
        const QByteArray only = hitBytes(0);
        if (stillThere(only)) {
            hide();
            QCoreApplication::processEvents();
            if (m_unloaded)
                return;
            m.Resultfile = only;
            m.Openreadonly = false;
            Form_Unload();
            return;
        }
        if (m_unloaded)
            return;
    }
    m_lastSearchStatus = searchStatus(m_hitModel->rowCount(), clock.elapsed(), answer);
    if (m_session->check())
        setStatus(status::withIndexNote(m_lastSearchStatus, status::indexChecking(m_session->checkAsOfNs())));
    else if (std::exchange(m_refreshAfterSearch, false))
        refreshAfterCheck();
    else
        setStatus(m_lastSearchStatus);
    if (!m_unloaded)
        Txtdwgname->setFocus();
}

bool Form1::searchAndList(JobAnswer &answer, const std::shared_ptr<Job> &check, const QElapsedTimer *clock)
{
    // Until the hits are listed the selector, the mode and the editor stay
    // out of reach, so nothing replaces the folder list under the search.
    m_searching = true;
    const BusyScope busy(this);
    const auto done = qScopeGuard([this] { m_searching = false; });
    EventPump pump;
    pump.now();
    if (m_unloaded)
        return false;
    const QByteArray root = !Check1->isChecked() && !Lastroot.isEmpty() ? pathBytes(Lastroot) : QByteArray();
    const auto first = [&](const JobAnswer &fromIndex) {
        // The index's names answer first; the checked hits replace them in place.
        if (!listHits(fromIndex.hits))
            return false;
        setStatus(status::withIndexNote(searchStatus(m_hitModel->rowCount(), clock ? clock->elapsed() : 0, fromIndex),
                                        status::indexChecking(fromIndex.asOfNs)));
        return true;
    };
    if (m_session->search(module3().Folderlist, SearchQuery{Findtext, extensionsFromText(Findext), Findpinyin},
                          root, check, first, answer)
        == SearchSession::Outcome::Stopped)
        return false;
    return listHits(answer.hits);
}

bool Form1::listHits(const PathList &hits)
{
    if (m_hitModel->rowCount() == 0) {
        m_hitModel->setHits(hits);
        return !m_unloaded;
    }
    const QByteArray was = hitBytes(selectedRow());
    // Another order: listed anew, the selection put back.
    if (!m_hitModel->updateHits(hits))
        if (const int row = m_hitModel->rowOf(was); row >= 0)
            selectRow(row);
    return !m_unloaded;
}

bool Form1::stillThere(const QByteArray &path)
{
    const std::optional<bool> there = m_session->stillThere(path);
    if (!there)
        return false;
    if (*there)
        return true;
    messageBox(this, kHitGone.arg(readableText(path)), MsgIcon::Warning);
    return false;
}

// ---------------------------------------------------------------------------
// Open, exit, keys

void Form1::Command2_Click()
{
    openSelected(false);
}

void Form1::Command4_Click()
{
    openSelected(true);
}

void Form1::openSelected(bool readOnly)
{
    if (m_unloaded)
        return;
    const int row = selectedRow();
    if (row < 0) {
        messageBox(this, kNoSelection, MsgIcon::Information);
        return;
    }
    const QByteArray path = hitBytes(row);
    if (!stillThere(path))
        return;
    hide();
    QCoreApplication::processEvents();
    if (m_unloaded)
        return;
    Module3 &m = module3();
    m.Resultfile = path;
    m.Openreadonly = readOnly;
    Form_Unload();
}

void Form1::List1_DblClick()
{
    if (selectedRow() >= 0)
        Command2_Click();
}

bool Form1::List1_KeyDown(const QKeyEvent *event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Enter opens as a double click does, Shift+Enter read-only.
        if (modifiers == Qt::NoModifier)
            List1_DblClick();
        else if (modifiers == Qt::ShiftModifier && selectedRow() >= 0)
            Command4_Click();
        else
            return false;
        return true;
    case Qt::Key_Down:
        // Getting the focus, the list makes a row current without selecting
        // it; the first Down selects that row instead of passing over it.
        if (modifiers != Qt::NoModifier || m_hitModel->rowCount() == 0 || selectedRow() >= 0)
            return false;
        selectRow(qMax(List1->currentIndex().row(), 0));
        return true;
    default:
        return false;
    }
}

bool Form1::Txtdwgname_KeyDown(const QKeyEvent *event)
{
    // Down and Page Down go from the search box to the first hit.
    if ((event->key() != Qt::Key_Down && event->key() != Qt::Key_PageDown)
        || (event->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier || m_hitModel->rowCount() == 0
        || !List1->isEnabled())
        return false;
    selectRow(0);
    List1->scrollToTop();
    List1->setFocus(Qt::OtherFocusReason);
    return true;
}

bool Form1::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress && !m_unloaded) {
        const auto *key = static_cast<const QKeyEvent *>(event);
        if ((watched == List1 && List1_KeyDown(key)) || (watched == Txtdwgname && Txtdwgname_KeyDown(key)))
            return true;
    }
    return QDialog::eventFilter(watched, event);
}

void Form1::Txtdwgname_Enter()
{
    // Pressing a disabled button does nothing: no search starts while one
    // runs or while the folder list is being built.
    Command1->click();
}

void Form1::Cmdexit_Click()
{
    Cancelflag = true; // a running walk stops at its next step
    Timer1->start();
}

void Form1::Timer1_Timer()
{
    Timer1->stop();
    Form_Unload();
}

// ---------------------------------------------------------------------------
// Preview

void Form1::Updatepreview()
{
    if (m_unloaded)
        return;
    const int row = selectedRow();
    if (row < 0)
        return;
    Command2->setEnabled(true);
    Command4->setEnabled(true);
    if (!Chkshowbmp->isChecked()) {
        m_preview->forget();
        Image1->clear();
        Image1->setToolTip(QString());
        return;
    }
    m_preview->request(hitBytes(row), Image1->contentsRect().size() * Image1->devicePixelRatio());
}

void Form1::Previewready(const QByteArray &drawing, const preview::Outcome &outcome)
{
    // An answer for a drawing no longer selected is dropped.
    if (m_unloaded || !Chkshowbmp->isChecked() || hitBytes(selectedRow()) != drawing)
        return;
    Image1->setToolTip(outcome.facts);
    switch (outcome.picture) {
    case preview::Outcome::Picture::Loaded:
        Image1->setPixmap(QPixmap::fromImage(outcome.image));
        break;
    case preview::Outcome::Picture::Cleared:
        Image1->clear();
        break;
    case preview::Outcome::Picture::Unchanged:
        break;
    }
}

} // namespace kestrune
