// The hit list: its context menu and Ctrl+C through the real widgets, the
// folder shown through a file manager double on a private session bus or an
// xdg-open double on PATH; long hits shortened in their middle.
#include "fixture.h"
#include "recordingfolderwindows.h"

#include "ui/shared/module3.h"
#include "ui/main/form1.h"
#include "ui/main/hitlist.h"

#include <QClipboard>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QToolTip>
#include <QtTest>

using namespace kestrune;
using namespace kestrune::test;

namespace {

// The message showInFolder expects as the only one when neither the file manager double nor the
// xdg-open script shows the folder.
const QString kCannotShowFolder = QStringLiteral("无法打开所在文件夹：没有可以显示它的文件管理器。");

// A file manager on the session bus: records what it was asked to show.
class FileManagerDouble : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // Each ShowItems call appends its URI list, so one call with one file gives a single entry
    // holding a single URI; showInFolder compares against exactly that.
    QList<QStringList> shown;

public slots:
    // Exported on the bus by registerObject with ExportAllSlots; the second argument is ignored.
    void ShowItems(const QStringList &uris, const QString &)
    {
        shown.append(uris);
    }
};

} // namespace

// Each test builds a Tree of files, searches it through Form1's widgets, then works on the rows of
// the resulting list named List1.
class TestHitList : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void openFromMenu_data();
    void openFromMenu();
    void menuOnlyOnAHit();
    void copy_data();
    void copy();
    void showInFolder_data();
    void showInFolder();
    void longHitsKeepTheirFileName();

private:
    void openOn(const QList<QByteArray> &files);
    QListView *list() const { return m_form->findChild<QListView *>(QStringLiteral("List1")); }
    int rowOf(const QByteArray &relative) const;
    // Opens the menu for `row` the way `how` says and returns it.
    QMenu *menuFor(int row, const QString &how);
    void trigger(QMenu *menu, const char *action);

    // The private dbus-daemon started in initTestCase; killed in cleanupTestCase if it is still
    // running.
    QProcess m_bus;
    // Holds the xdg-open script; its path is put on PATH only by showInFolder.
    QTemporaryDir m_bin;
    // PATH before any test changed it; cleanup restores it after each row because showInFolder
    // replaces it.
    QByteArray m_path;
    std::unique_ptr<Tree> m_tree;
    std::unique_ptr<RecordingFolderWindows> m_folders;
    // Built in openOn with a pointer to m_folders, which is why cleanup resets the form before the
    // folder windows.
    std::unique_ptr<Form1> m_form;
    std::unique_ptr<Messages> m_messages;
};

void TestHitList::initTestCase()
{
    // A session bus of the test's own, before anything connects to one.
    m_bus.start(QStringLiteral("dbus-daemon"), {"--session", "--nofork", "--nopidfile", "--print-address"});
    // With --print-address the daemon writes its address as its first line. If it does not start
    // or print within 10 s, the variable is unset, so a test cannot reach the user's real session
    // bus and showInFolder skips.
    if (m_bus.waitForStarted(10000) && m_bus.waitForReadyRead(10000))
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus.readLine().trimmed());
    else
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");

    // xdg-open: says what it was given, exits as XDG_OPEN_EXIT says.
    QVERIFY(m_bin.isValid());
    QFile script(m_bin.filePath(QStringLiteral("xdg-open")));
    QVERIFY(script.open(QIODevice::WriteOnly));
    // The script appends its first argument to the file named by XDG_OPEN_LOG and exits with
    // XDG_OPEN_EXIT, 0 when unset, so a row passing "3" makes it fail.
    script.write("#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$XDG_OPEN_LOG\"\nexit \"${XDG_OPEN_EXIT:-0}\"\n");
    script.close();
    // Owner execute permission lets the PATH lookup run the script.
    QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // Read once, before any row changes it.
    m_path = qgetenv("PATH");
}

void TestHitList::cleanupTestCase()
{
    if (m_bus.state() != QProcess::NotRunning) {
        m_bus.kill();
        m_bus.waitForFinished();
    }
}

void TestHitList::init()
{
    // Each row starts from fresh state, messages and folder windows.
    freshState();
    m_messages = std::make_unique<Messages>();
    m_folders = std::make_unique<RecordingFolderWindows>();
    // Cleared so copy's polled comparison cannot pass on text left by an earlier row.
    QGuiApplication::clipboard()->clear();
}

void TestHitList::cleanup()
{
    m_form.reset();
    m_folders.reset();
    m_messages.reset();
    m_tree.reset();
    qputenv("PATH", m_path);
    // Waits until every thread the hit menu started has finished, so none is still running when
    // the next row begins.
    QTRY_COMPARE(HitMenu::threadsRunning(), 0);
}

