// The main window with the real folder windows: the chains that open the
// root folder editor and the folder checklist window, and the selector
// update when a set is saved in saved-set mode.
#include "dialogrecorder.h"

#include "ui/shared/module3.h"
#include "sets/setsfile.h"
#include "settings/settings.h"
#include "ui/folders/folderwindowsimpl.h"
#include "ui/folders/frmsetpath.h"
#include "ui/folders/frmsetsubpath.h"
#include "ui/main/form1.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace kestrune;
using kestrune::test::DialogRecorder;

namespace {

// The message texts below are compared for equality with what DialogRecorder recorded, so they
// must match the component's wording character for character.
const QString kNoRoots = QStringLiteral("路径还没有设置，请进行设置！");
const QString kNoSetsFile = QStringLiteral("你还没有保存过路径，请在“路径详细设置”中保存！");
const QString kSaved = QStringLiteral("当前所选择路径保存完成！保存在文件“Savedpath.ini”中!");
// The saved message names where the file went, on the line after the system's text.
QString savedText()
{
    // The sets file path is bytes; decodeName gives the local 8-bit decoding, the same decoding
    // init uses when it removes that file.
    return kSaved + QLatin1Char('\n') + QFile::decodeName(SetsFile::standard().path());
}
// This prompt appears when a set is saved while the sets file already exists. savedSetModeSelector
// expects it as the first recorded message, and the answer queued for it decides between replacing
// the file, appending to it or doing nothing.
const QString kOverwrite = QStringLiteral(
    "文件<Savedpath.ini>已存在,里面有设置好的路径,如果要复盖以前的路径,请点<Y>,否则请点<N>,"
    "将现有路径添加到文件中.");

// Searches every descendant of w by object name. A missing control ends the whole run through
// qFatal, so the callers never get a null.
template <class T>
T *child(QWidget *w, const char *name)
{
    T *c = w->findChild<T *>(QLatin1String(name));
    if (!c)
        qFatal("no control %s", name);
    return c;
}

// Gives the texts of the combo box's entries in order, so the selector's content can be compared
// as one list.
QStringList items(QComboBox *box)
{
    QStringList result;
    for (int i = 0; i < box->count(); ++i)
        result.append(box->itemText(i));
    return result;
}

// Unchecks a row as the user's click on its check box does.
void setMarkAsUser(QListView *list, int row)
{
    // Goes through the model's setData with CheckStateRole, the same call a view makes on a click,
    // rather than through a window-side setter. test_checklistmodel shows that only this path
    // emits markToggled.
    list->model()->setData(list->model()->index(row, 0), Qt::Unchecked, Qt::CheckStateRole);
}

// Gives one character per row of the window's List1: '1' for a checked row, '0' otherwise. Five
// rows with the second and third unchecked give "10011".
QString marks(QWidget *checklist)
{
    auto *list = child<QListView>(checklist, "List1");
    QString result;
    for (int i = 0; i < list->model()->rowCount(); ++i)
        result += list->model()->index(i, 0).data(Qt::CheckStateRole).value<Qt::CheckState>() == Qt::Checked
                      ? QLatin1Char('1')
                      : QLatin1Char('0');
    return result;
}

// Runs `body` on the modal window of type T once it is up (polling, since
// it opens from inside a handler); closes any modal window left open after
// a few seconds so that a failing check cannot hang the test.
template <class T>
void whenModal(std::function<void(T *)> body)
{
    // The timer has no parent. It stops and deletes itself once it finds the window.
    auto *poll = new QTimer;
    poll->setInterval(5);
    // The timer fires while the caller's click is still blocked in the window's modal loop, so
    // body runs inside that loop. body must close or accept the window for the click to return.
    QObject::connect(poll, &QTimer::timeout, [poll, body] {
        if (auto *w = qobject_cast<T *>(QApplication::activeModalWidget())) {
            // The timer is stopped before body runs, so a body that clicks buttons and spins
            // events cannot be entered a second time.
            poll->stop();
            poll->deleteLater();
            body(w);
        }
    });
    poll->start();
    // Hiding a modal dialog ends its exec loop. The blocked click then returns and the checks
    // after it report the failure.
    QTimer::singleShot(5000, [] {
        if (QWidget *w = QApplication::activeModalWidget())
            w->hide();
    });
}

} // namespace

