// The root folder editor, driven offscreen: adding and removing root folders,
// the drive list and the folder tree list, Dwgpath in and out, layout.
#include "dialogrecorder.h"
#include "tests/common/captions.h"

#include "settings/settings.h"
#include "ui/folders/folderwindowsimpl.h"
#include "ui/folders/frmsetpath.h"
#include "ui/shared/componenticon.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

using namespace kestrune;
using kestrune::test::DialogRecorder;

namespace {

const QString kNoSuchFolder = QStringLiteral("该路径不存在，请重新输入！");
const QString kAlreadyAdded = QStringLiteral("该路径已添加，或者该路径的上级路径已添加！\n"
                                             "如果只想添加本目录，请先移除本目录的上级目录！");

// Reads the rows of a list widget as plain strings, top to bottom, so a whole list can be compared
// with QCOMPARE against a table column.
QStringList entries(QListWidget *list)
{
    QStringList result;
    for (int i = 0; i < list->count(); ++i)
        result.append(list->item(i)->text());
    return result;
}

// Walks every item of the tree depth first, whether expanded or not, and matches the full path
// kept in column 0 under Qt::UserRole rather than the shown name. Returns null when no item
// carries that path; the callers either check that with QVERIFY or pass the result to
// clickDirItem.
QTreeWidgetItem *findDirItem(QTreeWidget *tree, const QString &path)
{
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        if ((*it)->data(0, Qt::UserRole).toString() == path)
            return *it;
    }
    return nullptr;
}

void clickDirItem(QTreeWidget *tree, QTreeWidgetItem *item)
{
    // The click goes to the middle of the item's visual rectangle on the viewport, so the item
    // must be laid out and inside the visible area; an item scrolled out of view would not be hit.
    const QRect rect = tree->visualItemRect(item);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, rect.center());
}

// Outer size and child geometry in twips (15 twips a pixel at 96 DPI).
int tw(const QWidget *w, int px) { return int(std::lround(px * 1440.0 / w->logicalDpiX())); }

} // namespace

// Every slot opens its own Frmsetpath on folders made under one temporary directory; in the table
// data "@" stands for that directory and is replaced by at() before use.
class TestFrmsetpath : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void add_data();
    void add();
    void addRelativePath();
    void remove();
    void loadAndStore_data();
    void loadAndStore();
    void closeWays_data();
    void closeWays();
    void modalFromTheComponent();
    void folderTreeClicks();
    void driveNotReady();
    void mountedDrives();
    void noEnterEscReturns();
    void layout_data();
    void layout();
    void longNamesWhole();
    void homeFolder_data();
    void homeFolder();

private:
    // Replaces every "@" with the temporary root, so rows can be written as if the root were "@".
    // For example, "@/work" becomes m_root + "/work". The parameter is a copy, so the caller's
    // text is left unchanged.
    QString at(QString text) const { return text.replace(QLatin1Char('@'), m_root); }
    // Applies the single-string form to each entry and keeps the order.
    QStringList at(const QStringList &texts) const
    {
        QStringList result;
        for (const QString &t : texts)
            result.append(at(t));
        return result;
    }

    // A member of the test object, so one directory serves the whole run. init only adds to it
    // with mkpath, which succeeds on folders that already exist, so folders made by one row stay
    // for the next.
    QTemporaryDir m_dir;
    QString m_root;
};

