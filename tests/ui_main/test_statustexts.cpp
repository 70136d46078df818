// The status texts after a scan and a search, from what the job found.
#include "search/job.h"
#include "i18n/language.h"
#include "ui/main/statustexts.h"

#include <QDateTime>
#include <QLocale>

#include <QScopeGuard>
#include <QTest>

#include <cerrno>

using namespace kestrune;

namespace {

// The whole status after a scan, on two lines: the message, then the hint. kScanDoneShort is its
// first line alone, which rows expect when another note takes the hint's line.
const QString kScanDone = QStringLiteral("目录查找完成，请输入搜索条件。\n"
                                         "提示：如果想设置不搜索路径，请在点击路径详细设置！");
const QString kScanDoneShort = QStringLiteral("目录查找完成，请输入搜索条件。");
// The note added when the team index was unavailable, in scan statuses and search statuses alike.
const QString kTeam = QStringLiteral("团队索引暂时无法使用，已改为直接读取目录。");

} // namespace

class TestStatusTexts : public QObject {
    Q_OBJECT
private slots:
    void scanDone_data();
    void scanDone();
    void searchDone_data();
    void searchDone();
    void notes();
    void emptiedRoot();
    void sourceAndTimes();
    void localeFormats();
};

// Each row gives saved-set mode plus the three scan findings, in the order they are braced into
// scanDone() below.
void TestStatusTexts::scanDone_data()
{
    QTest::addColumn<bool>("savedSet");
    QTest::addColumn<qsizetype>("unreadable");
    QTest::addColumn<int>("rootError");
    QTest::addColumn<bool>("teamDown");
    QTest::addColumn<QString>("status");

    QTest::newRow("plain")          << false << qsizetype(0) << 0       << false << kScanDone;
    QTest::newRow("unreadable")     << false << qsizetype(3) << 0       << false
                                    << kScanDone + "\n有3个目录无法读取，已跳过。";
    QTest::newRow("team down")      << false << qsizetype(0) << 0       << true << kScanDoneShort + "\n" + kTeam;
    // The note on the index takes the hint's line.
    QTest::newRow("unreadable, team down") << false << qsizetype(2) << 0 << true
                                    << kScanDoneShort + "\n有2个目录无法读取，已跳过。\n" + kTeam;
    // ENOENT, EACCES and ESTALE each get their own reason. Any other errno is shown by its number,
    // as the EBADF row expects.
    QTest::newRow("no root")        << false << qsizetype(0) << ENOENT  << false
                                    << QStringLiteral("无法打开所选路径：该路径不存在。\n请检查该路径，或点击“添加/删除路径”修改。");
    // A root error replaces the whole text: this row's 5 unreadable folders and index note are
    // both dropped.
    QTest::newRow("no access")      << false << qsizetype(5) << EACCES  << true
                                    << QStringLiteral("无法打开所选路径：没有访问权限。\n请检查该路径，或点击“添加/删除路径”修改。");
    QTest::newRow("server gone")    << false << qsizetype(0) << ESTALE  << false
                                    << QStringLiteral("无法打开所选路径：网络位置无法连接。\n请检查该路径，或点击“添加/删除路径”修改。");
    QTest::newRow("other error")    << false << qsizetype(0) << EBADF   << false
                                    << QStringLiteral("无法打开所选路径：系统错误%1。\n请检查该路径，或点击“添加/删除路径”修改。").arg(EBADF);
    // A saved set was not scanned: what a scan found before does not count.
    QTest::newRow("saved set")      << true  << qsizetype(3) << ENOENT  << true << kScanDone;
}

void TestStatusTexts::scanDone()
{
    QFETCH(bool, savedSet);
    QFETCH(qsizetype, unreadable);
    QFETCH(int, rootError);
    QFETCH(bool, teamDown);
    QFETCH(QString, status);
    QCOMPARE(status::scanDone(savedSet, {unreadable, rootError, teamDown}), status);
}

