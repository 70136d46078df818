// The folder checklist window, driven offscreen: loading from Folderlist,
// the cascade of marks, check all and none, the filter, 返回, Esc and the
// close box, the modal and modeless showings, and writing a saved set to the
// real sets file.
#include "dialogrecorder.h"
#include "tests/common/captions.h"

#include "i18n/language.h"
#include "ui/shared/module3.h"
#include "sets/setsfile.h"
#include "ui/folders/folderwindowsimpl.h"
#include "ui/folders/frmsetsubpath.h"
#include "ui/shared/componenticon.h"
#include "ui/main/form1.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProcess>
#include <QPushButton>
#include <QMessageBox>
#include <QScopeGuard>
#include <QScreen>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>

using namespace kestrune;
using kestrune::test::DialogRecorder;

namespace {

// Question expected when the sets file already exists. Yes rewrites it, No appends the set, and
// Cancel writes nothing.
const QString kOverwrite = QStringLiteral(
    "文件<Savedpath.ini>已存在,里面有设置好的路径,如果要复盖以前的路径,请点<Y>,否则请点<N>,"
    "将现有路径添加到文件中.");
// Success text expected; savedText() puts the file's path on the line after it.
const QString kSaved = QStringLiteral("当前所选择路径保存完成！保存在文件“Savedpath.ini”中!");
// Line expected after the path when a rewrite kept a backup.
const QString kBackupLine = QStringLiteral("\n原来的路径已备份到“Savedpath.ini.bak”。");
// In the save table this stands for the rewrite message; save() puts the real path between its two
// parts before comparing.
const QString kSavedWithBackup = kSaved + kBackupLine; // in the table; the path goes between

// The D:\R example in Linux form, with one folder that holds "/r/a/" deeper
// down without lying inside /r/a.
const PathList kTree = {"/r", "/r/a", "/r/a/x", "/r/ab", "/r/b", "/r/b/r/a/x"};

// The checklist's list view, found by object name; every helper below reads rows through its
// model.
QListView *list1(QWidget *w) { return w->findChild<QListView *>(QStringLiteral("List1")); }
int rows(QListView *list) { return list->model()->rowCount(); }
QModelIndex row(QListView *list, int r) { return list->model()->index(r, 0); }
// Reads the check state from the model. A row with no state reads as Qt::Unchecked, since an empty
// QVariant converts to 0.
Qt::CheckState mark(QListView *list, int r) { return row(list, r).data(Qt::CheckStateRole).value<Qt::CheckState>(); }
// As the user's click on the check box changes it, without the click.
void setMarkAsUser(QListView *list, int r, Qt::CheckState state)
{
    // Writes the state through the model, which is how a toggled check box reaches the model, so
    // the window reacts as to a user. No layout or mouse is needed.
    list->model()->setData(row(list, r), state, Qt::CheckStateRole);
}
QPushButton *button(QWidget *w, const char *name)
{
    // Returns null when no button has that name.
    return w->findChild<QPushButton *>(QLatin1String(name));
}

// Marks as a string of 1 (checked) and 0, row by row.
QString marks(QWidget *w)
{
    // One character per row in model order. With kTree, "100111" reads as /r, /r/a, /r/a/x, /r/ab,
    // /r/b, /r/b/r/a/x, with only /r/a and /r/a/x unchecked.
    QString result;
    for (int i = 0; i < rows(list1(w)); ++i)
        result += mark(list1(w), i) == Qt::Checked ? QLatin1Char('1') : QLatin1Char('0');
    return result;
}

QPoint checkIndicatorCentre(QListView *list, int r)
{
    // Fills an item option as the view would for a checkable row and asks the style where the
    // check box is drawn. A click there toggles the mark; a click elsewhere only makes the row
    // current.
    QStyleOptionViewItem option;
    option.initFrom(list->viewport());
    option.rect = list->visualRect(row(list, r));
    option.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
    option.text = row(list, r).data().toString();
    option.checkState = mark(list, r);
    option.font = list->font();
    option.fontMetrics = list->fontMetrics();
    return list->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, list).center();
}

// A user's gestures on the list: "box:N" clicks row N's check box, "row:N"
// clicks row N's text, "down" and "space" are keys.
void perform(QListView *list, const QString &action)
{
    // parts[1] is read only for box and row. toInt gives 0 for text that is not a number, which
    // would act on row 0.
    const QStringList parts = action.split(QLatin1Char(':'));
    if (parts[0] == QLatin1String("box")) {
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, checkIndicatorCentre(list, parts[1].toInt()));
    } else if (parts[0] == QLatin1String("row")) {
        const QRect rect = list->visualRect(row(list, parts[1].toInt()));
        // Clicks a quarter of the row's width right of its centre. That lands on the text, clear
        // of the check box on the left, so the row becomes current without toggling.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center() + QPoint(rect.width() / 4, 0));
    } else if (parts[0] == QLatin1String("down")) {
        QTest::keyClick(list, Qt::Key_Down);
    } else if (parts[0] == QLatin1String("space")) {
        QTest::keyClick(list, Qt::Key_Space);
    } else {
        // QFAIL leaves perform only; the caller goes on, but the test is already marked failed.
        QFAIL(qPrintable(QStringLiteral("unknown action ") + action));
    }
}

// Keys for ASCII; the rest as an input method commits it, a character at a time.
void type(QLineEdit *box, const QString &text)
{
    // Characters below 0x80 are sent as key clicks, which QLineEdit turns into text. Others cannot
    // go through QTest::keyClick's char, so they are inserted one at a time.
    for (const QChar c : text) {
        if (c.unicode() < 0x80)
            QTest::keyClick(box, char(c.unicode()));
        else
            box->insert(QString(c));
    }
}

PathList checkedFolders(QWidget *w)
{
    PathList result;
    for (int i = 0; i < rows(list1(w)); ++i) {
        if (mark(list1(w), i) == Qt::Checked)
            result.append(row(list1(w), i).data(Qt::UserRole).toByteArray());
    }
    return result;
}

// Pixels to twips by the widget's horizontal DPI: 1 pixel at 96 DPI is 15.
int tw(const QWidget *w, int px) { return int(std::lround(px * 1440.0 / w->logicalDpiX())); }

// Runs `body` once the modal window is up; closes what is left open so that
// a failing check cannot hang the test.
void whenModal(const std::function<void(QWidget *)> &body)
{
    // Fires inside the modal loop that the caller starts right after, and runs body on the active
    // modal widget. If no modal widget is active, body is skipped, and the caller's own checks
    // then fail.
    QTimer::singleShot(0, [body] {
        if (QWidget *w = QApplication::activeModalWidget())
            body(w);
    });
    // Five seconds on, any frmSetsubpath still modal is hidden, which ends its loop, so a failed
    // check inside body cannot hang the run.
    QTimer::singleShot(5000, [] {
        if (auto *w = qobject_cast<frmSetsubpath *>(QApplication::activeModalWidget()))
            w->hide();
    });
}

} // namespace