// Runs before every test function and before each data row. It builds the tree the tables name,
// including "Work" beside "work" and "work2" sharing its first letters. It also adds a plain file
// for the not-a-folder row.
void TestFrmsetpath::init()
{
    QVERIFY(m_dir.isValid());
    m_root = m_dir.path();
    for (const char *folder : {"work/proj", "Work", "work2", "a/b", "a/c", "x", "home/u/data",
                               "data", "空格 目录/子"})
        QVERIFY(QDir(m_root).mkpath(QString::fromUtf8(folder)));
    QFile file(m_root + QStringLiteral("/plainfile"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Deleting the settings file means no Dwgpath saved by an earlier row is loaded by the next
    // editor; loadAndStore's missing-key row depends on this.
    QFile::remove(settings::filePath(settings::kApp));
    // Passes an empty source, as cleanup does, so a drive list set by folderTreeClicks or
    // driveNotReady is not seen by later tests.
    Frmsetpath::setDriveSource({});
}

void TestFrmsetpath::cleanup()
{
    Frmsetpath::setDriveSource({});
}

void TestFrmsetpath::add_data()
{
    // listed is Dwgpath before opening, typed goes into Text1, textAfter is Text1 after Command1,
    // listAfter is List1 afterwards, and message is the one expected box, or empty for none.
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("textAfter");
    QTest::addColumn<QStringList>("listAfter");
    QTest::addColumn<QString>("message");

    // The list as it is, the text typed, then Text1, the list and the message.
    QTest::newRow("separator added, inner entry removed")
        << QStringList{"@/work/proj/"} << "@/work" << "@/work/" << QStringList{"@/work/"} << "";
    // The typed folder lies under a listed one. Text1 still receives the cleaned form with a
    // trailing separator, the list stays as it was, and the refusal message appears.
    QTest::newRow("inside a listed folder")
        << QStringList{"@/work/"} << "@/work/proj/" << "@/work/proj/" << QStringList{"@/work/"}
        << kAlreadyAdded;
    QTest::newRow("same folder")
        << QStringList{"@/work/"} << "@/work/" << "@/work/" << QStringList{"@/work/"} << kAlreadyAdded;
    // A stored entry without the trailing "/" still counts as the same folder as the typed
    // "@/work". Text1 gains the separator, but the stored spelling in the list is left alone.
    QTest::newRow("same folder, stored without separator")
        << QStringList{"@/work"} << "@/work" << "@/work/" << QStringList{"@/work"} << kAlreadyAdded;
    // The comparison keeps letter case: "Work" and "work" are two real folders made by init, so
    // the new entry is appended after the old one.
    QTest::newRow("letter case makes another folder")
        << QStringList{"@/Work/"} << "@/work/" << "@/work/" << QStringList{"@/Work/", "@/work/"} << "";
    // Nesting is judged on whole path parts: "work2" begins with the text "work" but is not under
    // "work/", so both are kept.
    QTest::newRow("name sharing a prefix is no child")
        << QStringList{"@/work/"} << "@/work2/" << "@/work2/" << QStringList{"@/work/", "@/work2/"} << "";
    // Adding a parent drops every listed entry under it. The unrelated entry keeps its place and
    // the new one goes to the end, which is why "@/x/" now comes before "@/a/".
    QTest::newRow("two inner entries removed")
        << QStringList{"@/a/b/", "@/a/c/", "@/x/"} << "@/a/" << "@/a/" << QStringList{"@/x/", "@/a/"}
        << "";
    QTest::newRow("only entry removed")
        << QStringList{"@/a/b/"} << "@/a/" << "@/a/" << QStringList{"@/a/"} << "";
    // Only a real leading path counts: "data" deeper down under home/u is no ancestor of the
    // top-level "data", and the next row checks the reverse.
    QTest::newRow("same name deeper elsewhere is no ancestor")
        << QStringList{"@/home/u/data/"} << "@/data/" << "@/data/"
        << QStringList{"@/home/u/data/", "@/data/"} << "";
    QTest::newRow("same name higher elsewhere is no child")
        << QStringList{"@/data/"} << "@/home/u/data/" << "@/home/u/data/"
        << QStringList{"@/data/", "@/home/u/data/"} << "";
    // ".", ".." and the doubled separator are removed before the nesting test. The text therefore
    // becomes @/work/proj/ and is refused as lying under @/work/.
    QTest::newRow("dot-dot cleaned before the nesting test")
        << QStringList{"@/work/"} << "@/a/../work//proj/." << "@/work/proj/" << QStringList{"@/work/"}
        << kAlreadyAdded;
    // "@/a/b/.." cleans to @/a/, the parent of the listed entry, which then replaces it.
    QTest::newRow("dot-dot cleaned to an ancestor")
        << QStringList{"@/a/b/"} << "@/a/b/.." << "@/a/" << QStringList{"@/a/"} << "";
    QTest::newRow("spaces and Chinese")
        << QStringList{} << "@/空格 目录/子" << "@/空格 目录/子/" << QStringList{"@/空格 目录/子/"} << "";
    // Even when the path is refused as missing, Text1 shows it cleaned and with a separator; the
    // list keeps only the x entry.
    QTest::newRow("missing folder")
        << QStringList{"@/x/"} << "@/nope" << "@/nope/" << QStringList{"@/x/"} << kNoSuchFolder;
    // A plain file with that name exists but is no folder, so it gets the same missing-folder
    // message.
    QTest::newRow("a file is no folder")
        << QStringList{} << "@/plainfile" << "@/plainfile/" << QStringList{} << kNoSuchFolder;
    // Empty text raises no box, leaves the list as it was and keeps Text1 empty, with no separator
    // added.
    QTest::newRow("empty text does nothing")
        << QStringList{"@/x/"} << "" << "" << QStringList{"@/x/"} << "";
    // "/" already ends in a separator, so none is added. Since every folder lies under "/", the
    // listed x entry is removed.
    QTest::newRow("the root keeps its one separator")
        << QStringList{"@/x/"} << "/" << "/" << QStringList{"/"} << "";
    // With "/" listed, any folder lies under it and is refused.
    QTest::newRow("under the root")
        << QStringList{"/"} << "@/x" << "@/x/" << QStringList{"/"} << kAlreadyAdded;
}

// Seeds Dwgpath, opens the editor, types into Text1 and clicks Command1, the add button. It then
// checks Text1, List1 and the recorded boxes, and, for a missing folder, where the focus is.
void TestFrmsetpath::add()
{
    QFETCH(QStringList, listed);
    QFETCH(QString, typed);
    QFETCH(QString, textAfter);
    QFETCH(QStringList, listAfter);
    QFETCH(QString, message);

    // writeRootList turns the list into Dwgpath's stored text; the editor reads it when built,
    // which the first QCOMPARE below confirms.
    settings::save(QStringLiteral("Dwgpath"), settings::writeRootList(at(listed)));
    // Records the message boxes raised while it lives; texts() and messages read them back after
    // the click.
    DialogRecorder dialogs;
    Frmsetpath editor;
    editor.show();
    // Waits until the window is on screen so the real mouse click lands on a laid-out button.
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
    auto *text1 = editor.findChild<QLineEdit *>(QStringLiteral("Text1"));
    auto *list1 = editor.findChild<QListWidget *>(QStringLiteral("List1"));
    QCOMPARE(entries(list1), at(listed));

    text1->setText(at(typed));
    QTest::mouseClick(editor.findChild<QPushButton *>(QStringLiteral("Command1")), Qt::LeftButton);

    QCOMPARE(text1->text(), at(textAfter));
    QCOMPARE(entries(list1), at(listAfter));
    // At most one box is expected per press; an empty message column means that none at all may
    // appear.
    QCOMPARE(dialogs.texts(), message.isEmpty() ? QStringList() : QStringList{message});
    if (!message.isEmpty()) {
        QCOMPARE(dialogs.messages.first().icon, MsgIcon::Stop);
        QCOMPARE(dialogs.messages.first().buttons, MsgButtons::Ok);
    }
    // Only the missing-folder case puts the focus back in Text1, for the user to retype.
    if (message == kNoSuchFolder)
        QCOMPARE(editor.focusWidget(), text1);
}

// A relative entry is resolved against the process's current folder, so this function moves that
// folder to @/a for the duration. The editor lives in an inner block so it is gone before the old
// folder is put back.
void TestFrmsetpath::addRelativePath()
{
    // A relative path names a folder below the process's current folder.
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_root + QStringLiteral("/a")));
    // Dwgpath written directly in its stored form: each entry followed by CR LF.
    settings::save(QStringLiteral("Dwgpath"), at(QStringLiteral("@/a/\r\n")));
    DialogRecorder dialogs;
    {
        Frmsetpath editor;
        editor.show();
        auto *text1 = editor.findChild<QLineEdit *>(QStringLiteral("Text1"));
        // "b" resolves to @/a/b. That lies under the listed @/a/, so it is refused, but Text1 is
        // still rewritten to the absolute path.
        text1->setText(QStringLiteral("b"));
        editor.findChild<QPushButton *>(QStringLiteral("Command1"))->click();
        QCOMPARE(text1->text(), at(QStringLiteral("@/a/b/")));
        QCOMPARE(dialogs.texts(), QStringList{kAlreadyAdded});
        // ".." from @/a resolves to the temporary root, a parent of @/a/, which it replaces. The
        // result keeps a single trailing separator.
        text1->setText(QStringLiteral(".."));
        editor.findChild<QPushButton *>(QStringLiteral("Command1"))->click();
        QCOMPARE(text1->text(), m_root + QLatin1Char('/'));
        QCOMPARE(entries(editor.findChild<QListWidget *>(QStringLiteral("List1"))),
                 QStringList{m_root + QLatin1Char('/')});
    }
    QDir::setCurrent(before);
}

