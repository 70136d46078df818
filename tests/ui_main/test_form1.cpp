// The main search window, driven as a user drives it: real folder trees, the
// real settings and sets files, message boxes answered through the seam.
#include "fixture.h"
#include "tests/common/fifowatch.h"
#include "tests/common/captions.h"
#include "recordingfolderwindows.h"

#include "ui/shared/module3.h"
#include "i18n/language.h"
#include "platform/objects.h"
#include "preview/preview.h"
#include "index/index.h"
#include "search/job.h"
#include "search/scan.h"
#include "ui/main/form1.h"
#include "ui/main/largepreview.h"
#include "ui/main/statuslabel.h"
#include "ui/shared/twips.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTimer>
#include <QtTest>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

using namespace kestrune;
using namespace kestrune::test;

namespace {

// These constants are compared with Label5's text character for character. They hold the Chinese
// source texts, and statusArea_data passes them through ui() for the language the run uses. Tests
// that poll with WhenIdle, such as controlsDisabledDuringScan and closingDuringScan, wait for
// exactly kScanning before they act in the middle of a walk.
const QString kScanning = QStringLiteral("正在查找所有目录...");
// Two lines joined by '\n'. Comparing Label5 with the whole of it after settle() also proves that
// no line on unreadable folders or on the index was added below it.
const QString kScanDone = QStringLiteral("目录查找完成，请输入搜索条件。\n"
                                         "提示：如果想设置不搜索路径，请在点击路径详细设置！");
// The status after Check1 has put the window in saved-set mode and a set's folders were taken from
// the sets file without walking anything.
const QString kSetLoaded = QStringLiteral("已加载保存的路径。");
// closingDuringSearch waits for this text and checks that it is still there after the close, which
// shows that the closed window's label was not written again.
const QString kSearching = QStringLiteral("正在查找，请稍候...");
// Raised in a message box, not in the status line. Tests that see it also expect Check1 unchecked
// and usesaveDwgpath stored as "0".
const QString kNoSetsFile = QStringLiteral("你还没有保存过路径，请在“路径详细设置”中保存！");
// The message box that Start search raises when no root is set, just before the root editor opens.
const QString kNoRoots = QStringLiteral("路径还没有设置，请进行设置！");
// The status on a first run with no roots. The "no roots" row of rootModeActivation expects it in
// Label5.
const QString kNoRootsHint = QStringLiteral("还没有搜索路径，请点击“添加/删除路径”添加。");
// %1 is the number of hits and %2 the time in milliseconds. Since the time is unknown, tests
// either match it with a regular expression or cut the text at "用时" with section().
const QString kSearchDone = QStringLiteral("查找完成！共找到%1个文件。用时%2毫秒");
// %1 counts folders that could not be read. It is added as a further line; unreadableFolders
// expects 2 after removing B and C.
const QString kUnreadable = QStringLiteral("有%1个目录无法读取，已跳过。");
// %1 counts the folders unreadable in the search and %2 those unreadable in the scan. Only
// statusArea uses it, to check that it fits.
const QString kUnreadableBoth = QStringLiteral("查找时有%1个目录无法读取，查找目录时有%2个，均已跳过。");
// %1 is the reason the root cannot be opened. After a scan it is followed by kCheckRoot; after a
// search it stands alone below the count line, as the regular expression in rootCannotBeOpened
// requires.
const QString kRootUnreadable = QStringLiteral("无法打开所选路径：%1。");
const QString kCheckRoot = QStringLiteral("请检查该路径，或点击“添加/删除路径”修改。");
// Appended below the search line when the folder list is empty, for example when every folder was
// unchecked.
const QString kNothingToSearch = QStringLiteral("没有可查找的目录。");
// %1 is the number of folders read so far. readThatNeverReturns requires a line of this form to
// appear before the note on the slow folder.
const QString kProgress = QStringLiteral("已读取%1个目录……");
// %1 is the folder the read waits on. statusArea gives it a long path and expects only that path
// to be shortened.
const QString kSlowFolder = QStringLiteral("正在等待无响应的目录：%1");
// With a note on the index the scan's hint makes room.
const QString kScanDoneShort = QStringLiteral("目录查找完成，请输入搜索条件。");
// %1 is the time of the index, which tests cannot know. They compare the text before the '%' and
// the text after "%1" with section().
const QString kIndexChecking = QStringLiteral("来自%1的索引，正在核对……");
// The last line, shown once every folder's stamp has been asked and the hits brought up to date.
const QString kIndexChecked = QStringLiteral("已核对，结果为最新。");
// The message box text, with the hit's path after the newline. hitGoneWhenOpened expects it for
// each of the three ways of opening.
const QString kHitGone = QStringLiteral("找不到该图形，它可能已被移动或删除：\n%1");
// By nothingFoundHints_data, it is added when nothing is found, pinyin is off and the text has
// only letters and digits with at least one letter. "jzpmx" and "1fpm9" get it; "2026", "平x" and
// "jz-pm" do not.
const QString kPinyinHint = QStringLiteral("可勾选“拼音”按拼音首字母查找。");
// %1 counts the folders the checklist left out. It is shown only when nothing was found.
const QString kExcludedHint = QStringLiteral("已排除%1个目录。");

// A window text as the user reads it: English where the test runs so.
QString ui(const QString &source)
{
    // Looks up the source text under the "kestrune::Form1" context. Where no translation is
    // installed, QCoreApplication::translate hands the source back unchanged, so the Chinese
    // expectations hold as written.
    return QCoreApplication::translate("kestrune::Form1", source.toUtf8().constData());
}

// Only the exact value "en" of KESTRUNE_LANG counts as English. nothingClipped uses it to choose
// the window title it expects.
bool inEnglish()
{
    return qgetenv("KESTRUNE_LANG") == "en";
}

// One pixel of the offscreen screen (96 dpi) is 15 twips.
constexpr int kTolerance = 15;

// Calls `step` on every pass of the event loop until it returns true, so a
// test can act in the middle of a scan or search that lets events run.
class WhenIdle : public QObject {
public:
    // The timer starts in the constructor. The step therefore runs on every pass of any event loop
    // from then on, whether the scan lets events run, a QTRY waits or showModalAndWait spins.
    // Declare the WhenIdle before the call that spins the loop and keep it alive until that call
    // returns; destroying it stops the timer.
    explicit WhenIdle(std::function<bool()> step) : m_step(std::move(step))
    {
        // With an interval of 0 the timeout fires each time the loop has nothing else queued, so
        // the step sees the window between two slices of work.
        m_timer.setInterval(0);
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] {
            // Returning true stops the timer, so the step acts once. A step that always returns
            // false, like the watcher in missingSetsFileOnActivation, keeps watching until its
            // WhenIdle is destroyed.
            if (m_step())
                m_timer.stop();
        });
        m_timer.start();
    }

private:
    std::function<bool()> m_step;
    QTimer m_timer;
};

// The real folders, but listing one folder (its subfolders or its files)
// waits until released, like a server that stopped answering.
class BlockingFolders : public FolderSystem {
public:
    // The blocked path is compared byte for byte with the path the walker passes. Another spelling
    // of the same folder, such as one with a trailing slash, is not held.
    explicit BlockingFolders(QByteArray blocked) : m_blocked(std::move(blocked)) {}

    // Waits first and lists afterwards, so the names returned are those on disk at the moment of
    // release.
    bool listSubfolders(const QByteArray &path, QList<QByteArray> *names) override
    {
        waitIfBlocked(path);
        return m_real->listSubfolders(path, names);
    }
    // Waits the same way, then answers through FolderSystem's own listFiles.
    bool listFiles(const QByteArray &path, QList<QByteArray> *names) override
    {
        waitIfBlocked(path);
        return FolderSystem::listFiles(path, names);
    }
    // The flag is set under the mutex before notifying, so a waiter that is between its predicate
    // check and its sleep cannot miss the release. The release is permanent for this object:
    // readThatNeverReturns builds a new BlockingFolders to hold the search after releasing the
    // scan.
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_wake.notify_all();
    }

    // Atomics, because the window's worker thread writes them while the test thread reads them.
    // waiting turns true when a call enters the wait, returned when one leaves it;
    // readThatNeverReturns checks waiting && !returned to show that the window closed while the
    // read still hung.
    std::atomic<bool> waiting{false};
    std::atomic<bool> returned{false};

private:
    // Any other path returns without taking the mutex, so only the one folder stalls. The
    // predicate form of wait copes with spurious wake-ups and with a release() that came before
    // the wait.
    void waitIfBlocked(const QByteArray &path)
    {
        if (path != m_blocked)
            return;
        std::unique_lock lock(m_mutex);
        waiting = true;
        m_wake.wait(lock, [&] { return m_released; });
        returned = true;
    }

    const QByteArray m_blocked;
    // Each instance makes its own real folder system and hands subfolder listings to it once the
    // wait is over.
    std::unique_ptr<FolderSystem> m_real = makeRealFolderSystem();
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_released = false;
};

// Asking one folder for its stamp (the check of a listing from the index)
// waits until released. Counts the stamps asked, folder by folder.
class BlockingStamps : public BlockingFolders {
public:
    using BlockingFolders::BlockingFolders;
    // Counts the request before anything else, so a stamp that then hangs is counted too. A path
    // ending in "/stuck" goes through listSubfolders, which holds only when that path equals the
    // blocked one. Blocking a stamp thus reuses the listing's wait and its release().
    bool stamp(const QByteArray &path, FolderStamp *out) override
    {
        {
            // A mutex of its own: the base class's mutex is private, and asked() must be readable
            // while a stamp call sleeps in the base.
            std::lock_guard lock(m_askedMutex);
            ++m_asked[path];
        }
        // The names are thrown away; the call is made for its wait alone, and BlockingFolders
        // counts nothing.
        QList<QByteArray> ignored;
        if (path.endsWith("/stuck"))
            listSubfolders(path, &ignored); // waits there
        return FolderSystem::stamp(path, out);
    }
    // Returns a copy taken under the lock, so the test can iterate it while a checker thread goes
    // on counting.
    std::map<QByteArray, int> asked() const
    {
        std::lock_guard lock(m_askedMutex);
        return m_asked;
    }

private:
    // mutable so that the const asked() can lock it.
    mutable std::mutex m_askedMutex;
    std::map<QByteArray, int> m_asked;
};

// The real folders, counted: how often each folder was listed (its
// subfolders or its files) and asked for its stamp. Asking the stamp of the
// folder set with holdStamp() waits until released. Its stamps are dated a
// minute back, so a folder the test just made is no longer too fresh to
// trust its listing; a change still changes the stamp.
class CountingFolders : public FolderSystem {
public:
    // Each listing of either kind adds to the same per-folder count in m_listed, which is what
    // listed() reports.
    bool listSubfolders(const QByteArray &path, QList<QByteArray> *names) override
    {
        count(m_listed, path);
        return m_real->listSubfolders(path, names);
    }
    bool listFiles(const QByteArray &path, QList<QByteArray> *names) override
    {
        count(m_listed, path);
        return FolderSystem::listFiles(path, names);
    }
    // Counts the stamp first, then sleeps while this path is the held one. The lock is dropped
    // before the real stamp so that counts and listed() never wait behind a file system call. Both
    // times are moved back by the same minute, so two stamps of one folder still differ exactly
    // when the folder changed. For example, a folder made 2 s ago reads as 62 s old.
    bool stamp(const QByteArray &path, FolderStamp *out) override
    {
        count(m_stamped, path);
        // unique_lock because the wait must unlock and relock, and the lock is released by hand
        // before the real stamp.
        std::unique_lock lock(m_mutex);
        if (path == m_held) {
            // Set under the lock just before sleeping, so repeatedSearchKeepsThePlace sees it only
            // once the check has reached the held folder. Nothing turns it back to false.
            waiting = true;
            m_wake.wait(lock, [&] { return m_held.isEmpty(); });
        }
        lock.unlock();
        // A failed stamp is passed on without the shift.
        if (!FolderSystem::stamp(path, out))
            return false;
        // 60'000'000'000 ns is 60 s. ctime moves with mtime, so their order is kept.
        out->mtimeNs -= 60'000'000'000;
        out->ctimeNs -= 60'000'000'000;
        return true;
    }
    // There is only one held path; a second call replaces the first.
    void holdStamp(const QByteArray &path)
    {
        std::lock_guard lock(m_mutex);
        m_held = path;
    }
    // Clearing m_held makes every sleeping caller's predicate true at once. The guard in
    // repeatedSearchKeepsThePlace calls this too, so a held checker thread cannot outlive a test
    // that fails early.
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_held.clear();
        m_wake.notify_all();
    }
    // A copy under the lock. repeatedSearchKeepsThePlace subtracts an earlier copy from a later
    // one, folder by folder.
    std::map<QByteArray, int> listed() const
    {
        std::lock_guard lock(m_mutex);
        return m_listed;
    }

    std::atomic<bool> waiting{false};

private:
    // One mutex guards both maps and m_held, so counting never races with holdStamp() or
    // release().
    void count(std::map<QByteArray, int> &counts, const QByteArray &path)
    {
        std::lock_guard lock(m_mutex);
        ++counts[path];
    }

    std::unique_ptr<FolderSystem> m_real = makeRealFolderSystem();
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    QByteArray m_held;
    std::map<QByteArray, int> m_listed;
    std::map<QByteArray, int> m_stamped;
};

} // namespace

// Each test builds its own Form1 over a recording folder-window object and a message hook, against
// the real settings file, sets file and folder trees on disk. Qt Test runs init() and cleanup()
// around every data row, so no state carries from one row to the next.
class TestForm1 : public QObject {
    Q_OBJECT

private slots:
    // Runs once per run. The others run around each test function and each of its rows.
    void initTestCase();
    void init();
    void cleanup();

    // Each x_data slot supplies the rows for the slot of the same name; Qt Test calls the test
    // once per row and fetches the columns with QFETCH.
    void controls();
    void showformReturnsAfterUnload_data();
    void showformReturnsAfterUnload();
    void settingsRestoredAndSaved_data();
    void settingsRestoredAndSaved();
    void settingsFileIsFifo();
    void storedSizeKeptExactly();
    void layout_data();
    void layout();
    void minimisedIsNotEnlarged();
    void nothingClipped_data();
    void nothingClipped();
    void statusArea_data();
    void statusArea();
    void rootModeActivation_data();
    void rootModeActivation();
    void reselectingTheRootInUse();
    void noRootsOpensTheEditor();
    void editorClosesInRootMode_data();
    void editorClosesInRootMode();
    void checklistButton();
    void savedSetModeOnActivation();
    void missingSetsFileOnActivation();
    void checkingWithoutSetsFileKeepsTheRoot();
    void uncheckingAfterSuccessScansAfresh();
    void setsFileGoneWhenSelecting();
    void setsFileWithoutSets();
    void chosenSetGoneFromFile();
    void appendSetName();
    void searchPreconditions_data();
    void searchPreconditions();
    void searchResults_data();
    void searchResults();
    void manyHits();
    void exactBytes();
    void rootCannotBeOpened_data();
    void rootCannotBeOpened();
    void nothingToSearch();
    void nothingFoundHints_data();
    void nothingFoundHints();
    void unreadableFolders();
    void openButtons_data();
    void openButtons();
    void keys_data();
    void keys();
    void downIntoTheList_data();
    void downIntoTheList();
    void controlsDisabledDuringScan();
    void closingDuringScan_data();
    void closingDuringScan();
    void closingDuringSearch_data();
    void closingDuringSearch();
    void readThatNeverReturns_data();
    void readThatNeverReturns();
    void firstFromIndexThenChecked_data();
    void firstFromIndexThenChecked();
    void emptiedShareKeepsIndex();
    void repeatedSearchKeepsThePlace();
    void hitGoneWhenOpened_data();
    void hitGoneWhenOpened();
    void preview_data();
    void preview();
    void previewSwitch();
    void previewOffTheWindowThread();
    void largePreview();

private:
    Form1 *open();
    void settle();
    template <class T = QWidget>
    T *c(const char *name) const;
    QStringList rows() const;
    void search(const QString &text);
    // Gives the open window the outer size `outer` (twips).
    void resizeOuter(const QSize &outer);
    QStringList folderList() const;
    void waitForPreview();

    // Passed to every Form1 as a raw pointer, so it must outlive m_form; cleanup() destroys the
    // window first for that reason.
    std::unique_ptr<RecordingFolderWindows> m_folders;
    std::unique_ptr<Form1> m_form;
    // Installs the message hook when made and removes it when destroyed. A new one per test starts
    // with an empty requests list.
    std::unique_ptr<Messages> m_messages;
    // One folder for the whole run. It holds the stub's log files and the bitmap path of the
    // "outside" mode; each test deletes the files it uses before using them.
    QTemporaryDir m_scratch;
    // The window's texts in the user's language also outside a window.
    std::unique_ptr<i18n::TranslationScope> m_translation;
};

// ---------------------------------------------------------------------------

void TestForm1::initTestCase()
{
    // Made before anything else, so texts that data functions build through ui() are already in
    // the run's language.
    m_translation = std::make_unique<i18n::TranslationScope>();
    // A failed QVERIFY here aborts the whole run, since every preview test writes into this
    // folder.
    QVERIFY(m_scratch.isValid());
    // Maps the preview class name to the stub library built with the tests, so the window's
    // preview loads the stub. The stub then reads its behaviour from the environment at each call.
    QVERIFY(classregistry::registerClass(QStringLiteral("Thumbcraft.Glimmerpane"),
                                         QStringLiteral(STUB_PREVIEW_LIBRARY)));
}