// Each slot starts from the state init resets: a fresh module3, an empty component folder and no
// sets file.
class TestFrmSetsubpath : public QObject {
    Q_OBJECT
private slots:
    void init();
    void load();
    void loadEmpty();
    void cascade_data();
    void cascade();
    void checkAllNone_data();
    void checkAllNone();
    void filter_data();
    void filter();
    void modalReturnAndReopen();
    void closeBoxKeepsMarks();
    void modelessAndOwner();
    void reloadsWhenFolderlistWasReplaced();
    void unloadDuringCascade();
    void noEnterEscReturns();
    void looks();
    void layout_data();
    void layout();
    void countFits_data();
    void countFits();
    void proposedName_data();
    void proposedName();
    void nameInputBox();
    void save_data();
    void save();
    void saveFailure_data();
    void saveFailure();
    void enterInTheRealQuestionAppends();
    void saveWaitsAnswering();

private:
    // Fills Folderlist and shows the checklist modeless with no owner. Returns null when no window
    // was made or it never reached the screen; callers check that with QVERIFY.
    frmSetsubpath *openModeless(FolderWindowsImpl &windows, const PathList &folders)
    {
        module3().Folderlist = folders;
        windows.showChecklist(nullptr, false);
        frmSetsubpath *window = windows.checklist();
        if (window && !QTest::qWaitForWindowExposed(window))
            return nullptr;
        return window;
    }
    // The standard sets file's path, decoded from the local 8-bit encoding.
    QString setsPath() const { return QString::fromLocal8Bit(SetsFile::standard().path()); }
    // The saved message names where the file went, on the line after the system's text.
    QString savedText() const { return kSaved + QLatin1Char('\n') + setsPath(); }

    // The component folder the sets file goes into. Like the other members it lives for the whole
    // run, so init clears the file itself each time.
    QTemporaryDir m_component;
};

// Before each test function and each data row, this resets module3 and points the component folder
// at the temporary directory. It also clears the sets file, its backup and anything left at the
// file's place.
void TestFrmSetsubpath::init()
{
    resetModule3ForTests();
    QVERIFY(m_component.isValid());
    // The environment variable is set before the reset call that follows.
    qputenv("KESTRUNE_COMPONENT_DIR", QFile::encodeName(m_component.path()));
    resetComponentFolderForTests();
    QFile::remove(setsPath());
    QFile::remove(setsPath() + QStringLiteral(".bak"));
    // removeRecursively clears a folder that saveFailure put where the file goes, which
    // QFile::remove above cannot delete. A link left there is removed by QFile::remove.
    QDir(setsPath()).removeRecursively();
}

void TestFrmSetsubpath::load()
{
    // The bytes are GBK, not UTF-8, so the row must keep them exactly while showing readable text.
    const QByteArray gbk("/r/\xb2\xe2\xca\xd4"); // "测试" in GBK, not UTF-8
    // Empty entries are skipped: seven entries go in, and five rows and five Checklist entries
    // come out.
    module3().Folderlist = {"", "/r", "/r/a", "", "/r/a/x", gbk, "/r/b"};
    FolderWindowsImpl windows;
    QVERIFY(!windows.checklistLoaded());
    windows.showChecklist(nullptr, false);
    QVERIFY(windows.checklistLoaded());
    QWidget *w = windows.checklist();
    QCOMPARE(w->windowTitle(), QStringLiteral("搜索路径详细设置"));
    QCOMPARE(rows(list1(w)), 5);
    // Every loaded folder starts checked, and the first row is current.
    QCOMPARE(marks(w), QStringLiteral("11111"));
    QCOMPARE(list1(w)->currentIndex().row(), 0);
    QCOMPARE(w->findChild<QLabel *>(QStringLiteral("Label1"))->text(), QStringLiteral("当前共有5条路径。"));
    QCOMPARE(module3().Checklist, (PathList{"/r", "/r/a", "/r/a/x", gbk, "/r/b"}));
    // Readable text on screen, the exact bytes kept.
    QCOMPARE(row(list1(w), 3).data().toString(), QStringLiteral("/r/测试"));
    // With all rows checked, 返回 puts the five folders back into Folderlist, now without the empty
    // entries.
    button(w, "Command1")->click();
    QCOMPARE(module3().Folderlist, (PathList{"/r", "/r/a", "/r/a/x", gbk, "/r/b"}));
}

void TestFrmSetsubpath::loadEmpty()
{
    // An empty Folderlist gives no rows and no current row, and the count shows 0. 全不选择 and then
    // 返回 must still work and leave Folderlist empty.
    FolderWindowsImpl windows;
    QWidget *w = openModeless(windows, {});
    QVERIFY(w);
    QCOMPARE(rows(list1(w)), 0);
    QCOMPARE(list1(w)->currentIndex().row(), -1);
    QCOMPARE(w->findChild<QLabel *>(QStringLiteral("Label1"))->text(), QStringLiteral("当前共有0条路径。"));
    button(w, "Command4")->click();
    button(w, "Command1")->click();
    QVERIFY(module3().Folderlist.isEmpty());
}

void TestFrmSetsubpath::cascade_data()
{
    QTest::addColumn<QStringList>("actions");
    // The marks string follows kTree's order.
    QTest::addColumn<QString>("marks"); // /r /r/a /r/a/x /r/ab /r/b /r/b/r/a/x

    // Unchecking /r/a also unchecks /r/a/x, which lies inside it. /r/ab and /r/b/r/a/x stay
    // checked, though their text contains "/r/a".
    QTest::newRow("uncheck a folder: inside it only")
        << QStringList{"box:1"} << "100111";
    // Down makes row 1 current and Space toggles its box, with the same result as clicking the
    // box.
    QTest::newRow("by keyboard") << QStringList{"down", "space"} << "100111";
    // Only row 0 is unchecked; the five folders inside /r stay checked.
    QTest::newRow("first entry carries nothing") << QStringList{"box:0"} << "011111";
    QTest::newRow("a last folder") << QStringList{"box:2"} << "110111";
    // Unchecking /r/b also unchecks /r/b/r/a/x, the folder inside it.
    QTest::newRow("folder with a deeper look-alike") << QStringList{"box:4"} << "111100";
    // Checking /r/a again re-checks /r/a/x as well.
    QTest::newRow("re-checked carries again") << QStringList{"box:1", "box:1"} << "111111";
    // After /r/a/x is unchecked, a click on /r/a's text makes it current without toggling. /r/a's
    // checked state then spreads again to the folders inside it, re-checking /r/a/x.
    QTest::newRow("a click without toggling re-applies")
        << QStringList{"box:2", "row:1"} << "111111";
    // Moving onto /r/a with Down has the same effect as clicking its text.
    QTest::newRow("moving by keyboard re-applies")
        << QStringList{"box:2", "row:0", "down"} << "111111";
    // Making /r/a/x current applies its own mark only to what lies inside it, so /r/a stays
    // unchecked.
    QTest::newRow("click on an inner folder changes nothing above it")
        << QStringList{"box:1", "row:2"} << "100111";
    // Making row 0 current spreads nothing, since row 0 carries no mark to the others, so /r/a
    // stays unchecked.
    QTest::newRow("click back on the root re-applies nothing")
        << QStringList{"box:1", "row:0"} << "100111";
}