// Three stored entries, so the middle one can be removed and the order of the rest checked.
void TestFrmsetpath::remove()
{
    settings::save(QStringLiteral("Dwgpath"), at(QStringLiteral("@/a/\r\n@/x/\r\n@/data/\r\n")));
    DialogRecorder dialogs;
    Frmsetpath editor;
    editor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
    auto *list1 = editor.findChild<QListWidget *>(QStringLiteral("List1"));
    auto *remove = editor.findChild<QPushButton *>(QStringLiteral("Command2"));

    // With no row selected, Command2 raises an information box and removes nothing.
    QTest::mouseClick(remove, Qt::LeftButton);
    QCOMPARE(dialogs.texts(), QStringList{QStringLiteral("请选择要删除的路径！")});
    QCOMPARE(dialogs.messages.last().icon, MsgIcon::Information);
    QCOMPARE(list1->count(), 3);

    // Clicks the middle of row 1 (@/x/) to select it.
    QTest::mouseClick(list1->viewport(), Qt::LeftButton, {},
                      list1->visualItemRect(list1->item(1)).center());
    QTest::mouseClick(remove, Qt::LeftButton);
    QCOMPARE(entries(list1), at(QStringList{"@/a/", "@/data/"}));
    // A successful removal raises no box, so the count stays at the one from the first press.
    QCOMPARE(dialogs.messages.size(), 1);

    // Nothing is selected after a removal: a second press removes nothing.
    QTest::mouseClick(remove, Qt::LeftButton);
    QCOMPARE(entries(list1), at(QStringList{"@/a/", "@/data/"}));
    // The removal left no selection, so this press counts as pressing with nothing selected: a
    // second information box appears and nothing is removed.
    QCOMPARE(dialogs.messages.size(), 2);

    // Closing writes the list back in stored form and in list order.
    editor.close();
    QCOMPARE(settings::get(QStringLiteral("Dwgpath")), at(QStringLiteral("@/a/\r\n@/data/\r\n")));
}