void TestForm1::init()
{
    // Removes the settings file and the sets file and resets the shared Module3 variables, so a
    // test starts as a first run with no roots.
    freshState();
    // In this mode the stub's DllGetClassObject refuses the class, so selecting a hit in a test
    // that is not about previews fetches no picture.
    qputenv("KESTRUNE_STUB_PREVIEW", "absent");
    m_messages = std::make_unique<Messages>();
    m_folders = std::make_unique<RecordingFolderWindows>();
}

void TestForm1::cleanup()
{
    // The window goes first: it holds m_folders by raw pointer and may raise message boxes while
    // closing, which m_messages must still be there to answer.
    m_form.reset();
    m_folders.reset();
    m_messages.reset();
}

Form1 *TestForm1::open()
{
    // Assigning a new window destroys any earlier one still held.
    m_form = std::make_unique<Form1>(m_folders.get());
    m_form->show();
    // show() only queues the activation; settle() lets it run, including the scan it starts.
    settle();
    return m_form.get();
}

// Lets the queued activation and whatever it started run to their end.
void TestForm1::settle()
{
    // A few passes deliver events queued one after another by the activation. The QTRY then keeps
    // processing events until the window says it is idle, up to Qt Test's default timeout.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    QTRY_VERIFY(!m_form->isBusy());
}

// Previews come from a thread of their own; their answers arrive as events.
void TestForm1::waitForPreview()
{
    // Twenty seconds, because the "bydrawing" stub sleeps KESTRUNE_STUB_DELAY_MS inside a call.
    QTRY_VERIFY_WITH_TIMEOUT(!m_form->previewInFlight(), 20000);
}

template <class T>
T *TestForm1::c(const char *name) const
{
    // findChild searches recursively, so controls inside Frame1, Frame2 and Frafile are found by
    // object name. qFatal ends the run at the first lookup of a renamed control instead of handing
    // back null to crash later.
    T *w = m_form->findChild<T *>(QLatin1String(name));
    if (!w)
        qFatal("no control %s", name);
    return w;
}

// The rows' display texts in model order, which is the order the search produced; tests that don't
// control that order sort the result.
QStringList TestForm1::rows() const
{
    QStringList r;
    auto *list = c<QListView>("List1");
    for (int i = 0; i < rowCount(list); ++i)
        r.append(rowText(list, i));
    return r;
}

// Most callers read the rows straight after this returns, so they rely on the click finishing the
// search before returning. The index tests wait with QTRY instead.
void TestForm1::search(const QString &text)
{
    c<QLineEdit>("Txtdwgname")->setText(text);
    c<QPushButton>("Command1")->click();
}

// The frame is the outer size less the client size, both in twips; the client size asked for is
// converted to pixels at 15 twips a pixel. Say the frame is 240 x 510: an outer 7920 x 5580 asks
// for a client of 7680 x 5070 twips, 512 x 338 pixels. Rounding to whole pixels can move the
// result by up to 15 twips, which the checks allow.
void TestForm1::resizeOuter(const QSize &outer)
{
    const QSize frame = m_form->outerSizeTwips()
                        - QSize(twips::fromPixelsX(m_form->width(), m_form.get()),
                                twips::fromPixelsY(m_form->height(), m_form.get()));
    m_form->resize(twips::toPixelsX(outer.width() - frame.width(), m_form.get()),
                   twips::toPixelsY(outer.height() - frame.height(), m_form.get()));
    QVERIFY(qAbs(m_form->outerSizeTwips().width() - outer.width()) <= kTolerance);
    QVERIFY(qAbs(m_form->outerSizeTwips().height() - outer.height()) <= kTolerance);
}

// Module3 keeps folders as bytes; decoding them with the file name codec makes them comparable
// with the tree's decoded paths.
QStringList TestForm1::folderList() const
{
    QStringList r;
    for (const QByteArray &f : std::as_const(module3().Folderlist))
        r.append(QFile::decodeName(f));
    return r;
}

// ---------------------------------------------------------------------------
// The window and its controls

void TestForm1::controls()
{
    // Opened as a first run, with no roots, so no scan changes the controls before they are
    // checked.
    open();
    QCOMPARE(m_form->windowTitle(), QStringLiteral("查找图形"));
    QVERIFY(!m_form->windowIcon().isNull());
    QVERIFY(m_form->windowFlags() & Qt::WindowMinimizeButtonHint);
    QVERIFY(m_form->windowFlags() & Qt::WindowMaximizeButtonHint);

    // The Qt class the control must inherit, its parent's object name, its caption and whether it
    // starts enabled.
    struct Expect {
        const char *name;
        const char *kind;
        const char *parent;
        QString caption;
        bool enabled;
    };
    const Expect expected[] = {
        {"Label4", "QLabel", "Form1", "搜索路径", true},
        {"Cbopath", "QComboBox", "Form1", "", true},
        {"Command6", "QPushButton", "Form1", "路径详细设置", true},
        {"Command3", "QPushButton", "Form1", "添加/删除路径", true},
        {"Frafile", "QGroupBox", "Form1", "文件", true},
        {"List1", "QListView", "Frafile", "", true},
        {"Frame2", "QGroupBox", "Form1", "", true},
        {"Chkshowbmp", "QCheckBox", "Frame2", "显示预览图像", true},
        {"Image1", "QLabel", "Frame2", "", true},
        {"Label5", "QLabel", "Frame2", "", true},
        {"Label2", "QLabel", "Frame2", "查找内容", true},
        {"Txtdwgname", "QLineEdit", "Frame2", "", true},
        {"Command1", "QPushButton", "Frame2", "开始查找", true},
        {"Cmdexit", "QPushButton", "Frame2", "退出", true},
        {"Frame1", "QGroupBox", "Form1", "查询设置", true},
        {"Check1", "QCheckBox", "Frame1", "使用保存的路径", true},
        {"Label1", "QLabel", "Frame1", "后缀名", true},
        {"Txtfil", "QLineEdit", "Frame1", "dwg", true},
        {"Chkone", "QCheckBox", "Frame1", "一个直接打开", true},
        {"Command2", "QPushButton", "Frame1", "打开所选图形", false},
        {"Command4", "QPushButton", "Frame1", "以只读方式打开", false},
        {"Chkfull", "QCheckBox", "Frame1", "完全匹配", true},
        {"Label3", "QLabel", "Form1", "", true},
    };
    // inherits() walks the meta-object chain, so a subclass of the named class also passes.
    for (const Expect &e : expected) {
        QWidget *w = c(e.name);
        QVERIFY2(w->inherits(e.kind), e.name);
        QCOMPARE(w->parentWidget()->objectName(), QLatin1String(e.parent));
        QCOMPARE(w->isEnabled(), e.enabled);
        // QAbstractButton covers push buttons and check boxes alike. Labels fall through every
        // branch, so their captions in the table are not checked, and an empty caption means a
        // line edit's text is not checked either.
        if (auto *b = qobject_cast<QAbstractButton *>(w))
            QCOMPARE(b->text(), e.caption);
        else if (auto *g = qobject_cast<QGroupBox *>(w))
            QCOMPARE(g->title(), e.caption);
        else if (auto *l = qobject_cast<QLineEdit *>(w); l && e.caption.size())
            QCOMPARE(l->text(), e.caption);
    }
    // Label3 shows a single line of text from the start.
    QVERIFY(!c<QLabel>("Label3")->text().isEmpty());
    QVERIFY(!c<QLabel>("Label3")->text().contains(QLatin1Char('\n')));
    QVERIFY(!c<QComboBox>("Cbopath")->isEditable());
    QCOMPARE(c<QListView>("List1")->selectionMode(), QAbstractItemView::SingleSelection);
    QVERIFY(c<QCheckBox>("Chkshowbmp")->isChecked());
    QVERIFY(!c<QCheckBox>("Check1")->isChecked());
    // Chkfull exists and keeps its parent and its place, but is never shown.
    QVERIFY(c<QCheckBox>("Chkfull")->isHidden());
    QVERIFY(c<QLabel>("Image1")->pixmap().isNull());
    // The timer is found by object name and must be stopped, with an interval of 10 ms.
    auto *timer = m_form->findChild<QTimer *>(QStringLiteral("Timer1"));
    QVERIFY(timer);
    QVERIFY(!timer->isActive());
    QCOMPARE(timer->interval(), 10);
    // No default button, no auto-default either.
    for (QPushButton *b : m_form->findChildren<QPushButton *>()) {
        // With no default button, Enter in a field clicks nothing by itself. The keys test relies
        // on this for every control except the search box.
        QVERIFY2(!b->isDefault() && !b->autoDefault(), qPrintable(b->objectName()));
    }

    // Tab order over the whole window (the hidden Chkfull drops out).
    const QStringList tabOrder = {"List1",      "Command1", "Txtfil",   "Command2", "Chkshowbmp",
                                  "Cbopath",    "Command3", "Txtdwgname", "Command4", "Cmdexit",
                                  "Command6",   "Check1",   "Chkone",   "Chkpinyin"};
    QStringList seen;
    // Follows nextInFocusChain from List1 and keeps only named, tab-focusable widgets visible in
    // the window, which skips unnamed inner widgets. The cap of 20 ends the loop if the chain
    // never comes back to List1. The expected order ends with Chkpinyin, a control the table above
    // does not list.
    QWidget *w = c("List1");
    do {
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(m_form.get())
            && w->parentWidget() && !w->objectName().isEmpty())
            seen.append(w->objectName());
        w = w->nextInFocusChain();
    } while (w != c("List1") && seen.size() < 20);
    QCOMPARE(seen, tabOrder);

    // Controls whose places no layout rule changes keep their designed ones.
    const QList<QPair<const char *, QRect>> fixed = {
        {"Label4", {120, 240, 735, 255}},     {"Chkshowbmp", {240, 240, 1695, 255}},
        {"Image1", {120, 480, 2415, 1455}},   {"Check1", {120, 360, 1575, 255}},
        {"Label1", {120, 720, 735, 255}},     {"Txtfil", {840, 720, 615, 270}},
        {"Chkone", {120, 1080, 1455, 240}},   {"Command2", {120, 1320, 1575, 375}},
        {"Command4", {120, 1680, 1575, 375}}, {"Chkfull", {1320, 0, 1095, 255}},
    };
    // twipsGeometry gives a control's place in its container in twips; each value may be off by
    // one pixel.
    for (const auto &[name, rect] : fixed) {
        const QRect got = m_form->twipsGeometry(c(name));
        QVERIFY2(qAbs(got.x() - rect.x()) <= kTolerance && qAbs(got.y() - rect.y()) <= kTolerance
                     && qAbs(got.width() - rect.width()) <= kTolerance
                     && qAbs(got.height() - rect.height()) <= kTolerance,
                 name);
    }
}

// result is resultString(): the chosen file, CR LF, and the read-only mode as "True" or "False".
// With nothing chosen the file part is empty. The second row shows that Exit returns the mode an
// earlier showing left in Openreadonly.
void TestForm1::showformReturnsAfterUnload_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("earlierReadOnly");
    QTest::addColumn<QByteArray>("result");
    QTest::newRow("exit") << "exit" << false << QByteArray("\r\nFalse");
    QTest::newRow("exit after read-only") << "exit" << true << QByteArray("\r\nTrue");
    QTest::newRow("close box") << "close" << false << QByteArray("\r\nFalse");
}

// cancelFlag is read right after the close. Esc and Exit set it; the close box does not.
void TestForm1::showformReturnsAfterUnload()
{
    QFETCH(QString, how);
    QFETCH(bool, earlierReadOnly);
    QFETCH(QByteArray, result);
    // Set before the window exists, as if an earlier showing had opened a drawing read-only.
    module3().Openreadonly = earlierReadOnly;
    m_form = std::make_unique<Form1>(m_folders.get());
    bool exitFlagAtClose = false;
    // Until showModalAndWait has shown the window the step returns false, so it acts once the
    // modal showing is up. showModalAndWait returns only after the window has been unloaded.
    WhenIdle act([&] {
        if (!m_form->isVisible())
            return false;
        // Esc in the search box acts as Exit, as the keys test shows for any control.
        if (how == QLatin1String("exit"))
            QTest::keyClick(c("Txtdwgname"), Qt::Key_Escape);
        else
            m_form->close();
        exitFlagAtClose = m_form->cancelFlag();
        return true;
    });
    m_form->showModalAndWait();
    QVERIFY(m_form->isUnloaded());
    QVERIFY(!m_form->isVisible());
    QCOMPARE(exitFlagAtClose, how == QLatin1String("exit"));
    QCOMPARE(resultString(), result);
}

void TestForm1::settingsRestoredAndSaved_data()
{
    QTest::addColumn<QString>("olddwgname");
    QTest::addColumn<QString>("openwhileone");
    QTest::addColumn<QString>("frmwidth");
    QTest::addColumn<QString>("frmheight");
    QTest::addColumn<bool>("chkone");
    QTest::addColumn<QSize>("outer"); // -1: the designed size, frame included

    QTest::newRow("stored") << "plan" << "1" << "9000" << "6000" << true << QSize(9000, 6000);
    QTest::newRow("missing") << "<none>" << "<none>" << "<none>" << "<none>" << false << QSize(-1, -1);
    QTest::newRow("width only") << "" << "0" << "10000" << "<none>" << false << QSize(10000, -1);
    QTest::newRow("broken") << "平面图" << "yes" << "wide" << "-5" << false << QSize(-1, -1);
    QTest::newRow("below minimum") << "x" << "1" << "3000" << "2000" << true << QSize(7300, 4000);
}

void TestForm1::settingsRestoredAndSaved()
{
    QFETCH(QString, olddwgname);
    QFETCH(QString, openwhileone);
    QFETCH(QString, frmwidth);
    QFETCH(QString, frmheight);
    QFETCH(bool, chkone);
    QFETCH(QSize, outer);
    const QList<QPair<QString, QString>> stored = {{"olddwgname", olddwgname},
                                                   {"openwhileone", openwhileone},
                                                   {"frmwidth", frmwidth},
                                                   {"frmheight", frmheight}};
    // Only keys with a value are written, so the "missing" row starts with none of them in the
    // file.
    for (const auto &[key, value] : stored) {
        if (value != QLatin1String("<none>"))
            settings::save(key, value);
    }
    // A root with one folder, so activation scans and there is a root to store as sDwgpath.
    Tree tree;
    tree.add({"A/"});
    setRoots({tree.rootText()});

    open();
    // The designed client area is 7920 x 5580 twips; the outer size adds the frame.
    const QSize designedOuter = QSize(7920, 5580)
                                + (m_form->outerSizeTwips() - QSize(twips::fromPixelsX(m_form->width(), m_form.get()),
                                                                    twips::fromPixelsY(m_form->height(), m_form.get())));
    // Each side is chosen on its own. In "width only", want is 10000 wide and the designed outer
    // height tall.
    const QSize want(outer.width() < 0 ? designedOuter.width() : outer.width(),
                     outer.height() < 0 ? designedOuter.height() : outer.height());
    // On failure the message shows the outer size actually reached.
    QVERIFY2(qAbs(m_form->outerSizeTwips().width() - want.width()) <= kTolerance
                 && qAbs(m_form->outerSizeTwips().height() - want.height()) <= kTolerance,
             qPrintable(QStringLiteral("%1x%2").arg(m_form->outerSizeTwips().width()).arg(m_form->outerSizeTwips().height())));
    auto *name = c<QLineEdit>("Txtdwgname");
    QCOMPARE(name->text(), olddwgname == QLatin1String("<none>") ? QString() : olddwgname);
    QCOMPARE(c<QCheckBox>("Chkone")->isChecked(), chkone);
    // Activation selects the whole search text and gives it the focus.
    QCOMPARE(name->selectedText(), name->text());
    // Activation gives the search box the focus as well as selecting its text.
    QCOMPARE(QApplication::focusWidget(), name);

    // Changed in this showing, saved at Exit.
    name->setText(QStringLiteral("新的 plan"));
    // The extension box opens with "dwg" whatever the other settings hold.
    QCOMPARE(c<QLineEdit>("Txtfil")->text(), QStringLiteral("dwg"));
    c<QLineEdit>("Txtfil")->setText(QStringLiteral("dwg;dxf"));
    c<QCheckBox>("Chkone")->setChecked(!chkone);
    // 20 x 10 pixels is 300 x 150 twips, so the size stored at Exit differs from the one restored.
    m_form->resize(m_form->width() + 20, m_form->height() + 10);
    // Read before Exit, since Exit stores the outer size the window has at that moment.
    const QSize closedAt = m_form->outerSizeTwips();
    // Exit sets cancelFlag at once; the unload may come on a later pass, hence the QTRY.
    c<QPushButton>("Cmdexit")->click();
    QVERIFY(m_form->cancelFlag());
    QTRY_VERIFY(m_form->isUnloaded());
    QCOMPARE(setting("olddwgname"), QStringLiteral("新的 plan"));
    // Chkone is stored as "1" or "0". It was toggled above, so the stored value is the opposite of
    // the loaded one.
    QCOMPARE(setting("openwhileone"), chkone ? QStringLiteral("0") : QStringLiteral("1"));
    // The only root, selected at activation, is stored as the root in use.
    QCOMPARE(setting("sDwgpath"), tree.rootText());
    QCOMPARE(setting("frmwidth"), QString::number(closedAt.width()));
    QCOMPARE(setting("frmheight"), QString::number(closedAt.height()));
    // Exit clears Scandone and Resultfile, so the next showing scans again and hands back nothing
    // left over.
    QVERIFY(!module3().Scandone);
    QVERIFY(module3().Resultfile.isEmpty());

    // The next showing opens at that size, with the extensions typed.
    m_form.reset();
    // This showing reads what Exit just wrote, including the extensions, which were not among the
    // stored keys at the start.
    open();
    QCOMPARE(c<QLineEdit>("Txtfil")->text(), QStringLiteral("dwg;dxf"));
    QVERIFY(qAbs(m_form->outerSizeTwips().width() - closedAt.width()) <= kTolerance);
    QVERIFY(qAbs(m_form->outerSizeTwips().height() - closedAt.height()) <= kTolerance);
}