// init gives each slot a fresh state: the settings file and the sets file are removed, module
// state is reset, and the folder tree exists under m_dir. The QTemporaryDir members live as long
// as the test object, so folders made by one slot stay for the next.
class TestChains : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void noRootSetOpensEditor();
    void rootEditorButton_data();
    void rootEditorButton();
    void pathDetailsModal();
    void checklistFilterFollowsThePinyinBox();
    void missingSetsFileShowsChecklist();
    void mainUnloadUnloadsChecklist_data();
    void mainUnloadUnloadsChecklist();
    void savedSetModeSelector_data();
    void savedSetModeSelector();

private:
    // Startup may scan the current root from Dwgpath, so a slot must save its settings before
    // calling open.
    Form1 *open();
    // Processes queued events a few times, then QTRY_VERIFY polls until the form is no longer
    // busy, within QTRY's default timeout.
    void settle();
    // Builds an absolute folder path with a trailing slash, such as "<tmp>/r/". The selector items
    // and the Dwgpath setting are compared in this form.
    QString root(const char *name) const { return m_dir.path() + QLatin1Char('/') + QLatin1String(name) + QLatin1Char('/'); }

    QTemporaryDir m_dir;
    QTemporaryDir m_component;
    // cleanup destroys these in reverse order. The form goes first because it holds a raw pointer
    // to m_windows. The recorder goes last, so its hooks still answer any dialog raised while the
    // windows close.
    std::unique_ptr<DialogRecorder> m_dialogs;
    std::unique_ptr<FolderWindowsImpl> m_windows;
    std::unique_ptr<Form1> m_form;
};

void TestChains::init()
{
    // Clears the shared state the slots read through module3(), such as Scandone and Folderlist.
    resetModule3ForTests();
    // Removing the settings file means each slot starts without Dwgpath or usesaveDwgpath.
    QFile::remove(settings::filePath(settings::kApp));
    // Sets the component folder to m_component's temp dir, before the reset that follows.
    qputenv("KESTRUNE_COMPONENT_DIR", QFile::encodeName(m_component.path()));
    resetComponentFolderForTests();
    // With no sets file left, saved-set slots create their own file with WriteMode::Rewrite.
    QFile::remove(QString::fromLocal8Bit(SetsFile::standard().path()));
    // mkpath also succeeds on folders that already exist. The scan of r finds five folders: r,
    // r/a, r/a/x, r/ab and r/b.
    for (const char *folder : {"r/a/x", "r/ab", "r/b", "s/t"})
        QVERIFY(QDir(m_dir.path()).mkpath(QLatin1String(folder)));
    // The recorder is installed before any window exists, so every message box and input box from
    // here on is answered and recorded.
    m_dialogs = std::make_unique<DialogRecorder>();
    m_windows = std::make_unique<FolderWindowsImpl>();
}

void TestChains::cleanup()
{
    m_form.reset();
    m_windows.reset();
    m_dialogs.reset();
}

Form1 *TestChains::open()
{
    m_form = std::make_unique<Form1>(m_windows.get());
    m_form->show();
    settle();
    return m_form.get();
}

void TestChains::settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    QTRY_VERIFY(!m_form->isBusy());
}

void TestChains::noRootSetOpensEditor()
{
    Form1 *form = open();
    // No roots are set, so nothing was scanned at startup.
    QVERIFY(!module3().Scandone);
    child<QLineEdit>(form, "Txtdwgname")->setText(QStringLiteral("plan"));
    bool editorSeen = false;
    whenModal<Frmsetpath>([&](Frmsetpath *editor) {
        // editorSeen is set only if the editor is a top-level window (no parent) and modal.
        editorSeen = editor->parentWidget() == nullptr && editor->isModal();
        child<QLineEdit>(editor, "Text1")->setText(root("r"));
        child<QPushButton>(editor, "Command1")->click();
        child<QPushButton>(editor, "Command3")->click();
    });
    child<QPushButton>(form, "Command1")->click();
    QVERIFY(editorSeen);
    QCOMPARE(m_dialogs->texts(), QStringList{kNoRoots});
    // Dwgpath stores each root followed by CRLF. One root r gives "<tmp>/r/\r\n".
    QCOMPARE(settings::get(QStringLiteral("Dwgpath")), root("r") + QStringLiteral("\r\n"));
    // The selector is reloaded and the new root scanned; nothing was searched.
    settle();
    QCOMPARE(items(child<QComboBox>(form, "Cbopath")), QStringList{root("r")});
    QCOMPARE(child<QComboBox>(form, "Cbopath")->currentText(), root("r"));
    QVERIFY(module3().Scandone);
    // The count is at least five: the folders of r that init creates.
    QVERIFY(module3().Folderlist.size() >= 5);
    QCOMPARE(child<QListView>(form, "List1")->model()->rowCount(), 0);
}

