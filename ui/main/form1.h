// The main search window: the dialog the host's Showform shows.
#pragma once

#include "i18n/language.h"
#include "search/paths.h"
#include "ui/main/statustexts.h"
#include "ui/main/outersize.h"
#include "ui/shared/twipslayout.h"

#include <QDialog>
#include <QPointer>
#include <QRect>

#include <memory>

class QCheckBox;
class QElapsedTimer;
class QKeyEvent;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QTimer;

namespace kestrune {

class FolderSystem;
class FolderWindows;
class HitModel;
class LargePreview;
class PreviewFetcher;
class SearchSession;
class Job;
class StatusLabel;
struct JobAnswer;
namespace preview {
struct Outcome;
}

class Form1 : public QDialog {
    Q_OBJECT
public:
    // Loads the window (restores its settings); `folderWindows` may be null,
    // the folder editor and checklist buttons then open nothing.
    explicit Form1(FolderWindows *folderWindows = nullptr, QWidget *parent = nullptr);
    ~Form1() override;

    // Shows the window modally, with no owner, and returns once it has been
    // unloaded (Open, Open read-only, the single hit, Exit or the close box).
    void showModalAndWait();

    // For the checklist window's "保存到文件": whether saved-set mode is on,
    // and appending a set name to the selector without running its click;
    // `clearFirst` clears the selector first, leaving it without a selection.
    bool savedSetMode() const;
    void appendSetName(const QString &name, bool clearFirst);

    // Read-only views of the window's state.
    bool isUnloaded() const { return m_unloaded; }
    const QString &lastRoot() const { return Lastroot; }
    bool keepLastRoot() const { return Keeplastroot; }
    bool cancelFlag() const { return Cancelflag; }
    // True while a scan, a set load, a mode switch or a search runs.
    bool isBusy() const { return m_workDepth > 0 || m_searching; }
    // True while a drawing's preview is being fetched off the window's thread.
    bool previewInFlight() const;
    // The large view of the selected drawing, once opened; else null.
    LargePreview *largePreview() const { return m_large; }
    // The exact bytes of the hit shown in List1's row `row`.
    QByteArray hitBytes(int row) const;
    // A control's place and size in twips, from its geometry now.
    QRect twipsGeometry(const QWidget *control) const;
    // The window's outer size (frame and title bar included) in twips.
    QSize outerSizeTwips() const;

    // The folder interface scans and searches use from now on, in this
    // process; null: the real file system. For tests.
    static void useFolderSystem(std::shared_ptr<FolderSystem> fs);
    // Scans, searches, preview fetches and folder showings still running
    // on their own threads (a read that never returned, after its window
    // closed).
    static int jobsRunning();

    static constexpr int kMinWidthTw = 7300;
    static constexpr int kMinHeightTw = 4000;

protected:
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

public slots:
    void reject() override;

private:
    void createControls();

    // Handlers.
    void Form_Load();
    void Form_Activate();
    void queueActivate();
    void Form_Unload();
    void Cbopath_Click();
    void Check1_Click();
    void Command1_Click();
    // Searches the folder list and lists the hits (first those of the index,
    // when it answers first, then the checked ones in place); false when
    // the window closed meanwhile. `clock` times the first answer.
    // `check`: the scan checking the folder list, whose checked listings
    // the search takes instead of asking every folder again.
    bool searchAndList(JobAnswer &answer, const std::shared_ptr<Job> &check, const QElapsedTimer *clock = nullptr);
    // The hit list shows `hits`: filled when empty, else brought up to date
    // in place, keeping the selection where its drawing is still a hit.
    bool listHits(const PathList &hits);
    // The selected hit's row, or -1; selecting a row makes it current.
    int selectedRow() const;
    void selectRow(int row);
    // The check of a folder list the index gave ended with `answer`.
    void Checkended(JobAnswer answer);
    void refreshAfterCheck();
    void dropCheck();
    // Whether the drawing about to be returned is still there; tells the
    // user when it is not.
    bool stillThere(const QByteArray &path);
    void Command2_Click();
    void Command3_Click();
    void Command4_Click();
    void Command6_Click();
    void Cmdexit_Click();
    void Timer1_Timer();
    void List1_DblClick();
    // Keys the list and the search box take before the control does; true
    // when taken.
    bool List1_KeyDown(const QKeyEvent *event);
    bool Txtdwgname_KeyDown(const QKeyEvent *event);
    void Txtdwgname_Enter();
    void openSelected(bool readOnly);
    void Loadrootlist();
    void Scanfolders();
    void Updatepreview();
    // The preview asked for last is here.
    void Previewready(const QByteArray &drawing, const preview::Outcome &outcome);
    // The large view of the selected drawing (Space, a double-click on the
    // preview): opened, or closed when open.
    void toggleLargePreview();
    void requestLargePreview();
    void Largeready(const QByteArray &drawing, const preview::Outcome &outcome);
    void showRootEditor();

