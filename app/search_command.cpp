// kestrune search: the engine without the dialog.
#include "app/cli.h"
#include "app/options.h"
#include "app/team.h"

#include "index/index.h"
#include "search/job.h"
#include "i18n/language.h"
#include "search/scan.h"
#include "search/search.h"
#include "sets/setsfile.h"

#include <QDateTime>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include <unistd.h>

namespace kestrune::cli {

namespace {

// Printed after each usage error and, on stdout, for --help; parse enforces that exactly one of
// --root or --set is given.
const char kSearchUsage[] =
    "Usage: kestrune search (--root DIR [--no-verify] | --set NAME) [--ext EXT] [--pinyin] [--null] TEXT\n";
const char kIndexUsage[] =
    "Usage: kestrune index ROOT...          build or bring up to date the index of each root\n"
    "       kestrune index --forget ROOT... drop the roots from the index\n";

// Filled by parse; root, set and text stay unset until given, so parse can tell a missing option
// from an empty one, while --ext falls back to dwg.
struct Options {
    std::optional<QByteArray> root;
    std::optional<QByteArray> set;
    QByteArray extension = "dwg";
    bool null = false;
    bool pinyin = false;
    bool noVerify = false;
    std::optional<QByteArray> text;
};

// Adds the usage text after the message and returns Usage, so parse can refuse in a single `return
// usage(...)`.
int usage(const char *message)
{
    std::fprintf(stderr, "kestrune search: %s\n%s", message, kSearchUsage);
    return Usage;
}

// Returns the exit code of a usage error, or -1 when `options` is complete.
int parse(const Args &args, Options &options)
{
    const ParsedArgs parsed = readOptions(args, {{"--help", "-h"}, {"--null"}, {"--pinyin"}, {"--no-verify"},
                                                 {"--root", nullptr, true}, {"--set", nullptr, true},
                                                 {"--ext", nullptr, true}});
    if (!parsed.error.isEmpty())
        return usage(parsed.error.constData());
    // After a clean read, --help wins over every later check: the usage goes to stdout and Ok ends
    // the command, so `--help` alone, without a root, succeeds.
    if (parsed.has("--help")) {
        std::fputs(kSearchUsage, stdout);
        return Ok;
    }
    for (const ParsedOption &o : parsed.options) {
        if (o.name == "--null") {
            options.null = true;
        } else if (o.name == "--pinyin") {
            options.pinyin = true;
        } else if (o.name == "--no-verify") {
            options.noVerify = true;
        } else if (o.name == "--ext") {
            options.extension = o.value;
        } else {
            // Only --root and --set can reach this branch, as readOptions accepts no other names.
            // A second --root or --set is refused rather than replacing the first, while a
            // repeated --ext keeps its last value.
            std::optional<QByteArray> &target = o.name == "--root" ? options.root : options.set;
            if (target)
                return usage("each of --root and --set may be given once");
            target = o.value;
        }
    }
    // Operands are counted before the root/set checks, so `--root a b c` is reported as two search
    // texts. The empty-text test comes last and catches an empty argument given as the text.
    if (parsed.operands.size() > 1)
        return usage("only one search text may be given");
    if (!parsed.operands.isEmpty())
        options.text = parsed.operands.first();
    if (options.root && options.set)
        return usage("give either --root or --set, not both");
    if (!options.root && !options.set)
        return usage("give --root DIR or --set NAME");
    if (options.noVerify && !options.root)
        return usage("--no-verify goes with --root");
    if (!options.text)
        return usage("no search text given");
    if (options.text->isEmpty())
        return usage("the search text is empty");
    return -1;
}

// A one-line report on standard error while a run is long, when that is a
// terminal. Hits going to the same terminal clear it first.
class Progress {
public:
    // Shows only when stderr is a terminal, and counts as sharing it only when stdout is a
    // terminal too; that decides whether hits must clear the line first.
    Progress()
        : m_enabled(::isatty(STDERR_FILENO) == 1), m_sharesTerminal(m_enabled && ::isatty(STDOUT_FILENO) == 1)
    {
        m_clock.start();
    }

    void show(const QString &text)
    {
        if (!m_enabled)
            return;
        const qint64 now = m_clock.elapsed();
        // Nothing appears in the first half second, then at most once every 100 ms. m_lastMs
        // starts at -100 so the first call after the delay passes: at 500 ms, 500 - (-100) = 600
        // is past the gap.
        if (now < kDelayMs || now - m_lastMs < kRefreshMs)
            return;
        m_lastMs = now;
        // The carriage return rewrites the same line, and the erase-to-end sequence removes the
        // tail left by a longer earlier text.
        const QByteArray line = "\r" + text.toUtf8() + "\x1b[K";
        std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        std::fflush(stderr);
        m_shown = true;
    }