void TestChains::rootEditorButton_data()
{
    QTest::addColumn<bool>("savedSetMode");
    QTest::newRow("root mode") << false;
    QTest::newRow("saved-set mode") << true;
}

void TestChains::rootEditorButton()
{
    QFETCH(bool, savedSetMode);
    settings::save(QStringLiteral("Dwgpath"), root("r") + QStringLiteral("\r\n"));
    if (savedSetMode) {
        // The test treats a false return from write as success.
        QVERIFY(!SetsFile::standard().write(SetsFile::WriteMode::Rewrite, QStringLiteral("S"), {"/s"}));
        // usesaveDwgpath "1" puts the form in saved-set mode, where the selector lists set names
        // instead of roots.
        settings::save(QStringLiteral("usesaveDwgpath"), QStringLiteral("1"));
    }
    Form1 *form = open();
    auto *cbopath = child<QComboBox>(form, "Cbopath");
    const QStringList before = items(cbopath);
    QCOMPARE(before, savedSetMode ? QStringList{"S"} : QStringList{root("r")});

    // Narrow the list first: no new scan may undo it.
    if (!savedSetMode) {
        // Unchecks row 1 in the checklist and confirms with Command1, so Folderlist shrinks before
        // the root editor is used.
        whenModal<frmSetsubpath>([](frmSetsubpath *w) {
            setMarkAsUser(child<QListView>(w, "List1"), 1);
            child<QPushButton>(w, "Command1")->click();
        });
        child<QPushButton>(form, "Command6")->click();
        settle();
    }
    // In saved-set mode this is the set's list, {"/s"}. Comparing it after the editor closes shows
    // that adding a root did not rescan.
    const PathList narrowed = module3().Folderlist;

    bool editorSeen = false;
    whenModal<Frmsetpath>([&](Frmsetpath *editor) {
        editorSeen = editor->parentWidget() == nullptr;
        child<QLineEdit>(editor, "Text1")->setText(root("s"));
        child<QPushButton>(editor, "Command1")->click();
        // The editor is closed directly, not by a button; the settings and selector updates must
        // still follow.
        editor->close();
    });
    child<QPushButton>(form, "Command3")->click();
    settle();
    QVERIFY(editorSeen);
    QCOMPARE(settings::get(QStringLiteral("Dwgpath")),
             root("r") + QStringLiteral("\r\n") + root("s") + QStringLiteral("\r\n"));
    if (savedSetMode) {
        QCOMPARE(items(cbopath), before);
    } else {
        QCOMPARE(items(cbopath), (QStringList{root("r"), root("s")}));
        QCOMPARE(cbopath->currentText(), root("r"));
    }
    QCOMPARE(module3().Folderlist, narrowed);
    // The whole chain raised no message box.
    QCOMPARE(m_dialogs->messages.size(), 0);
}

void TestChains::pathDetailsModal()
{
    // Two roots are saved, but open scans only the current one, r, which gives five folders.
    settings::save(QStringLiteral("Dwgpath"), root("r") + QStringLiteral("\r\n") + root("s") + QStringLiteral("\r\n"));
    Form1 *form = open();
    const PathList scanned = module3().Folderlist;
    QCOMPARE(scanned.size(), 5); // r, r/a, r/a/x, r/ab, r/b in some pre-order
    // Folderlist entries are bytes, so the path is built with encodeName. A pre-order puts r
    // itself first, so r/a's index is above zero.
    const int a = int(scanned.indexOf(QFile::encodeName(m_dir.path()) + "/r/a"));
    QVERIFY(a > 0);

    QString shownMarks;
    QWidget *owner = nullptr;
    whenModal<frmSetsubpath>([&](frmSetsubpath *w) {
        // Unlike the root editor, the checklist is a child of the form.
        owner = w->parentWidget();
        // Unchecking r/a also unchecks r/a/x: two zeros, so Folderlist drops from 5 to 3.
        setMarkAsUser(child<QListView>(w, "List1"), a);
        shownMarks = marks(w);
        child<QPushButton>(w, "Command1")->click();
    });
    child<QPushButton>(form, "Command6")->click();
    settle();
    QCOMPARE(owner, form);
    QCOMPARE(shownMarks.count(QLatin1Char('0')), 2); // r/a and r/a/x
    QCOMPARE(module3().Folderlist.size(), 3);
    QVERIFY(form->isVisible());

    // Shown again as left while Checklist holds the folders.
    QString again;
    whenModal<frmSetsubpath>([&](frmSetsubpath *w) {
        again = marks(w);
        w->close();
    });
    child<QPushButton>(form, "Command6")->click();
    settle();
    QCOMPARE(again, shownMarks);

    // Another root replaces Folderlist: the next opening loads afresh.
    auto *cbopath = child<QComboBox>(form, "Cbopath");
    cbopath->setCurrentIndex(1); // what a user's choice does before it reports
    // setCurrentIndex does not emit activated. Emitting it here runs the form's handler as a
    // user's pick would.
    emit cbopath->activated(1);
    settle();
    QString fresh;
    whenModal<frmSetsubpath>([&](frmSetsubpath *w) {
        fresh = marks(w);
        child<QPushButton>(w, "Command1")->click();
    });
    child<QPushButton>(form, "Command6")->click();
    settle();
    // Root s holds s and s/t, both checked on a fresh load.
    QCOMPARE(fresh, QStringLiteral("11"));
    QCOMPARE(module3().Folderlist.size(), 2);
}