void TestFrmSetsubpath::cascade()
{
    QFETCH(QStringList, actions);
    QFETCH(QString, marks);
    DialogRecorder dialogs;
    FolderWindowsImpl windows;
    QWidget *w = openModeless(windows, kTree);
    QVERIFY(w);
    for (const QString &action : actions)
        perform(list1(w), action);
    QCOMPARE(::marks(w), marks);
    // A cascade raises no message box.
    QCOMPARE(dialogs.messages.size(), 0);
    // 返回 keeps exactly the checked folders, in list order.
    const PathList expected = checkedFolders(w);
    button(w, "Command1")->click();
    QVERIFY(!w->isVisible());
    QCOMPARE(module3().Folderlist, expected);
}

void TestFrmSetsubpath::checkAllNone_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("marks");
    QTest::newRow("全部选择") << "Command3" << "111111";
    QTest::newRow("全不选择") << "Command4" << "000000";
}

void TestFrmSetsubpath::checkAllNone()
{
    QFETCH(QString, button);
    QFETCH(QString, marks);
    FolderWindowsImpl windows;
    QWidget *w = openModeless(windows, kTree);
    QVERIFY(w);
    // Unchecking /r/a takes /r/a/x with it; unchecking row 5 takes only /r/b/r/a/x, giving
    // "100110".
    perform(list1(w), QStringLiteral("box:1"));
    perform(list1(w), QStringLiteral("box:5"));
    QCOMPARE(::marks(w), QStringLiteral("100110"));
    QTest::mouseClick(::button(w, qPrintable(button)), Qt::LeftButton);
    QCOMPARE(::marks(w), marks);
    ::button(w, "Command1")->click();
    // All checked returns the whole tree in its order; none checked returns an empty list.
    QCOMPARE(module3().Folderlist, marks == QLatin1String("111111") ? kTree : PathList());
}

void TestFrmSetsubpath::filter_data()
{
    // "type:TEXT" types into the filter box, "clear" empties it, "pinyin"
    // ticks the owner's pinyin box, "focus" tabs into the list; "box:N",
    // "row:N", "all" and "none" as the user does on the rows shown.
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<QStringList>("shown"); // the rows at the end
    QTest::addColumn<QString>("marks");     // every folder's, once the filter is cleared
    // Names with Chinese characters, mixed case and a non-ASCII capital. Each row's marks string
    // follows this order.
    const QStringList all{"/r", "/r/建筑", "/r/建筑/平面", "/r/Struct", "/r/struct/Beams", "/r/ÉTUDE", "/r/other"};

    QTest::newRow("no text: all rows") << QStringList{"type:x", "clear"} << all << "1111111";
    // Matching ignores case: "STRUCT" finds both "Struct" and "struct".
    QTest::newRow("case folded") << QStringList{"type:STRUCT"}
                                 << QStringList{"/r/Struct", "/r/struct/Beams"} << "1111111";
    // Case is ignored beyond ASCII too: "étude" finds "ÉTUDE".
    QTest::newRow("beyond ASCII, case folded") << QStringList{"type:étude"} << QStringList{"/r/ÉTUDE"}
                                               << "1111111";
    QTest::newRow("Chinese") << QStringList{"type:平面"} << QStringList{"/r/建筑/平面"} << "1111111";
    // Pinyin initials match only while the owner's Chkpinyin box is ticked.
    QTest::newRow("pinyin without the box") << QStringList{"type:jzpm"} << QStringList{} << "1111111";
    QTest::newRow("pinyin with the box") << QStringList{"pinyin", "type:jz"}
                                         << QStringList{"/r/建筑", "/r/建筑/平面"} << "1111111";
    // Ticking the box after typing filters again with the text already there.
    QTest::newRow("ticking the box later") << QStringList{"type:jz", "pinyin"}
                                           << QStringList{"/r/建筑", "/r/建筑/平面"} << "1111111";
    // "r/st" shows /r/Struct and /r/struct/Beams, and box:0 unchecks /r/Struct. /r/struct/Beams
    // keeps its mark because letter case makes it no folder of /r/Struct. "/r/" then shows all but
    // /r.
    QTest::newRow("narrowing, then wider again") << QStringList{"type:r/s", "type:t", "box:0", "clear", "type:/r/"}
                                                 << all.mid(1) << "1110111";
    // /r/other is unchecked, then hidden by the filter, and keeps its mark. box:1 on the filtered
    // rows unchecks /r/struct/Beams, giving 1111010.
    QTest::newRow("a hidden row keeps its mark") << QStringList{"box:6", "type:struct", "box:1", "clear"}
                                                 << all << "1111010";
    // 全不选择 unchecks only the two shown rows, indices 3 and 4, giving 1110011.
    QTest::newRow("none and all touch the rows shown only")
        << QStringList{"type:struct", "none"} << QStringList{"/r/Struct", "/r/struct/Beams"} << "1110011";
    // Everything is unchecked, then 全部选择 with the 建筑 filter re-checks just the two shown rows,
    // giving 0110000.
    QTest::newRow("all, filtered") << QStringList{"none", "type:建筑", "all"}
                                   << QStringList{"/r/建筑", "/r/建筑/平面"} << "0110000";
    // box:0 on the filtered list unchecks /r/建筑, and the cascade reaches /r/建筑/平面 as it would with
    // all rows shown.
    QTest::newRow("the cascade from a shown row") << QStringList{"type:建筑", "box:0"}
                                                  << QStringList{"/r/建筑", "/r/建筑/平面"} << "1001111";
    // A change of rows is no click: no cascade runs from the folder that
    // stays current, nor from the one that comes first, also when the list
    // then gets the focus.
    QTest::newRow("filtering runs no cascade")
        << QStringList{"box:1", "box:2", "type:Struct", "clear", "type:建筑", "focus"}
                                               << QStringList{"/r/建筑", "/r/建筑/平面"} << "1011111";
}

void TestFrmSetsubpath::filter()
{
    QFETCH(QStringList, actions);
    QFETCH(QStringList, shown);
    QFETCH(QString, marks);
    // Same folders, in the same order, as the table's list.
    module3().Folderlist = {"/r", "/r/建筑", "/r/建筑/平面", "/r/Struct", "/r/struct/Beams", "/r/ÉTUDE", "/r/other"};
    // An owner with a pinyin box, as the main window has.
    QWidget owner;
    // The window is expected to find the Chkpinyin box on its owner by object name, so the owner
    // is an empty widget with just that child.
    auto *pinyin = new QCheckBox(&owner);
    pinyin->setObjectName(QStringLiteral("Chkpinyin"));
    DialogRecorder dialogs;
    // Built by hand with the owner as parent, not through FolderWindowsImpl. The scope guard
    // unloads it however the function ends, including after a failed check.
    auto *w = new frmSetsubpath(&owner);
    const auto unload = qScopeGuard([w] { w->unload(); });
    w->show();
    w->activateWindow();
    // Waits until the window is active, so key clicks reach the filter box.
    QVERIFY(QTest::qWaitForWindowActive(w));
    auto *filter = w->findChild<QLineEdit *>(QStringLiteral("Txtfilter"));
    QVERIFY(filter);
    filter->setFocus();
    for (const QString &action : actions) {
        if (action.startsWith(QLatin1String("type:")))
            type(filter, action.mid(5));
        else if (action == QLatin1String("clear"))
            filter->clear();
        else if (action == QLatin1String("pinyin"))
            pinyin->setChecked(true);
        else if (action == QLatin1String("all"))
            button(w, "Command3")->click();
        else if (action == QLatin1String("none"))
            button(w, "Command4")->click();
        else if (action == QLatin1String("focus"))
            list1(w)->setFocus(Qt::TabFocusReason);
        else
            perform(list1(w), action);
    }
    QStringList rowsShown;
    for (int i = 0; i < rows(list1(w)); ++i)
        rowsShown.append(row(list1(w), i).data().toString());
    QCOMPARE(rowsShown, shown);
    // Clearing the filter shows every row again, so marks reads all seven.
    filter->clear();
    QCOMPARE(::marks(w), marks);
    QCOMPARE(dialogs.messages.size(), 0);
    // 返回 keeps every checked folder, shown or not.
    const PathList expected = checkedFolders(w);
    button(w, "Command1")->click();
    QCOMPARE(module3().Folderlist, expected);
}