// A FIFO where the settings file belongs: the window loads and closes with its
// defaults, never opening the FIFO (which would wait for a writer for ever).
void TestForm1::settingsFileIsFifo()
{
    // Encoded to bytes for the POSIX calls below.
    const QByteArray path = QFile::encodeName(settings::filePath(settings::kApp));
    QFile::remove(QFile::decodeName(path));
    // Opening a FIFO for reading blocks until a writer opens it, so any read of the settings file
    // here would hang the window.
    QCOMPARE(::mkfifo(path.constData(), 0600), 0);
    // Removes the FIFO however the test ends, even through a failed QVERIFY, so freshState() in
    // the next test starts from a regular path.
    const auto removeFifo = qScopeGuard([&] { ::unlink(path.constData()); });
    // The last check expects stop() to return false when the FIFO was never opened while watched.
    kestrune::test::FifoWatch watch(path);
    open();
    QVERIFY(c<QLineEdit>("Txtdwgname")->text().isEmpty());
    QVERIFY(!c<QCheckBox>("Check1")->isChecked());
    // Closing saves the settings, and that must not open the FIFO either.
    m_form->close();
    QTRY_VERIFY(m_form->isUnloaded());
    QVERIFY2(!watch.stop(), "the settings FIFO was opened");
    struct stat st {};
    // lstat does not follow links, so this proves the path is still the FIFO and was not replaced
    // by a new file at the close.
    QVERIFY(::lstat(path.constData(), &st) == 0 && S_ISFIFO(st.st_mode));
}

// 9007 and 6302 are not multiples of 15: 9007 is 600.47 pixels and 6302 is 420.13. A round trip
// through pixels would give 9000 or 9015 and 6300, so the window must keep the stored twips while
// the size in pixels is unchanged.
void TestForm1::storedSizeKeptExactly()
{
    // Sizes that are no whole number of pixels come back as stored, however
    // often the window shows and moves; a resize stores the new size.
    settings::save(QStringLiteral("frmwidth"), QStringLiteral("9007"));
    settings::save(QStringLiteral("frmheight"), QStringLiteral("6302"));
    for (int showing = 0; showing < 3; ++showing) {
        open();
        // Moves by 17 x showing pixels across and 9 down, which changes the position but not the
        // size.
        m_form->move(m_form->pos() + QPoint(17 * showing, 9));
        settle();
        m_form->close();
        // Read right after close() without a QTRY, so the size is saved by the time close()
        // returns.
        QCOMPARE(setting("frmwidth"), QStringLiteral("9007"));
        QCOMPARE(setting("frmheight"), QStringLiteral("6302"));
        m_form.reset();
    }
    open();
    // 30 pixels more is 450 twips, so the new width is 9007 + 450 = 9457 within one pixel.
    m_form->resize(m_form->size() + QSize(30, 20));
    settle();
    const QSize resized = m_form->outerSizeTwips();
    m_form->close();
    QCOMPARE(setting("frmwidth"), QString::number(resized.width()));
    QCOMPARE(setting("frmheight"), QString::number(resized.height()));
    QVERIFY(qAbs(resized.width() - 9007 - 30 * 15) <= kTolerance);
}

namespace {
// Where each control sits (twips, in its container) at an outer size; a
// height of -1 is not checked.
struct Placed {
    // The control's object name, looked up with c().
    const char *name;
    QRect rect;
};
using Layout = std::vector<Placed>;
// Every table follows the same rules. With W and H the outer size: Frafile is W-300 wide and
// H-3775 tall; List1 is 100 narrower and 250 shorter than Frafile; Frame2 starts 100 below Frafile
// and is W-2315 wide; Frame1 starts 200 right of Frame2's width. At 12000 x 9000: Frafile is 11700
// x 5225, List1 11600 x 4975, Frame2 9685 wide at y 6045, and Frame1 at x 9885.
const Layout kLarger = {
    {"Frafile", {120, 720, 11700, 5225}},   {"Frame2", {0, 6045, 9685, 2055}},
    {"Frame1", {9885, 6045, 1815, 2055}},   {"List1", {0, 240, 11600, 4975}},
    {"Txtdwgname", {2615, 1080, 6870, 375}}, {"Label2", {2615, 840, 855, 255}},
    {"Command1", {2615, 1560, 975, 375}},   {"Cmdexit", {8510, 1560, 975, 375}},
    {"Command3", {10415, 240, 1335, 375}},  {"Command6", {8980, 240, 1335, 375}},
    {"Cbopath", {960, 240, 7920, 300}},     {"Label5", {2615, 45, 7010, 795}},
    {"Label3", {120, 8195, 6495, 255}},     {"Image1", {120, 480, 2415, 1455}},
    {"Chkone", {120, 1080, 1455, 240}},
};
// The hit list's height would be negative: it keeps its former one.
const Layout kMinimum = {
    {"Frafile", {120, 720, 7000, 225}},     {"Frame2", {0, 1045, 4985, 2055}},
    {"Frame1", {5185, 1045, 1815, 2055}},   {"List1", {0, 240, 6900, -1}},
    {"Txtdwgname", {2615, 1080, 2170, 375}}, {"Label2", {2615, 840, 855, 255}},
    {"Command1", {2615, 1560, 975, 375}},   {"Cmdexit", {3810, 1560, 975, 375}},
    {"Command3", {5715, 240, 1335, 375}},   {"Command6", {4280, 240, 1335, 375}},
    {"Cbopath", {960, 240, 3220, 300}},     {"Label5", {2615, 45, 2310, 795}},
    {"Label3", {120, 3195, 6495, 255}},     {"Image1", {120, 480, 2415, 1455}},
    {"Chkone", {120, 1080, 1455, 240}},
};
// Width at the 7300 minimum, height 8000. Frafile is 8000-3775 = 4225 tall, List1 4225-250 = 3975,
// and Label3 sits at H-805 = 7195.
const Layout kNarrowTall = {
    {"Frafile", {120, 720, 7000, 4225}},    {"Frame2", {0, 5045, 4985, 2055}},
    {"Frame1", {5185, 5045, 1815, 2055}},   {"List1", {0, 240, 6900, 3975}},
    {"Txtdwgname", {2615, 1080, 2170, 375}}, {"Label2", {2615, 840, 855, 255}},
    {"Command1", {2615, 1560, 975, 375}},   {"Cmdexit", {3810, 1560, 975, 375}},
    {"Command3", {5715, 240, 1335, 375}},   {"Command6", {4280, 240, 1335, 375}},
    {"Cbopath", {960, 240, 3220, 300}},     {"Label5", {2615, 45, 2310, 795}},
    {"Label3", {120, 7195, 6495, 255}},     {"Image1", {120, 480, 2415, 1455}},
    {"Chkone", {120, 1080, 1455, 240}},
};
// Indexed by the "layout" column of layout_data. In every table, Txtdwgname is Frame2's width less
// 2815, Cmdexit sits at that width less 1175, Label5 is that width less 2675 wide, Command3 sits
// at W-1585, Command6 1435 left of it, and Cbopath is W-4080 wide.
const Layout *const kLayouts[] = {&kLarger, &kMinimum, &kNarrowTall};
} // namespace

// Sizes below the minimum are raised side by side: "below minimum" clamps both sides, while
// "narrow only" raises 6000 to 7300 and keeps the height of 8000.
void TestForm1::layout_data()
{
    QTest::addColumn<QSize>("request"); // outer size in twips
    QTest::addColumn<QSize>("expected");
    QTest::addColumn<int>("layout"); // in kLayouts
    QTest::newRow("larger") << QSize(12000, 9000) << QSize(12000, 9000) << 0;
    QTest::newRow("minimum") << QSize(7300, 4000) << QSize(7300, 4000) << 1;
    QTest::newRow("below minimum") << QSize(5000, 3000) << QSize(7300, 4000) << 1;
    QTest::newRow("narrow only") << QSize(6000, 8000) << QSize(7300, 8000) << 2;
}

void TestForm1::layout()
{
    QFETCH(QSize, request);
    QFETCH(QSize, expected);
    QFETCH(int, layout);
    open();
    // The frame is measured on the opened window before the resize, as resizeOuter() does.
    const QSize frame = m_form->outerSizeTwips()
                        - QSize(twips::fromPixelsX(m_form->width(), m_form.get()),
                                twips::fromPixelsY(m_form->height(), m_form.get()));
    // Taken before the resize for the minimum layout. There Frafile is 4000-3775 = 225 tall, the
    // list would be 225-250 = -25, and it keeps this height instead.
    const QRect listBefore = m_form->twipsGeometry(c("List1"));
    m_form->resize(twips::toPixelsX(request.width() - frame.width(), m_form.get()),
                   twips::toPixelsY(request.height() - frame.height(), m_form.get()));
    // Read back after the resize, so any clamp to the minimum shows up here.
    const int W = m_form->outerSizeTwips().width();
    const int H = m_form->outerSizeTwips().height();
    QVERIFY2(qAbs(W - expected.width()) <= kTolerance, qPrintable(QString::number(W)));
    QVERIFY2(qAbs(H - expected.height()) <= kTolerance, qPrintable(QString::number(H)));

    // One pixel, 15 twips, either way.
    const auto near = [](int got, int want) { return qAbs(got - want) <= kTolerance; };
    for (const Placed &k : *kLayouts[layout]) {
        const QRect got = m_form->twipsGeometry(c(k.name));
        const QString where = QStringLiteral("%1: got %2,%3 %4x%5, want %6,%7 %8x%9")
                                  .arg(QLatin1String(k.name))
                                  .arg(got.x()).arg(got.y()).arg(got.width()).arg(got.height())
                                  .arg(k.rect.x()).arg(k.rect.y()).arg(k.rect.width()).arg(k.rect.height());
        QVERIFY2(near(got.x(), k.rect.x()) && near(got.y(), k.rect.y()) && near(got.width(), k.rect.width()),
                 qPrintable(where));
        // Only List1 in kMinimum has -1 as its height.
        if (k.rect.height() >= 0)
            QVERIFY2(near(got.height(), k.rect.height()), qPrintable(where));
        else
            QCOMPARE(got.height(), listBefore.height());
    }
}

// 5000 x 3000 twips is 333 x 200 pixels, below the minimum. While minimised the window leaves that
// size alone; restoring lays it out again and raises it.
void TestForm1::minimisedIsNotEnlarged()
{
    open();
    m_form->setWindowState(Qt::WindowMinimized);
    m_form->resize(twips::toPixelsX(5000, m_form.get()), twips::toPixelsY(3000, m_form.get()));
    QVERIFY(m_form->outerSizeTwips().width() < Form1::kMinWidthTw);
    // Restoring lays it out again, enlarged to the minimum.
    m_form->setWindowState(Qt::WindowNoState);
    QTRY_VERIFY(m_form->outerSizeTwips().width() >= Form1::kMinWidthTw);
    QVERIFY(m_form->outerSizeTwips().height() >= Form1::kMinHeightTw);
}

// The designed size and the smallest one the window allows.
void TestForm1::nothingClipped_data()
{
    QTest::addColumn<QSize>("outer"); // twips
    QTest::newRow("designed") << QSize(7920, 5580);
    QTest::newRow("minimum") << QSize(Form1::kMinWidthTw, Form1::kMinHeightTw);
}

void TestForm1::nothingClipped()
{
    // Every check box shows its whole indicator and text, every button and
    // label its whole caption, in either language.
    QFETCH(QSize, outer);
    open();
    // The title proves which language the run uses before the captions are measured.
    QCOMPARE(m_form->windowTitle(), inEnglish() ? QStringLiteral("Find Drawings") : QStringLiteral("查找图形"));
    resizeOuter(outer);
    verifyCaptionsFit(m_form.get());
    // Chkone grew downwards only, and stays clear of Command2.
    QVERIFY(!c("Chkone")->geometry().intersects(c("Command2")->geometry()));
}

// Each text is added once for every window size; pathFrom marks where the one path that may be
// shortened starts.
void TestForm1::statusArea_data()
{
    QTest::addColumn<QSize>("outer"); // twips
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("pathFrom"); // where a path that may be shortened starts; -1: none

    // A long path with many non-Latin parts, so the slow-folder line cannot fit without
    // shortening.
    const QString path = QStringLiteral("/mnt/nas-offline/projects/2026/城南安置房/第三标段/施工图/结构/基础/"
                                        "地下室底板配筋详图/");
    // Local copies shadow the file-level constants with their translated forms; ::kScanning names
    // the file-level one.
    const QString kScanning = ui(::kScanning), kScanDone = ui(::kScanDone), kSetLoaded = ui(::kSetLoaded),
                  kSearching = ui(::kSearching), kSearchDone = ui(::kSearchDone), kUnreadable = ui(::kUnreadable),
                  kUnreadableBoth = ui(::kUnreadableBoth), kRootUnreadable = ui(::kRootUnreadable),
                  kCheckRoot = ui(::kCheckRoot), kNothingToSearch = ui(::kNothingToSearch),
                  kProgress = ui(::kProgress), kSlowFolder = ui(::kSlowFolder), kNoRootsHint = ui(::kNoRootsHint);
    const QString slow = QLatin1Char('\n') + kSlowFolder.arg(path);
    // The index of "%1" in the template, plus one for the '\n' before the line. Adding the length
    // of the first line gives where the path starts in the joined text: if "%1" is at index 11,
    // the path starts at kScanning.size() + 12.
    const int slowAt = int(kSlowFolder.indexOf(QLatin1String("%1"))) + 1;
    // Large numbers make the lines as wide as they are likely to get.
    const QString done = kSearchDone.arg(123456).arg(98765);
    const QString none = kSearchDone.arg(0).arg(98765);
    struct Row {
        const char *name;
        QString text;
        int pathFrom;
    };
    // The counts are large and the hints combined, so each text asks for about as many lines as
    // the window can produce.
    const Row texts[] = {
        {"scanning", kScanning, -1},
        {"scanning, folders read", kScanning + "\n" + kProgress.arg(1234567), -1},
        {"scanning, slow folder", kScanning + slow, int(kScanning.size()) + slowAt},
        {"scan done", kScanDone, -1},
        {"scan done, unreadable", kScanDone + "\n" + kUnreadable.arg(12345), -1},
        {"root missing", kRootUnreadable.arg(ui("该路径不存在")) + "\n" + kCheckRoot, -1},
        {"root not a folder", kRootUnreadable.arg(ui("该路径不是文件夹")) + "\n" + kCheckRoot, -1},
        {"root offline", kRootUnreadable.arg(ui("网络位置无法连接")) + "\n" + kCheckRoot, -1},
        {"root, other error", kRootUnreadable.arg(ui("系统错误%1").arg(122)) + "\n" + kCheckRoot, -1},
        {"set loaded", kSetLoaded, -1},
        {"searching", kSearching, -1},
        {"searching, folders read", kSearching + "\n" + kProgress.arg(1234567), -1},
        {"searching, slow folder", kSearching + slow, int(kSearching.size()) + slowAt},
        {"search done", done, -1},
        {"search done, unreadable", done + "\n" + kUnreadable.arg(12345), -1},
        {"search done, both unreadable", done + "\n" + kUnreadableBoth.arg(12345).arg(6789), -1},
        {"search done, nothing to search", done + "\n" + kNothingToSearch, -1},
        {"search done, root error", done + "\n" + kRootUnreadable.arg(ui("符号链接层数过多")), -1},
        {"nothing found, pinyin hint", none + "\n" + kPinyinHint, -1},
        {"nothing found, folders excluded", none + "\n" + kExcludedHint.arg(123456), -1},
        {"nothing found, both hints", none + "\n" + kExcludedHint.arg(123456) + "\n" + kPinyinHint, -1},
        {"nothing found, unreadable, folders excluded",
         none + "\n" + kUnreadable.arg(12345) + "\n" + kExcludedHint.arg(123456), -1},
        {"nothing to search, all excluded", none + "\n" + kNothingToSearch + "\n" + kExcludedHint.arg(123456), -1},
        {"first run", kNoRootsHint, -1},
        {"scan from the index", kScanDoneShort + "\n" + kIndexChecking.arg("12月31日 23:59"), -1},
        {"scan checked", kScanDoneShort + "\n" + kIndexChecked, -1},
        {"scan from the index, unreadable",
         kScanDoneShort + "\n" + kUnreadable.arg(12345) + "\n" + kIndexChecking.arg("12月31日 23:59"), -1},
        {"search from the index", done + "\n" + kIndexChecking.arg("12月31日 23:59"), -1},
        {"search checked, unreadable", done + "\n" + kUnreadable.arg(12345) + "\n" + kIndexChecked, -1},
    };
    // More combinations, added at each size under the same naming.
    const Row more[] = {
        {"search checked, timed apart", kSearchDone.arg(1822).arg(44) + "\n" + ui(QStringLiteral("核对用时%1秒")).arg("25.2") + "\n" + kIndexChecked, -1},
        {"search again", done + "\n" + ui(QStringLiteral("来自本次已核对的目录，正在核对……")), -1},
        {"search from the team index", done + "\n" + ui(QStringLiteral("来自团队索引。")), -1},
        {"emptied root", kScanDoneShort + "\n" + ui(QStringLiteral("此路径现在为空（上次有%1个目录）——网络驱动器是否已连接？")).arg(20000), -1},
        {"set not found", ui(QStringLiteral("没有找到保存的路径：%1。")).arg(QStringLiteral("“城南安置房 第三标段”")), -1},
    };
    const QPair<const char *, QSize> sizes[] = {{"designed", QSize(7920, 5580)},
                                                 {"minimum", QSize(Form1::kMinWidthTw, Form1::kMinHeightTw)}};
    // Row names read "text, size", such as "scan done, minimum".
    for (const auto &[size, outer] : sizes) {
        for (const Row &row : texts)
            QTest::addRow("%s, %s", row.name, size) << outer << row.text << row.pathFrom;
        for (const Row &row : more)
            QTest::addRow("%s, %s", row.name, size) << outer << row.text << row.pathFrom;
    }
}