    void clear()
    {
        if (!m_shown)
            return;
        std::fputs("\r\x1b[K", stderr);
        std::fflush(stderr);
        m_shown = false;
    }

    // Called before each batch of hits goes to stdout; when stdout is not the same terminal, the
    // line is left alone because the hits do not land on it.
    void beforeOutput()
    {
        if (m_sharesTerminal)
            clear();
    }

private:
    static constexpr qint64 kDelayMs = 500;
    static constexpr qint64 kRefreshMs = 100;
    QElapsedTimer m_clock;
    qint64 m_lastMs = -kRefreshMs;
    bool m_enabled;
    bool m_sharesTerminal;
    bool m_shown = false;
};

// Hits to standard output through a large buffer, exact bytes.
class Output {
public:
    explicit Output(Progress &progress) : m_progress(progress) { m_buffer.reserve(kSize); }

    void put(QByteArrayView hit, char end)
    {
        // A hit that would push the buffer past 64 KiB first flushes what is there; a single hit
        // larger than that is still appended whole.
        if (m_buffer.size() + hit.size() + 1 > kSize)
            flush();
        m_buffer.append(hit);
        m_buffer.append(end);
    }

    bool flush()
    {
        // Once a write has failed, no further write is tried and every flush reports false; the
        // saved errno is what error() gives the wait loop, which then cancels the job.
        if (m_buffer.isEmpty() || m_error)
            return !m_error;
        m_progress.beforeOutput();
        const char *p = m_buffer.constData();
        qsizetype left = m_buffer.size();
        while (left > 0) {
            // write may take fewer bytes than asked, so the loop moves on by what was written;
            // EINTR retries the same bytes instead of counting as a failure.
            const ssize_t written = ::write(STDOUT_FILENO, p, size_t(left));
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                m_error = errno;
                break;
            }
            p += written;
            left -= written;
        }
        m_buffer.clear();
        return !m_error;
    }

    int error() const { return m_error; }

private:
    static constexpr qsizetype kSize = 64 * 1024;
    Progress &m_progress;
    QByteArray m_buffer;
    int m_error = 0;
};

void printNotes(const QStringList &notes)
{
    for (const QString &note : notes)
        std::fprintf(stderr, "%s\n", note.toUtf8().constData());
}

// How long ago `ns` (since the epoch) was, in words.
QByteArray age(std::int64_t ns)
{
    // Nanoseconds become milliseconds before the subtraction from now, then seconds; a stamp in
    // the future gives 0. So 7199 s reads as 119 minutes, 7200 s as 2 hours and 172800 s as 2
    // days.
    const std::int64_t s = std::max<std::int64_t>(0, (QDateTime::currentMSecsSinceEpoch() - ns / 1'000'000) / 1000);
    if (s < 120)
        return QByteArray::number(s) + " seconds";
    if (s < 7200)
        return QByteArray::number(s / 60) + " minutes";
    if (s < 2 * 86400)
        return QByteArray::number(s / 3600) + " hours";
    return QByteArray::number(s / 86400) + " days";
}

} // namespace