void TestFrmSetsubpath::modalReturnAndReopen()
{
    FolderWindowsImpl windows;
    // Counts each time the checklist goes away.
    QSignalSpy hidden(&windows, &FolderWindows::checklistHidden);
    module3().Folderlist = kTree;
    bool ran = false;
    whenModal([&](QWidget *w) {
        ran = qobject_cast<frmSetsubpath *>(w) && w->isModal();
        perform(list1(w), QStringLiteral("box:1"));
        // The click on 返回 hides the window and ends the modal loop, so showChecklist returns.
        QTest::mouseClick(button(w, "Command1"), Qt::LeftButton);
    });
    windows.showChecklist(nullptr, true);
    QVERIFY(ran);
    QCOMPARE(hidden.size(), 1);
    QVERIFY(windows.checklistLoaded());
    QVERIFY(!windows.checklist()->isVisible());
    // /r/a and /r/a/x are dropped from Folderlist, while Checklist still holds the whole tree as
    // first loaded.
    QCOMPARE(module3().Folderlist, (PathList{"/r", "/r/ab", "/r/b", "/r/b/r/a/x"}));
    QCOMPARE(module3().Checklist, kTree);

    // Shown again as left: all folders, the same marks.
    QString marksSeen;
    // The second showing uses the same loaded window. Though Folderlist now holds four folders,
    // all six rows are expected, with /r/a and /r/a/x still unchecked.
    whenModal([&](QWidget *w) {
        marksSeen = marks(w);
        QTest::mouseClick(button(w, "Command1"), Qt::LeftButton);
    });
    windows.showChecklist(nullptr, true);
    QCOMPARE(marksSeen, QStringLiteral("100111"));
    QCOMPARE(hidden.size(), 2);
}

void TestFrmSetsubpath::closeBoxKeepsMarks()
{
    FolderWindowsImpl windows;
    QSignalSpy hidden(&windows, &FolderWindows::checklistHidden);
    module3().Folderlist = kTree;
    // The close box hides the window but does not apply the marks to Folderlist. It keeps them,
    // though, and the next 返回 applies them.
    whenModal([&](QWidget *w) {
        perform(list1(w), QStringLiteral("box:1"));
        w->close();
    });
    windows.showChecklist(nullptr, true);
    QCOMPARE(hidden.size(), 1);
    QVERIFY(windows.checklistLoaded());
    QCOMPARE(module3().Folderlist, kTree); // not applied

    QString marksSeen;
    whenModal([&](QWidget *w) {
        marksSeen = marks(w);
        QTest::mouseClick(button(w, "Command1"), Qt::LeftButton);
    });
    windows.showChecklist(nullptr, true);
    QCOMPARE(marksSeen, QStringLiteral("100111"));
    QCOMPARE(module3().Folderlist, (PathList{"/r", "/r/ab", "/r/b", "/r/b/r/a/x"}));
}

void TestFrmSetsubpath::modelessAndOwner()
{
    FolderWindowsImpl windows;
    Form1 owner(&windows);
    module3().Folderlist = kTree;
    // With an owner and modal false, the window becomes a child of the owner that is still a
    // window of its own.
    windows.showChecklist(&owner, false);
    frmSetsubpath *w = windows.checklist();
    QVERIFY(w->isVisible());
    QVERIFY(!w->isModal());
    QCOMPARE(w->parentWidget(), &owner);
    QVERIFY(w->isWindow());
    // The owner stays usable: it is no modal window's prisoner.
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    // QPointer clears when the object is deleted, so it shows that unloadChecklist destroys the
    // window.
    QPointer<frmSetsubpath> guard(w);
    windows.unloadChecklist();
    QVERIFY(!windows.checklistLoaded());
    QVERIFY(!guard);
}

void TestFrmSetsubpath::reloadsWhenFolderlistWasReplaced()
{
    FolderWindowsImpl windows;
    frmSetsubpath *first = openModeless(windows, kTree);
    QVERIFY(first);
    perform(list1(first), QStringLiteral("box:1"));
    first->close();
    QPointer<frmSetsubpath> old(first);

    // The main window replaced Folderlist (a new scan) and emptied Checklist.
    module3().Folderlist = {"/s", "/s/t"};
    module3().Checklist.clear();
    // Folderlist was replaced and Checklist emptied, so showChecklist is expected to delete the
    // old window. It then builds a new one from the new list, all checked.
    windows.showChecklist(nullptr, false);
    QVERIFY(!old);
    QWidget *w = windows.checklist();
    QCOMPARE(rows(list1(w)), 2);
    QCOMPARE(marks(w), QStringLiteral("11"));
    QCOMPARE(module3().Checklist, (PathList{"/s", "/s/t"}));
}

void TestFrmSetsubpath::unloadDuringCascade()
{
    // A long cascade lets events run; the main window may unload the window
    // from one of them.
    PathList folders{"/big"};
    // 300000 entries inside /big make the cascade long enough that it is expected to let events
    // run partway through.
    for (int i = 0; i < 300000; ++i)
        folders.append("/big/f" + QByteArray::number(i));
    FolderWindowsImpl windows;
    // "/" comes first, so /big is row 1 and every other entry lies inside it.
    frmSetsubpath *w = openModeless(windows, PathList{"/"} + folders);
    QVERIFY(w);
    QPointer<frmSetsubpath> guard(w);
    QListView *list = list1(w);
    list->setCurrentIndex(row(list, 1));
    int uncheckedWhenUnloaded = -1;
    // If the cascade lets events run, this timer fires in the middle of it. It counts the rows
    // already unchecked, then unloads the window from inside the cascade.
    QTimer::singleShot(0, [&] {
        uncheckedWhenUnloaded = 0;
        for (int i = 0; i < rows(list); ++i)
            uncheckedWhenUnloaded += mark(list, i) == Qt::Unchecked;
        windows.unloadChecklist();
    });
    // Unchecking /big through the model starts the cascade as a user's toggle would, and the timer
    // above runs only if events are processed.
    setMarkAsUser(list, 1, Qt::Unchecked);
    QVERIFY(!windows.checklistLoaded());
    // folders has 300001 entries, all inside /big. A count of 0 means the timer ran before any row
    // changed, and 300001 means it ran after all had, so the mid-cascade case did not happen.
    if (uncheckedWhenUnloaded <= 0 || uncheckedWhenUnloaded >= int(folders.size()))
        QSKIP("the cascade ended before events ran; nothing to unload in the middle");
    // The window is deleted once control is back in the event loop, so this waits for the pointer
    // to clear.
    QTRY_VERIFY(!guard);
}