void TestForm1::statusArea()
{
    QFETCH(QSize, outer);
    QFETCH(QString, text);
    QFETCH(int, pathFrom);
    open();
    resizeOuter(outer);

    // The box lies in the free band of its frame, over no other control.
    auto *label = c<StatusLabel>("Label5");
    // Frame2's rectangle shrunk by 2 pixels on each side must contain the label.
    const QRect box = label->geometry();
    QVERIFY(QRect(QPoint(0, 0), c("Frame2")->size()).adjusted(2, 2, -2, -2).contains(box));
    for (const char *other : {"Chkshowbmp", "Image1", "Label2", "Txtdwgname", "Command1", "Cmdexit"})
        QVERIFY2(!box.intersects(c(other)->geometry()), other);

    // With pathFrom at -1 the label may shrink the font, but may not shorten anything.
    label->setStatusText(text, pathFrom);
    // The font, line height, line count and text the label chose for the box.
    const StatusFit fit = label->currentFit();
    QVERIFY2(fit.fits, qPrintable(QStringLiteral("%1 lines of %2 px in %3x%4 px")
                                      .arg(fit.lines).arg(fit.lineHeight)
                                      .arg(label->contentsRect().width()).arg(label->contentsRect().height())));
    // The font never shrinks below kFloorPointSize; beyond that point the path is shortened
    // instead.
    QVERIFY(fit.font.pointSizeF() >= StatusLabel::kFloorPointSize);
    // Lines apart by at least the font's own height less a little, so they
    // do not run into each other.
    QVERIFY(fit.lineHeight >= QFontMetricsF(fit.font).height() * 0.9 - 0.01);
    if (pathFrom < 0) {
        // With no path to shorten, the text shows in full.
        QCOMPARE(fit.text, text);
    } else {
        // Only the path is shortened, in its middle; its ends stay.
        QVERIFY(fit.text.startsWith(text.left(pathFrom + 8)));
        // Eight characters are kept from the path's start and from its end.
        QVERIFY(fit.text.endsWith(text.right(8)));
        QVERIFY(fit.text.size() <= text.size());
    }

    // Lines break between words: a number with its unit, "核对", a quoted
    // name narrower than the box are never split over two lines.
    const QStringList shownLines = label->shownLines();
    // Joined, the shown lines equal the text without its newlines: wrapping only inserts breaks
    // and never drops or adds a character.
    QCOMPARE(shownLines.join(QString()), QString(fit.text).remove(QLatin1Char('\n')));
    static const QRegularExpression whole(
        QStringLiteral("\\d+(?:毫秒|秒|个文件|个目录|个| ms| s\\b)|核对|毫秒|“[^”]{1,40}”"));
    for (auto it = whole.globalMatch(fit.text); it.hasNext();) {
        // Each match is a run that the wrapping must not split.
        const QString word = it.next().captured();
        // Wider than a line with the punctuation that may not be parted
        // from it: it cannot stay whole.
        if (QFontMetricsF(fit.font).horizontalAdvance(word + QStringLiteral("：。")) > label->contentsRect().width())
            continue;
        // A line that contains the whole word proves it was not split across two.
        QVERIFY2(std::any_of(shownLines.cbegin(), shownLines.cend(),
                             [&word](const QString &line) { return line.contains(word); }),
                 qPrintable(word + " | " + shownLines.join(QLatin1Char('|'))));
    }

    // The same text measured with the font's metrics: every paragraph,
    // wrapped at the box's width, stays inside the box.
    const QFontMetricsF metrics(fit.font);
    // Measured independently with the font's own metrics: wrapping anywhere keeps a long word from
    // widening the paragraph. Lines are counted as the rounded height divided by the line spacing,
    // and that count times the chosen line height, which may be below the spacing, must fit the
    // box with half a pixel to spare.
    const QRectF area = label->contentsRect();
    qreal lines = 0;
    for (const QString &paragraph : fit.text.split(QLatin1Char('\n'))) {
        const QRectF used = metrics.boundingRect(QRectF(0, 0, area.width(), 1e6),
                                                 Qt::TextWordWrap | Qt::TextWrapAnywhere, paragraph);
        QVERIFY2(used.width() <= area.width() + 0.5, qPrintable(paragraph));
        lines += std::round(used.height() / metrics.lineSpacing());
    }
    QVERIFY2(lines * fit.lineHeight <= area.height() + 0.5,
             qPrintable(QStringLiteral("%1 lines of %2 px").arg(lines).arg(fit.lineHeight)));
    // Nothing shortened or cut: no tooltip needed.
    QCOMPARE(label->toolTip().isEmpty(), pathFrom < 0 || fit.text == text);
}

// ---------------------------------------------------------------------------
// Selector and modes

void TestForm1::rootModeActivation_data()
{
    // "gone" stores a root that is not in the list, so the first root is taken. "no roots" stores
    // one and still gets no selection.
    QTest::addColumn<QString>("saved"); // sDwgpath: "first", "second", "gone" or "none"
    QTest::addColumn<int>("roots");
    QTest::addColumn<int>("selected"); // -1: nothing
    QTest::newRow("remembered root") << "second" << 2 << 1;
    QTest::newRow("remembered root gone") << "gone" << 2 << 0;
    QTest::newRow("nothing remembered") << "none" << 2 << 0;
    QTest::newRow("no roots") << "first" << 0 << -1;
}

void TestForm1::rootModeActivation()
{
    QFETCH(QString, saved);
    QFETCH(int, roots);
    QFETCH(int, selected);
    Tree first, second;
    first.add({"A/A1/", "A/A2/", "B/", "A/plan.dwg"});
    second.add({"X/"});
    // mid(0, roots) keeps the first "roots" roots; 0 leaves none.
    const QStringList all = QStringList{first.rootText(), second.rootText()}.mid(0, roots);
    setRoots(all);
    if (saved == QLatin1String("first"))
        settings::save(QStringLiteral("sDwgpath"), first.rootText());
    else if (saved == QLatin1String("second"))
        settings::save(QStringLiteral("sDwgpath"), second.rootText());
    else if (saved == QLatin1String("gone"))
        settings::save(QStringLiteral("sDwgpath"), QStringLiteral("/no/such/root/"));

    open();
    auto *selector = c<QComboBox>("Cbopath");
    QCOMPARE(selector->count(), roots);
    QCOMPARE(selector->currentIndex(), selected);
    // Activation in root mode stores no mode, so the key stays unwritten.
    QCOMPARE(setting("usesaveDwgpath"), QStringLiteral("<missing>")); // unchanged value: nothing ran
    if (selected < 0) {
        QVERIFY(selector->currentText().isEmpty());
        QVERIFY(!module3().Scandone);
        QVERIFY(module3().Folderlist.isEmpty());
        // A first run says where the roots are set.
        QCOMPARE(c<QLabel>("Label5")->text(), kNoRootsHint);
        return;
    }
    // Once a root is selected, activation walks it and marks the scan done.
    QVERIFY(module3().Scandone);
    QCOMPARE(m_form->lastRoot(), all[selected]);
    QCOMPARE(c<QLabel>("Label5")->text(), kScanDone);
    QVERIFY(c("Command1")->isEnabled());
    QVERIFY(c("Command6")->isEnabled());
    QCOMPARE(QApplication::focusWidget(), c("Txtdwgname"));
    // The walk lists the root, then each folder before its subfolders: root, A, A/A1, A/A2, B.
    // Files such as A/plan.dwg are not entered.
    if (selected == 0) {
        const QString r = QFile::decodeName(first.root());
        QCOMPARE(folderList(), (QStringList{r, r + "/A", r + "/A/A1", r + "/A/A2", r + "/B"}));
    } else {
        const QString r = QFile::decodeName(second.root());
        QCOMPARE(folderList(), (QStringList{r, r + "/X"}));
    }
}

void TestForm1::reselectingTheRootInUse()
{
    Tree tree;
    tree.add({"A/", "B/"});
    setRoots({tree.rootText()});
    open();
    // Narrowed in the checklist window: choosing the same root again keeps it.
    module3().Folderlist = {tree.at("A")};
    c<QLabel>("Label5")->clear();
    auto *selector = c<QComboBox>("Cbopath");
    // setCurrentIndex() would not emit activated(). Emitting it directly is what a user's pick of
    // the same entry sends.
    emit selector->activated(0); // the user's choice, the same entry
    settle();
    QCOMPARE(c<QLabel>("Label5")->text(), kScanDone);
    // The narrowing survives: the root in use is not walked again.
    QCOMPARE(module3().Folderlist, PathList{tree.at("A")});
    QVERIFY(module3().Scandone);
}

void TestForm1::noRootsOpensTheEditor()
{
    Tree tree;
    tree.add({"sub/", "sub/plan.dwg"});
    open();
    QVERIFY(m_folders->calls.isEmpty());
    // Even with an empty search text, the missing roots come first.
    c<QLineEdit>("Txtdwgname")->clear();
    m_folders->editorResult = QStringList{tree.rootText()};
    // Even with an empty search text, Start search raises kNoRoots first and opens the editor
    // before checking the text.
    c<QPushButton>("Command1")->click();
    settle();
    QCOMPARE(m_messages->texts(), QStringList{kNoRoots});
    QCOMPARE(m_messages->requests[0].icon, MsgIcon::Information);
    QCOMPARE(m_messages->requests[0].title, QStringLiteral("Velbrook"));
    QCOMPARE(m_folders->calls, QStringList{"editor"});
    // The reload selected the new root and scanned it; nothing was searched.
    QCOMPARE(c<QComboBox>("Cbopath")->currentText(), tree.rootText());
    QVERIFY(module3().Scandone);
    // The root and its one folder, sub; the drawing in it is a file and not entered.
    QCOMPARE(module3().Folderlist.size(), 2);
    QCOMPARE(rowCount(c<QListView>("List1")), 0);
}

void TestForm1::editorClosesInRootMode_data()
{
    QTest::addColumn<bool>("keepRoot");
    QTest::newRow("root kept") << true;
    QTest::newRow("root removed") << false;
}

void TestForm1::editorClosesInRootMode()
{
    // When the root in use survives the editor, the narrowed list stays; when it was removed, the
    // first root is selected and walked.
    QFETCH(bool, keepRoot);
    Tree one, two;
    one.add({"A/"});
    two.add({"X/", "Y/"});
    setRoots({one.rootText(), two.rootText()});
    settings::save(QStringLiteral("sDwgpath"), two.rootText());
    open();
    QCOMPARE(m_form->lastRoot(), two.rootText());
    module3().Folderlist = {two.at("X")}; // narrowed
    m_folders->editorResult = keepRoot ? QStringList{one.rootText(), two.rootText()}
                                       : QStringList{one.rootText()};
    c<QPushButton>("Command3")->click();
    settle();
    QCOMPARE(m_folders->calls, QStringList{"editor"});
    if (keepRoot) {
        QCOMPARE(c<QComboBox>("Cbopath")->currentText(), two.rootText());
        QCOMPARE(module3().Folderlist, PathList{two.at("X")}); // no new scan
    } else {
        QCOMPARE(c<QComboBox>("Cbopath")->currentText(), one.rootText());
        // A fresh walk of the first root: the root, then A.
        QCOMPARE(module3().Folderlist, (PathList{one.root(), one.at("A")}));
    }
    QVERIFY(module3().Scandone);
}

void TestForm1::checklistButton()
{
    Tree tree;
    tree.add({"A/"});
    setRoots({tree.rootText()});
    open();
    // Checklist empty after a scan: a loaded (hidden) checklist is unloaded
    // first, so it is built afresh from the new folder list.
    m_folders->loaded = true;
    c<QPushButton>("Command6")->click();
    QCOMPARE(m_folders->calls, (QStringList{"unload", "checklist modal"}));
    QCOMPARE(m_folders->lastOwner, m_form.get());
    // With marks kept in Checklist it is shown as it is.
    m_folders->calls.clear();
    // A non-empty Checklist means marks were kept, so the checklist window is shown as it stands,
    // without an unload.
    module3().Checklist = {tree.root()};
    c<QPushButton>("Command6")->click();
    QCOMPARE(m_folders->calls, QStringList{"checklist modal"});

    // Hiding it gives the focus back: activation reloads while the list is
    // not ready.
    module3().Scandone = false;
    c<QLineEdit>("Txtdwgname")->setText(QStringLiteral("abc"));
    c<QPushButton>("Command1")->setFocus();
    emit m_folders->checklistHidden();
    settle();
    QVERIFY(module3().Scandone);
    QCOMPARE(QApplication::focusWidget(), c("Txtdwgname"));
    QCOMPARE(c<QLineEdit>("Txtdwgname")->selectedText(), QStringLiteral("abc"));

    // The window's unload unloads the checklist window.
    m_folders->calls.clear();
    // showChecklist() left loaded at true, so the window's close unloads the checklist window.
    m_form->close();
    QCOMPARE(m_folders->calls, QStringList{"unload"});
}

void TestForm1::savedSetModeOnActivation()
{
    Tree tree;
    tree.add({"A/", "B/"});
    setRoots({tree.rootText()});
    // The sets file in the checklist's format; the selector lists the sets in file order.
    writeSets({{"Project A", {"/p/a", "/p/a/sub"}}, {"Old", {"/old"}}});
    settings::save(QStringLiteral("usesaveDwgpath"), QStringLiteral("1"));
    // In saved-set mode sDwgpath holds a set name, so the second set is selected.
    settings::save(QStringLiteral("sDwgpath"), QStringLiteral("Old"));
    open();
    QVERIFY(c<QCheckBox>("Check1")->isChecked());
    auto *selector = c<QComboBox>("Cbopath");
    QCOMPARE(selector->count(), 2);
    QCOMPARE(selector->itemText(0), QStringLiteral("Project A"));
    QCOMPARE(selector->currentText(), QStringLiteral("Old"));
    // The set's folders are taken from the file as they are; "/old" does not exist on disk and is
    // not checked.
    QCOMPARE(module3().Folderlist, PathList{"/old"});
    QCOMPARE(c<QLabel>("Label5")->text(), kSetLoaded);
    QVERIFY(module3().Scandone);
    QVERIFY(m_form->lastRoot().isEmpty()); // nothing was scanned
    QVERIFY(c("Command1")->isEnabled());
    QVERIFY(c("Command6")->isEnabled());
    QCOMPARE(setting("usesaveDwgpath"), QStringLiteral("1"));
    QVERIFY(m_messages->requests.isEmpty());
}

void TestForm1::missingSetsFileOnActivation()
{
    Tree tree;
    tree.add({"A/"});
    setRoots({tree.rootText()});
    settings::save(QStringLiteral("usesaveDwgpath"), QStringLiteral("1"));
    // Count the walks: each shows the scanning text while it lets events run.
    int walks = 0;
    QString last;
    // Made but not shown, so that c() has a window to search while the watcher sees the first scan
    // start.
    m_form = std::make_unique<Form1>(m_folders.get());
    WhenIdle watch([&] {
        const QString now = c<QLabel>("Label5")->text();
        if (now != last && now == kScanning)
            ++walks;
        last = now;
        return false;
    });
    m_form->show();
    settle();
    // No sets file exists, since freshState() removed it; the mode falls back with this one
    // message.
    QCOMPARE(m_messages->texts(), QStringList{kNoSetsFile});
    QVERIFY(!c<QCheckBox>("Check1")->isChecked());
    QCOMPARE(setting("usesaveDwgpath"), QStringLiteral("0"));
    // After the fallback, the root in use is kept rather than walked again.
    QVERIFY(m_form->keepLastRoot());
    QCOMPARE(c<QComboBox>("Cbopath")->currentText(), tree.rootText());
    QCOMPARE(m_form->lastRoot(), tree.rootText());
    QVERIFY(module3().Scandone);
    // Activation's second Loadrootlist finds the root scanned already.
    QCOMPARE(walks, 1);
    QCOMPARE(c<QLabel>("Label5")->text(), kScanDone);
}