// Rows cover the found count, both unreadable counts, the root error, saved-set mode, the index
// note and the hints. The hints depend on the folder list, the checklist and how many lines fit.
void TestStatusTexts::searchDone_data()
{
    QTest::addColumn<qsizetype>("found");
    QTest::addColumn<qsizetype>("unreadable");      // by the search
    QTest::addColumn<qsizetype>("scanUnreadable");  // by the scan before it
    QTest::addColumn<int>("rootError");
    QTest::addColumn<bool>("savedSet");
    QTest::addColumn<bool>("teamDown");
    QTest::addColumn<bool>("chineseNames");
    QTest::addColumn<int>("folders");              // in the folder list
    QTest::addColumn<int>("checklist");            // the checklist was filled with
    QTest::addColumn<int>("fitsUpTo");             // lines that fit the area
    QTest::addColumn<QString>("status");

    const QString done = QStringLiteral("查找完成！共找到%1个文件。用时42毫秒");
    const QString pinyin = QStringLiteral("可勾选“拼音”按拼音首字母查找。");
    QTest::newRow("found")               << qsizetype(7) << qsizetype(0) << qsizetype(0) << 0 << false << false << true
                                         << 3 << 0 << 9 << done.arg(7);
    QTest::newRow("search unreadable")   << qsizetype(7) << qsizetype(4) << qsizetype(0) << 0 << false << false << false
                                         << 3 << 0 << 9 << done.arg(7) + "\n有4个目录无法读取，已跳过。";
    QTest::newRow("scan unreadable")     << qsizetype(7) << qsizetype(0) << qsizetype(2) << 0 << false << false << false
                                         << 3 << 0 << 9 << done.arg(7) + "\n有2个目录无法读取，已跳过。";
    // When both the search and the scan skipped folders, one combined line carries both counts
    // instead of two lines.
    QTest::newRow("both unreadable")     << qsizetype(7) << qsizetype(4) << qsizetype(2) << 0 << false << false << false
                                         << 3 << 0 << 9
                                         << done.arg(7) + "\n查找时有4个目录无法读取，查找目录时有2个，均已跳过。";
    // In saved-set mode the scan's unreadable count and its root error are both left out.
    QTest::newRow("saved set: no scan")  << qsizetype(7) << qsizetype(0) << qsizetype(2) << ENOENT << true << false
                                         << false << 3 << 0 << 9 << done.arg(7);
    // With a root error, only its short reason follows the result. The scan's 2 unreadable
    // folders, the index note and the pinyin hint are all left out.
    QTest::newRow("root unreadable")     << qsizetype(0) << qsizetype(0) << qsizetype(2) << ENOENT << false << true
                                         << true << 0 << 0 << 9 << done.arg(0) + "\n无法打开所选路径：该路径不存在。";
    // With no folders listed and nothing found, the status says there was nothing to search.
    QTest::newRow("nothing to search")   << qsizetype(0) << qsizetype(0) << qsizetype(0) << 0 << false << false << false
                                         << 0 << 0 << 9 << done.arg(0) + "\n没有可查找的目录。";
    QTest::newRow("team down")           << qsizetype(7) << qsizetype(1) << qsizetype(0) << 0 << false << true << false
                                         << 3 << 0 << 9 << done.arg(7) + "\n有1个目录无法读取，已跳过。\n" + kTeam;
    // With nothing found, the checklist's 5 paths against 3 real folders give the line for 2
    // excluded folders. chineseNames adds the pinyin hint, and a limit of 9 lets both lines in.
    QTest::newRow("none: both hints")    << qsizetype(0) << qsizetype(0) << qsizetype(0) << 0 << false << false << true
                                         << 3 << 5 << 9 << done.arg(0) + "\n已排除2个目录。\n" + pinyin;
    // A limit of 2 accepts the first hint (text with one newline) but rejects the pinyin line,
    // which would make two newlines.
    QTest::newRow("none: one fits")      << qsizetype(0) << qsizetype(0) << qsizetype(0) << 0 << false << false << true
                                         << 3 << 5 << 2 << done.arg(0) + "\n已排除2个目录。";
    // A hint that does not fit leaves room for a shorter one after it.
    QTest::newRow("none: none fit")      << qsizetype(0) << qsizetype(0) << qsizetype(0) << 0 << false << false << true
                                         << 3 << 5 << 1 << done.arg(0);
    // Once anything is found, no hints are added, even with excluded folders and Chinese names.
    QTest::newRow("found: no hints")     << qsizetype(1) << qsizetype(0) << qsizetype(0) << 0 << false << false << true
                                         << 3 << 5 << 9 << done.arg(1);
}