void TestFrmSetsubpath::noEnterEscReturns()
{
    FolderWindowsImpl windows;
    QSignalSpy hidden(&windows, &FolderWindows::checklistHidden);
    frmSetsubpath *w = openModeless(windows, kTree);
    QVERIFY(w);
    for (QPushButton *b : w->findChildren<QPushButton *>()) {
        QVERIFY(!b->autoDefault());
        QVERIFY(!b->isDefault());
    }
    list1(w)->setFocus();
    QTest::keyClick(list1(w), Qt::Key_Return);
    QTest::keyClick(list1(w), Qt::Key_Enter);
    QVERIFY(w->isVisible());
    QCOMPARE(hidden.size(), 0);
    // Esc is 返回: the marks are kept, also from the filter box.
    setMarkAsUser(list1(w), 4, Qt::Unchecked);
    QTest::keyClick(list1(w), Qt::Key_Escape);
    QVERIFY(!w->isVisible());
    QCOMPARE(hidden.size(), 1);
    QCOMPARE(module3().Folderlist, (PathList{"/r", "/r/a", "/r/a/x", "/r/ab"}));
    windows.showChecklist(nullptr, false);
    QVERIFY(QTest::qWaitForWindowExposed(w));
    auto *filter = w->findChild<QLineEdit *>(QStringLiteral("Txtfilter"));
    // The "/a" filter shows /r/a, /r/a/x, /r/ab and /r/b/r/a/x. Row 0 is now /r/a, and unchecking
    // it takes /r/a/x too, leaving /r and /r/ab.
    QTest::keyClicks(filter, QStringLiteral("/a"));
    setMarkAsUser(list1(w), 0, Qt::Unchecked);
    // Esc from the filter box acts as 返回 as well, and hidden rows keep their marks.
    QTest::keyClick(filter, Qt::Key_Escape);
    QVERIFY(!w->isVisible());
    QCOMPARE(module3().Folderlist, (PathList{"/r", "/r/ab"}));
}

void TestFrmSetsubpath::looks()
{
    FolderWindowsImpl windows;
    QWidget *w = openModeless(windows, kTree);
    QVERIFY(w);
    auto *label2 = w->findChild<QLabel *>(QStringLiteral("Label2"));
    QCOMPARE(label2->text(), QStringLiteral("说明：请将不搜索的路径前勾去掉"));
    // The note is red text without a filled background, 12-point, in the family 宋体.
    QCOMPARE(label2->palette().color(QPalette::WindowText), QColor(Qt::red));
    QVERIFY(!label2->autoFillBackground());
    QCOMPARE(label2->font().pointSize(), 12);
    QCOMPARE(label2->font().families().value(0), QStringLiteral("宋体"));
    QCOMPARE(button(w, "Command3")->text(), QStringLiteral("全部选择"));
    QCOMPARE(button(w, "Command4")->text(), QStringLiteral("全不选择"));
    QCOMPARE(button(w, "Command5")->text(), QStringLiteral("保存到文件"));
    QCOMPARE(button(w, "Command1")->text(), QStringLiteral("返回"));
    // Same icon data as componentIcon(), compared by cache key.
    QCOMPARE(w->windowIcon().cacheKey(), componentIcon().cacheKey());
    // Every caption whole at the designed size.
    kestrune::test::verifyCaptionsFit(w);
}

void TestFrmSetsubpath::layout_data()
{
    QTest::addColumn<QSize>("asked");
    QTest::addColumn<QSize>("outer"); // width 0: the minimum width
    // 6375 × 3780 twips is the designed size and is kept as asked.
    QTest::newRow("designed") << QSize(6375, 3780) << QSize(6375, 3780);
    QTest::newRow("larger") << QSize(9000, 6000) << QSize(9000, 6000);
    // 5790 is the least width and 3000 the least height; width 0 stands for the computed minimum.
    QTest::newRow("at the minimum") << QSize(5790, 3000) << QSize(0, 3000);
    QTest::newRow("too small") << QSize(3000, 1500) << QSize(0, 3000);
}

void TestFrmSetsubpath::layout()
{
    QFETCH(QSize, asked);
    QFETCH(QSize, outer);
    FolderWindowsImpl windows;
    QWidget *w = openModeless(windows, kTree);
    QVERIFY(w);
    // Frame minus client size in pixels. resize sets the client size, so this is taken off to make
    // the asked size the outer one.
    const QSize extra = w->frameGeometry().size() - w->geometry().size();
    const double dpi = w->logicalDpiX();
    w->resize(int(std::lround(asked.width() * dpi / 1440)) - extra.width(),
              int(std::lround(asked.height() * dpi / 1440)) - extra.height());
    // One pixel in twips plus one for rounding, the slack the checks below allow once or twice.
    const int pixel = tw(w, 1) + 1;
    // 5775, or wider where a frame would cover "返回" (right edge at 5775).
    if (outer.width() == 0)
        outer.setWidth(std::max(5790, 5775 + tw(w, extra.width())));
    // Retries until the window system has applied the resize. The message gives the outer size
    // reached, in twips.
    QTRY_VERIFY2(std::abs(tw(w, w->frameGeometry().width()) - outer.width()) <= pixel
                     && std::abs(tw(w, w->frameGeometry().height()) - outer.height()) <= pixel,
                 qPrintable(QStringLiteral("%1x%2").arg(tw(w, w->frameGeometry().width()))
                                .arg(tw(w, w->frameGeometry().height()))));
    const int W = tw(w, w->frameGeometry().width());
    const int H = tw(w, w->frameGeometry().height());

    // A child's geometry relative to the client area, in twips.
    auto geometry = [&](const char *name) {
        const QRect r = w->findChild<QWidget *>(QLatin1String(name))->geometry();
        return QRect(tw(w, r.x()), tw(w, r.y()), tw(w, r.width()), tw(w, r.height()));
    };
    auto near = [&](int actual, int expected) { return std::abs(actual - expected) <= 2 * pixel; };
    const QRect label2 = geometry("Label2"), list = geometry("List1");
    // Label2, Command5 and Command1 share a top 375 + 600 above the bottom. At H = 3780 that top
    // is 2805, and List1's height is then 2805 − 700 = 2105.
    QVERIFY(near(label2.top(), H - 375 - 600));
    QCOMPARE(geometry("Command5").top(), label2.top());
    QCOMPARE(geometry("Command1").top(), label2.top());
    // List1 spans the width less 200 and starts at 120.
    QVERIFY(near(list.width(), W - 200));
    QVERIFY(near(list.height(), label2.top() - 600 - 100));
    QVERIFY(near(list.left(), 120));
    QVERIFY(near(geometry("Command3").left(), 2040));
    QVERIFY(near(geometry("Command4").top(), 120));
    QVERIFY(near(geometry("Command5").left(), 3720));
    QVERIFY(near(geometry("Command1").left(), 5040));
    // The note keeps off the edge and ends where the buttons start: its
    // whole text shows (verifyCaptionsFit), none of it under a button.
    QVERIFY(near(label2.left(), 60));
    // The note's left edge must be inside the window, not just near 60.
    QVERIFY(label2.left() > 0);
    QVERIFY(!w->findChild<QWidget *>(QStringLiteral("Label2"))->geometry().intersects(
        button(w, "Command5")->geometry()));
    // The filter box takes the free end of the top row, beside the buttons
    // and above the list, and ends where the list does.
    const QRect filter = geometry("Txtfilter");
    // The filter box starts at 3975 + 105 = 4080, its right edge lines up with List1's, and it is
    // at least 1200 wide less a pixel.
    QVERIFY(near(filter.left(), 3975 + 105));
    QVERIFY(near(filter.top(), 120));
    QVERIFY(near(filter.left() + filter.width(), list.left() + list.width()));
    QVERIFY(filter.width() >= 1200 - pixel);
    QVERIFY(w->rect().contains(w->findChild<QWidget *>(QStringLiteral("Txtfilter"))->geometry()));
    // No other control overlaps the filter box.
    for (const char *name : {"Label1", "Command3", "Command4", "List1", "Label2", "Command5", "Command1"})
        QVERIFY2(!geometry(name).intersects(filter), name);
    kestrune::test::verifyCaptionsFit(w);
}