void TestFrmsetpath::loadAndStore_data()
{
    // loaded holds the rows List1 shows on opening; storedAfter holds Dwgpath after Command3.
    QTest::addColumn<QVariant>("stored"); // a null QVariant: no Dwgpath at all
    QTest::addColumn<QStringList>("loaded");
    QTest::addColumn<QString>("storedAfter");

    QTest::newRow("two entries") << QVariant("/a/\r\n/b/\r\n") << QStringList{"/a/", "/b/"}
                                 << "/a/\r\n/b/\r\n";
    // With no key at all the list is empty, and leaving still writes an empty value. Otherwise get
    // would return the "<missing>" fallback used below.
    QTest::newRow("missing key") << QVariant() << QStringList{} << "";
    QTest::newRow("empty string") << QVariant("") << QStringList{} << "";
    // A leading CR LF is an empty first entry. Reading stops at the first empty entry, so nothing
    // after it loads.
    QTest::newRow("starts with CR LF") << QVariant("\r\n/a/\r\n") << QStringList{} << "";
    QTest::newRow("empty entry ends reading") << QVariant("/a/\r\n\r\n/b/\r\n") << QStringList{"/a/"}
                                              << "/a/\r\n";
    // Only text ended by CR LF is an entry, so "/b/" with nothing after it is dropped and not
    // stored again.
    QTest::newRow("text after the last CR LF") << QVariant("/a/\r\n/b/") << QStringList{"/a/"}
                                               << "/a/\r\n";
    // Loading keeps the repeat, but storing writes each exact string once, at its first place.
    QTest::newRow("exact repeat stored once") << QVariant("/a/\r\n/b/\r\n/a/\r\n")
                                              << QStringList{"/a/", "/b/", "/a/"} << "/a/\r\n/b/\r\n";
    // Folders differ by letter case on Linux, and "/a/" inside "/b/a/" is no repeat.
    QTest::newRow("other case and inner text kept")
        << QVariant("/A/\r\n/a/\r\n/b/a/\r\n") << QStringList{"/A/", "/a/", "/b/a/"}
        << "/A/\r\n/a/\r\n/b/a/\r\n";
}

void TestFrmsetpath::loadAndStore()
{
    QFETCH(QVariant, stored);
    QFETCH(QStringList, loaded);
    QFETCH(QString, storedAfter);

    // A null QVariant leaves the key unwritten; init deleted the settings file, so it is truly
    // missing.
    if (!stored.isNull())
        settings::save(QStringLiteral("Dwgpath"), stored.toString());
    Frmsetpath editor;
    editor.show();
    QCOMPARE(entries(editor.findChild<QListWidget *>(QStringLiteral("List1"))), loaded);
    // Command3 is 返回: it hides the window and stores the list.
    QTest::mouseClick(editor.findChild<QPushButton *>(QStringLiteral("Command3")), Qt::LeftButton);
    QVERIFY(!editor.isVisible());
    // The fallback tells an empty stored value apart from a missing key.
    QCOMPARE(settings::get(QStringLiteral("Dwgpath"), QStringLiteral("<missing>")), storedAfter);
}

void TestFrmsetpath::closeWays_data()
{
    QTest::addColumn<QString>("way");
    QTest::newRow("返回") << "Command3";
    // "close" means the close box, done with close(); any other value names the button to click.
    QTest::newRow("close box") << "close";
}

// Both ways out must store the list, and the added entry must not be stored while the window is
// still open.
void TestFrmsetpath::closeWays()
{
    QFETCH(QString, way);
    settings::save(QStringLiteral("Dwgpath"), at(QStringLiteral("@/a/\r\n")));
    Frmsetpath editor;
    editor.show();
    editor.findChild<QLineEdit *>(QStringLiteral("Text1"))->setText(at(QStringLiteral("@/x")));
    // click() emits clicked without a mouse event, so here the window need not be exposed first.
    editor.findChild<QPushButton *>(QStringLiteral("Command1"))->click();
    // Nothing is stored before the window closes.
    QCOMPARE(settings::get(QStringLiteral("Dwgpath")), at(QStringLiteral("@/a/\r\n")));
    if (way == QLatin1String("close"))
        editor.close();
    else
        editor.findChild<QPushButton *>(way)->click();
    QVERIFY(!editor.isVisible());
    QCOMPARE(settings::get(QStringLiteral("Dwgpath")), at(QStringLiteral("@/a/\r\n@/x/\r\n")));
}