void TestForm1::checkingWithoutSetsFileKeepsTheRoot()
{
    Tree tree;
    tree.add({"A/", "B/"});
    setRoots({tree.rootText()});
    open();
    // Narrowed as the checklist window would leave it.
    module3().Folderlist = {tree.at("B")}; // narrowed in the checklist window
    const PathList before = module3().Folderlist;
    // click() toggles the box and emits its signals as a user's click does, unlike setChecked().
    c<QCheckBox>("Check1")->click(); // as the user does
    settle();
    QCOMPARE(m_messages->texts(), QStringList{kNoSetsFile});
    QVERIFY(!c<QCheckBox>("Check1")->isChecked());
    QCOMPARE(setting("usesaveDwgpath"), QStringLiteral("0"));
    QCOMPARE(c<QComboBox>("Cbopath")->currentText(), tree.rootText());
    // The failed switch leaves the root, the narrowing and the scan as they were.
    QCOMPARE(module3().Folderlist, before); // no new scan, narrowing kept
    QVERIFY(module3().Scandone);
    QCOMPARE(c<QLabel>("Label5")->text(), kScanDone);
    QVERIFY(c<QCheckBox>("Check1")->isEnabled());
    QVERIFY(c("Cbopath")->isEnabled());
}

void TestForm1::uncheckingAfterSuccessScansAfresh()
{
    Tree one, two;
    one.add({"A/"});
    two.add({"X/"});
    setRoots({one.rootText(), two.rootText()});
    settings::save(QStringLiteral("sDwgpath"), two.rootText());
    // A sets file exists this time, so checking Check1 succeeds and the first set is loaded.
    writeSets({{"S", {"/s1"}}});
    open();
    QCOMPARE(m_form->lastRoot(), two.rootText());
    c<QCheckBox>("Check1")->click();
    settle();
    QCOMPARE(c<QComboBox>("Cbopath")->currentText(), QStringLiteral("S"));
    QCOMPARE(module3().Folderlist, PathList{"/s1"});
    QCOMPARE(setting("usesaveDwgpath"), QStringLiteral("1"));
    // After a successful switch to saved-set mode the last root is no longer kept, so unchecking
    // walks it again.
    QVERIFY(!m_form->keepLastRoot());

    // sDwgpath still names the second root: it is selected and walked again.
    module3().Folderlist = {"/stale"};
    c<QCheckBox>("Check1")->click();
    settle();
    QCOMPARE(setting("usesaveDwgpath"), QStringLiteral("0"));
    QCOMPARE(c<QComboBox>("Cbopath")->currentText(), two.rootText());
    QCOMPARE(module3().Folderlist, (PathList{two.root(), two.at("X")}));
    QVERIFY(module3().Scandone);
    QVERIFY(m_messages->requests.isEmpty());
}

void TestForm1::setsFileGoneWhenSelecting()
{
    Tree tree;
    tree.add({"A/"});
    setRoots({tree.rootText()});
    // Two sets, and saved-set mode stored, so activation fills the selector from the file and
    // selects S1.
    writeSets({{"S1", {"/s1"}}, {"S2", {"/s2"}}});
    settings::save(QStringLiteral("usesaveDwgpath"), QStringLiteral("1"));
    open();
    QCOMPARE(c<QComboBox>("Cbopath")->currentText(), QStringLiteral("S1"));
    // The file disappears after the selector was filled.
    removeSets();
    auto *selector = c<QComboBox>("Cbopath");
    // The index changes before activated() is emitted, as with a user's pick.
    selector->setCurrentIndex(1);
    emit selector->activated(1);
    settle();
    QCOMPARE(m_messages->texts(), QStringList{kNoSetsFile});
    QVERIFY(!c<QCheckBox>("Check1")->isChecked());
    QCOMPARE(setting("usesaveDwgpath"), QStringLiteral("0"));
    // Back in root mode, the root is selected and walked afresh.
    QCOMPARE(selector->currentText(), tree.rootText());
    QCOMPARE(module3().Folderlist, (PathList{tree.root(), tree.at("A")}));
    QVERIFY(module3().Scandone);
    QVERIFY(c("Command1")->isEnabled());
    // The checklist window opens without waiting, so a set can be saved.
    QCOMPARE(m_folders->calls, QStringList{"checklist modeless"});
    QCOMPARE(m_folders->lastOwner, m_form.get());
}

void TestForm1::setsFileWithoutSets()
{
    Tree tree;
    tree.add({"A/", "A/plan.dwg"});
    setRoots({tree.rootText()});
    // A sets file of zero bytes: it exists, so no message is raised, but it holds no set.
    QFile empty(QFile::decodeName(SetsFile::standard().path()));
    QVERIFY(empty.open(QIODevice::WriteOnly));
    empty.close();
    open();
    QVERIFY(module3().Scandone);
    c<QCheckBox>("Check1")->click();
    settle();
    auto *selector = c<QComboBox>("Cbopath");
    QCOMPARE(selector->count(), 0);
    QVERIFY(selector->currentText().isEmpty());
    QVERIFY(module3().Folderlist.isEmpty());
    // Scandone is still true, so Start search gets as far as the empty selector and stops there
    // with a message.
    QVERIFY(module3().Scandone); // kept from the earlier scan
    // The empty selector stops Start search before anything is searched.
    search(QStringLiteral("plan"));
    QCOMPARE(m_messages->texts(), QStringList{QStringLiteral("请选择搜索路径！")});
    QCOMPARE(m_messages->requests[0].title, QStringLiteral("路径选择"));
    QCOMPARE(m_messages->requests[0].icon, MsgIcon::Stop);
}

// The file was rewritten after the selector was filled: the chosen set is
// gone, so are its folders, and a search asks for a path instead of searching
// the previous set's folders.
void TestForm1::chosenSetGoneFromFile()
{
    Tree tree;
    tree.add({"Old/", "Old/plan.dwg"});
    setRoots({tree.rootText()});
    // Two sets; the second names a folder that does not exist.
    writeSets({{"Old", {tree.at("Old")}}, {"Gone", {"/gone"}}});
    settings::save(QStringLiteral("usesaveDwgpath"), QStringLiteral("1"));
    settings::save(QStringLiteral("sDwgpath"), QStringLiteral("Old"));
    open();
    QCOMPARE(module3().Folderlist, PathList{tree.at("Old")});
    // Rewritten without "Gone" between filling the selector and choosing from it.
    writeSets({{"Old", {tree.at("Old")}}}); // another process drops "Gone"
    auto *selector = c<QComboBox>("Cbopath");
    selector->setCurrentIndex(1);
    emit selector->activated(1);
    settle();
    // The choice finds no set of that name, so the folder list is emptied rather than keeping
    // Old's folders.
    QVERIFY(module3().Folderlist.isEmpty());
    QCOMPARE(c<QLabel>("Label5")->text(), QStringLiteral("没有找到保存的路径：Gone。"));
    // The missing set is reported in the status line only, with no message box.
    QVERIFY(m_messages->requests.isEmpty());
    search(QStringLiteral("plan"));
    QCOMPARE(m_messages->texts(), QStringList{QStringLiteral("请选择搜索路径！")});
    QCOMPARE(m_messages->requests[0].title, QStringLiteral("路径选择"));
    QCOMPARE(rows(), QStringList());
}

void TestForm1::appendSetName()
{
    writeSets({{"S1", {"/s1"}}, {"S2", {"/s2"}}});
    settings::save(QStringLiteral("usesaveDwgpath"), QStringLiteral("1"));
    // Opens in saved-set mode with S1 selected and no roots at all.
    open();
    QVERIFY(m_form->savedSetMode());
    auto *selector = c<QComboBox>("Cbopath");
    QCOMPARE(selector->currentText(), QStringLiteral("S1"));
    // A marker that changes only if a selection handler runs.
    module3().Folderlist = {"/marker"};
    // With false the name is appended and the selection stays.
    m_form->appendSetName(QStringLiteral("新的"), false);
    QCOMPARE(selector->count(), 3);
    QCOMPARE(selector->currentText(), QStringLiteral("S1"));
    // With true the selector is cleared first, leaving the new name as the only entry and
    // selecting none of them.
    m_form->appendSetName(QStringLiteral("只有这个"), true);
    QCOMPARE(selector->count(), 1);
    QCOMPARE(selector->currentIndex(), -1);
    QVERIFY(selector->currentText().isEmpty());
    settle();
    QCOMPARE(module3().Folderlist, PathList{"/marker"}); // no click ran
}

// ---------------------------------------------------------------------------
// Start search

void TestForm1::searchPreconditions_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ready");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("title");
    // An empty text stops with a Stop message box of the given text and title. A scan that is not
    // done stops silently.
    QTest::newRow("empty text") << "" << true << "请输入要搜索的文件名！" << "输入文件名";
    QTest::newRow("not ready") << "plan" << false << "" << "";
}

void TestForm1::searchPreconditions()
{
    QFETCH(QString, text);
    QFETCH(bool, ready);
    QFETCH(QString, message);
    QFETCH(QString, title);
    Tree tree;
    tree.add({"a.dwg", "plan.dwg", "planb.dwg"});
    setRoots({tree.rootText()});
    open();
    // a.dwg does not contain "plan", so two rows appear, plan.dwg and planb.dwg; they show whether
    // the second search leaves them.
    search(QStringLiteral("plan"));
    QCOMPARE(rowCount(c<QListView>("List1")), 2);
    const QString status = c<QLabel>("Label5")->text();
    // The focus is moved away so that the last check shows the message giving it back to the
    // search box.
    c<QPushButton>("Cmdexit")->setFocus();
    // As if the scan had not yet finished.
    module3().Scandone = ready;
    search(text);
    // The earlier hits and the status line stay.
    QCOMPARE(rowCount(c<QListView>("List1")), 2);
    QCOMPARE(c<QLabel>("Label5")->text(), status);
    if (message.isEmpty()) {
        QVERIFY(m_messages->requests.isEmpty());
        return;
    }
    QCOMPARE(m_messages->texts(), QStringList{message});
    QCOMPARE(m_messages->requests[0].title, title);
    QCOMPARE(m_messages->requests[0].icon, MsgIcon::Stop);
    QCOMPARE(QApplication::focusWidget(), c("Txtdwgname"));
}

// Matching by these rows: a case-insensitive substring of the base name, with the extension
// checked on its own. "PLAN" with "DWG" finds Floorplan.DWG, plan.dwg and Plan-2.Dwg, but not
// plan.dwt, plan.dwg.bak or the folder B/plan.dwg/. "dw?" also takes dwt; "dwt; DWG" is a list
// split at ';' with spaces dropped; "p*n-?" with ".dwg" takes only Plan-2.
void TestForm1::searchResults_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("ext");
    QTest::addColumn<bool>("openDirectly");
    QTest::addColumn<QStringList>("hits"); // relative to the root
    QTest::addColumn<bool>("closes");
    QTest::newRow("none") << "nothing" << "dwg" << true << QStringList{} << false;
    QTest::newRow("one, listed") << "site" << "dwg" << false << QStringList{"B/site.dwg"} << false;
    QTest::newRow("one, opened") << "site" << "dwg" << true << QStringList{"B/site.dwg"} << true;
    QTest::newRow("several, listed") << "PLAN" << "DWG" << true
                                     << QStringList{"A/Floorplan.DWG", "A/plan.dwg", "B/Plan-2.Dwg"}
                                     << false;
    QTest::newRow("wildcard extension") << "plan" << "dw?" << false
                                        << QStringList{"A/Floorplan.DWG", "A/plan.dwg", "A/plan.dwt",
                                                       "B/Plan-2.Dwg"}
                                        << false;
    QTest::newRow("several extensions") << "plan" << "dwt; DWG" << false
                                        << QStringList{"A/Floorplan.DWG", "A/plan.dwg", "A/plan.dwt",
                                                       "B/Plan-2.Dwg"}
                                        << false;
    QTest::newRow("wildcard text, extension with its dot") << "p*n-?" << ".dwg" << false
                                                           << QStringList{"B/Plan-2.Dwg"} << false;
}

void TestForm1::searchResults()
{
    QFETCH(QString, text);
    QFETCH(QString, ext);
    QFETCH(bool, openDirectly);
    QFETCH(QStringList, hits);
    QFETCH(bool, closes);
    Tree tree;
    tree.add({"A/plan.dwg", "A/Floorplan.DWG", "A/plan.dwt", "A/plan.dwg.bak", "B/Plan-2.Dwg",
              "B/site.dwg", "B/plan.dwg/"});
    setRoots({tree.rootText()});
    // "1" hands back the only hit at once, which only "one, opened" uses; "several, listed" has it
    // on and still lists.
    settings::save(QStringLiteral("openwhileone"), openDirectly ? QStringLiteral("1") : QStringLiteral("0"));
    open();
    // A hit selected before: the new search clears the list, picture and buttons.
    search(QStringLiteral("plan"));
    QVERIFY(rowCount(c<QListView>("List1")) > 1);
    selectRow(c<QListView>("List1"), 0);
    QVERIFY(c("Command2")->isEnabled());
    c<QLineEdit>("Txtfil")->setText(ext);
    search(text);
    QCOMPARE(m_form->isUnloaded(), closes);
    // With one hit and Chkone on, the window unloads inside the click, before it writes the done
    // text, so kSearching stays.
    if (closes) {
        // Handed back at once, opened normally; no status text.
        QVERIFY(!m_form->isVisible());
        QCOMPARE(module3().Resultfile, tree.at(hits[0].toUtf8()));
        QCOMPARE(resultString(), tree.at(hits[0].toUtf8()) + "\r\nFalse");
        QCOMPARE(c<QLabel>("Label5")->text(), kSearching);
        QCOMPARE(setting("olddwgname"), text);
        return;
    }
    QStringList want;
    for (const QString &h : hits)
        want.append(QFile::decodeName(tree.at(h.toUtf8())));
    // Sorted because the listing order is the file system's. The data gives each row's hits in
    // QStringList::sort's case-sensitive order: "A/Floorplan.DWG" comes before "A/plan.dwg"
    // because 'F' sorts before 'p'.
    QStringList got = rows();
    got.sort();
    QCOMPARE(got, want);
    QVERIFY(!c("Command2")->isEnabled());
    QVERIFY(!c("Command4")->isEnabled());
    QVERIFY(c("Command1")->isEnabled());
    QCOMPARE(m_form->cursor().shape(), Qt::ArrowCursor);
    // The time is any number; only the count is compared.
    static const QRegularExpression done(QStringLiteral("^查找完成！共找到(\\d+)个文件。用时\\d+毫秒$"));
    const QRegularExpressionMatch m = done.match(c<QLabel>("Label5")->text());
    QVERIFY2(m.hasMatch(), qPrintable(c<QLabel>("Label5")->text()));
    QCOMPARE(m.captured(1).toInt(), hits.size());
    QCOMPARE(QApplication::focusWidget(), c("Txtdwgname"));
}

void TestForm1::manyHits()
{
    // More hits than the list takes in one part: a folder listed 1,001 times.
    Tree tree;
    tree.add({"plan0.dwg", "plan1.dwg", "plan2.dwg", "plan3.dwg", "plan4.dwg", "plan5.dwg",
              "plan6.dwg", "plan7.dwg", "plan8.dwg", "plan9.dwg"});
    setRoots({tree.rootText()});
    open();
    // 1001 copies of the root, each listed with the same ten drawings, give 10010 rows.
    module3().Folderlist = PathList(1001, tree.root());
    search(QStringLiteral("plan"));
    auto *list = c<QListView>("List1");
    // More than the list takes in one part; it must still end enabled and drawing.
    QCOMPARE(rowCount(list), 10010);
    QVERIFY(list->isEnabled());
    QVERIFY(list->updatesEnabled());
    QVERIFY(c<QLabel>("Label5")->text().startsWith(QStringLiteral("查找完成！共找到10010个文件。")));
    // Folder by folder: every tenth row starts the same folder's listing again.
    for (int row : {0, 4321, 10009})
        QCOMPARE(m_form->hitBytes(row), m_form->hitBytes(row % 10));
    // The text shown is the stored bytes decoded as a file name.
    QCOMPARE(QFile::decodeName(m_form->hitBytes(10009)), rowText(list, 10009));
    QVERIFY(c("Cbopath")->isEnabled());
    QVERIFY(c("Command1")->isEnabled());
}

void TestForm1::exactBytes()
{
    Tree tree;
    // One name comes from kGbkPlan; the other contains a space, and both match "1".
    tree.add({"图纸/", "图纸/" + kGbkPlan + ".dwg", "图纸/plan 1.dwg"});
    setRoots({tree.rootText()});
    open();
    search(QStringLiteral("1"));
    auto *list = c<QListView>("List1");
    QCOMPARE(rowCount(list), 2);
    int gbkRow = -1;
    // Found by the text shown, since the listing order is the file system's.
    for (int i = 0; i < rowCount(list); ++i) {
        if (rowText(list, i).endsWith(QStringLiteral("平面图1.dwg")))
            gbkRow = i;
    }
    QVERIFY2(gbkRow >= 0, qPrintable(rows().join(QLatin1Char('|'))));
    // The bytes handed back are those the tree created, not the shown text encoded again.
    QCOMPARE(m_form->hitBytes(gbkRow), tree.at("图纸/" + kGbkPlan + ".dwg"));
    selectRow(list, gbkRow);
    // Read-only open of the selected hit.
    c<QPushButton>("Command4")->click();
    QVERIFY(m_form->isUnloaded());
    QCOMPARE(module3().Resultfile, tree.at("图纸/" + kGbkPlan + ".dwg"));
    // The path bytes, CR LF, then "True" for read-only.
    QCOMPARE(resultString(), tree.at("图纸/" + kGbkPlan + ".dwg") + "\r\nTrue");
}