void TestFrmSetsubpath::countFits_data()
{
    QTest::addColumn<int>("folders");
    // Counts of two, five and six digits, so a longer count must still fit beside the buttons.
    QTest::newRow("two digits") << 12;
    QTest::newRow("five digits") << 43241;
    QTest::newRow("six digits") << 123456;
}

void TestFrmSetsubpath::countFits()
{
    QFETCH(int, folders);
    PathList list;
    list.reserve(folders);
    for (int i = 0; i < folders; ++i)
        list.append("/r/" + QByteArray::number(i));
    FolderWindowsImpl windows;
    QWidget *w = openModeless(windows, list);
    QVERIFY(w);
    // Shown whole, beside the two buttons, at the smallest size too.
    w->resize(1, 1);
    // resize(1, 1) is clamped to the minimum size; the check waits until that size is applied.
    QTRY_COMPARE(w->size(), w->minimumSize());
    auto *label = w->findChild<QLabel *>(QStringLiteral("Label1"));
    // The expected text comes from the same translation call, so the check holds in any language.
    QCOMPARE(label->text(), QCoreApplication::translate("kestrune::frmSetsubpath", "当前共有%1条路径。").arg(folders));
    QVERIFY(label->width() >= label->fontMetrics().horizontalAdvance(label->text()));
    const QRect all = button(w, "Command3")->geometry();
    const QRect none = button(w, "Command4")->geometry();
    QVERIFY(!label->geometry().intersects(all));
    // Command3 ends before Command4 starts, allowing the two to touch by a pixel.
    QVERIFY(all.right() < none.left() + 2);
    QVERIFY(w->rect().contains(none));
    QVERIFY(w->rect().contains(button(w, "Command1")->geometry()));
    // Below five digits the label leaves Command3 at its designed left of 2040; longer counts may
    // push it right.
    if (folders < 10000)
        QVERIFY(std::abs(tw(w, all.left()) - 2040) <= tw(w, 1) + 1); // the designed place
    // The filter box beside the buttons, whole and usable.
    const QRect filter = w->findChild<QWidget *>(QStringLiteral("Txtfilter"))->geometry();
    QVERIFY(filter.left() > none.right());
    QVERIFY(w->rect().contains(filter));
    QVERIFY(tw(w, filter.width()) >= 1200 - tw(w, 1) - 1);
}

void TestFrmSetsubpath::proposedName_data()
{
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("name");
    const QDateTime morning(QDate(2026, 3, 8), QTime(10, 15, 20));
    // The locale's short date, a dash, the time with seconds, a dash, and the seconds again
    // without padding.
    QTest::newRow("zh_CN") << morning << "zh_CN" << "2026/3/8-10:15:20-20";
    QTest::newRow("de_DE") << morning << "de_DE" << "08.03.26-10:15:20-20";
    // In en_US the time is on a 12-hour clock with AM/PM after a narrow no-break space, and the
    // last field is the unpadded 7.
    QTest::newRow("en_US afternoon") << QDateTime(QDate(2026, 12, 31), QTime(23, 5, 7)) << "en_US"
                                     << "12/31/26-11:05:07\u202fPM-7";
    // The time keeps "05" while the final field is "5".
    QTest::newRow("seconds without a leading zero")
        << QDateTime(QDate(2026, 3, 8), QTime(9, 0, 5)) << "zh_CN" << "2026/3/8-09:00:05-5";
}

void TestFrmSetsubpath::proposedName()
{
    QFETCH(QDateTime, now);
    QFETCH(QString, locale);
    QFETCH(QString, name);
    QString proposed = frmSetsubpath::proposedSetName(now, QLocale(locale));
    // Some locale data put a narrow space before AM/PM, some a plain one.
    proposed.replace(QLatin1Char(' '), QChar(0x202f));
    QCOMPARE(proposed, name);
}

void TestFrmSetsubpath::nameInputBox()
{
    DialogRecorder dialogs;
    // The hook set below records the request itself, notes whether Command5 was disabled while
    // asking, and returns an empty name.
    dialogs.names.enqueue(QString()); // cancelled
    FolderWindowsImpl windows;
    QWidget *w = openModeless(windows, kTree);
    QVERIFY(w);
    // Moves the window to a known place; the short wait lets the move take effect before the
    // position is read.
    w->move(123, 77);
    QTest::qWait(10);
    const QDateTime before = QDateTime::currentDateTime();
    bool disabledWhileAsking = false;
    setInputHook([&](const InputRequest &request) {
        dialogs.inputs.append(request);
        disabledWhileAsking = !button(w, "Command5")->isEnabled();
        return QString();
    });
    QTest::mouseClick(button(w, "Command5"), Qt::LeftButton);
    const QDateTime after = QDateTime::currentDateTime();

    QCOMPARE(dialogs.inputs.size(), 1);
    const InputRequest &request = dialogs.inputs.first();
    QCOMPARE(request.prompt, QStringLiteral("请输入你想保存的名字:"));
    QCOMPARE(request.title, QStringLiteral("输入路径名字"));
    QStringList candidates;
    // One candidate per whole second, from the click's start with milliseconds dropped up to its
    // end, so a click that crosses a second still matches.
    for (QDateTime t = before.addMSecs(-before.time().msec()); t <= after; t = t.addSecs(1))
        candidates.append(frmSetsubpath::proposedSetName(t, QLocale::system()));
    QVERIFY2(candidates.contains(request.defaultText), qPrintable(request.defaultText));
    const QRect screen = w->screen()->geometry();
    QVERIFY(request.position.has_value());
    // The box goes at the window's left frame edge and 500 twips above the screen's vertical
    // middle: at 96 DPI, lround(500 × 96 / 1440) = 33 pixels.
    QCOMPARE(request.position->x(), w->frameGeometry().left());
    QCOMPARE(request.position->y(),
             screen.top() + screen.height() / 2 - int(std::lround(500 * w->logicalDpiY() / 1440.0)));
    // Command5 is disabled while the box is open and enabled again afterwards.
    QVERIFY(disabledWhileAsking);
    QVERIFY(button(w, "Command5")->isEnabled());
    // No file, no question; an empty name writes nothing.
    QCOMPARE(dialogs.messages.size(), 0);
    // With no name given, no file is made.
    QVERIFY(!QFile::exists(setsPath()));
    QVERIFY(w->isVisible());
}