// showRootEditor is expected to run the editor modally and return only when it closes. The checks
// therefore run from a zero-time timer that fires inside that modal loop.
void TestFrmsetpath::modalFromTheComponent()
{
    settings::save(QStringLiteral("Dwgpath"), at(QStringLiteral("@/a/\r\n")));
    DialogRecorder dialogs;
    FolderWindowsImpl windows;
    bool sawEditor = false;
    // Fires on the first turn of the event loop, which is the modal loop started by showRootEditor
    // below.
    QTimer::singleShot(0, [&] {
        auto *editor = qobject_cast<Frmsetpath *>(QApplication::activeModalWidget());
        if (!editor)
            return; // the test fails below; closing nothing would hang it
        sawEditor = true;
        QVERIFY(editor->isModal());
        // The editor has no parent widget: it is its own top-level window.
        QCOMPARE(editor->parentWidget(), nullptr);
        QCOMPARE(editor->windowTitle(), QStringLiteral("设置路径"));
        // The icon is compared by cache key, which matches only the same pixmap data as
        // componentIcon(), not just a look-alike.
        QCOMPARE(editor->windowIcon().cacheKey(), componentIcon().cacheKey());
        editor->findChild<QLineEdit *>(QStringLiteral("Text1"))->setText(at(QStringLiteral("@/data")));
        editor->findChild<QPushButton *>(QStringLiteral("Command1"))->click();
        // Pressing 返回 closes the editor and ends the modal loop, so showRootEditor returns.
        editor->findChild<QPushButton *>(QStringLiteral("Command3"))->click();
    });
    // If the lambda returned early or a check inside it failed, the editor would stay open and
    // showRootEditor would never return. After five seconds this closes whatever modal window is
    // active.
    QTimer failsafe;
    failsafe.setSingleShot(true);
    connect(&failsafe, &QTimer::timeout, [] {
        if (QWidget *w = QApplication::activeModalWidget())
            w->close();
    });
    failsafe.start(5000);
    windows.showRootEditor();
    // Stays false when no Frmsetpath was the active modal widget as the first timer ran.
    QVERIFY(sawEditor);
    // The window is gone when the call returns, and the list is stored.
    QCOMPARE(settings::get(QStringLiteral("Dwgpath")), at(QStringLiteral("@/a/\r\n@/data/\r\n")));
    // No Frmsetpath remains among the top-level widgets, so the window was deleted, not merely
    // hidden.
    for (QWidget *w : QApplication::topLevelWidgets())
        QVERIFY(!qobject_cast<Frmsetpath *>(w));
}

void TestFrmsetpath::folderTreeClicks()
{
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_root + QStringLiteral("/a")));
    // A drive list holding only "/" keeps the tree and the combo box independent of the machine's
    // mounts.
    Frmsetpath::setDriveSource([] { return QStringList{QStringLiteral("/")}; });
    {
        DialogRecorder dialogs;
        Frmsetpath editor;
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        auto *dir1 = editor.findChild<QTreeWidget *>(QStringLiteral("Dir1"));
        auto *text1 = editor.findChild<QLineEdit *>(QStringLiteral("Text1"));
        // Starts on the process's current folder and does not touch Text1.
        QCOMPARE(editor.dirPath(), m_root + QStringLiteral("/a"));
        QCOMPARE(text1->text(), QString());
        // The tree shows every ancestor from "/" down and the current folder's sub-folders, but
        // not its siblings such as @/x.
        QVERIFY(findDirItem(dir1, QStringLiteral("/")));
        QVERIFY(findDirItem(dir1, m_root));
        QVERIFY(findDirItem(dir1, m_root + QStringLiteral("/a/b")));
        QVERIFY(!findDirItem(dir1, m_root + QStringLiteral("/x")));

        // A sub-folder: one click opens it and copies its path.
        clickDirItem(dir1, findDirItem(dir1, m_root + QStringLiteral("/a/c")));
        // A single click opens the sub-folder and copies its path, without a separator, into
        // Text1. The former sibling b then leaves the tree.
        QCOMPARE(editor.dirPath(), m_root + QStringLiteral("/a/c"));
        QCOMPARE(text1->text(), m_root + QStringLiteral("/a/c"));
        QVERIFY(!findDirItem(dir1, m_root + QStringLiteral("/a/b")));

        // An ancestor: its sub-folders show.
        clickDirItem(dir1, findDirItem(dir1, m_root));
        QCOMPARE(text1->text(), m_root);
        // After moving up to the temporary root, its sub-folders show, including the one whose
        // name holds a space and Chinese characters.
        QVERIFY(findDirItem(dir1, m_root + QStringLiteral("/x")));
        QVERIFY(findDirItem(dir1, m_root + QStringLiteral("/空格 目录")));

        // The root keeps its separator, and adding it keeps it unchanged.
        clickDirItem(dir1, findDirItem(dir1, QStringLiteral("/")));
        QCOMPARE(text1->text(), QStringLiteral("/"));
        // Adding "/" from the tree keeps it "/", with no doubled separator and no box.
        editor.findChild<QPushButton *>(QStringLiteral("Command1"))->click();
        QCOMPARE(text1->text(), QStringLiteral("/"));
        QCOMPARE(entries(editor.findChild<QListWidget *>(QStringLiteral("List1"))),
                 QStringList{QStringLiteral("/")});
        QCOMPARE(dialogs.messages.size(), 0);
    }
    QDir::setCurrent(before);
}