    // The selector: program selections run Selector click at once, as a
    // user's choice does; filling it runs nothing and leaves no selection.
    void selectCbopathIndex(int index);
    bool selectCbopathText(const QString &text);
    void clearCbopath();
    void addCbopathItems(const QStringList &items);

    // The status area (Label5): every status text goes through here.
    void setStatus(const QString &text);
    // Empty: no note; `pathFrom`: where a folder's path starts in it, or -1.
    void setWorkNote(const QString &note, qsizetype pathFrom);
    // What a finished scan or search tells, from what they found.
    QString scanStatus() const;
    // `checkMs`: how long the check after a first answer took, or -1.
    QString searchStatus(qsizetype found, qint64 ms, const JobAnswer &outcome, qint64 checkMs = -1) const;

    // Work that lets events run: the selector and the mode stay disabled
    // while one exists, so nothing nested refills the folder list under it.
    class BusyScope {
    public:
        explicit BusyScope(Form1 *form);
        ~BusyScope();
        BusyScope(const BusyScope &) = delete;
        BusyScope &operator=(const BusyScope &) = delete;

    private:
        Form1 *m_form;
        // Where the keyboard focus was, and where disabling the modes moved
        // it: given back at the end unless the user moved it meanwhile.
        QPointer<QWidget> m_focus;
        QPointer<QWidget> m_movedTo;
    };
    void enableModes(bool enabled);

    // Layout.
    void applyLayout();

    // First, so the window's texts are in the user's language from the start.
    i18n::TranslationScope m_translation;
    FolderWindows *m_folderWindows;
    TwipsLayout m_layout{this}; // each control's place and size in twips, as last assigned
    OuterSize m_outer{this, [this] { applyLayout(); }};

    QLabel *Label4;
    QComboBox *Cbopath;
    QPushButton *Command6;
    QPushButton *Command3;
    QGroupBox *Frafile;
    QListView *List1;
    HitModel *m_hitModel;
    QGroupBox *Frame2;
    QCheckBox *Chkshowbmp;
    QLabel *Image1;
    StatusLabel *Label5;
    QLabel *Label2;
    QLineEdit *Txtdwgname;
    QPushButton *Command1;
    QPushButton *Cmdexit;
    QGroupBox *Frame1;
    QCheckBox *Check1;
    QLabel *Label1;
    QLineEdit *Txtfil;
    QCheckBox *Chkone;
    QPushButton *Command2;
    QPushButton *Command4;
    QCheckBox *Chkfull;
    QCheckBox *Chkpinyin;
    QLabel *Label3;
    QTimer *Timer1;

    // Window variables.
    QString Findtext;
    QString Findext;
    bool Findpinyin = false;
    bool Cancelflag = false;
    QString Lastroot;
    bool Keeplastroot = false;

    QString m_status;              // Label5's status text, without the work note
    QString m_workNote;
    status::ScanFindings m_scanFound; // by the last scan of the root
    int m_workDepth = 0;
    SearchSession *m_session = nullptr;
    bool m_listChanged = false;       // the check found another folder list
    bool m_refreshAfterSearch = false; // the check ended during a search
    bool m_hitsShown = false;
    QString m_lastSearchStatus;
    qint64 m_firstAnswerMs = -1; // when the search under way listed its first answer
    bool m_searching = false;
    bool m_activating = false;
    bool m_unloaded = false;
    bool m_shownOnce = false;

    PreviewFetcher *m_preview = nullptr;
    LargePreview *m_large = nullptr;         // made when first opened
    PreviewFetcher *m_largeFetch = nullptr;
    int m_layoutDepth = 0;
};

} // namespace kestrune