void TestHitList::openOn(const QList<QByteArray> &files)
{
    // A new Tree per call; openFromMenu calls this twice and gets two different roots.
    m_tree = std::make_unique<Tree>();
    m_tree->add(files);
    setRoots({m_tree->rootText()});
    // "plan" matches every file name these tests use, for example "plan a.dwg" and "图纸/plan
    // 1.dwg", so each file becomes one hit.
    settings::save(QStringLiteral("olddwgname"), QStringLiteral("plan"));
    m_form = std::make_unique<Form1>(m_folders.get());
    m_form->show();
    // The search button is clicked only after the root scan has finished.
    QTRY_VERIFY(!m_form->isBusy() && module3().Scandone);
    m_form->findChild<QLineEdit *>(QStringLiteral("Txtdwgname"))->setText(QStringLiteral("plan"));
    m_form->findChild<QPushButton *>(QStringLiteral("Command1"))->click();
    QTRY_VERIFY(!m_form->isBusy());
    // Every file must be a hit; on failure the message holds Label5's text and every message
    // shown, joined by "|".
    QVERIFY2(rowCount(list()) == files.size(),
             qPrintable(m_form->findChild<QWidget *>(QStringLiteral("Label5"))->property("text").toString()
                        + m_messages->texts().join(QLatin1Char('|'))));
}

int TestHitList::rowOf(const QByteArray &relative) const
{
    for (int row = 0; row < rowCount(list()); ++row) {
        // Compares the raw bytes of the hit with the tree's path, so a GBK-named file matches even
        // when its shown text differs.
        if (m_form->hitBytes(row) == m_tree->at(relative))
            return row;
    }
    // No hit for the file ends the whole run, since there is no row to return.
    qFatal("no hit %s", relative.constData());
}

QMenu *TestHitList::menuFor(int row, const QString &how)
{
    QListView *l = list();
    l->setFocus();
    if (how == QLatin1String("right-click")) {
        // On a row not selected before: the click selects it.
        const QPoint at = l->visualRect(rowIndex(l, row)).center();
        // A mouse context-menu event at the row's centre, carrying both the viewport position and
        // its global mapping, as a real right-click would.
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, l->viewport()->mapToGlobal(at));
        QCoreApplication::sendEvent(l->viewport(), &event);
    } else {
        // The keys open the menu for the current row, so the row is selected first.
        selectRow(l, row);
        if (how == QLatin1String("Menu key"))
            QTest::keyClick(l, Qt::Key_Menu);
        else
            QTest::keyClick(l, Qt::Key_F10, Qt::ShiftModifier);
    }
    // The menu counts only if it is the active popup and the row it was asked for is both current
    // and selected; otherwise the caller gets nullptr.
    auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    // The menu is for the row it was opened on, now selected.
    return menu && l->currentIndex().row() == row && l->selectionModel()->isSelected(l->currentIndex()) ? menu : nullptr;
}

void TestHitList::trigger(QMenu *menu, const char *action)
{
    // Actions are found by object name, such as "Open", "CopyPath" or "ShowInFolder".
    QAction *a = menu->findChild<QAction *>(QLatin1String(action));
    QVERIFY(a);
    a->trigger();
    // Closed so no popup is left active for later steps.
    menu->close();
}

void TestHitList::openFromMenu_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QByteArray>("chosen");
    QTest::addColumn<QString>("button"); // the button giving the same result
    // Each row pairs a menu action with the button that gives the same result, on alternating
    // files and ways of opening the menu.
    QTest::newRow("right-click, open")      << "right-click" << "Open"         << QByteArray("plan b.dwg") << "Command2";
    QTest::newRow("right-click, read-only") << "right-click" << "OpenReadOnly" << QByteArray("plan a.dwg") << "Command4";
    QTest::newRow("Menu key, open")         << "Menu key"    << "Open"         << QByteArray("plan a.dwg") << "Command2";
    QTest::newRow("Shift+F10, read-only")   << "Shift+F10"   << "OpenReadOnly" << QByteArray("plan b.dwg") << "Command4";
}

void TestHitList::openFromMenu()
{
    QFETCH(QString, how);
    QFETCH(QString, action);
    QFETCH(QByteArray, chosen);
    QFETCH(QString, button);

    // The button's result string first.
    openOn({"plan a.dwg", "plan b.dwg"});
    selectRow(list(), rowOf(chosen));
    m_form->findChild<QPushButton *>(button)->click();
    // Clicking either button unloads the form.
    QVERIFY(m_form->isUnloaded());
    // Relative to the root: the second window gets a tree of its own.
    const QByteArray byButton = resultString().mid(m_tree->root().size());
    // chosen.size() + 3 covers the leading slash and the CRLF after the name.
    QCOMPARE(byButton.left(chosen.size() + 3), '/' + chosen + "\r\n");
    m_form.reset();
    resetModule3ForTests();

    openOn({"plan a.dwg", "plan b.dwg"});
    // Start on the other row, so the menu must select its own.
    selectRow(list(), 1 - rowOf(chosen));
    QMenu *menu = menuFor(rowOf(chosen), how);
    QVERIFY(menu);
    // Open stays the default action whichever action the row then triggers.
    QCOMPARE(menu->defaultAction()->objectName(), QStringLiteral("Open"));
    trigger(menu, qPrintable(action));
    QTRY_VERIFY(m_form->isUnloaded());
    // The menu must give the button's string, with the second tree's root put back in front.
    QCOMPARE(resultString(), m_tree->root() + byButton);
}