void TestForm1::rootCannotBeOpened_data()
{
    // Each row makes a root that cannot be opened for its own reason and expects that reason's
    // text.
    QTest::addColumn<QByteArray>("entry"); // made in the tree; "": nothing
    QTest::addColumn<QString>("root");     // relative to the tree
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing") << QByteArray() << "gone/" << "该路径不存在";
    QTest::newRow("not a folder") << QByteArray("plan.dwg") << "plan.dwg/" << "该路径不是文件夹";
    QTest::newRow("link loop") << QByteArray("loop -> loop") << "loop/" << "符号链接层数过多";
}

void TestForm1::rootCannotBeOpened()
{
    QFETCH(QByteArray, entry);
    QFETCH(QString, root);
    QFETCH(QString, reason);
    Tree tree;
    if (!entry.isEmpty())
        tree.add({entry});
    // The root is the tree's folder plus the row's relative path.
    setRoots({tree.rootText() + root});
    open();
    // The scan says why, in place of the text that asks for a search.
    QVERIFY(module3().Scandone);
    QVERIFY(module3().Folderlist.isEmpty());
    auto *status = c<QLabel>("Label5");
    QCOMPARE(status->text(), kRootUnreadable.arg(reason) + "\n" + kCheckRoot);
    QVERIFY(m_messages->requests.isEmpty());
    // And keeps saying it after a search, which finds nothing.
    search(QStringLiteral("plan"));
    QCOMPARE(rowCount(c<QListView>("List1")), 0);
    // After a search the reason stands alone below the count line, without the kCheckRoot line.
    const QRegularExpression done(QStringLiteral("^查找完成！共找到0个文件。用时\\d+毫秒\\n")
                                  + QRegularExpression::escape(kRootUnreadable.arg(reason)) + "$");
    QVERIFY2(done.match(status->text()).hasMatch(), qPrintable(status->text()));
}

void TestForm1::nothingToSearch()
{
    // Every folder unchecked in the checklist leaves nothing to search.
    Tree tree;
    tree.add({"A/plan.dwg"});
    setRoots({tree.rootText()});
    open();
    // As if every folder had been unchecked in the checklist.
    module3().Folderlist.clear();
    search(QStringLiteral("plan"));
    auto *status = c<QLabel>("Label5");
    // The time line ends with "毫秒", then kNothingToSearch.
    QVERIFY2(status->text().endsWith("毫秒\n" + kNothingToSearch), qPrintable(status->text()));
}

void TestForm1::nothingFoundHints_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("pinyin");
    QTest::addColumn<int>("excluded");      // folders the checklist left out
    QTest::addColumn<bool>("unreadable");   // a folder gone since the scan
    QTest::addColumn<QStringList>("lines"); // below the count and time
    QTest::addColumn<int>("needed");        // how many of them must show; the rest only where they fit
    // "lines" lists the possible lines in the order they show; "needed" counts how many of them
    // must appear.
    const QStringList none;
    const QString gone = kUnreadable.arg(1);
    QTest::newRow("initials, pinyin off") << "jzpmx" << false << 0 << false << QStringList{kPinyinHint} << 1;
    QTest::newRow("letters and digits") << "1fpm9" << false << 0 << false << QStringList{kPinyinHint} << 1;
    QTest::newRow("pinyin on") << "jzpmx" << true << 0 << false << none << 0;
    QTest::newRow("a Chinese character typed") << "平x" << false << 0 << false << none << 0;
    QTest::newRow("punctuation typed") << "jz-pm" << false << 0 << false << none << 0;
    QTest::newRow("digits only") << "2026" << false << 0 << false << none << 0;
    QTest::newRow("folders left out") << "no_such" << false << 1 << false << QStringList{kExcludedHint.arg(1)} << 1;
    QTest::newRow("both") << "jzpmx" << false << 2 << false << QStringList{kExcludedHint.arg(2), kPinyinHint} << 2;
    QTest::newRow("something found") << "plan" << false << 1 << false << none << 0;
    // With a line on unreadable folders, the pinyin hint may find no room.
    QTest::newRow("both, folders unreadable") << "jzpmx" << false << 2 << true
                                              << QStringList{gone, kExcludedHint.arg(2), kPinyinHint} << 2;
}

void TestForm1::nothingFoundHints()
{
    QFETCH(QString, text);
    QFETCH(bool, pinyin);
    QFETCH(int, excluded);
    QFETCH(bool, unreadable);
    QFETCH(QStringList, lines);
    QFETCH(int, needed);
    Tree tree;
    // A/plan.dwg lets "something found" find a hit; D is the folder removed for the unreadable
    // row.
    tree.add({"A/建筑平面图.dwg", "A/plan.dwg", "B/x.dwg", "C/y.dwg", "D/z.dwg"});
    setRoots({tree.rootText()});
    settings::save(QStringLiteral("pinyin"), pinyin ? QStringLiteral("1") : QStringLiteral("0"));
    open();
    // As the checklist leaves folders out: it holds them all, the folder list
    // the ones still checked.
    Module3 &m = module3();
    // Checklist holds every folder and Folderlist the ones still checked; B, then C, are dropped
    // as "excluded" asks.
    m.Checklist = m.Folderlist;
    m.Folderlist.removeIf([&](const QByteArray &f) {
        return (excluded >= 1 && f == tree.at("B")) || (excluded >= 2 && f == tree.at("C"));
    });
    QCOMPARE(m.Folderlist.size(), m.Checklist.size() - excluded);
    if (unreadable)
        QVERIFY(QDir(QFile::decodeName(tree.at("D"))).removeRecursively());
    search(text);
    auto *status = c<StatusLabel>("Label5");
    const QStringList shown = status->text().split(QLatin1Char('\n'));
    QVERIFY2(shown.first().startsWith(QStringLiteral("查找完成！")), qPrintable(shown.first()));
    // The lines shown below the first are a prefix of "lines", so any line dropped for space is a
    // later one. With three candidates and needed at 2, "unreadable, excluded" passes but
    // "unreadable, pinyin" does not.
    QVERIFY2(shown.size() - 1 >= needed && shown.size() - 1 <= lines.size(), qPrintable(status->text()));
    QCOMPARE(shown.mid(1), lines.first(shown.size() - 1));

    // What shows fits the status area, also in the smallest window.
    const QSize frame = m_form->outerSizeTwips()
                        - QSize(twips::fromPixelsX(m_form->width(), m_form.get()),
                                twips::fromPixelsY(m_form->height(), m_form.get()));
    // Resized to the minimum after the search: the label must refit what it shows.
    m_form->resize(twips::toPixelsX(Form1::kMinWidthTw - frame.width(), m_form.get()),
                   twips::toPixelsY(Form1::kMinHeightTw - frame.height(), m_form.get()));
    QVERIFY(status->currentFit().fits);
}

void TestForm1::unreadableFolders()
{
    // A folder that vanished since the scan counts in the search.
    Tree tree;
    tree.add({"A/plan.dwg", "B/plan.dwg", "C/plan.dwg"});
    setRoots({tree.rootText()});
    open();
    QCOMPARE(c<QLabel>("Label5")->text(), kScanDone);
    // B and C vanish after the scan, so the search counts them as unreadable and finds only A's
    // drawing.
    QVERIFY(QDir(QFile::decodeName(tree.at("B"))).removeRecursively());
    QVERIFY(QDir(QFile::decodeName(tree.at("C"))).removeRecursively());
    search(QStringLiteral("plan"));
    QCOMPARE(rowCount(c<QListView>("List1")), 1);
    QVERIFY2(c<QLabel>("Label5")->text().endsWith(QStringLiteral("毫秒\n有2个目录无法读取，已跳过。")),
             qPrintable(c<QLabel>("Label5")->text()));
}

// ---------------------------------------------------------------------------
// Open, keys, closing

void TestForm1::openButtons_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("row");
    // Row 0 is plan a.dwg and row 1 plan b.dwg, whatever order the listing gives.
    QTest::addColumn<QByteArray>("result"); // relative path, then CR LF and the mode
    QTest::newRow("open") << "Command2" << 1 << QByteArray("plan b.dwg\r\nFalse");
    QTest::newRow("read-only") << "Command4" << 0 << QByteArray("plan a.dwg\r\nTrue");
    QTest::newRow("double click first") << "double" << 0 << QByteArray("plan a.dwg\r\nFalse");
    // Enter in the list opens as a double click does, Shift+Enter read-only.
    QTest::newRow("Enter") << "Enter" << 1 << QByteArray("plan b.dwg\r\nFalse");
    QTest::newRow("keypad Enter") << "keypad Enter" << 0 << QByteArray("plan a.dwg\r\nFalse");
    QTest::newRow("Shift+Enter") << "Shift+Enter" << 0 << QByteArray("plan a.dwg\r\nTrue");
    QTest::newRow("Enter, no selection") << "Enter" << -1 << QByteArray();
    QTest::newRow("Shift+Enter, no selection") << "Shift+Enter" << -1 << QByteArray();
    QTest::newRow("no selection") << "Command2" << -1 << QByteArray();
    QTest::newRow("double click, no selection") << "double" << -1 << QByteArray();
}

void TestForm1::openButtons()
{
    QFETCH(QString, how);
    QFETCH(int, row);
    QFETCH(QByteArray, result);
    Tree tree;
    tree.add({"plan a.dwg", "plan b.dwg"});
    setRoots({tree.rootText()});
    open();
    search(QStringLiteral("plan"));
    auto *list = c<QListView>("List1");
    QCOMPARE(rowCount(list), 2);
    // The listing order is the file system's: find a.dwg.
    const int aRow = rowText(list, 0).endsWith(QLatin1String("/plan a.dwg")) ? 0 : 1;
    if (row >= 0) {
        // 1 - aRow is the other row.
        selectRow(list, row == 0 ? aRow : 1 - aRow);
    } else {
        // Selected, then deselected (Ctrl+click): the buttons stay enabled.
        selectRow(list, 0);
        // Current index kept, selection gone: the buttons stay enabled, and clicking one asks for
        // a drawing.
        list->clearSelection();
        QVERIFY(c("Command2")->isEnabled());
    }
    if (how.endsWith(QLatin1String("Enter"))) {
        list->setFocus();
        // A keypad Enter carries KeypadModifier, as a real keypad sends it.
        const bool keypad = how.startsWith(QLatin1String("keypad"));
        QTest::keyClick(list, keypad ? Qt::Key_Enter : Qt::Key_Return,
                        how.startsWith(QLatin1String("Shift")) ? Qt::ShiftModifier
                        : keypad                               ? Qt::KeypadModifier
                                                               : Qt::NoModifier);
    } else if (how == QLatin1String("double")) {
        if (row >= 0) {
            const QRect r = list->visualRect(list->currentIndex());
            // Qt Test's double click is the second click only: the first comes before it.
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
            QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, r.center());
        } else {
            // A real double click would select the row, so the signal is emitted directly on row 0
            // with nothing selected.
            emit list->doubleClicked(rowIndex(list, 0));
        }
    } else {
        c<QPushButton>(qPrintable(how))->click();
    }
    // Nothing opened: the window stays. Only the buttons ask for a drawing; Enter and the double
    // click stay silent.
    if (result.isEmpty()) {
        QVERIFY(!m_form->isUnloaded());
        QVERIFY(m_form->isVisible());
        if (how.startsWith(QLatin1String("Command")))
            QCOMPARE(m_messages->texts(), QStringList{QStringLiteral("请选择要打开的图形！")});
        else
            QVERIFY(m_messages->requests.isEmpty());
        return;
    }
    QVERIFY(m_form->isUnloaded());
    // Root, '/', the drawing's name, CR LF, and the mode.
    QCOMPARE(resultString(), tree.root() + '/' + result);
    // Handing back a drawing clears Scandone, so the next showing scans again.
    QVERIFY(!module3().Scandone);
    QCOMPARE(setting("olddwgname"), QStringLiteral("plan"));
}

void TestForm1::keys_data()
{
    QTest::addColumn<QString>("widget");
    QTest::addColumn<int>("key");
    // Only Enter in the search box searches; Esc anywhere acts as Exit.
    QTest::addColumn<QString>("effect"); // "search", "exit" or "nothing"
    QTest::newRow("Enter in the search box") << "Txtdwgname" << int(Qt::Key_Return) << "search";
    QTest::newRow("keypad Enter in the search box") << "Txtdwgname" << int(Qt::Key_Enter) << "search";
    QTest::newRow("Enter in the list") << "List1" << int(Qt::Key_Return) << "nothing";
    QTest::newRow("Enter on a check box") << "Chkone" << int(Qt::Key_Return) << "nothing";
    QTest::newRow("Enter in the extension box") << "Txtfil" << int(Qt::Key_Return) << "nothing";
    QTest::newRow("Enter on Exit") << "Cmdexit" << int(Qt::Key_Return) << "nothing";
    QTest::newRow("Esc in the search box") << "Txtdwgname" << int(Qt::Key_Escape) << "exit";
    QTest::newRow("Esc in the list") << "List1" << int(Qt::Key_Escape) << "exit";
    QTest::newRow("Esc on the selector") << "Cbopath" << int(Qt::Key_Escape) << "exit";
    QTest::newRow("Esc on a check box") << "Check1" << int(Qt::Key_Escape) << "exit";
    QTest::newRow("Esc on Open") << "Command3" << int(Qt::Key_Escape) << "exit";
}

void TestForm1::keys()
{
    QFETCH(QString, widget);
    QFETCH(int, key);
    QFETCH(QString, effect);
    Tree tree;
    tree.add({"plan.dwg"});
    setRoots({tree.rootText()});
    // The stored text fills the search box, so Enter there finds plan.dwg.
    settings::save(QStringLiteral("olddwgname"), QStringLiteral("plan"));
    open();
    QWidget *target = c(qPrintable(widget));
    target->setFocus();
    QTest::keyClick(target, Qt::Key(key));
    if (effect == QLatin1String("exit")) {
        QVERIFY(m_form->cancelFlag());
        QTRY_VERIFY(m_form->isUnloaded());
        QCOMPARE(resultString(), QByteArray("\r\nFalse"));
        return;
    }
    // 30 ms of processing events would have run any queued close by now.
    QTest::qWait(30); // an Exit would have closed the window by now
    QVERIFY(!m_form->isUnloaded());
    QVERIFY(!m_form->cancelFlag());
    QCOMPARE(rowCount(c<QListView>("List1")), effect == QLatin1String("search") ? 1 : 0);
    QVERIFY(m_messages->requests.isEmpty());
}

void TestForm1::downIntoTheList_data()
{
    QTest::addColumn<QString>("from"); // the control with the focus
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<bool>("hits");
    // Down or Page Down in the search box moves the focus into the list and selects row 0. From
    // List1 the first Down selects row 0 as well, since nothing was current.
    QTest::addColumn<int>("selected"); // the row selected afterwards, -1 for none
    QTest::addColumn<QString>("focus");
    const QList<int> down{Qt::Key_Down};
    QTest::newRow("Down in the search box") << "Txtdwgname" << down << true << 0 << "List1";
    QTest::newRow("Page Down in the search box") << "Txtdwgname" << QList<int>{Qt::Key_PageDown} << true << 0
                                                 << "List1";
    QTest::newRow("Down, Down") << "Txtdwgname" << QList<int>{Qt::Key_Down, Qt::Key_Down} << true << 1 << "List1";
    QTest::newRow("Down in the search box, no hits") << "Txtdwgname" << down << false << -1 << "Txtdwgname";
    QTest::newRow("first Down in the list") << "List1" << down << true << 0 << "List1";
    QTest::newRow("second Down in the list") << "List1" << QList<int>{Qt::Key_Down, Qt::Key_Down} << true << 1
                                             << "List1";
}

void TestForm1::downIntoTheList()
{
    QFETCH(QString, from);
    QFETCH(QList<int>, keys);
    QFETCH(bool, hits);
    QFETCH(int, selected);
    QFETCH(QString, focus);
    Tree tree;
    tree.add({"plan a.dwg", "plan b.dwg", "plan c.dwg"});
    setRoots({tree.rootText()});
    open();
    search(hits ? QStringLiteral("plan") : QStringLiteral("nothing"));
    auto *list = c<QListView>("List1");
    QCOMPARE(rowCount(list), hits ? 3 : 0);
    QWidget *start = c(qPrintable(from));
    // The focus arrives as a Tab would bring it.
    start->setFocus(Qt::TabFocusReason);
    QCOMPARE(QApplication::focusWidget(), start);
    // Sent to whichever widget has the focus now, so the second Down reaches the list once the
    // first has moved the focus there.
    for (int key : keys)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
    QCOMPARE(QApplication::focusWidget(), c(qPrintable(focus)));
    const QModelIndexList items = list->selectionModel()->selectedIndexes();
    QCOMPARE(items.isEmpty() ? -1 : items.first().row(), selected);
    // As after a click: the open buttons work on the selection.
    QCOMPARE(c("Command2")->isEnabled(), selected >= 0);
    QCOMPARE(c("Command4")->isEnabled(), selected >= 0);
    QVERIFY(!m_form->isUnloaded());
}