int search(const Args &args)
{
    // The status lines speak the dialog's language; the messages stay English.
    const i18n::TranslationScope translation;
    Options options;
    // parse returns -1 to go on; any other value, the Ok of --help included, is the command's exit
    // status.
    if (const int code = parse(args, options); code >= 0)
        return code;

    Progress progress;
    QElapsedTimer clock;
    clock.start();
    Output output(progress);
    // With --null each hit ends in a zero byte, so paths that hold newlines stay separable.
    const char end = options.null ? '\0' : '\n';
    const SearchQuery query{readableText(*options.text), extensionsFromText(readableText(options.extension)),
                            options.pinyin};
    qsizetype hits = 0;
    qsizetype unreadable = 0;
    // Reads hits by reference; it is only called from the wait loop while outputMutex is held, so
    // the count matches what the job's thread has added.
    auto report = [&](qsizetype folders) {
        progress.show(QCoreApplication::translate("kestrune::cli", "正在查找，请稍候... 已查找%1个目录，找到%2个文件")
                          .arg(folders)
                          .arg(hits));
    };
    PathList setFolders;
    // A set name is turned into its folders through the standard sets file, and a missing file or
    // name is a usage error. With --root the folder is only test-opened here, so a bad root fails
    // before any index is set up.
    if (options.set) {
        const SetsFile file = SetsFile::standard();
        if (!file.exists()) {
            std::fprintf(stderr, "kestrune search: there is no sets file %s\n", file.path().constData());
            return Usage;
        }
        const std::optional<PathList> folders = file.load(readableText(*options.set));
        if (!folders) {
            std::fprintf(stderr, "kestrune search: the sets file %s holds no set named '%s'\n",
                         file.path().constData(), options.set->constData());
            return Usage;
        }
        setFolders = *folders;
    } else if (const int error = makeRealFolderSystem()->openError(*options.root); error) {
        std::fprintf(stderr, "kestrune search: cannot open the folder %s: %s\n", options.root->constData(),
                     std::strerror(error));
        return Usage;
    }
    // Folders of an archive with a team index are searched there (the job
    // asks it first); when it cannot be used, they are walked as always.
    // The team index first: it starts opening its session at once, which
    // the rest of the set-up then overlaps.
    useTeamIndexFor(options.root ? PathList{*options.root} : setFolders);
    useUserIndex();
    // One walk lists each folder once: its subfolders go on with the walk,
    // its files are searched from the same listing, and the hits come in
    // walk order as the walk enters each folder. Folders the index knows
    // are only asked for their stamp; with --no-verify its answer is taken
    // as it is.
    std::mutex outputMutex; // hits come on the job's thread, the progress line on this one
    // Runs on the job's thread for each hit; the lock keeps the buffer and the hit count
    // consistent with the wait loop that reads them.
    const HitSink put = [&](QByteArrayView hit) {
        std::lock_guard lock(outputMutex);
        output.put(hit, end);
        ++hits;
    };
    std::shared_ptr<Job> job;
    if (options.root) {
        ScanRequest request;
        request.root = *options.root;
        request.query = query;
        // With --no-verify the index's first answer is taken as it is; otherwise folders it knows
        // are verified. Folders are counted, not kept.
        request.firstAnswer = options.noVerify;
        request.verify = !options.noVerify;
        request.rememberForSourcesOnly = true;
        request.keepFolders = false;
        request.checkOnce = true;
        job = startScan(request, put);
    } else {
        SearchRequest request;
        request.folders = setFolders;
        request.query = query;
        job = startSearch(request, put);
    }
    // Polls every 100 ms: a failed write to stdout cancels the job, and the progress line is
    // refreshed with the folders read and hits so far.
    while (!job->wait(100)) {
        std::lock_guard lock(outputMutex);
        if (output.error())
            job->cancel();
        report(job->progress().foldersRead());
    }
    const JobAnswer &answer = job->answer();
    // The progress line is cleared before notes and errors go to stderr, so none of them is
    // written onto it.
    progress.clear();
    printNotes(job->notes());
    if (answer.rootError) {
        std::fprintf(stderr, "kestrune search: cannot open the folder %s: %s\n", options.root->constData(),
                     std::strerror(answer.rootError));
        return Usage;
    }
    // A nonzero asOfNs means the hits came from the index unchecked; with --no-verify and no
    // answer from the index, the user is told the folders were read instead.
    if (answer.asOfNs != 0)
        std::fprintf(stderr, "kestrune search: answered from the index of %s ago, not checked against the folders\n",
                     age(answer.asOfNs).constData());
    else if (options.noVerify && !answer.fromIndex)
        std::fprintf(stderr, "kestrune search: the index holds nothing of %s; the folders were read\n",
                     options.root->constData());
    unreadable += answer.unreadable;
    // Elapsed time is taken after the last hits are written but before the index writes are
    // awaited, so the reported time covers the search alone.
    output.flush();
    const qint64 elapsed = clock.elapsed();
    progress.clear();
    // The hits are out; what the walk found goes to the index before the end.
    waitForWrites();
    printNotes(takeWriteNotes());
    // A write error is only reported once the index writes are done, and it ends the command with
    // Nothing, not Usage.
    if (output.error()) {
        std::fprintf(stderr, "kestrune search: cannot write the hits: %s\n", std::strerror(output.error()));
        return Nothing;
    }

    const QString status =
        QCoreApplication::translate("kestrune::cli", "查找完成！共找到%1个文件。用时%2毫秒").arg(hits).arg(elapsed);
    std::fprintf(stderr, "%s\n", status.toUtf8().constData());
    if (unreadable > 0) {
        const QString line = QCoreApplication::translate("kestrune::cli", "有%1个目录无法读取，已跳过。").arg(unreadable);
        std::fprintf(stderr, "%s\n", line.toUtf8().constData());
    }
    // No hits gives Nothing, so a script can tell an empty result from a usage error.
    return hits > 0 ? Ok : Nothing;
}