void TestFrmsetpath::driveNotReady()
{
    // One fake drive that exists (@/x) and one path that was never made, standing for a drive that
    // is not ready.
    const QString drive = m_root + QStringLiteral("/x");
    const QString gone = m_root + QStringLiteral("/unplugged");
    // The lambda holds copies of both paths, and the editor calls it to fill Drive1.
    Frmsetpath::setDriveSource([=] { return QStringList{QStringLiteral("/"), drive, gone}; });
    const QString before = QDir::currentPath();
    // The editor is built while @/a is current, and the old folder is restored at once; nothing
    // after this depends on the current folder.
    QVERIFY(QDir::setCurrent(m_root + QStringLiteral("/a")));
    DialogRecorder dialogs;
    Frmsetpath editor;
    QDir::setCurrent(before);
    editor.show();
    auto *drive1 = editor.findChild<QComboBox *>(QStringLiteral("Drive1"));
    auto *text1 = editor.findChild<QLineEdit *>(QStringLiteral("Text1"));
    auto *list1 = editor.findChild<QListWidget *>(QStringLiteral("List1"));
    // The first drive, "/", is chosen at the start and remembered as lastDrive.
    QCOMPARE(drive1->currentText(), QStringLiteral("/"));
    QCOMPARE(editor.lastDrive(), QStringLiteral("/"));

    // Choosing a drive that exists moves the tree there without a box and remembers it.
    drive1->setCurrentIndex(1);
    QCOMPARE(editor.dirPath(), drive);
    QCOMPARE(editor.lastDrive(), drive);
    QCOMPARE(dialogs.messages.size(), 0);

    // Text1 and List1 get known contents, so the test can see that a failed drive change leaves
    // them as they were.
    text1->setText(QStringLiteral("typed"));
    list1->addItem(QStringLiteral("/kept/"));
    // Choosing the missing folder raises one warning. Drive1 goes back to the last good drive, and
    // dirPath, Text1 and List1 keep their values.
    drive1->setCurrentIndex(2);
    QCOMPARE(dialogs.texts(), QStringList{QStringLiteral("设备没有准备好！")});
    QCOMPARE(dialogs.messages.first().icon, MsgIcon::Warning);
    QCOMPARE(drive1->currentText(), drive);
    QCOMPARE(editor.lastDrive(), drive);
    QCOMPARE(editor.dirPath(), drive);
    QCOMPARE(text1->text(), QStringLiteral("typed"));
    QCOMPARE(entries(list1), QStringList{QStringLiteral("/kept/")});
}

void TestFrmsetpath::mountedDrives()
{
    // Uses the real drive list. "/" must come first and only once; every other entry is a mount
    // point without a trailing separator, outside /proc, /sys and /dev, and an existing folder.
    const QStringList drives = Frmsetpath::mountedDrives();
    QVERIFY(!drives.isEmpty());
    QCOMPARE(drives.first(), QStringLiteral("/"));
    QCOMPARE(drives.count(QStringLiteral("/")), 1);
    // mid(1) skips the root, the one entry allowed to end with "/".
    for (const QString &drive : drives.mid(1)) {
        QVERIFY2(!drive.endsWith(QLatin1Char('/')), qPrintable(drive));
        for (const char *pseudo : {"/proc", "/sys", "/dev"})
            QVERIFY2(!drive.startsWith(QLatin1String(pseudo)), qPrintable(drive));
        QVERIFY2(QFileInfo(drive).isDir(), qPrintable(drive));
    }
}

// Return and Enter in Text1 must not press any button: nothing is added, no button is default or
// auto-default, the window stays open, and nothing is stored or shown.
void TestFrmsetpath::noEnterEscReturns()
{
    // An empty stored Dwgpath, so the list starts empty.
    settings::save(QStringLiteral("Dwgpath"), QString());
    DialogRecorder dialogs;
    Frmsetpath editor;
    editor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
    auto *text1 = editor.findChild<QLineEdit *>(QStringLiteral("Text1"));
    text1->setFocus();
    text1->setText(at(QStringLiteral("@/x")));
    QTest::keyClick(text1, Qt::Key_Return);
    QTest::keyClick(text1, Qt::Key_Enter);
    QCOMPARE(editor.findChild<QListWidget *>(QStringLiteral("List1"))->count(), 0);
    for (QPushButton *button : editor.findChildren<QPushButton *>()) {
        QVERIFY(!button->autoDefault());
        QVERIFY(!button->isDefault());
    }
    QVERIFY(editor.isVisible());
    QCOMPARE(settings::get(QStringLiteral("Dwgpath")), QString());
    QCOMPARE(dialogs.messages.size(), 0);
    // Esc is 返回: the window closes and stores its list.
    editor.findChild<QPushButton *>(QStringLiteral("Command1"))->click();
    // Esc is sent to Text1, not to a button, and still closes the window. The @/x/ just added is
    // then written to Dwgpath.
    QTest::keyClick(text1, Qt::Key_Escape);
    QVERIFY(!editor.isVisible());
    QCOMPARE(settings::get(QStringLiteral("Dwgpath")), at(QStringLiteral("@/x/\r\n")));
}