void TestHitList::menuOnlyOnAHit()
{
    openOn({"plan a.dwg"});
    // Below the last row: no hit, no menu.
    QListView *l = list();
    // Twenty pixels below the bottom of the only row lands on no hit.
    const QPoint below = l->visualRect(rowIndex(l, 0)).bottomLeft() + QPoint(5, 20);
    QContextMenuEvent event(QContextMenuEvent::Mouse, below, l->viewport()->mapToGlobal(below));
    QCoreApplication::sendEvent(l->viewport(), &event);
    QVERIFY(!QApplication::activePopupWidget());
    // The keys open one menu, not two.
    QMenu *menu = menuFor(0, QStringLiteral("Menu key"));
    QVERIFY(menu);
    // One QMenu child of the list shows that the key did not open a second menu.
    QCOMPARE(l->findChildren<QMenu *>().size(), 1);
    menu->close();
}

void TestHitList::copy_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("how"); // a menu action, or "Ctrl+C"
    QTest::addColumn<QString>("text"); // the name alone; empty: the path as the list shows it
    QTest::addColumn<bool>("uriList");
    // A GBK-named path; the rows using it expect a text/uri-list next to the text.
    const QByteArray gbk = "图纸/" + kGbkPlan + " plan.dwg";
    QTest::newRow("path")               << QByteArray("图纸/plan 1.dwg") << "CopyPath" << ""                 << false;
    QTest::newRow("name")               << QByteArray("图纸/plan 1.dwg") << "CopyName" << "plan 1.dwg"       << false;
    QTest::newRow("Ctrl+C")             << QByteArray("图纸/plan 1.dwg") << "Ctrl+C"   << ""                 << false;
    QTest::newRow("GBK path")           << gbk                           << "CopyPath" << ""                 << true;
    QTest::newRow("GBK name")           << gbk                           << "CopyName" << "平面图1 plan.dwg" << true;
    QTest::newRow("GBK path by Ctrl+C") << gbk                           << "Ctrl+C"   << ""                 << true;
}

void TestHitList::copy()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, how);
    QFETCH(QString, text);
    QFETCH(bool, uriList);
    openOn({file});
    if (how == QLatin1String("Ctrl+C")) {
        selectRow(list(), 0);
        QTest::keyClick(list(), Qt::Key_C, Qt::ControlModifier);
    } else {
        QMenu *menu = menuFor(0, QStringLiteral("right-click"));
        QVERIFY(menu);
        trigger(menu, qPrintable(how));
    }
    const QClipboard *clipboard = QGuiApplication::clipboard();
    // Empty text means the row text itself is expected on the clipboard.
    const QString expected = text.isEmpty() ? rowText(list(), 0) : text;
    if (!uriList)
        QCOMPARE(rowText(list(), 0), QFile::decodeName(m_tree->at(file)));
    // Polled, so the clipboard may be updated after the key or action returns.
    QTRY_COMPARE(clipboard->text(), expected);
    const QMimeData *data = clipboard->mimeData();
    QCOMPARE(data->hasFormat(QStringLiteral("text/uri-list")), uriList);
    if (uriList) {
        // The exact bytes, percent-encoded.
        const QByteArray uri = data->data(QStringLiteral("text/uri-list")).trimmed();
        QCOMPARE(QByteArray::fromPercentEncoding(uri), "file://" + m_tree->at(file));
    }
}

void TestHitList::showInFolder_data()
{
    // One row per way the folder can end up shown, in order of preference: the bus double, then
    // the xdg-open script, then neither.
    QTest::addColumn<bool>("fileManager"); // the double on the bus
    QTest::addColumn<QString>("xdgOpen");  // its exit status, or "none"
    QTest::addColumn<QString>("shownBy");  // "file manager", "xdg-open" or "nothing"
    QTest::newRow("file manager")                << true  << "0"    << "file manager";
    QTest::newRow("no file manager: xdg-open")    << false << "0"    << "xdg-open";
    QTest::newRow("xdg-open finds nothing")       << false << "3"    << "nothing";
    QTest::newRow("no xdg-open either")           << false << "none" << "nothing";
}