void TestChains::checklistFilterFollowsThePinyinBox()
{
    // 建筑 matches "jz" only through pinyin; its parent p does not match.
    QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("p/建筑")));
    settings::save(QStringLiteral("Dwgpath"), root("p") + QStringLiteral("\r\n"));
    Form1 *form = open();
    auto *pinyin = child<QCheckBox>(form, "Chkpinyin");
    pinyin->setChecked(true);
    QStringList shown;
    whenModal<frmSetsubpath>([&](frmSetsubpath *w) {
        auto *list = child<QListView>(w, "List1");
        const auto rows = [list] {
            QStringList names;
            for (int i = 0; i < list->model()->rowCount(); ++i)
                names.append(list->model()->index(i, 0).data().toString().section(QLatin1Char('/'), -1));
            return names;
        };
        QTest::keyClicks(child<QLineEdit>(w, "Txtfilter"), QStringLiteral("jz"));
        shown += rows();
        // The box toggled is on the main form while the checklist is open. The filter is applied
        // again with the same text and no pinyin, so no rows are left.
        pinyin->setChecked(false);
        shown += QStringLiteral("|");
        shown += rows();
        child<QPushButton>(w, "Command1")->click();
    });
    child<QPushButton>(form, "Command6")->click();
    settle();
    QCOMPARE(shown, (QStringList{"建筑", "|"}));
}

void TestChains::missingSetsFileShowsChecklist()
{
    settings::save(QStringLiteral("Dwgpath"), root("r") + QStringLiteral("\r\n"));
    settings::save(QStringLiteral("usesaveDwgpath"), QStringLiteral("1"));
    const SetsFile sets = SetsFile::standard();
    // The set holds only "/s", so loading it fills Folderlist with exactly that entry and no scan
    // runs.
    QVERIFY(!sets.write(SetsFile::WriteMode::Rewrite, QStringLiteral("S"), {"/s"}));
    Form1 *form = open();
    QVERIFY(child<QCheckBox>(form, "Check1")->isChecked());
    QCOMPARE(module3().Folderlist, PathList{"/s"});
    // Checklist was filled from the set; the window stays loaded, hidden.
    m_windows->showChecklist(form, false);
    m_windows->checklist()->close();

    // The file goes away behind the window's back; the user picks the set.
    QVERIFY(QFile::remove(QString::fromLocal8Bit(sets.path())));
    auto *cbopath = child<QComboBox>(form, "Cbopath");
    // Picking the set now finds no file. The form shows kNoSetsFile, leaves saved-set mode, falls
    // back to root r and shows the checklist modeless.
    emit cbopath->activated(0);
    settle();

    QCOMPARE(m_dialogs->texts(), QStringList{kNoSetsFile});
    QVERIFY(!child<QCheckBox>(form, "Check1")->isChecked());
    QCOMPARE(cbopath->currentText(), root("r"));
    frmSetsubpath *checklist = m_windows->checklist();
    QVERIFY(checklist);
    QVERIFY(checklist->isVisible());
    QVERIFY(!checklist->isModal());
    QCOMPARE(checklist->parentWidget(), form);
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    // It offers the root just scanned, not the set it was filled with before.
    QCOMPARE(child<QListView>(checklist, "List1")->model()->rowCount(), 5);
    QCOMPARE(marks(checklist), QStringLiteral("11111"));

    // The user saves a set there; root mode leaves the selector alone.
    m_dialogs->names.enqueue(QStringLiteral("First"));
    child<QPushButton>(checklist, "Command5")->click();
    QCOMPARE(m_dialogs->texts().last(), savedText());
    QCOMPARE(sets.names(), QStringList{"First"});
    QCOMPARE(items(cbopath), QStringList{root("r")});
    QVERIFY(child<QPushButton>(form, "Command6")->isEnabled());
}