void TestFrmsetpath::layout_data()
{
    // Sizes are in twips, as designed; at 96 DPI 15 twips make a pixel.
    QTest::addColumn<QSize>("asked");  // outer size asked for, twips
    QTest::addColumn<QSize>("outer");  // outer size that results, twips; width 0: the minimum
    // The asked height 4380 is below the least height 5000, so the window grows to 5000 and keeps
    // its width.
    QTest::newRow("designed (below the least height)") << QSize(7305, 4380) << QSize(7305, 5000);
    QTest::newRow("larger") << QSize(9000, 7200) << QSize(9000, 7200);
    // 4020 wide is at or below the minimum width. A width of 0 in the table stands for the minimum
    // that layout() computes.
    QTest::newRow("at the minimum") << QSize(4020, 5010) << QSize(0, 5010);
    QTest::newRow("too narrow") << QSize(2000, 6000) << QSize(0, 6000);
    QTest::newRow("too low") << QSize(8000, 1500) << QSize(8000, 5000);
    // Both sides too small: the width becomes the minimum and the height 5000.
    QTest::newRow("both") << QSize(600, 600) << QSize(0, 5000);
}

void TestFrmsetpath::layout()
{
    QFETCH(QSize, asked);
    QFETCH(QSize, outer);
    Frmsetpath editor;
    editor.show();
    QVERIFY(QTest::qWaitForWindowExposed(&editor));
    // Frame minus client size, in pixels: the title bar and borders. resize sets the client size,
    // so this is taken off to make the asked size the outer one.
    const QSize extra = editor.frameGeometry().size() - editor.geometry().size();
    const double dpi = editor.logicalDpiX();
    // Twips to pixels: at 96 DPI, 7305 × 96 / 1440 = 487 pixels wide before the frame is taken
    // off.
    editor.resize(int(std::lround(asked.width() * dpi / 1440)) - extra.width(),
                  int(std::lround(asked.height() * dpi / 1440)) - extra.height());

    // One pixel in twips plus one for rounding: at 96 DPI tw(1) is 15, so the slack is 16 twips,
    // and near() allows twice that.
    const int pixel = tw(&editor, 1) + 1; // rounding to whole pixels
    // Wide enough for the button row ("返回" ends at 4935) and a margin of
    // 120 inside the frame.
    if (outer.width() == 0)
        outer.setWidth(4935 + 120 + tw(&editor, extra.width()));
    // Retries until the window system has applied the resize or the timeout ends. The message
    // gives the outer size reached, in twips.
    QTRY_VERIFY2(std::abs(tw(&editor, editor.frameGeometry().width()) - outer.width()) <= pixel
                     && std::abs(tw(&editor, editor.frameGeometry().height()) - outer.height()) <= pixel,
                 qPrintable(QStringLiteral("%1x%2").arg(tw(&editor, editor.frameGeometry().width()))
                                .arg(tw(&editor, editor.frameGeometry().height()))));
    const int W = tw(&editor, editor.frameGeometry().width());
    const int H = tw(&editor, editor.frameGeometry().height());

    // Gives a child's geometry relative to the client area, converted to twips.
    auto geometry = [&](const char *name) {
        const QRect r = editor.findChild<QWidget *>(QLatin1String(name))->geometry();
        return QRect(tw(&editor, r.x()), tw(&editor, r.y()), tw(&editor, r.width()),
                     tw(&editor, r.height()));
    };
    auto near = [&](int actual, int expected) { return std::abs(actual - expected) <= 2 * pixel; };
    const QRect dir1 = geometry("Dir1"), list1 = geometry("List1"), text1 = geometry("Text1");
    const QRect c1 = geometry("Command1"), c2 = geometry("Command2"), c3 = geometry("Command3");
    // List1 takes the width left after Dir1's 2415 and 300 for the margins.
    QVERIFY(near(list1.width(), W - 2415 - 300));
    QVERIFY(near(text1.width(), W - 300));
    // The buttons' top is H − 495 − 600, and Text1 sits 495 + 200 above it. At H = 5000 that puts
    // the buttons at 3905, Text1 at 3210, Dir1's height at 2370 and List1's at 2910.
    QVERIFY(near(c1.top(), H - 495 - 600));
    QCOMPARE(c2.top(), c1.top());
    QCOMPARE(c3.top(), c1.top());
    QVERIFY(near(text1.top(), c1.top() - 495 - 200));
    // Dir1 starts at 720, so at 2370 high it ends at 3090, 120 above Text1 in the example above.
    QVERIFY(near(dir1.height(), text1.top() - 840));
    QVERIFY(near(list1.height(), dir1.height() + 540));
    // What the rules do not move.
    QCOMPARE(geometry("Drive1").topLeft(), QPoint(0, 240));
    // Dir1's top, Dir1's width and the left edges and width below stay the same at any size; only
    // the sizes checked above follow the window.
    QVERIFY(near(dir1.top(), 720));
    QVERIFY(near(dir1.width(), 2415));
    QVERIFY(near(list1.left(), 2520));
    QVERIFY(near(c1.left(), 120));
    QVERIFY(near(c2.left(), 1920));
    QVERIFY(near(c3.left(), 3600));
    QVERIFY(near(c3.width(), 1335));
    // The last button ends inside the client width, so the minimum width keeps it whole.
    QVERIFY(c3.left() + c3.width() <= tw(&editor, editor.width()));
    kestrune::test::verifyCaptionsFit(&editor);
}