void TestForm1::controlsDisabledDuringScan()
{
    Tree tree;
    QList<QByteArray> folders;
    // 20 folders with one subfolder each: the root, 20 and 20 make 41 folders in the list.
    for (int i = 0; i < 20; ++i)
        folders.append("d" + QByteArray::number(i) + "/sub/");
    tree.add(folders);
    setRoots({tree.rootText()});
    settings::save(QStringLiteral("olddwgname"), QStringLiteral("plan"));
    // Made but not shown, so the probe exists before show() starts the scan.
    m_form = std::make_unique<Form1>(m_folders.get());
    QStringList seen;
    WhenIdle probe([&] {
        if (c<QLabel>("Label5")->text() != kScanning)
            return false;
        // Any of these controls still enabled while kScanning shows is recorded.
        for (const char *name : {"Cbopath", "Check1", "Command1", "Command6", "Command3"}) {
            if (c(name)->isEnabled())
                seen.append(QLatin1String(name));
        }
        // Neither Enter nor a queued activation starts anything now.
        QTest::keyClick(c("Txtdwgname"), Qt::Key_Return);
        // A queued activation during the scan must not start a second one.
        emit m_folders->checklistHidden();
        return true;
    });
    m_form->show();
    settle();
    QVERIFY(seen.isEmpty());
    // All 41 folders from the one scan; the Enter pressed during it searched nothing.
    QCOMPARE(module3().Folderlist.size(), 41);
    QCOMPARE(rowCount(c<QListView>("List1")), 0);
    QVERIFY(m_messages->requests.isEmpty());
    for (const char *name : {"Cbopath", "Check1", "Command1", "Command6", "Command3"})
        QVERIFY2(c(name)->isEnabled(), name);
}

void TestForm1::closingDuringScan_data()
{
    QTest::addColumn<bool>("exitButton");
    QTest::newRow("close box") << false;
    QTest::newRow("Exit") << true;
}

void TestForm1::closingDuringScan()
{
    QFETCH(bool, exitButton);
    Tree tree;
    QList<QByteArray> folders;
    for (int i = 0; i < 20; ++i)
        folders.append("d" + QByteArray::number(i) + "/");
    tree.add(folders);
    setRoots({tree.rootText()});
    // Shown by showModalAndWait below, which starts the scan.
    m_form = std::make_unique<Form1>(m_folders.get());
    WhenIdle closer([&] {
        if (c<QLabel>("Label5")->text() != kScanning)
            return false;
        if (exitButton)
            c<QPushButton>("Cmdexit")->click();
        else
            m_form->close();
        return true;
    });
    m_form->showModalAndWait(); // returns once the window has been unloaded
    QVERIFY(m_form->isUnloaded());
    QVERIFY(!module3().Scandone);
    // No folder was entered after the close.
    QVERIFY(module3().Folderlist.size() <= 1);
    // Only after the close box: Exit may rewrite the label before the close.
    if (!exitButton)
        QCOMPARE(c<QLabel>("Label5")->text(), kScanning); // the closed window was not touched
    QCOMPARE(resultString(), QByteArray("\r\nFalse"));
    // The selected root is stored even though its scan was cancelled.
    QCOMPARE(setting("sDwgpath"), tree.rootText());
}

void TestForm1::closingDuringSearch_data()
{
    QTest::addColumn<bool>("exitButton");
    QTest::newRow("close box") << false;
    QTest::newRow("Exit") << true;
}

void TestForm1::closingDuringSearch()
{
    QFETCH(bool, exitButton);
    Tree tree;
    QList<QByteArray> files;
    for (int i = 0; i < 40; ++i)
        files.append("plan" + QByteArray::number(i) + ".dwg");
    tree.add(files);
    setRoots({tree.rootText()});
    settings::save(QStringLiteral("olddwgname"), QStringLiteral("plan"));
    open();
    // A long folder list: the same folder many times over.
    module3().Folderlist = PathList(20000, tree.root());
    bool closed = false;
    WhenIdle closer([&] {
        if (c<QLabel>("Label5")->text() != kSearching)
            return false;
        if (exitButton)
            c<QPushButton>("Cmdexit")->click();
        else
            m_form->close();
        closed = true;
        return true;
    });
    c<QPushButton>("Command1")->click();
    // Checked as soon as click() returns, so the close happened while the search ran.
    QVERIFY(closed);
    QTRY_VERIFY(m_form->isUnloaded());
    QVERIFY(!module3().Scandone);
    QCOMPARE(c<QLabel>("Label5")->text(), kSearching); // untouched after the close
    // The close stops the search before any hit reaches the list.
    QCOMPARE(rowCount(c<QListView>("List1")), 0);
    QCOMPARE(resultString(), QByteArray("\r\nFalse"));
}

void TestForm1::readThatNeverReturns_data()
{
    QTest::addColumn<bool>("inSearch");
    QTest::newRow("during the scan") << false;
    QTest::newRow("during a search") << true;
}

// A folder whose read does not return: the window says which folder it waits
// for, Esc closes it at once, the read ends later touching nothing, and the
// next showings work.
void TestForm1::readThatNeverReturns()
{
    QFETCH(bool, inSearch);
    Tree tree;
    // R holds the folder that hangs; O is a second root that must keep working.
    tree.add({"R/a/plan1.dwg", "R/stuck/plan2.dwg", "R/z/plan3.dwg", "O/plan4.dwg"});
    setRoots({QFile::decodeName(tree.at("R")), QFile::decodeName(tree.at("O"))});
    settings::save(QStringLiteral("sDwgpath"), QFile::decodeName(tree.at("R")));
    settings::save(QStringLiteral("olddwgname"), QStringLiteral("plan"));
    // Installed for the window's jobs; the guard uninstalls it however the test ends.
    auto fs = std::make_shared<BlockingFolders>(tree.at("R/stuck"));
    Form1::useFolderSystem(fs);
    const auto restore = qScopeGuard([] { Form1::useFolderSystem(nullptr); });
    if (inSearch) {
        // The scan's blocker is released for good, so the search below needs a new one.
        fs->release(); // the scan goes through; the search waits on a new blocker
        open();
        // R, a, stuck and z.
        QCOMPARE(module3().Folderlist.size(), 4);
        fs = std::make_shared<BlockingFolders>(tree.at("R/stuck"));
        Form1::useFolderSystem(fs);
    } else {
        // Made but not shown; showModalAndWait below shows it, and its scan hangs.
        m_form = std::make_unique<Form1>(m_folders.get());
    }

    const QString note = QStringLiteral("正在等待无响应的目录：") + QFile::decodeName(tree.at("R/stuck"));
    bool noted = false;
    bool counted = false; // the folders read so far, shown before that
    WhenIdle escape([&] {
        const QString text = c<QLabel>("Label5")->text();
        // |= keeps it true once the progress line has been seen.
        counted |= QRegularExpression(QStringLiteral("\\n已读取\\d+个目录……$")).match(text).hasMatch();
        if (!text.endsWith(note))
            return false;
        noted = true;
        // Sent to the window itself, not to a control.
        QTest::keyClick(m_form.get(), Qt::Key_Escape);
        return true;
    });
    if (inSearch) {
        search(QStringLiteral("plan"));
        // Ten seconds, because the window must notice Esc while the read still hangs.
        QTRY_VERIFY_WITH_TIMEOUT(m_form->isUnloaded(), 10000);
    } else {
        m_form->showModalAndWait(); // returns once the window has been unloaded
    }
    QVERIFY(noted);
    QVERIFY(counted);
    QVERIFY(m_form->isUnloaded());
    // Closed while the read still waits: it entered the wait and never left it.
    QVERIFY(fs->waiting);
    QVERIFY(!fs->returned); // closed while the read still waits
    QCOMPARE(resultString(), QByteArray("\r\nFalse"));

    // Another root works while that read still waits.
    m_form.reset();
    // The next showing selects O, whose walk never reaches the hanging folder.
    settings::save(QStringLiteral("sDwgpath"), QFile::decodeName(tree.at("O")));
    open();
    search(QStringLiteral("plan"));
    // O's search works while the thread on R/stuck still hangs.
    QCOMPARE(rows(), QStringList{QFile::decodeName(tree.at("O/plan4.dwg"))});

    // The read returns: the job ends and lets go of everything it held.
    fs->release();
    // The read returns on its own thread after the window is gone.
    QTRY_VERIFY(fs->returned);
    Form1::useFolderSystem(nullptr);
    // A count of 1 means only the test still holds the blocker: the job and the window have let go
    // of it.
    QTRY_COMPARE(fs.use_count(), 1L);

    // And the root with that folder works again.
    m_form->close();
    settings::save(QStringLiteral("sDwgpath"), QFile::decodeName(tree.at("R")));
    open();
    search(QStringLiteral("plan"));
    // R is selected again and searched in full: plan1, plan2 and plan3.
    QCOMPARE(c<QComboBox>("Cbopath")->currentText(), QFile::decodeName(tree.at("R")));
    QCOMPARE(rows().size(), 3);
}

// ---------------------------------------------------------------------------
// Preview

namespace {

// Files left in the private bitmap folder.
QStringList leftInPrivateFolder()
{
    // Hidden and system files count too, so any bitmap left behind is seen.
    return QDir(QFile::decodeName(preview::privateFolder())).entryList(QDir::Files | QDir::System | QDir::Hidden);
}

// Emptied before each preview test, so the count afterwards is that test's alone.
void emptyPrivateFolder()
{
    const QString dir = QFile::decodeName(preview::privateFolder());
    for (const QString &f : QDir(dir).entryList(QDir::Files | QDir::System | QDir::Hidden))
        QFile::remove(dir + QLatin1Char('/') + f);
}

// Gives a drawing of a test tree some bytes: an empty file is one the
// preview says is empty, whatever the component answers.
void fill(const QByteArray &path)
{
    // A failed QVERIFY here returns from fill() only; Qt Test still records the failure.
    QFile file(QFile::decodeName(path));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("0\nSECTION\n");
}

// The stub's pictures are a single colour, so the first pixel tells which mode wrote it; no
// picture gives an invalid colour.
QColor shown(QLabel *image)
{
    const QPixmap p = image->pixmap();
    return p.isNull() ? QColor() : p.toImage().pixelColor(0, 0);
}

} // namespace

// "True" and "-1" show the picture and remove its file. "False" and "1" clear the picture and
// leave the stub's file. "error" shows the blue picture written before the throw. The last four
// leave the magenta picture as it was.
void TestForm1::preview_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<QColor>("picture"); // invalid: cleared; magenta: unchanged
    QTest::addColumn<int>("filesLeft");
    QTest::newRow("True") << QByteArray("true") << QColor(Qt::red) << 0;
    QTest::newRow("-1") << QByteArray("minus1") << QColor(Qt::green) << 0;
    QTest::newRow("False") << QByteArray("false") << QColor() << 1;
    QTest::newRow("1") << QByteArray("one") << QColor() << 1;
    QTest::newRow("error") << QByteArray("error") << QColor(Qt::blue) << 0;
    QTest::newRow("True, no file") << QByteArray("missing") << QColor(Qt::magenta) << 0;
    QTest::newRow("True, not a picture") << QByteArray("notpicture") << QColor(Qt::magenta) << 0;
    QTest::newRow("path outside") << QByteArray("outside") << QColor(Qt::magenta) << 0;
    QTest::newRow("no component") << QByteArray("absent") << QColor(Qt::magenta) << 0;
}

void TestForm1::preview()
{
    QFETCH(QByteArray, mode);
    QFETCH(QColor, picture);
    QFETCH(int, filesLeft);
    Tree tree;
    tree.add({"plan.dwg"});
    fill(tree.at("plan.dwg"));
    setRoots({tree.rootText()});
    open();
    search(QStringLiteral("plan"));
    auto *image = c<QLabel>("Image1");
    // A magenta picture is set first, to tell "cleared" from "unchanged".
    QPixmap before(4, 4);
    before.fill(Qt::magenta);
    image->setPixmap(before);
    emptyPrivateFolder();
    const QString log = m_scratch.filePath(QStringLiteral("calls.log"));
    QFile::remove(log);
    const QString outside = m_scratch.filePath(QStringLiteral("user-file.bmp"));
    QFile::remove(outside);
    // The stub reads these at each call, so setting them now governs the preview of the selection
    // below.
    qputenv("KESTRUNE_STUB_LOG", QFile::encodeName(log));
    qputenv("KESTRUNE_STUB_OUTSIDE", QFile::encodeName(outside));
    qputenv("KESTRUNE_STUB_PREVIEW", mode);

    // The buttons are enabled at once, before the preview answers.
    selectRow(c<QListView>("List1"), 0);
    QVERIFY(c("Command2")->isEnabled());
    QVERIFY(c("Command4")->isEnabled());
    waitForPreview();
    QCOMPARE(shown(image), picture);
    QCOMPARE(leftInPrivateFolder().size(), filesLeft);
    QVERIFY(m_messages->requests.isEmpty());

    QFile calls(log);
    // The stub serves no class in this mode, so GetDrawingPreview never runs and no log is
    // written.
    if (mode == "absent") {
        QVERIFY(!calls.exists());
        return;
    }
    QVERIFY(calls.open(QIODevice::ReadOnly));
    // One call gives one line: the drawing, a tab, and the bitmap path; trimmed() drops the final
    // newline.
    const QList<QByteArray> fields = calls.readAll().trimmed().split('\t');
    QCOMPARE(fields.size(), 2);
    QCOMPARE(fields[0], tree.at("plan.dwg"));
    // The bitmap goes to the private folder, never the component folder.
    QVERIFY(preview::insidePrivateFolder(fields[1]));
    // The bitmap's name is "a", one to three digits, and ".bmp".
    static const QRegularExpression name(QStringLiteral("/a\\d{1,3}\\.bmp$"));
    QVERIFY(name.match(QString::fromLatin1(fields[1])).hasMatch());
    QVERIFY(QDir(QFile::decodeName(componentFolder())).entryList({QStringLiteral("*.bmp")}).isEmpty());
    // In "outside" the stub hands back a path outside the private folder; that file must still
    // exist.
    if (mode == "outside")
        QVERIFY(QFile::exists(outside)); // a user's file is never deleted
}

void TestForm1::previewSwitch()
{
    Tree tree;
    tree.add({"plan.dwg", "plan2.dwg"});
    fill(tree.at("plan.dwg"));
    fill(tree.at("plan2.dwg"));
    setRoots({tree.rootText()});
    open();
    search(QStringLiteral("plan"));
    const QString log = m_scratch.filePath(QStringLiteral("switch.log"));
    QFile::remove(log);
    qputenv("KESTRUNE_STUB_LOG", QFile::encodeName(log));
    qputenv("KESTRUNE_STUB_PREVIEW", "true");
    auto *image = c<QLabel>("Image1");
    auto *showPictures = c<QCheckBox>("Chkshowbmp");
    // One log line per GetDrawingPreview call.
    const auto callCount = [&] {
        QFile f(log);
        return f.open(QIODevice::ReadOnly) ? int(f.readAll().count('\n')) : 0;
    };

    // No selection: only the check box changes.
    showPictures->click();
    showPictures->click();
    QVERIFY(!c("Command2")->isEnabled());
    QCOMPARE(callCount(), 0);

    // Previews off: selecting enables the buttons and writes no file.
    showPictures->click();
    // The previews are off, so the selection fetches nothing.
    selectRow(c<QListView>("List1"), 0);
    QVERIFY(c("Command2")->isEnabled());
    QVERIFY(image->pixmap().isNull());
    QCOMPARE(callCount(), 0);

    // On again: the selected entry's preview is fetched anew.
    showPictures->click();
    waitForPreview();
    QCOMPARE(shown(image), QColor(Qt::red));
    QCOMPARE(callCount(), 1);
    // Off while selected: cleared at once.
    showPictures->click();
    QVERIFY(image->pixmap().isNull());
    showPictures->click();
    waitForPreview();
    QCOMPARE(callCount(), 2);

    // A False answer clears the picture of the entry before.
    qputenv("KESTRUNE_STUB_PREVIEW", "false");
    // The stub now answers False, so the picture of the entry before is cleared.
    selectRow(c<QListView>("List1"), 1);
    waitForPreview();
    QVERIFY(image->pixmap().isNull());
    // A new search clears the picture and disables the buttons.
    qputenv("KESTRUNE_STUB_PREVIEW", "true");
    selectRow(c<QListView>("List1"), 0);
    waitForPreview();
    QVERIFY(!image->pixmap().isNull());
    // A new search clears the picture and disables the open buttons until a new selection.
    search(QStringLiteral("plan2"));
    QVERIFY(image->pixmap().isNull());
    QVERIFY(!c("Command2")->isEnabled());
    QVERIFY(!c("Command4")->isEnabled());
}