void TestHitList::showInFolder()
{
    QFETCH(bool, fileManager);
    QFETCH(QString, xdgOpen);
    QFETCH(QString, shownBy);
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        QSKIP("dbus-daemon could not be started");

    FileManagerDouble double_;
    // A separately named connection owns the double's service, so the application under test
    // reaches it as it would an outside file manager.
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("double"));
    QVERIFY(bus.isConnected());
    // Runs even when a QVERIFY returns early, so the next row starts with no file manager on the
    // bus.
    const auto unregister = qScopeGuard([&] {
        bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
        bus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
    });
    if (fileManager) {
        QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &double_,
                                   QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    }
    QTemporaryDir logDir;
    const QString log = logDir.filePath(QStringLiteral("xdg-open.log"));
    qputenv("XDG_OPEN_LOG", QFile::encodeName(log));
    qputenv("XDG_OPEN_EXIT", xdgOpen.toLatin1());
    // "none" puts only a missing folder on PATH, so no xdg-open can be found; otherwise the
    // script's folder comes first.
    qputenv("PATH", xdgOpen == QLatin1String("none") ? QByteArray("/nonexistent") : QFile::encodeName(m_bin.path()) + ':' + m_path);

    // The space and "#" in the name must be percent-encoded in the URI the double receives.
    const QByteArray file = "图纸/" + kGbkPlan + " plan #1.dwg";
    openOn({file});
    QMenu *menu = menuFor(0, QStringLiteral("right-click"));
    QVERIFY(menu);
    trigger(menu, "ShowInFolder");
    const auto xdgOpened = [&log] {
        QFile f(log);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    // "/" is excluded from encoding, so slashes stay while "#", spaces and the GBK bytes become
    // %XX.
    const QByteArray uri = "file://" + m_tree->at(file).toPercentEncoding("/");
    if (shownBy == QLatin1String("file manager"))
        QTRY_COMPARE_WITH_TIMEOUT(double_.shown, QList<QStringList>{{QString::fromLatin1(uri)}}, 30000);
    else if (shownBy == QLatin1String("xdg-open"))
        QTRY_COMPARE_WITH_TIMEOUT(xdgOpened(), m_tree->at("图纸") + '\n', 30000); // the folder, exact bytes
    else
        QTRY_COMPARE_WITH_TIMEOUT(m_messages->texts(), QStringList{kCannotShowFolder}, 30000);
    // Threads are waited for before the negative checks below, so a late second way cannot slip
    // past them.
    QTRY_COMPARE_WITH_TIMEOUT(HitMenu::threadsRunning(), 0, 30000);
    // One way only, and a message only when neither could.
    if (shownBy == QLatin1String("file manager"))
        QVERIFY(xdgOpened().isEmpty());
    // When the folder was shown, Messages holds no requests.
    if (shownBy != QLatin1String("nothing"))
        QVERIFY(m_messages->requests.isEmpty());
    QCOMPARE(double_.shown.size(), shownBy == QLatin1String("file manager") ? 1 : 0);
    // Showing the folder does not close the form.
    QVERIFY(!m_form->isUnloaded());
}

void TestHitList::longHitsKeepTheirFileName()
{
    // Hits much longer than the list at the designed size.
    const QByteArray deep = "项目/2026/城南安置房/第三标段/施工图/Zone 2/结构/基础/";
    const QByteArray name = "结构设计总说明（含基础及地下室）plan.dwg";
    openOn({deep + name, "plan.dwg"});
    QListView *l = list();
    const int row = rowOf(deep + name);
    const QString full = rowText(l, row);
    // The text the delegate draws, as against the full path given by the row text.
    const QString shown = HitDelegate::shownText(l, row);
    QVERIFY2(shown != full, qPrintable(shown));
    QVERIFY2(shown.endsWith(QLatin1Char('/') + QString::fromUtf8(name)), qPrintable(shown));
    // The elided text keeps the start of the path: its first eight characters match the root's.
    QVERIFY2(shown.startsWith(m_tree->rootText().left(8)), qPrintable(shown));
    QVERIFY(shown.contains(QChar(0x2026)));
    // The shortened text must fit inside the viewport.
    QVERIFY(l->fontMetrics().horizontalAdvance(shown) < l->viewport()->width());
    // A hit that fits is shown whole.
    QCOMPARE(HitDelegate::shownText(l, rowOf("plan.dwg")), rowText(l, rowOf("plan.dwg")));

    // Each hit's full path as tooltip.
    const QPoint at = l->visualRect(rowIndex(l, row)).center();
    // A tooltip event at the long row's centre; the tooltip shows the full path, not the shortened
    // one.
    QHelpEvent help(QEvent::ToolTip, at, l->viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(l->viewport(), &help);
    QTRY_COMPARE(QToolTip::text(), full);
}

QTEST_MAIN(TestHitList)
#include "test_hitlist.moc"