void TestChains::mainUnloadUnloadsChecklist_data()
{
    QTest::addColumn<bool>("visible");
    QTest::newRow("hidden after the close box") << false;
    QTest::newRow("shown modeless") << true;
}

void TestChains::mainUnloadUnloadsChecklist()
{
    QFETCH(bool, visible);
    settings::save(QStringLiteral("Dwgpath"), root("r") + QStringLiteral("\r\n"));
    Form1 *form = open();
    m_windows->showChecklist(form, false);
    // QPointer becomes null when the widget is destroyed. The final QTRY waits for that, because
    // deletion may be deferred.
    QPointer<frmSetsubpath> checklist = m_windows->checklist();
    QVERIFY(checklist);
    if (!visible)
        checklist->close();
    QVERIFY(m_windows->checklistLoaded());
    QCOMPARE(checklist->isVisible(), visible);

    QTest::mouseClick(child<QPushButton>(form, "Cmdexit"), Qt::LeftButton);
    // The form unloads asynchronously, so the check polls.
    QTRY_VERIFY(form->isUnloaded());
    QVERIFY(!m_windows->checklistLoaded());
    QTRY_VERIFY(!checklist);
}

void TestChains::savedSetModeSelector_data()
{
    QTest::addColumn<bool>("savedSetMode");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QStringList>("selector");
    QTest::addColumn<QString>("current");
    // Yes rewrites the sets file, so the selector holds only the new set and its current text is
    // empty. No appends the new set and keeps Old current. Cancel changes nothing. In root mode
    // the selector keeps the root.
    QTest::newRow("Yes clears first") << true << int(MsgAnswer::Yes) << QStringList{"New"} << "";
    QTest::newRow("No appends") << true << int(MsgAnswer::No) << QStringList{"Old", "New"} << "Old";
    QTest::newRow("Cancel changes nothing") << true << int(MsgAnswer::Cancel) << QStringList{"Old"} << "Old";
    QTest::newRow("root mode") << false << int(MsgAnswer::Yes) << QStringList{"@r"} << "@r";
}

void TestChains::savedSetModeSelector()
{
    QFETCH(bool, savedSetMode);
    QFETCH(int, answer);
    QFETCH(QStringList, selector);
    QFETCH(QString, current);
    // Each "@r" in the expected texts is replaced by root("r") before comparing.
    for (QString &s : selector)
        s.replace(QStringLiteral("@r"), root("r"));
    current.replace(QStringLiteral("@r"), root("r"));

    settings::save(QStringLiteral("Dwgpath"), root("r") + QStringLiteral("\r\n"));
    // The sets file already exists with "Old", so saving from the checklist raises kOverwrite.
    QVERIFY(!SetsFile::standard().write(SetsFile::WriteMode::Rewrite, QStringLiteral("Old"), {"/old", "/old/x"}));
    settings::save(QStringLiteral("usesaveDwgpath"), savedSetMode ? QStringLiteral("1") : QStringLiteral("0"));
    Form1 *form = open();
    const PathList folders = module3().Folderlist;
    const QString status = child<QLabel>(form, "Label5")->text();

    // The input box names the set "New", and the first message box gets the row's answer. Later
    // boxes get Ok because the queue is then empty.
    m_dialogs->names.enqueue(QStringLiteral("New"));
    m_dialogs->answers.enqueue(MsgAnswer(answer));
    whenModal<frmSetsubpath>([](frmSetsubpath *w) {
        child<QPushButton>(w, "Command5")->click();
        child<QPushButton>(w, "Command1")->click();
    });
    child<QPushButton>(form, "Command6")->click();
    settle();

    auto *cbopath = child<QComboBox>(form, "Cbopath");
    QCOMPARE(items(cbopath), selector);
    QCOMPARE(cbopath->currentText(), current);
    // The selector's click did not run: no set was loaded, no scan started.
    QCOMPARE(module3().Folderlist, folders);
    QCOMPARE(child<QLabel>(form, "Label5")->text(), status);
    QCOMPARE(m_dialogs->texts().first(), kOverwrite);
    // A replace adds a line on the backup it kept.
    QCOMPARE(m_dialogs->texts().last().startsWith(savedText()), answer != int(MsgAnswer::Cancel));
}

QTEST_MAIN(TestChains)
#include "test_chains.moc"