void TestFrmsetpath::longNamesWhole()
{
    // A deep folder with a long name: its whole name can be seen in Dir1,
    // scrolled sideways where the list is too narrow.
    const QString deep = m_root + QStringLiteral("/a/b/施工图设计文件第三标段结构专业详图汇总");
    // Makes the long-named folder under @/a/b, so it is a direct sub-folder of the current folder
    // set next.
    QVERIFY(QDir().mkpath(deep));
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_root + QStringLiteral("/a/b")));
    {
        Frmsetpath editor;
        editor.show();
        QVERIFY(QTest::qWaitForWindowExposed(&editor));
        auto *dir1 = editor.findChild<QTreeWidget *>(QStringLiteral("Dir1"));
        QTreeWidgetItem *item = findDirItem(dir1, deep);
        QVERIFY(item);
        // Scrolls to the item and waits until its rectangle meets the viewport, so the sideways
        // position can be read.
        dir1->scrollToItem(item);
        QTRY_VERIFY(dir1->viewport()->rect().intersects(dir1->visualItemRect(item)));
        const QRect shown = dir1->visualItemRect(item);
        // Room the name needs: the icon's width plus the text's width in the tree's font.
        const int needed = dir1->iconSize().width() + dir1->fontMetrics().horizontalAdvance(item->text(0));
        // Column 0 must reach the end of the name. That end is measured from the item's left edge
        // with the sideways scroll added back, so no part of the name is cut off.
        QVERIFY2(dir1->columnWidth(0) >= shown.left() + dir1->horizontalScrollBar()->value() + needed,
                 qPrintable(QStringLiteral("column %1, name from %2, %3 wide")
                                .arg(dir1->columnWidth(0)).arg(shown.left()).arg(needed)));
        // A column wider than the viewport must come with a horizontal scroll bar that can reach
        // the rest.
        if (dir1->columnWidth(0) > dir1->viewport()->width())
            QVERIFY(dir1->horizontalScrollBar()->maximum() > 0);
    }
    QDir::setCurrent(before);
}

void TestFrmsetpath::homeFolder_data()
{
    QTest::addColumn<QString>("typed");
    // "-" marks a refusal; an empty value means the home folder itself.
    QTest::addColumn<QString>("added"); // below the home folder; "-": refused as missing
    // "~" alone adds the home folder, so the expected entry is the home path plus "/".
    QTest::newRow("the home folder") << "~" << "";
    QTest::newRow("below it") << "~/图纸/2026" << "图纸/2026/";
    QTest::newRow("cleaned") << "~/图纸/../图纸/" << "图纸/";
    // "~name" is not turned into another user's home. It is refused with the missing-folder
    // message and nothing is listed.
    QTest::newRow("another user's is not guessed") << "~nobody-here/x" << "-";
}

void TestFrmsetpath::homeFolder()
{
    QFETCH(QString, typed);
    QFETCH(QString, added);
    const QString home = QDir::homePath();
    // Makes 图纸/2026 in the real home folder of whoever runs the tests, so the rows have folders to
    // add.
    QVERIFY(QDir(home).mkpath(QStringLiteral("图纸/2026")));
    settings::save(QStringLiteral("Dwgpath"), QString());
    DialogRecorder dialogs;
    Frmsetpath editor;
    editor.show();
    editor.findChild<QLineEdit *>(QStringLiteral("Text1"))->setText(typed);
    editor.findChild<QPushButton *>(QStringLiteral("Command1"))->click();
    const QStringList listed = entries(editor.findChild<QListWidget *>(QStringLiteral("List1")));
    if (added == QLatin1String("-")) {
        QCOMPARE(dialogs.texts(), QStringList{kNoSuchFolder});
        QVERIFY(listed.isEmpty());
    } else {
        QCOMPARE(dialogs.texts(), QStringList());
        // The expected entry is the home path, the cleaned relative part, and a trailing
        // separator.
        QCOMPARE(listed, QStringList{home + QLatin1Char('/') + added});
    }
}

// QTEST_MAIN builds the QApplication that the widgets need and runs every private slot, with init
// and cleanup around each.
QTEST_MAIN(TestFrmsetpath)
#include "test_frmsetpath.moc"