void TestFrmSetsubpath::save_data()
{
    // fileBefore writes a set named "Old" holding /old.
    QTest::addColumn<bool>("fileBefore");   // a file with the set "Old" (/old)
    QTest::addColumn<QString>("name");      // what the input box returns
    QTest::addColumn<int>("answer");        // to the overwrite question, -1 for none
    QTest::addColumn<QStringList>("names"); // the names in the file afterwards
    QTest::addColumn<QStringList>("texts"); // message boxes shown

    // Answers are stored as ints in the table, and -1 means no question is expected.
    const int yes = int(MsgAnswer::Yes), no = int(MsgAnswer::No), cancel = int(MsgAnswer::Cancel);
    // With no file there is no question: the set is written and only the success box appears.
    QTest::newRow("new file") << false << "Proj" << -1 << QStringList{"Proj"} << QStringList{kSaved};
    QTest::newRow("Yes rewrites") << true << "Proj" << yes << QStringList{"Proj"}
                                  << QStringList{kOverwrite, kSavedWithBackup};
    QTest::newRow("No appends") << true << "Proj" << no << QStringList{"Old", "Proj"}
                                << QStringList{kOverwrite, kSaved};
    QTest::newRow("same name appended") << true << "Old" << no << QStringList{"Old", "Old"}
                                        << QStringList{kOverwrite, kSaved};
    QTest::newRow("Cancel") << true << "Proj" << cancel << QStringList{"Old"} << QStringList{kOverwrite};
    // An existing file is asked about even when the name is empty; after Yes nothing is written
    // and no success follows.
    QTest::newRow("empty name, file asks still") << true << "" << yes << QStringList{"Old"}
                                                 << QStringList{kOverwrite};
    QTest::newRow("empty name, no file") << false << "" << -1 << QStringList{} << QStringList{};
    // A name with a comma and quotes is written and read back unchanged.
    QTest::newRow("name with comma and quote") << false << "A, \"b\"" << -1 << QStringList{"A, \"b\""}
                                               << QStringList{kSaved};
}

void TestFrmSetsubpath::save()
{
    QFETCH(bool, fileBefore);
    QFETCH(QString, name);
    QFETCH(int, answer);
    QFETCH(QStringList, names);
    QFETCH(QStringList, texts);

    const SetsFile file = SetsFile::standard();
    if (fileBefore)
        QVERIFY(!file.write(SetsFile::WriteMode::Rewrite, QStringLiteral("Old"), {"/old"}));
    // The old file's bytes, kept to compare with the backup and with the file after a save that
    // did not happen.
    const QByteArray before = fileBefore ? [&] {
        QFile f(setsPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }() : QByteArray();

    DialogRecorder dialogs;
    // Queues the name the input box returns and, where the table has one, the answer to the
    // question.
    dialogs.names.enqueue(name);
    if (answer >= 0)
        dialogs.answers.enqueue(MsgAnswer(answer));
    // A GBK folder name checks that the set keeps the raw bytes.
    const QByteArray gbk("/r/b/\xb2\xe2\xca\xd4");
    FolderWindowsImpl windows;
    QWidget *w = openModeless(windows, {"/r", "/r/a", "/r/a/x", "/r/b", gbk});
    QVERIFY(w);
    perform(list1(w), QStringLiteral("box:1")); // /r/a and /r/a/x unchecked
    QTest::mouseClick(button(w, "Command5"), Qt::LeftButton);

    const QString saved = savedText();
    QVERIFY(setsPath().startsWith(QLatin1Char('/')));
    // A backup is expected exactly when the success text with the backup line is.
    const bool replaced = texts.contains(kSavedWithBackup);
    // Table texts hold no path; the real file path is put in here before the comparison.
    std::replace(texts.begin(), texts.end(), kSavedWithBackup, saved + kBackupLine);
    std::replace(texts.begin(), texts.end(), kSaved, saved);
    // True when the last box is the success message.
    const bool savedShown = !texts.isEmpty() && texts.last().startsWith(saved);
    QCOMPARE(dialogs.texts(), texts);
    // The question has no icon, offers Yes, No and Cancel, and makes No the default.
    if (answer >= 0) {
        QCOMPARE(dialogs.messages.first().icon, MsgIcon::None);
        QCOMPARE(dialogs.messages.first().buttons, MsgButtons::YesNoCancel);
        QCOMPARE(dialogs.messages.first().title, QStringLiteral("Velbrook"));
        // Enter appends, which loses nothing.
        QCOMPARE(dialogs.messages.first().defaultButton, MsgAnswer::No);
    }
    // A rewrite keeps the file it replaced beside it; nothing else makes one.
    QFile backup(setsPath() + QStringLiteral(".bak"));
    // Only a rewrite makes a backup, and it holds the file exactly as it was before.
    QCOMPARE(backup.exists(), replaced);
    if (backup.exists()) {
        QVERIFY(backup.open(QIODevice::ReadOnly));
        QCOMPARE(backup.readAll(), before);
    }
    if (savedShown) {
        QCOMPARE(dialogs.messages.last().icon, MsgIcon::Information);
        QCOMPARE(dialogs.messages.last().buttons, MsgButtons::Ok);
    }
    QVERIFY(button(w, "Command5")->isEnabled());
    QVERIFY(w->isVisible());
    // names() lists the sets in file order, repeated names included.
    QCOMPARE(file.names(), names);
    // The saved set holds the three checked folders, with the GBK bytes as they were.
    if (names.contains(name) && !name.isEmpty())
        QCOMPARE(file.load(name), std::optional<PathList>(PathList{"/r", "/r/b", gbk}));
    // Where no success was shown, the existing file is unchanged byte for byte.
    if (!savedShown && fileBefore) {
        QFile f(setsPath());
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), before);
    }
    // With no file before and nothing saved, none is created.
    if (!fileBefore && names.isEmpty())
        QVERIFY(!QFile::exists(setsPath()));
}

void TestFrmSetsubpath::saveFailure_data()
{
    QTest::addColumn<QString>("name");
    // "folder" puts a folder where the file goes, and "link" puts a symlink there that points
    // outside the component folder.
    QTest::addColumn<QString>("obstacle"); // where the file would go: a folder, a link out of the folder
    QTest::addColumn<QString>("reason");
    QTest::newRow("folder in the way") << "Proj" << "folder" << "无法写入文件";
    QTest::newRow("link out of the component folder") << "Proj" << "link" << "outside its folder";
    // "begin" is refused in any letter case, as the next row shows.
    QTest::newRow("reserved name") << "begin" << "" << "begin";
    QTest::newRow("reserved name, other case") << "BEGIN" << "" << "begin";
}

