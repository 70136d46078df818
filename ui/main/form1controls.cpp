// Form1's controls: where each is made and placed in twips, how the
// layout follows the window's size, and the root selector's own helpers.
#include "ui/main/form1.h"

#include "ui/main/hitlist.h"
#include "ui/main/hitmodel.h"
#include "ui/main/statuslabel.h"
#include "ui/shared/twips.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QTimer>

#include <algorithm>

namespace kestrune {

namespace {

using Text = i18n::Text<Form1>;
const Text kInfoLine{QT_TRANSLATE_NOOP("kestrune::Form1", "按文件名查找所选路径下的图形，双击结果即可打开。")};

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

    resize(twips::toPixelsX(kDesignWidthTw, this), twips::toPixelsY(kDesignHeightTw, this));
}


QRect Form1::twipsGeometry(const QWidget *control) const
{
    return twips::fromPixels(control->geometry(), this);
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


} // namespace kestrune