int index(const Args &args)
{
    // The same option reader with only --help and --forget; every operand is a root.
    const ParsedArgs parsed = readOptions(args, {{"--help", "-h"}, {"--forget"}});
    if (!parsed.error.isEmpty()) {
        std::fprintf(stderr, "kestrune index: %s\n%s", parsed.error.constData(), kIndexUsage);
        return Usage;
    }
    if (parsed.has("--help")) {
        std::fputs(kIndexUsage, stdout);
        return Ok;
    }
    const bool forget = parsed.has("--forget");
    const QList<QByteArray> &roots = parsed.operands;
    if (roots.isEmpty()) {
        std::fprintf(stderr, "kestrune index: give at least one root folder\n%s", kIndexUsage);
        return Usage;
    }
    // Without a user index there is nowhere to build or forget, so the command stops before any
    // scan.
    const std::shared_ptr<DiskIndex> index = userIndex();
    if (!index) {
        std::fputs("kestrune index: there is no folder for the index (set HOME or XDG_CACHE_HOME)\n", stderr);
        return Nothing;
    }
    useUserIndex();
    int code = Ok;
    if (forget) {
        for (QByteArray root : std::as_const(roots)) {
            // Trailing slashes are stripped but a lone slash is kept: /data// becomes /data, and /
            // stays /. A root the index lacks sets Nothing, and the loop goes on with the rest.
            while (root.size() > 1 && root.endsWith('/'))
                root.chop(1);
            QString note;
            if (!index->forget(root, &note)) {
                printNotes(note.isEmpty() ? QStringList() : QStringList{note});
                std::fprintf(stderr, "kestrune index: %s is not in the index\n", root.constData());
                code = Nothing;
            }
        }
        return code;
    }
    for (const QByteArray &root : std::as_const(roots)) {
        // A new Progress for each root restarts the half-second delay. The scan has no query and
        // no hit sink: it walks the root so that its folders are written to the index.
        Progress progress;
        ScanRequest request;
        request.root = root;
        request.firstAnswer = false;
        request.checkOnce = true;
        request.keepFolders = false; // counted, not kept
        const std::shared_ptr<Job> job = startScan(request);
        while (!job->wait(100)) {
            progress.show(QStringLiteral("indexing %1: %2 folders read")
                              .arg(QString::fromLocal8Bit(root))
                              .arg(job->progress().foldersRead()));
        }
        const JobAnswer &answer = job->answer();
        printNotes(job->notes());
        // Writes are awaited before the progress line is cleared and the write notes are taken, so
        // the notes about this root are printed with it.
        waitForWrites();
        progress.clear();
        const QStringList writeNotes = takeWriteNotes();
        printNotes(writeNotes);
        if (answer.rootError) {
            std::fprintf(stderr, "kestrune index: cannot open the folder %s: %s\n", root.constData(),
                         std::strerror(answer.rootError));
            // A root that cannot be opened sets Usage, and the loop moves on so that later roots
            // are still indexed.
            code = Usage;
            continue;
        }
        // max keeps the higher status, so a later root can raise the code but never lower what an
        // earlier root set.
        if (!writeNotes.isEmpty())
            code = std::max(code, int(Nothing));
        // What was written must be what is in place now.
        QByteArray held = root;
        while (held.size() > 1 && held.endsWith('/'))
            held.chop(1);
        // Unless the job was cancelled, the index is asked whether it now holds the root under the
        // same slash-stripped name that --forget uses; a refusal prints its reason.
        if (QString why; !answer.cancelled && !index->holds(held, &why)) {
            std::fprintf(stderr, "kestrune index: %s: %s\n", root.constData(), why.toLocal8Bit().constData());
            code = std::max(code, int(Nothing));
            continue;
        }
        // With keepFolders false the folder list is not kept and folderCount carries the number,
        // hence the larger of the two.
        std::fprintf(stderr, "kestrune index: %s: %lld folders", root.constData(),
                     static_cast<long long>(std::max(answer.folderCount, answer.folders.size())));
        if (answer.unreadable > 0)
            std::fprintf(stderr, ", %lld could not be read", static_cast<long long>(answer.unreadable));
        std::fputs("\n", stderr);
    }
    return code;
}

} // namespace kestrune::cli