void TestStatusTexts::searchDone()
{
    QFETCH(qsizetype, found);
    QFETCH(qsizetype, unreadable);
    QFETCH(qsizetype, scanUnreadable);
    QFETCH(int, rootError);
    QFETCH(bool, savedSet);
    QFETCH(bool, teamDown);
    QFETCH(bool, chineseNames);
    QFETCH(int, folders);
    QFETCH(int, checklist);
    QFETCH(int, fitsUpTo);
    QFETCH(QString, status);

    JobAnswer outcome;
    outcome.unreadable = unreadable;
    outcome.indexUnavailable = teamDown;
    outcome.chineseNames = chineseNames;
    status::SearchContext context;
    context.savedSetMode = savedSet;
    // The third finding stays false here; in a search, the index note comes from
    // outcome.indexUnavailable.
    context.scan = {scanUnreadable, rootError, false};
    // Empty entries are no folders.
    for (int i = 0; i < folders; ++i)
        context.folderlist << QByteArray("/r/") + QByteArray::number(i) << QByteArray();
    // The checklist holds /r/0 to /r/4 against the folder list's /r/0 to /r/2, which is why 5
    // against 3 means two excluded folders.
    for (int i = 0; i < checklist; ++i)
        context.checklist << QByteArray("/r/") + QByteArray::number(i);
    // Text fits when its newline count is below fitsUpTo, so it fits when it has at most fitsUpTo
    // lines. With 1, only the bare result line fits.
    context.fits = [fitsUpTo](const QString &text) { return text.count(QLatin1Char('\n')) < fitsUpTo; };
    QCOMPARE(status::searchDone(found, 42, outcome, context), status);
}

void TestStatusTexts::notes()
{
    QCOMPARE(status::progressNote(1234), QStringLiteral("已读取1234个目录……"));
    qsizetype pathFrom = -1;
    // pathFrom is set to where the path starts in the returned note, so the caller can pick the
    // path out on its own.
    const QString slow = status::slowFolderNote(QByteArray::fromHex("2f6e61732fd6dcb1df"), &pathFrom);
    QCOMPARE(slow, QStringLiteral("正在等待无响应的目录：/nas/周边"));
    QCOMPARE(slow.mid(pathFrom), QStringLiteral("/nas/周边"));
    // The index's note replaces the scan's hint line; other statuses keep theirs.
    QCOMPARE(status::withIndexNote(kScanDone, status::indexChecked()), kScanDoneShort + "\n已核对，结果为最新。");
    // A status without the scan's hint line simply gets the note added on a new line.
    QCOMPARE(status::withIndexNote(QStringLiteral("查找完成！"), QStringLiteral("x")), QStringLiteral("查找完成！\nx"));
    // Even a zero index time gives a note with the usual opening.
    QVERIFY(status::indexChecking(0).startsWith(QStringLiteral("来自")));
}

// A root that reads empty where the index held folders (a share not
// mounted): said after the scan and after a search of it.
void TestStatusTexts::emptiedRoot()
{
    const QString emptied = QStringLiteral("此路径现在为空（上次有20000个目录）——网络驱动器是否已连接？");
    status::ScanFindings scan;
    scan.emptiedFrom = 20000;
    // The emptied note takes the hint's line, as the index note does, and it carries the folder
    // count from emptiedFrom.
    QCOMPARE(status::scanDone(false, scan), kScanDoneShort + "\n" + emptied);
    status::SearchContext context;
    context.scan = scan;
    context.folderlist << QByteArray("/mnt/share");
    // A search of the emptied root that finds nothing repeats the note after the result line.
    QCOMPARE(status::searchDone(0, 5, JobAnswer{}, context), QStringLiteral("查找完成！共找到0个文件。用时5毫秒\n") + emptied);
    // A saved set's search is not about the root.
    context.savedSetMode = true;
    QCOMPARE(status::searchDone(0, 5, JobAnswer{}, context), QStringLiteral("查找完成！共找到0个文件。用时5毫秒"));
}

