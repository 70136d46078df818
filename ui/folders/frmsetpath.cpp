/*
 * Runs the root folder editor: a drive box and a folder tree for browsing, a text box for the
 * folder to add, and the list of root folders. The list is filled from settings when the window
 * loads, and written to Dwgpath once, at whichever of done or the destructor comes first. Browsing
 * goes through showFolder, which rebuilds Dir1 and records m_dirPath. Adding keeps the list free
 * of nested folders. applyLayout works in twips from the window's outer size and then sets a
 * minimum size.
 */
#include "ui/folders/frmsetpath.h"

#include "i18n/language.h"
#include "ui/shared/dialogs.h"
#include "search/paths.h"
#include "settings/settings.h"
#include "ui/shared/componenticon.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStorageInfo>
#include <QStyle>
#include <QTreeWidget>

#include <algorithm>

namespace kestrune {

namespace {

// Texts the user sees, in the user's language when read.
using Text = i18n::Text<Frmsetpath>;
const Text kCaption{QT_TRANSLATE_NOOP("kestrune::Frmsetpath", "设置路径")};
const Text kNotReady{QT_TRANSLATE_NOOP("kestrune::Frmsetpath", "设备没有准备好！")};
const Text kNoSuchFolder{QT_TRANSLATE_NOOP("kestrune::Frmsetpath", "该路径不存在，请重新输入！")};
const Text kAlreadyAdded{QT_TRANSLATE_NOOP("kestrune::Frmsetpath", "该路径已添加，或者该路径的上级路径已添加！\n"
                                                                      "如果只想添加本目录，请先移除本目录的上级目录！")};
const Text kSelectToRemove{QT_TRANSLATE_NOOP("kestrune::Frmsetpath", "请选择要删除的路径！")};

std::function<QStringList()> &driveSource()
{
    // A function-local static, so it is built on first use; it stays empty until setDriveSource
    // assigns one.
    static std::function<QStringList()> source;
    return source;
}

QStringList drives()
{
    return driveSource() ? driveSource()() : Frmsetpath::mountedDrives();
}

// True for kernel and virtual file systems, for anything mounted at or below /proc, /sys or /dev,
// and for tmpfs at or below /run; tmpfs mounted elsewhere still counts as a drive.
bool isPseudoMount(const QStorageInfo &volume)
{
    static const QByteArrayList pseudoTypes = {
        "proc", "sysfs", "cgroup", "cgroup2", "devtmpfs", "devpts", "securityfs", "debugfs",
        "tracefs", "pstore", "bpf", "mqueue", "hugetlbfs", "configfs", "fusectl", "autofs",
        "binfmt_misc", "efivarfs", "nsfs", "rpc_pipefs", "selinuxfs"};
    if (pseudoTypes.contains(volume.fileSystemType()))
        return true;
    const QByteArray root = pathBytes(volume.rootPath());
    for (const char *system : {"/proc", "/sys", "/dev"}) {
        if (isSameOrAncestor(system, root))
            return true;
    }
    return volume.fileSystemType() == "tmpfs" && isSameOrAncestor("/run", root);
}

// A drive root keeps its separator; any other folder path has none.
QString folderText(const QString &path)
{
    return QDir::cleanPath(path);
}

} // namespace

QStringList Frmsetpath::mountedDrives()
{
    QStringList others;
    for (const QStorageInfo &volume : QStorageInfo::mountedVolumes()) {
        if (!volume.isValid() || isPseudoMount(volume))
            continue;
        // Cleaned, so a mount point reached twice through different spellings is listed once.
        const QString root = folderText(volume.rootPath());
        // Containers bind single files (/etc/hosts); only folders are drives.
        if (root == QLatin1String("/") || !QFileInfo(root).isDir() || others.contains(root))
            continue;
        others.append(root);
    }
    // Sorted first and prepended after, so "/" heads the list whatever the sort order.
    std::sort(others.begin(), others.end());
    others.prepend(QStringLiteral("/"));
    return others;
}

void Frmsetpath::setDriveSource(std::function<QStringList()> source)
{
    // Assigning an empty function makes drives() fall back to mountedDrives again.
    driveSource() = std::move(source);
}

Frmsetpath::Frmsetpath(QWidget *parent) : FolderDialog(parent)
{
    setObjectName(QStringLiteral("Frmsetpath"));
    setWindowTitle(kCaption);
    setWindowIcon(componentIcon());
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setSizeGripEnabled(false);

    Drive1 = new QComboBox(this);
    Drive1->setObjectName(QStringLiteral("Drive1"));
    Dir1 = new QTreeWidget(this);
    Dir1->setObjectName(QStringLiteral("Dir1"));
    Dir1->setHeaderHidden(true);
    Dir1->setRootIsDecorated(false);
    Dir1->setItemsExpandable(false);
    Dir1->setColumnCount(1);
    Dir1->setSelectionMode(QAbstractItemView::SingleSelection);
    // Each ancestor is one level deeper: a small indent and a column as wide
    // as its longest name (scrolled sideways) keep deep names readable.
    Dir1->setIndentation(twips::toPixelsX(150, this));
    Dir1->header()->setStretchLastSection(false);
    Dir1->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    List1 = new QListWidget(this);
    List1->setObjectName(QStringLiteral("List1"));
    List1->setSelectionMode(QAbstractItemView::SingleSelection);
    Text1 = new QLineEdit(this);
    Text1->setObjectName(QStringLiteral("Text1"));
    Command1 = new QPushButton(tr("保存文本框中路径"), this);
    Command1->setObjectName(QStringLiteral("Command1"));
    Command2 = new QPushButton(tr("删除所选搜索路径"), this);
    Command2->setObjectName(QStringLiteral("Command2"));
    Command3 = new QPushButton(tr("返回"), this);
    Command3->setObjectName(QStringLiteral("Command3"));
    // A QDialog makes its buttons answer Enter unless told otherwise.
    for (QPushButton *button : {Command1, Command2, Command3}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    // Tab starts in the folder tree and runs down to 返回.
    setTabOrder(Dir1, Drive1);
    setTabOrder(Drive1, List1);
    setTabOrder(List1, Text1);
    setTabOrder(Text1, Command1);
    setTabOrder(Command1, Command2);
    setTabOrder(Command2, Command3);

    // Twips; the resize rules change some of them.
    m_layout.place(Drive1, {0, 240, 2415, 300});
    m_layout.place(Dir1, {0, 720, 2415, 1980});
    m_layout.place(List1, {2520, 240, 4455, 2580});
    m_layout.place(Text1, {0, 3000, 7095, 495});
    m_layout.place(Command1, {120, 3720, 1815, 495});
    m_layout.place(Command2, {1920, 3720, 1695, 495});
    m_layout.place(Command3, {3600, 3720, 1335, 495});
    // The initial size is set before applyLayout, so the first layout fits it.
    resize(twips::toPixelsX(7305, this), twips::toPixelsY(4380, this));
    applyLayout();

    // Connected after the controls exist. Form_Load also blocks Drive1, so filling the list
    // triggers no drive change.
    connect(Drive1, &QComboBox::currentIndexChanged, this, &Frmsetpath::Drive1_Change);
    connect(Dir1, &QTreeWidget::itemClicked, this, &Frmsetpath::Dir1_Click);
    connect(Dir1, &QTreeWidget::itemActivated, this, &Frmsetpath::Dir1_Click);
    connect(Command1, &QAbstractButton::clicked, this, &Frmsetpath::Command1_Click);
    connect(Command2, &QAbstractButton::clicked, this, &Frmsetpath::Command2_Click);
    // close on a shown QDialog rejects it, so 返回 reaches done and therefore Form_Unload.
    connect(Command3, &QAbstractButton::clicked, this, &QWidget::close);

    Form_Load();
}

Frmsetpath::~Frmsetpath()
{
    Form_Unload();
}

void Frmsetpath::Form_Load()
{
    // The drive list and the folder list start where the process stands.
    const QString cwd = folderText(QDir::currentPath());
    const QStringList names = drives();
    // The longest drive that contains the working folder wins. With drives "/" and "/mnt/usb" and
    // a working folder "/mnt/usb/docs", both match and "/mnt/usb" (8 characters against 1) becomes
    // current. If none matches, the first entry stays current.
    int current = 0;
    qsizetype best = -1;
    for (int i = 0; i < names.size(); ++i) {
        if (isSameOrAncestor(pathBytes(names[i]), pathBytes(cwd)) && names[i].size() > best) {
            best = names[i].size();
            current = i;
        }
    }
    {
        // Filling is not a user's choice of drive.
        const QSignalBlocker blocker(Drive1);
        Drive1->addItems(names);
        // On an empty list the index is -1, so Lastdrive below is empty.
        Drive1->setCurrentIndex(names.isEmpty() ? -1 : current);
    }
    Lastdrive = Drive1->currentText();
    // If the working folder cannot be listed, the tree shows the drive's root. If that fails too,
    // Dir1 stays empty.
    if (!showFolder(cwd) && !Lastdrive.isEmpty())
        showFolder(Lastdrive);

    List1->addItems(settings::loadRootList());
}

void Frmsetpath::Form_Unload()
{
    // done followed by the destructor would otherwise save twice.
    if (m_unloaded)
        return;
    m_unloaded = true;
    QStringList entries;
    for (int i = 0; i < List1->count(); ++i)
        entries.append(List1->item(i)->text());
    settings::save(QStringLiteral("Dwgpath"), settings::writeRootList(entries));
}

void Frmsetpath::done(int result)
{
    // Every way of closing ends here: 返回, the close box, the component.
    Form_Unload();
    QDialog::done(result);
}

void Frmsetpath::escapePressed()
{
    Command3->click();
}

bool Frmsetpath::showFolder(const QString &path)
{
    const QString folder = folderText(path);
    const QFileInfo info(folder);
    // A folder without execute permission cannot be entered. Returning early leaves Dir1 and
    // m_dirPath as they were.
    if (folder.isEmpty() || !info.isDir() || !info.isExecutable())
        return false;
    // Without QDir::Hidden, hidden folders are not offered.
    const QStringList subfolders =
        QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot,
                               QDir::Name | QDir::IgnoreCase | QDir::LocaleAware);

    Dir1->clear();
    const QIcon open = style()->standardIcon(QStyle::SP_DirOpenIcon);
    const QIcon closed = style()->standardIcon(QStyle::SP_DirClosedIcon);
    // The ancestors and the current folder, each one level deeper.
    QTreeWidgetItem *parent = new QTreeWidgetItem(Dir1, {QStringLiteral("/")});
    parent->setData(0, Qt::UserRole, QStringLiteral("/"));
    parent->setIcon(0, open);
    QString walked;
    for (const QString &part : folder.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        walked += QLatin1Char('/') + part;
        parent = new QTreeWidgetItem(parent, {part});
        parent->setData(0, Qt::UserRole, walked);
        parent->setIcon(0, open);
    }
    QTreeWidgetItem *current = parent;
    for (const QString &name : subfolders) {
        auto *item = new QTreeWidgetItem(current, {name});
        // Keeps a child of the root from getting "//name".
        item->setData(0, Qt::UserRole, folder == QLatin1String("/") ? folder + name
                                                                    : folder + QLatin1Char('/') + name);
        item->setIcon(0, closed);
    }
    // Items cannot be expanded by the user, so everything is expanded here.
    Dir1->expandAll();
    Dir1->setCurrentItem(current);
    Dir1->scrollToItem(current);
    m_dirPath = folder;
    return true;
}

void Frmsetpath::Drive1_Change()
{
    const QString drive = Drive1->currentText();
    if (showFolder(drive)) {
        Lastdrive = drive;
        return;
    }
    // Going back runs this handler once more, which shows the drive before.
    if (drive != Lastdrive)
        Drive1->setCurrentIndex(Drive1->findText(Lastdrive));
    messageBox(this, kNotReady, MsgIcon::Warning);
}

void Frmsetpath::Dir1_Click(QTreeWidgetItem *item)
{
    // A folder that vanished meanwhile leaves Dir1 where it was.
    if (item)
        showFolder(item->data(0, Qt::UserRole).toString());
    Text1->setText(m_dirPath);
}

void Frmsetpath::Command1_Click()
{
    // An empty box is ignored without a message.
    if (Text1->text().isEmpty())
        return;
    // "~" and "~/..." are the home folder, as in a shell. Cleaned first, so
    // that "..", "//" or a relative path cannot slip past the nesting tests.
    QString typed = Text1->text();
    if (typed == QLatin1String("~") || typed.startsWith(QLatin1String("~/")))
        typed = QDir::homePath() + typed.mid(1);
    // With a working folder of "/home/u", "docs/../data" becomes "/home/u/data/". "/" keeps its
    // single slash because of the endsWith test.
    QString path = QDir::cleanPath(QFileInfo(typed).absoluteFilePath());
    if (!path.endsWith(QLatin1Char('/')))
        path += QLatin1Char('/');
    // The box shows the normalized form even when the folder turns out not to exist.
    Text1->setText(path);

    if (!QFileInfo(path).isDir()) {
        messageBox(this, kNoSuchFolder, MsgIcon::Stop);
        Text1->setFocus();
        return;
    }

    const QByteArray added = pathBytes(path);
    for (int i = 0; i < List1->count(); ++i) {
        // Existing entries are cleaned too, so entries stored in another spelling are compared
        // alike.
        const QByteArray entry = pathBytes(QDir::cleanPath(List1->item(i)->text()));
        // Whole path components: "/data/" does not stand inside "/home/u/data/".
        if (isSameOrAncestor(entry, added)) {
            messageBox(this, kAlreadyAdded, MsgIcon::Stop);
            return;
        }
        if (isSameOrAncestor(added, entry)) {
            delete List1->takeItem(i);
            // Stepping back keeps the row that takeItem moved up from being skipped.
            --i;
        }
    }
    List1->addItem(path);
}

void Frmsetpath::Command2_Click()
{
    QListWidgetItem *item = List1->currentItem();
    // An item can be current without being selected, for example after the reset below.
    if (!item || !item->isSelected()) {
        messageBox(this, kSelectToRemove, MsgIcon::Information);
        return;
    }
    delete List1->takeItem(List1->row(item));
    // The list would select the next entry, and a second press would remove
    // it too; after a removal nothing is selected.
    List1->setCurrentRow(-1);
    List1->clearSelection();
}

void Frmsetpath::applyLayout()
{
    // A minimized window's size would shrink every control.
    if (isMinimized())
        return;
    const QSize outer = twips::outerSize(this);
    const int W = outer.width();
    const int H = outer.height();
    TwipsLayout &tw = m_layout;
    // W and H are twips. An outer width of 7305 gives List1 a width of 7305 - 2415 - 0 - 300 =
    // 4590.
    tw.setWidth(List1, W - tw[Dir1].width() - tw[Dir1].left() - 300);
    tw.setWidth(Text1, W - 300);
    // With H = 4380, the buttons go to 4380 - 495 - 600 = 3285 and Text1 to 3285 - 495 - 200 =
    // 2590.
    tw.setTop(Command1, H - tw[Command1].height() - 600, TwipsLayout::Refused);
    tw.setTop(Command2, tw[Command1].top());
    tw.setTop(Command3, tw[Command1].top());
    tw.setTop(Text1, tw[Command1].top() - tw[Text1].height() - 200, TwipsLayout::Refused);
    // Dir1 then ends 120 above Text1. List1 starts 480 higher and is 540 taller, so it ends 60
    // below Dir1.
    tw.setHeight(Dir1, tw[Text1].top() - 840);
    tw.setHeight(List1, tw[Dir1].height() + 540);
    // Converts every recorded twip rectangle to pixels and moves the controls.
    tw.placeAll();

    // Narrower than the button row would hide "返回": the row and a margin
    // as wide as its left one stay inside the client area.
    const int buttonsRight = tw[Command3].left() + tw[Command3].width() + tw[Command1].left();
    const int frame = twips::fromPixelsX(twips::frameExtra(this).width(), this);
    // The least width is the larger of Dir1's right edge plus 1600 (4015 initially) and the button
    // row plus the frame. The least height is 5000 twips.
    twips::enforceMinimum(this, outer,
                          QSize(std::max(tw[Dir1].left() + tw[Dir1].width() + 1600, buttonsRight + frame), 5000));
}

} // namespace kestrune
