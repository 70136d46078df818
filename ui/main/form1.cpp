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
#include "ui/main/largepreview.h"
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
#include <QScrollBar>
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
const Text kScanning{QT_TRANSLATE_NOOP("kestrune::Form1", "正在查找所有目录...")};
const Text kSetLoaded{QT_TRANSLATE_NOOP("kestrune::Form1", "已加载保存的路径。")};
const Text kSetNotFound{QT_TRANSLATE_NOOP("kestrune::Form1", "没有找到保存的路径：%1。")};
const Text kSearching{QT_TRANSLATE_NOOP("kestrune::Form1", "正在查找，请稍候...")};
const Text kNoRootsHint{QT_TRANSLATE_NOOP("kestrune::Form1", "还没有搜索路径，请点击“添加/删除路径”添加。")};
const Text kNoSetsFile{QT_TRANSLATE_NOOP("kestrune::Form1", "你还没有保存过路径，请在“路径详细设置”中保存！")};
const Text kNoRoots{QT_TRANSLATE_NOOP("kestrune::Form1", "路径还没有设置，请进行设置！")};
const Text kNoName{QT_TRANSLATE_NOOP("kestrune::Form1", "请输入要搜索的文件名！")};
const Text kNoNameTitle{QT_TRANSLATE_NOOP("kestrune::Form1", "输入文件名")};
const Text kNoPath{QT_TRANSLATE_NOOP("kestrune::Form1", "请选择搜索路径！")};
const Text kNoPathTitle{QT_TRANSLATE_NOOP("kestrune::Form1", "路径选择")};
const Text kNoSelection{QT_TRANSLATE_NOOP("kestrune::Form1", "请选择要打开的图形！")};

// Settings keys.
const QString kOldDwgName = QStringLiteral("olddwgname");
const QString kOldDwgExt = QStringLiteral("olddwgext");
const QString kOpenWhileOne = QStringLiteral("openwhileone");
const QString kPinyin = QStringLiteral("pinyin");
const QString kFrmWidth = QStringLiteral("frmwidth");
const QString kFrmHeight = QStringLiteral("frmheight");
const QString kSDwgpath = QStringLiteral("sDwgpath");
const QString kUseSaveDwgpath = QStringLiteral("usesaveDwgpath");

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
    Image1->installEventFilter(this); // a double-click opens the large view
    if (m_folderWindows) {
        // The checklist window gives the focus back when it hides.
        connect(m_folderWindows, &FolderWindows::checklistHidden, this, &Form1::queueActivate,
                Qt::QueuedConnection);
    }

    Form_Load();
}

Form1::~Form1() = default;

bool Form1::previewInFlight() const
{
    return m_preview->inFlight() || (m_largeFetch && m_largeFetch->inFlight());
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
    // The extensions typed last time, as the name is kept.
    Txtfil->setText(settings::get(kOldDwgExt, QStringLiteral("dwg")));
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
    if (m_large) {
        m_largeFetch->stop();
        m_large->hide();
    }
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
                    {kOldDwgExt, Txtfil->text()},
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
            m_scanFound = {answer.unreadable, answer.rootError, answer.indexUnavailable, answer.emptiedFrom,
                           answer.fromIndex};
            break;
        }
    }
    m.Scandone = true;
    setStatus(scanStatus());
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
    // A click on the button gives the search box the focus, before the
    // button is disabled under it; nothing else moves the focus.
    if (Command1->hasFocus())
        Txtdwgname->setFocus();
    Command1->setEnabled(false);
    setStatus(kSearching);

    JobAnswer answer;
    m_firstAnswerMs = -1;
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
    // The time said is the first answer's; the check after it is timed apart.
    const qint64 totalMs = clock.elapsed();
    const qint64 firstMs = m_firstAnswerMs >= 0 ? m_firstAnswerMs : totalMs;
    m_lastSearchStatus = searchStatus(m_hitModel->rowCount(), firstMs, answer,
                                      m_firstAnswerMs >= 0 ? totalMs - firstMs : -1);
    if (m_session->check())
        setStatus(status::withIndexNote(m_lastSearchStatus, status::indexChecking(m_session->checkAsOfNs())));
    else if (std::exchange(m_refreshAfterSearch, false))
        refreshAfterCheck();
    else
        setStatus(m_lastSearchStatus);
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

} // namespace kestrune
