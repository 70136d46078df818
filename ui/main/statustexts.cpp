#include "ui/main/statustexts.h"

#include "i18n/language.h"
#include "search/job.h"
#include "ui/main/form1.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLocale>
#include <QStringList>

#include <algorithm>
#include <cerrno>

namespace kestrune::status {

namespace {

// The window's texts: they keep the window's translation context.
using Text = i18n::Text<Form1>;
const Text kScanDone{QT_TRANSLATE_NOOP("kestrune::Form1", "目录查找完成，请输入搜索条件。\n"
                                                          "提示：如果想设置不搜索路径，请在点击路径详细设置！")};
const Text kSearchDone{QT_TRANSLATE_NOOP("kestrune::Form1", "查找完成！共找到%1个文件。用时%2毫秒")};
const Text kUnreadable{QT_TRANSLATE_NOOP("kestrune::Form1", "有%1个目录无法读取，已跳过。")};
const Text kUnreadableBoth{QT_TRANSLATE_NOOP("kestrune::Form1", "查找时有%1个目录无法读取，查找目录时有%2个，均已跳过。")};
const Text kRootUnreadable{QT_TRANSLATE_NOOP("kestrune::Form1", "无法打开所选路径：%1。")};
const Text kCheckRoot{QT_TRANSLATE_NOOP("kestrune::Form1", "请检查该路径，或点击“添加/删除路径”修改。")};
const Text kNothingToSearch{QT_TRANSLATE_NOOP("kestrune::Form1", "没有可查找的目录。")};
// Why a search may have found nothing.
const Text kPinyinHint{QT_TRANSLATE_NOOP("kestrune::Form1", "可勾选“拼音”按拼音首字母查找。")};
const Text kExcludedHint{QT_TRANSLATE_NOOP("kestrune::Form1", "已排除%1个目录。")};
// Notes under the status while a scan or search runs for long.
const Text kProgress{QT_TRANSLATE_NOOP("kestrune::Form1", "已读取%1个目录……")};
const Text kSlowFolder{QT_TRANSLATE_NOOP("kestrune::Form1", "正在等待无响应的目录：%1")};
// A first answer from the index of an earlier session, then its check.
const Text kIndexChecking{QT_TRANSLATE_NOOP("kestrune::Form1", "来自%1的索引，正在核对……")};
const Text kIndexChecked{QT_TRANSLATE_NOOP("kestrune::Form1", "已核对，结果为最新。")};
const Text kRechecking{QT_TRANSLATE_NOOP("kestrune::Form1", "来自本次已核对的目录，正在核对……")};
const Text kCheckSeconds{QT_TRANSLATE_NOOP("kestrune::Form1", "核对用时%1秒")};
// The root reads empty where the index held folders: a share not mounted.
const Text kEmptiedRoot{QT_TRANSLATE_NOOP("kestrune::Form1", "此路径现在为空（上次有%1个目录）——网络驱动器是否已连接？")};
// The team index holds the folders but did not answer: they were read.
// The team index answered.
const Text kFromTeam{QT_TRANSLATE_NOOP("kestrune::Form1", "来自团队索引。")};
const Text kTeamUnavailable{QT_TRANSLATE_NOOP("kestrune::Form1", "团队索引暂时无法使用，已改为直接读取目录。")};

// Numbers in English by the user's locale ("123,456"); the Chinese texts
// keep the system's plain digits.
QString num(qint64 n)
{
    return i18n::userLanguage() == i18n::Language::English ? QLocale().toString(n) : QString::number(n);
}

QString translated(const char *text)
{
    return QCoreApplication::translate("kestrune::Form1", text);
}

QString withUnreadable(QString text, qsizetype unreadable)
{
    if (unreadable > 0)
        text += QLatin1Char('\n') + kUnreadable.arg(num(unreadable));
    return text;
}

bool anyFolder(const PathList &folders)
{
    return std::any_of(folders.cbegin(), folders.cend(), [](const QByteArray &f) { return !f.isEmpty(); });
}

qsizetype folderCount(const PathList &folders)
{
    return std::count_if(folders.cbegin(), folders.cend(), [](const QByteArray &f) { return !f.isEmpty(); });
}

} // namespace

QString rootErrorReason(int error)
{
    switch (error) {
    case ENOENT:
        return translated(QT_TRANSLATE_NOOP("kestrune::Form1", "该路径不存在"));
    case EACCES:
    case EPERM:
        return translated(QT_TRANSLATE_NOOP("kestrune::Form1", "没有访问权限"));
    case ENOTDIR:
        return translated(QT_TRANSLATE_NOOP("kestrune::Form1", "该路径不是文件夹"));
    case ENOMEDIUM:
    case ENXIO:
    case ENODEV:
        return translated(QT_TRANSLATE_NOOP("kestrune::Form1", "设备没有准备好"));
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ETIMEDOUT:
    case ENOTCONN:
    case ECONNREFUSED:
    case ESTALE:
        return translated(QT_TRANSLATE_NOOP("kestrune::Form1", "网络位置无法连接"));
    case EIO:
        return translated(QT_TRANSLATE_NOOP("kestrune::Form1", "读取时出错"));
    case ELOOP:
        return translated(QT_TRANSLATE_NOOP("kestrune::Form1", "符号链接层数过多"));
    case ENAMETOOLONG:
        return translated(QT_TRANSLATE_NOOP("kestrune::Form1", "路径太长"));
    default:
        return translated(QT_TRANSLATE_NOOP("kestrune::Form1", "系统错误%1")).arg(error);
    }
}

QString withIndexNote(QString status, const QString &note)
{
    const QString scanDone = kScanDone;
    if (status.startsWith(scanDone))
        status.replace(0, scanDone.size(), scanDone.section(QLatin1Char('\n'), 0, 0));
    return status + QLatin1Char('\n') + note;
}

QString indexChecking(std::int64_t asOfNs)
{
    const QDateTime at = QDateTime::fromMSecsSinceEpoch(asOfNs / 1'000'000);
    // The Chinese text keeps the system's own form of the date.
    return kIndexChecking.arg(i18n::userLanguage() == i18n::Language::English
                                  ? QLocale().toString(at, QLocale::ShortFormat)
                                  : at.toString(QStringLiteral("M月d日 HH:mm")));
}

QString indexChecked()
{
    return kIndexChecked;
}

QString rechecking()
{
    return kRechecking;
}

QString checkTime(qint64 ms)
{
    return kCheckSeconds.arg(QLocale().toString(double(ms) / 1000.0, 'f', 1));
}

QString emptiedRoot(qsizetype folders)
{
    return kEmptiedRoot.arg(num(folders));
}

QString progressNote(qsizetype read)
{
    return kProgress.arg(num(read));
}

QString slowFolderNote(const QByteArray &folder, qsizetype *pathFrom)
{
    *pathFrom = kSlowFolder.arg(QString()).size();
    return kSlowFolder.arg(readableText(folder));
}

QString scanDone(bool savedSetMode, const ScanFindings &scan)
{
    if (savedSetMode)
        return kScanDone;
    if (scan.rootError != 0)
        return kRootUnreadable.arg(rootErrorReason(scan.rootError)) + QLatin1Char('\n') + kCheckRoot;
    if (scan.emptiedFrom > 0)
        return withIndexNote(kScanDone, emptiedRoot(scan.emptiedFrom));
    const QString status = withUnreadable(kScanDone, scan.unreadable);
    if (scan.fromTeam)
        return withIndexNote(status, kFromTeam);
    return scan.indexUnavailable ? withIndexNote(status, kTeamUnavailable) : status;
}

QString searchDone(qsizetype found, qint64 ms, const JobAnswer &outcome, const SearchContext &context)
{
    QString text = kSearchDone.arg(num(found), num(ms));
    // A check that took long is timed apart; a quick one is not worth a line.
    if (context.checkMs > 1000)
        text += QLatin1Char('\n') + checkTime(context.checkMs);
    // The scan's findings belong to the folder list the search went through.
    const bool rootMode = !context.savedSetMode;
    if (rootMode && context.scan.rootError != 0)
        return text + QLatin1Char('\n') + kRootUnreadable.arg(rootErrorReason(context.scan.rootError));
    if (rootMode && context.scan.emptiedFrom > 0)
        text += QLatin1Char('\n') + emptiedRoot(context.scan.emptiedFrom);
    if (!anyFolder(context.folderlist))
        text += QLatin1Char('\n') + kNothingToSearch;
    const qsizetype unreadable = outcome.unreadable;
    const qsizetype scanUnreadable = rootMode ? context.scan.unreadable : 0;
    if (unreadable > 0 && scanUnreadable > 0)
        text += QLatin1Char('\n') + kUnreadableBoth.arg(num(unreadable), num(scanUnreadable));
    else
        text = withUnreadable(text, unreadable > 0 ? unreadable : scanUnreadable);
    if (outcome.indexUnavailable)
        text += QLatin1Char('\n') + kTeamUnavailable;
    else if (outcome.fromIndex)
        text += QLatin1Char('\n') + kFromTeam;
    if (found > 0)
        return text;
    // Nothing found: the likely reasons, each only while the status still
    // fits its area.
    QStringList hints;
    // The checklist holds the folders it was filled with; what it left out
    // is missing from the folder list.
    if (const qsizetype excluded = folderCount(context.checklist) - folderCount(context.folderlist); excluded > 0)
        hints.append(kExcludedHint.arg(num(excluded)));
    if (outcome.chineseNames)
        hints.append(kPinyinHint);
    for (const QString &hint : std::as_const(hints)) {
        const QString with = text + QLatin1Char('\n') + hint;
        if (!context.fits || context.fits(with))
            text = with;
    }
    return text;
}

} // namespace kestrune::status