void TestFrmSetsubpath::saveFailure()
{
    QFETCH(QString, name);
    QFETCH(QString, obstacle);
    QFETCH(QString, reason);

    // A directory outside the component folder; the link points at a file in it that is never
    // made.
    const QTemporaryDir elsewhere;
    const QString outside = elsewhere.path() + QStringLiteral("/sets.ini");
    // The folder gets something inside it, so it is not an empty folder that could be replaced.
    if (obstacle == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(setsPath() + QStringLiteral("/inside")));
    if (obstacle == QLatin1String("link"))
        QVERIFY(QFile::link(outside, setsPath()));
    DialogRecorder dialogs;
    dialogs.names.enqueue(name);
    FolderWindowsImpl windows;
    QWidget *w = openModeless(windows, kTree);
    QVERIFY(w);
    QTest::mouseClick(button(w, "Command5"), Qt::LeftButton);

    // One stop message that says the set was not saved and why; no success.
    QCOMPARE(dialogs.messages.size(), 1);
    // The single box is a stop message that begins with the not-saved text and names the reason.
    const MessageRequest &message = dialogs.messages.first();
    QCOMPARE(message.icon, MsgIcon::Stop);
    QVERIFY2(message.text.startsWith(QStringLiteral("当前所选择路径没有保存！")), qPrintable(message.text));
    QVERIFY2(message.text.contains(reason), qPrintable(message.text));
    QVERIFY(!dialogs.texts().join(QLatin1Char('\n')).contains(kSaved));
    QVERIFY(button(w, "Command5")->isEnabled());
    // The obstacle is left in place. A link's target is never written, so the outside directory
    // stays empty, and a refused name leaves no file.
    if (obstacle == QLatin1String("folder"))
        QVERIFY(QFileInfo(setsPath()).isDir());
    else if (obstacle == QLatin1String("link"))
        QCOMPARE(QDir(elsewhere.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    else
        QVERIFY(!QFile::exists(setsPath()));
}

// The real message box, answered from the keyboard as a hurried user does.
void TestFrmSetsubpath::enterInTheRealQuestionAppends()
{
    // No DialogRecorder here, so real message boxes appear. The input hook supplies "Proj" and the
    // guard removes it at the end.
    const SetsFile file = SetsFile::standard();
    QVERIFY(!file.write(SetsFile::WriteMode::Rewrite, QStringLiteral("Old"), {"/old"}));
    setInputHook([](const InputRequest &) { return QStringLiteral("Proj"); });
    const auto unhook = qScopeGuard([] { setInputHook({}); });
    FolderWindowsImpl windows;
    QWidget *w = openModeless(windows, kTree);
    QVERIFY(w);

    // Each box in turn: what its default button says, then Enter.
    QStringList defaults;
    QStringList questionButtons;
    // Every 20 ms this looks for an active, visible QMessageBox and records its default button's
    // text. For the first box it also records all button texts, sorted, and then presses Return.
    QTimer answer;
    answer.setInterval(20);
    connect(&answer, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        defaults.append(box->defaultButton() ? box->defaultButton()->text() : QString());
        if (questionButtons.isEmpty()) {
            for (QAbstractButton *b : box->buttons())
                questionButtons.append(b->text());
            questionButtons.sort();
        }
        QTest::keyClick(box, Qt::Key_Return);
    });
    answer.start();
    // Hides any box still open after 20 seconds, so an unexpected box cannot hang the run.
    QTimer::singleShot(20000, [] {
        if (QWidget *box = QApplication::activeModalWidget())
            box->hide();
    });
    QTest::mouseClick(button(w, "Command5"), Qt::LeftButton);
    answer.stop();

    // Return on the question chose the default; the success box then got its own Return.
    QCOMPARE(defaults.size(), 2); // the question, then the message that the set was saved
    // The system's buttons in Chinese; in English they name the answers.
    const bool english = i18n::userLanguage() == i18n::Language::English;
    QCOMPARE(defaults.first(), english ? QStringLiteral("&Add") : QStringLiteral("否(&N)"));
    QStringList expected = english ? QStringList{"&Replace", "&Add", "Cancel"} : QStringList{"是(&Y)", "否(&N)", "取消"};
    expected.sort();
    QCOMPARE(questionButtons, expected);
    // Return chose No: the set is appended after "Old" and no backup is made.
    QCOMPARE(file.names(), (QStringList{"Old", "Proj"}));
    QVERIFY(!QFile::exists(setsPath() + QStringLiteral(".bak")));
}

// Another process holds the sets file's lock: while the save waits for it,
// the window shows that it saves and takes the user's clicks; once the lock
// is free the set is saved with the folders marked when 保存到文件 was pressed.
void TestFrmSetsubpath::saveWaitsAnswering()
{
    // The lock file beside the sets file, which the save is expected to wait on.
    const QString lock = QFileInfo(setsPath()).path() + QStringLiteral("/.Savedpath.ini.lock");
    QProcess holder;
    // One process that holds the lock until it is killed.
    holder.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"), QStringLiteral("import fcntl, sys, time\n"
                                                       "f = open(sys.argv[1], 'a')\n"
                                                       "fcntl.flock(f, fcntl.LOCK_EX)\n"
                                                       "print('held', flush=True)\n"
                                                       "time.sleep(120)\n"),
                  lock});
    // The child prints only after taking the lock, so reading "held" means the lock is held.
    QVERIFY(holder.waitForReadyRead(30000));
    QCOMPARE(holder.readAllStandardOutput().trimmed(), QByteArray("held"));

    DialogRecorder dialogs;
    dialogs.names.enqueue(QStringLiteral("Proj"));
    FolderWindowsImpl windows;
    QWidget *w = openModeless(windows, kTree);
    QVERIFY(w);
    bool answered = false;
    QString shown;
    qsizetype messagesMeanwhile = -1;
    QString marksMeanwhile;
    // Half a second in, while the click below is still waiting, this reads Command5's caption and
    // the message count and presses 全不选择. It then kills the holder so the lock frees. It is bound
    // to w, so it is dropped if the window is deleted first.
    QTimer::singleShot(500, w, [&] {
        shown = button(w, "Command5")->text();
        messagesMeanwhile = dialogs.messages.size();
        QTest::mouseClick(button(w, "Command4"), Qt::LeftButton); // 全不选择
        marksMeanwhile = marks(w);
        answered = true;
        holder.kill(); // the lock is free: the save goes on
    });
    // This click returns only when the save ends, so the timer above must run inside it.
    QTest::mouseClick(button(w, "Command5"), Qt::LeftButton);
    // Killing again covers a timer that never ran, so the lock is freed and the process ends
    // before waiting for it.
    holder.kill();
    holder.waitForFinished();

    QVERIFY2(answered, "the window did not answer while the save waited");
    QCOMPARE(messagesMeanwhile, 0);
    QCOMPARE(shown, QStringLiteral("正在保存…"));
    // 全不选择 worked during the wait and unchecked all six rows.
    QCOMPARE(marksMeanwhile, QStringLiteral("000000"));
    QCOMPARE(dialogs.texts(), QStringList{savedText()});
    QCOMPARE(button(w, "Command5")->text(), QStringLiteral("保存到文件"));
    QVERIFY(button(w, "Command5")->isEnabled());
    // The set holds all six folders marked when the button was pressed, not the empty choice made
    // during the wait.
    QCOMPARE(SetsFile::standard().load(QStringLiteral("Proj")), std::optional<PathList>(kTree));
}

// QTEST_MAIN builds the QApplication the widgets need and runs every private slot, with init
// before each.
QTEST_MAIN(TestFrmSetsubpath)
#include "test_frmsetsubpath.moc"