// Where the hits came from, and how long the first answer and the check
// after it took, each said apart.
void TestStatusTexts::sourceAndTimes()
{
    const QString done = QStringLiteral("查找完成！共找到3个文件。用时44毫秒");
    status::SearchContext context;
    context.folderlist << QByteArray("/mnt/share");
    JobAnswer team;
    // fromIndex alone adds the line naming the team index as the source of the hits.
    team.fromIndex = true;
    QCOMPARE(status::searchDone(3, 44, team, context), done + QStringLiteral("\n来自团队索引。"));
    // The team index did not answer: that is said instead.
    team.indexUnavailable = true;
    // indexUnavailable wins over fromIndex: the unavailable note replaces the source line.
    QCOMPARE(status::searchDone(3, 44, team, context), done + "\n" + kTeam);
    status::ScanFindings scan;
    scan.fromTeam = true;
    // A scan answered from the team index also gives the source line in place of the hint.
    QCOMPARE(status::scanDone(false, scan), kScanDoneShort + QStringLiteral("\n来自团队索引。"));

    // 25183 ms is shown in seconds with one decimal: 25.2.
    context.checkMs = 25183;
    QCOMPARE(status::searchDone(3, 44, JobAnswer{}, context), done + QStringLiteral("\n核对用时25.2秒"));
    // A check of a second or less is not worth a line.
    context.checkMs = 1000;
    // The limit is exclusive, so exactly 1000 ms adds no line.
    QCOMPARE(status::searchDone(3, 44, JobAnswer{}, context), done);
}

// In English, numbers and the index's date follow the user's locale; the
// Chinese texts keep the system's own forms.
void TestStatusTexts::localeFormats()
{
    const i18n::TranslationScope translation;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // Restores the C locale on every way out of the test, including a failed check returning
    // early.
    const auto restore = qScopeGuard([] { QLocale::setDefault(QLocale::c()); });
    // The index time is taken in nanoseconds: local milliseconds since the epoch times 1,000,000.
    const std::int64_t at = QDateTime(QDate(2026, 12, 14), QTime(11, 10)).toMSecsSinceEpoch() * 1'000'000;
    // The empty braces give a default SearchContext.
    const QString found = status::searchDone(123456, 1234, JobAnswer{}, {});
    // Only one branch runs, chosen by the user's language, so each run checks only that language's
    // forms.
    if (i18n::userLanguage() == i18n::Language::English) {
        QVERIFY2(found.contains(QStringLiteral("123,456")) && found.contains(QStringLiteral("1,234")), qPrintable(found));
        const QString checking = status::indexChecking(at);
        // In English the date follows the en_US short form with a two-digit year.
        QVERIFY2(checking.contains(QStringLiteral("12/14/26")), qPrintable(checking));
        QVERIFY2(!checking.contains(QStringLiteral("月")), qPrintable(checking));
        QVERIFY2(status::progressNote(9194).contains(QStringLiteral("9,194")), qPrintable(status::progressNote(9194)));
    } else {
        // Chinese text keeps plain ungrouped digits even though the default locale is English.
        QVERIFY2(found.startsWith(QStringLiteral("查找完成！共找到123456个文件。用时1234毫秒")), qPrintable(found));
        QCOMPARE(status::indexChecking(at), QStringLiteral("来自12月14日 11:10的索引，正在核对……"));
    }
}

QTEST_GUILESS_MAIN(TestStatusTexts)
#include "test_statustexts.moc"