// A drawing whose preview takes long: the window goes on at once, a newer
// selection's picture is the one shown, and Esc closes while the slow one runs.
void TestForm1::previewOffTheWindowThread()
{
    Tree tree;
    tree.add({"fast_plan.dwg", "slow_plan.dwg"});
    setRoots({tree.rootText()});
    open();
    search(QStringLiteral("plan"));
    auto *list = c<QListView>("List1");
    QCOMPARE(rows().size(), 2);
    // The listing order is the file system's, so the slow drawing's row is found by its bytes.
    const int slow = m_form->hitBytes(0).contains("slow") ? 0 : 1;
    const QString log = m_scratch.filePath(QStringLiteral("slow.log"));
    QFile::remove(log);
    qputenv("KESTRUNE_STUB_LOG", QFile::encodeName(log));
    qputenv("KESTRUNE_STUB_PREVIEW", "bydrawing"); // slow: red after a wait; others: green
    // 1500 ms: long enough that the fast drawing's answer arrives while the slow one still sleeps.
    qputenv("KESTRUNE_STUB_DELAY_MS", "1500");
    const auto finished = [&] {
        QFile f(log);
        return f.open(QIODevice::ReadOnly) ? int(f.readAll().count("done\n")) : 0;
    };
    auto *image = c<QLabel>("Image1");

    selectRow(list, slow);
    // Zero calls finished right after the selection: the window did not wait.
    QCOMPARE(finished(), 0); // the window did not wait for it
    QVERIFY(m_form->previewInFlight());
    selectRow(list, 1 - slow);
    waitForPreview();
    // Both calls finished, the slow one too; its answer came last and was not shown.
    QCOMPARE(finished(), 2);
    QCOMPARE(shown(image), QColor(Qt::green)); // the selected drawing's, not the slow one's

    // The slow preview runs again, and Esc closes the window during it.
    selectRow(list, slow);
    QVERIFY(m_form->previewInFlight());
    QTest::keyClick(list, Qt::Key_Escape);
    QVERIFY(m_form->cancelFlag());
    QTRY_VERIFY(m_form->isUnloaded());
    QCOMPARE(finished(), 2); // closed with the slow preview still running
    // The thread still runs after the unload.
    QVERIFY(Form1::jobsRunning() > 0); // its thread keeps the component loaded
    // Waits for the third "done" so that no call runs into the next test.
    QTRY_COMPARE_WITH_TIMEOUT(finished(), 3, 20000); // let it end before the next test
    QTRY_COMPARE(Form1::jobsRunning(), 0);
    QVERIFY(m_messages->requests.isEmpty());
}

void TestForm1::firstFromIndexThenChecked_data()
{
    QTest::addColumn<QString>("folders"); // what happens to the folders besides the files
    QTest::newRow("files changed") << QString();
    QTest::newRow("a folder added") << QStringLiteral("added");
    QTest::newRow("a folder removed") << QStringLiteral("removed");
}

// A new session on a root the index holds: the folder list and the hits
// come from the index at once, the status says so, and the check brings the
// list up to date in place, the selected drawing staying selected. The
// search takes what the scan's check confirmed: no folder is asked for its
// stamp twice.
void TestForm1::firstFromIndexThenChecked()
{
    QFETCH(QString, folders);
    QTemporaryDir cache;
    // An index in a temporary folder, removed again by the guard below.
    setListingSources({std::make_shared<DiskIndex>(QFile::encodeName(cache.path()) + "/index.sqlite")});
    Tree tree;
    // The check goes in walk order and waits at R/a/stuck, before the
    // folders that changed.
    tree.add({"R/a/stuck/plan3.dwg", "R/b/plan1.dwg", "R/c/plan2.dwg"});
    const QByteArray root = tree.at("R");
    {
        // A scan run directly, with no window, to fill the index.
        ScanRequest request;
        request.root = root;
        const std::shared_ptr<Job> job = startScan(request);
        QVERIFY(job->wait(60000));
    }
    // Waits for the index to be written; then the in-memory listings and source state are dropped,
    // so only the index knows the root.
    waitForWrites();
    forgetListings(); // a new session: only the index knows the root
    forgetSourceState();
    const auto restore = qScopeGuard([] {
        Form1::useFolderSystem(nullptr);
        forgetSourceState();
        setListingSources({});
    });
    // Changes after the index was written: plan1 goes, plan4 arrives, and a folder may be added or
    // removed.
    QVERIFY(::unlink(tree.at("R/b/plan1.dwg").constData()) == 0);
    tree.add({"R/c/plan4.dwg"});
    if (folders == "added")
        tree.add({"R/d/plan5.dwg"});
    else if (folders == "removed")
        QVERIFY(::rmdir(tree.at("R/b").constData()) == 0);
    setRoots({QFile::decodeName(root)});
    settings::save(QStringLiteral("sDwgpath"), QFile::decodeName(root));
    // Asking R/a/stuck for its stamp waits until release().
    auto fs = std::make_shared<BlockingStamps>(tree.at("R/a/stuck"));
    Form1::useFolderSystem(fs);

    open(); // the check of the folder list now waits on R/a/stuck
    auto *status = c<QLabel>("Label5");
    // Five folders, straight from the index, before the check has run.
    QCOMPARE(folderList().size(), 5);
    // The text before the '%' and the text after "%1" of kIndexChecking, since the time between
    // them is unknown.
    QVERIFY2(status->text().startsWith(kScanDoneShort + "\n" + kIndexChecking.section('%', 0, 0)),
             qPrintable(status->text()));
    QVERIFY(status->text().endsWith(kIndexChecking.section("%1", 1)));

    const QString plan1 = QFile::decodeName(tree.at("R/b/plan1.dwg"));
    const QString plan2 = QFile::decodeName(tree.at("R/c/plan2.dwg"));
    const QString plan3 = QFile::decodeName(tree.at("R/a/stuck/plan3.dwg"));
    const QString plan4 = QFile::decodeName(tree.at("R/c/plan4.dwg"));
    auto *list = c<QListView>("List1");
    QPersistentModelIndex selected;
    QString statusWhileChecking;
    WhenIdle act([&] {
        // The index's hits in its own order, before the check has changed anything.
        if (rows() != QStringList{plan3, plan1, plan2})
            return false;
        statusWhileChecking = status->text();
        list->setFocus(Qt::MouseFocusReason);
        // Row 2 is plan2, which survives the check.
        selectRow(list, 2);
        selected = list->currentIndex();
        // The check goes on from R/a/stuck.
        fs->release();
        return true;
    });
    search(QStringLiteral("plan"));
    // plan1 is gone and plan4 follows plan2; with R/d added, plan5 comes last.
    QStringList checked{plan3, plan2, plan4};
    if (folders == "added")
        checked.append(QFile::decodeName(tree.at("R/d/plan5.dwg")));
    QTRY_COMPARE(rows(), checked);
    QVERIFY2(statusWhileChecking.contains(kIndexChecking.section('%', 0, 0)), qPrintable(statusWhileChecking));
    // In place: the same row, still selected.
    QCOMPARE(list->currentIndex(), QModelIndex(selected));
    QVERIFY(list->selectionModel()->isSelected(selected));
    QCOMPARE(selected.data().toString(), plan2);
    QTRY_VERIFY2(status->text().endsWith(kIndexChecked), qPrintable(status->text()));
    // Nothing moved the focus from where the user put it.
    QCOMPARE(QApplication::focusWidget(), list);
    QVERIFY2(status->text().startsWith(kSearchDone.arg(checked.size()).section("用时", 0, 0)), qPrintable(status->text()));
    QVERIFY(m_messages->requests.isEmpty());
    // Six with R/d added, four with R/b removed.
    QCOMPARE(folderList().size(), folders == "added" ? 6 : folders == "removed" ? 4 : 5);
    // Every folder of the tree asked once, by the check alone.
    for (const QString &folder : folderList())
        QCOMPARE(fs->asked()[QFile::encodeName(folder)], 1);
    // Every folder asked was asked once, including R/b when it was removed.
    for (const auto &[folder, times] : fs->asked())
        QVERIFY2(times == 1, folder.constData());
}

// A share that is not mounted leaves its mount point, an empty folder: the
// window says so, and the index keeps the root for when the share is back.
void TestForm1::emptiedShareKeepsIndex()
{
    QTemporaryDir cache;
    const QByteArray indexPath = QFile::encodeName(cache.path()) + "/index.sqlite";
    setListingSources({std::make_shared<DiskIndex>(indexPath)});
    const auto restore = qScopeGuard([] {
        forgetSourceState();
        setListingSources({});
    });
    Tree tree;
    tree.add({"R/a/plan1.dwg", "R/b/plan2.dwg"});
    const QByteArray root = tree.at("R");
    {
        ScanRequest request;
        request.root = root;
        QVERIFY(startScan(request)->wait(60000));
    }
    waitForWrites();
    forgetListings();
    forgetSourceState();
    // The root moves away and an empty folder takes its place, as a mount point looks without its
    // share.
    QVERIFY(::rename(root.constData(), tree.at("away").constData()) == 0);
    QVERIFY(::mkdir(root.constData(), 0755) == 0);
    setRoots({QFile::decodeName(root)});
    settings::save(QStringLiteral("sDwgpath"), QFile::decodeName(root));

    open();
    auto *status = c<QLabel>("Label5");
    // 3 is the folders the index holds for R: R, a and b.
    const QString emptied = QStringLiteral("此路径现在为空（上次有3个目录）——网络驱动器是否已连接？");
    QTRY_VERIFY2(status->text().endsWith(emptied), qPrintable(status->text()));
    search(QStringLiteral("plan"));
    QTRY_VERIFY2(status->text().startsWith(kSearchDone.arg(0).section("用时", 0, 0)), qPrintable(status->text()));
    QVERIFY2(status->text().contains(emptied), qPrintable(status->text()));
    QVERIFY(rows().isEmpty());
    waitForWrites();
    StoredRoot held;
    QString note;
    // After the search, the index still holds all three folders for the root.
    QVERIFY(DiskIndex(indexPath).load(root, &held, &note));
    QCOMPARE(held.count(), std::size_t(3));
}

// A second search in a session answers at once from the listings the
// session checked, then asks every folder's stamp and brings the hits up to
// date in place: it lists again only a folder that changed. Meanwhile the
// user's place (focus, selection, the row at the top) is left as the user
// set it, also when the search ends.
void TestForm1::repeatedSearchKeepsThePlace()
{
    Tree tree;
    QList<QByteArray> files{"R/b/plan1.dwg", "R/c/stuck/plan3.dwg"};
    // With plan1 and plan3 these make 42 drawings.
    for (int i = 10; i < 50; ++i)
        files.append("R/a/plan" + QByteArray::number(i) + ".dwg");
    tree.add(files);
    auto fs = std::make_shared<CountingFolders>();
    Form1::useFolderSystem(fs);
    // Released and uninstalled however the test ends, so no checker thread is left waiting.
    const auto restore = qScopeGuard([fs] {
        fs->release();
        Form1::useFolderSystem(nullptr);
    });
    setRoots({QFile::decodeName(tree.at("R"))});
    settings::save(QStringLiteral("sDwgpath"), QFile::decodeName(tree.at("R")));
    open();
    m_form->activateWindow();
    // The window must be active for the focus checks below to mean anything.
    QVERIFY(QTest::qWaitForWindowActive(m_form.get()));
    search(QStringLiteral("plan"));
    QTRY_COMPARE(rows().size(), 42);
    QTRY_VERIFY(!m_form->isBusy());
    // The counts after the first search: the baseline for "listed again".
    const std::map<QByteArray, int> listedBefore = fs->listed();
    QVERIFY(listedBefore.count(tree.at("R/c/stuck")));

    // Changed since: one new drawing in R/b.
    tree.add({"R/b/plan2.dwg"});
    // The second search's check waits at R/c/stuck.
    fs->holdStamp(tree.at("R/c/stuck"));
    auto *list = c<QListView>("List1");
    auto *status = c<QLabel>("Label5");
    QString statusWhileChecking;
    QString selected;
    QString top;
    int scroll = -1;
    WhenIdle act([&] {
        // Acts once the check is waiting at the held folder and the first answer lists the 42
        // earlier hits.
        if (!fs->waiting || rows().size() != 42)
            return false;
        // The first answer is listed while the stamps are still asked.
        statusWhileChecking = status->text();
        list->setFocus(Qt::MouseFocusReason);
        // Row 40 is selected and the list scrolled to the bottom, then the selection, top row and
        // scroll position are recorded.
        selectRow(list, 40);
        list->scrollToBottom();
        selected = list->currentIndex().data().toString();
        top = list->indexAt(QPoint(1, 1)).data().toString();
        scroll = list->verticalScrollBar()->value();
        fs->release();
        return true;
    });
    search(QStringLiteral("plan"));
    QTRY_VERIFY(!m_form->isBusy());
    QVERIFY2(statusWhileChecking.contains(ui(QStringLiteral("来自本次已核对的目录，正在核对……"))),
             qPrintable(statusWhileChecking));
    // Scrolled away from the top, so keeping the top row below is a real check.
    QVERIFY(scroll > 0);
    QCOMPARE(rows().size(), 43);
    QVERIFY(rows().contains(QFile::decodeName(tree.at("R/b/plan2.dwg"))));
    QCOMPARE(QApplication::focusWidget(), list);
    QCOMPARE(list->currentIndex().data().toString(), selected);
    QVERIFY(list->selectionModel()->isSelected(list->currentIndex()));
    QCOMPARE(list->indexAt(QPoint(1, 1)).data().toString(), top);
    QVERIFY2(status->text().startsWith(kSearchDone.arg(43).section("用时", 0, 0)), qPrintable(status->text()));
    // Only the folder that changed was listed again.
    std::map<QByteArray, int> listedAgain = fs->listed();
    // Subtracting the earlier count leaves the listings this search made.
    for (auto &[folder, times] : listedAgain)
        times -= listedBefore.count(folder) ? listedBefore.at(folder) : 0;
    // Only R/b, which changed, was listed again.
    for (const auto &[folder, times] : listedAgain)
        QVERIFY2(times == 0 || folder == tree.at("R/b"), folder.constData());
}

void TestForm1::hitGoneWhenOpened_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("open") << QStringLiteral("Command2");
    QTest::newRow("open read-only") << QStringLiteral("Command4");
    QTest::newRow("double-click") << QStringLiteral("List1");
}

// A hit removed after it was listed is not returned: the user is told, and
// the window stays.
void TestForm1::hitGoneWhenOpened()
{
    QFETCH(QString, how);
    Tree tree;
    tree.add({"R/plan1.dwg", "R/plan2.dwg"});
    setRoots({QFile::decodeName(tree.at("R"))});
    settings::save(QStringLiteral("sDwgpath"), QFile::decodeName(tree.at("R")));
    open();
    search(QStringLiteral("plan"));
    QTRY_COMPARE(rows().size(), 2);
    auto *list = c<QListView>("List1");
    selectRow(list, 0);
    QVERIFY(::unlink(tree.at("R/plan1.dwg").constData()) == 0);
    // The signal is emitted on row 0 directly, as a double click on it sends.
    if (how == QLatin1String("List1"))
        emit list->doubleClicked(rowIndex(list, 0));
    else
        c<QPushButton>(how.toLatin1().constData())->click();
    // QTRY, since the check that the file is gone may answer on a later pass.
    QTRY_COMPARE(m_messages->texts(), QStringList{kHitGone.arg(QFile::decodeName(tree.at("R/plan1.dwg")))});
    QVERIFY(!m_form->isUnloaded());
    QVERIFY(m_form->isVisible());
    QVERIFY(module3().Resultfile.isEmpty());
    // The hit that failed left the list.
    QCOMPARE(rows(), QStringList{QFile::decodeName(tree.at("R/plan2.dwg"))});

    // A drawing that is still there opens as before.
    selectRow(list, 0);
    // The remaining drawing opens normally and the window unloads.
    c<QPushButton>("Command2")->click();
    QTRY_VERIFY(m_form->isUnloaded());
    QCOMPARE(module3().Resultfile, tree.at("R/plan2.dwg"));
}

// Space opens the large view of the selected drawing, as large as the
// screen allows, a stored picture at its own size in its middle; the arrow
// keys move along the list and the view follows; Space closes it, a
// double-click on the preview box opens it again, Esc closes it.
void TestForm1::largePreview()
{
    Tree tree;
    tree.add({"plan1.dwg", "plan2.dwg"});
    setRoots({tree.rootText()});
    open();
    search(QStringLiteral("plan"));
    QTRY_COMPARE(rows().size(), 2);
    // Set after the search, so the first selection's preview is red and 8 x 6.
    qputenv("KESTRUNE_STUB_PREVIEW", "true");
    auto *list = c<QListView>("List1");
    list->setFocus();
    selectRow(list, 0);
    waitForPreview();
    QTest::keyClick(list, Qt::Key_Space);
    // The view exists once Space has opened it.
    LargePreview *large = m_form->largePreview();
    QVERIFY(large);
    QTRY_VERIFY(large->isVisible());
    QVERIFY(large->width() > m_form->width());
    QVERIFY(large->height() > m_form->height());
    QCOMPARE(large->drawing(), m_form->hitBytes(0));
    waitForPreview();
    // The stub's picture is 8 x 6 and is shown at that size.
    QTRY_COMPARE(large->picture().size(), QSize(8, 6));
    // Centred: in a view of 1000 x 700 it would sit at (496, 347).
    QCOMPARE(large->pictureRect(),
             QRect(QPoint((large->width() - 8) / 2, (large->height() - 6) / 2), QSize(8, 6)));

    // Down in the view moves the list's current row, and the view follows.
    QTest::keyClick(large, Qt::Key_Down);
    QCOMPARE(list->currentIndex().row(), 1);
    QCOMPARE(large->drawing(), m_form->hitBytes(1));
    waitForPreview();
    QTRY_COMPARE(large->picture().size(), QSize(8, 6));
    QTest::keyClick(large, Qt::Key_Space);
    QTRY_VERIFY(!large->isVisible());

    // The double click reopens the view for the current drawing, row 1.
    QTest::mouseDClick(c("Image1"), Qt::LeftButton);
    QTRY_VERIFY(large->isVisible());
    QCOMPARE(large->drawing(), m_form->hitBytes(1));
    QTest::keyClick(large, Qt::Key_Escape);
    QTRY_VERIFY(!large->isVisible());
    // Esc closed the view alone.
    QVERIFY(!m_form->isUnloaded());
    // Lets the last preview end before the next test.
    waitForPreview();
}

QTEST_MAIN(TestForm1)
#include "test_form1.moc"
