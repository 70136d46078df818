// The engine alone, for timing against the limit programs:
//   kestrune-bench scan [-p] ROOT          the folder count, or (-p) every folder
//   kestrune-bench search [--pinyin] TEXT EXT < LIST
//                                          every hit of the folders in LIST
//   kestrune-bench dialog STEP ROOT        the dialog's work in one process,
//       timed on standard output in ms: its first scan, a search, then
//       (after PAUSE_MS, default 1100: the kernel's caches of a network file
//       system have expired) a repeated search or a reopening (the scan of
//       the same root again); STEP picks one: scan, search, again, reopen.
//       STEP first or checked: the dialog in a new process over the user's
//       index (built before, e.g. by kestrune index ROOT): the time until the
//       first hits are listed (from the index), or until they are checked.
//       STEP team: the scan and the search through the team index that
//       archives.ini names for ROOT, each timed (TEXT: the search text,
//       default plan; PINYIN=1: by pinyin too; LEAVE_OUT=N: the last N
//       folders left out of the list).
// Output as the limit programs print it, so both can be piped alike.
#include "index/index.h"
#include "search/job.h"
#include "search/scan.h"
#include "search/search.h"
#include "teamindex/source.h"

#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

using namespace kestrune;

namespace {

class Out {
public:
    ~Out() { flush(); }
    void put(QByteArrayView bytes)
    {
        if (m_buffer.size() + bytes.size() + 1 > kSize)
            flush();
        m_buffer.append(bytes.data(), std::size_t(bytes.size()));
        m_buffer.push_back('\n');
    }
    void flush()
    {
        const char *p = m_buffer.data();
        std::size_t left = m_buffer.size();
        while (left > 0) {
            const ssize_t n = ::write(1, p, left);
            if (n <= 0)
                break;
            p += n;
            left -= std::size_t(n);
        }
        m_buffer.clear();
    }

private:
    static constexpr std::size_t kSize = 1 << 16;
    std::string m_buffer;
};

int usage()
{
    std::fputs("usage: kestrune-bench scan [-p] ROOT | kestrune-bench search [--pinyin] TEXT EXT < LIST |\n"
               "       kestrune-bench dialog scan|search|again|reopen|first|checked|team ROOT\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && !std::strcmp(argv[1], "scan")) {
        const bool print = argc == 4 && !std::strcmp(argv[2], "-p");
        if (argc != (print ? 4 : 3))
            return usage();
        PathList folders;
        const ScanOutcome outcome = Collectfolders(argv[argc - 1], folders);
        if (print) {
            Out out;
            for (const QByteArray &f : folders)
                out.put(f);
            out.flush();
            std::fprintf(stderr, "folders: %lld\n", static_cast<long long>(folders.size()));
        } else {
            std::printf("%lld\n", static_cast<long long>(folders.size()));
        }
        if (outcome.unreadable)
            std::fprintf(stderr, "unreadable folders: %lld\n", static_cast<long long>(outcome.unreadable));
        return outcome.rootError ? 1 : 0;
    }
    if (argc >= 4 && !std::strcmp(argv[1], "search")) {
        const bool pinyin = !std::strcmp(argv[2], "--pinyin");
        if (argc != (pinyin ? 5 : 4))
            return usage();
        PathList folders;
        char *line = nullptr;
        std::size_t capacity = 0;
        ssize_t length;
        while ((length = ::getline(&line, &capacity, stdin)) != -1) {
            if (length > 0 && line[length - 1] == '\n')
                --length;
            if (length > 0)
                folders.append(QByteArray(line, qsizetype(length)));
        }
        std::free(line);
        Out out;
        qsizetype hits = 0;
        const SearchOutcome outcome = Findinfolders(
            folders,
            {QString::fromLocal8Bit(argv[argc - 2]), extensionsFromText(QString::fromLocal8Bit(argv[argc - 1])), pinyin},
            {},
            [&](QByteArrayView hit) {
                out.put(hit);
                ++hits;
            });
        out.flush();
        std::fprintf(stderr, "hits: %lld\n", static_cast<long long>(hits));
        if (outcome.unreadable)
            std::fprintf(stderr, "unreadable folders: %lld\n", static_cast<long long>(outcome.unreadable));
        return 0;
    }
    if (argc == 4 && !std::strcmp(argv[1], "dialog")) {
        const QByteArray step = argv[2];
        const QByteArray root = argv[3];
        const SearchQuery query{qEnvironmentVariable("TEXT", QStringLiteral("plan")), {QStringLiteral("dwg")},
                                qEnvironmentVariableIntValue("PINYIN") != 0};
        // The dialog's own jobs.
        const bool indexed = step == "first" || step == "checked";
        if (indexed)
            useUserIndex();
        auto untilFirst = [](Job &job) {
            while (!job.done() && !job.hasFirst())
                job.wait(50, true);
        };
        auto scan = [&](PathList &folders) {
            ScanRequest request;
            request.root = root;
            request.useSources = indexed;
            const std::shared_ptr<Job> job = startScan(request);
            while (!job->wait(100)) {
            }
            folders = job->answer().folders;
        };
        auto search = [&](const PathList &folders, std::shared_ptr<Job> check = {}) {
            SearchRequest request;
            request.folders = folders;
            request.query = query;
            request.root = root;
            request.check = std::move(check);
            const std::shared_ptr<Job> job = startSearch(request);
            while (!job->wait(100)) {
            }
            return job->answer().hits.size();
        };
        if (step == "team") {
            teamindex::useTeamIndex();
            QElapsedTimer clock;
            clock.start();
            ScanRequest request;
            request.root = root;
            request.useSources = false;
            const std::shared_ptr<Job> scanJob = startScan(request);
            while (!scanJob->wait(100)) {
            }
            const qint64 scanMs = clock.restart();
            SearchRequest searching;
            searching.folders = scanJob->answer().folders;
            // LEAVE_OUT=N: N folders left out of the list, as the checklist does.
            // (Only then: the dialog's list is the scan's own, unchanged.)
            if (const int leaveOut = qEnvironmentVariableIntValue("LEAVE_OUT"); leaveOut > 0)
                searching.folders.resize(std::max<qsizetype>(1, searching.folders.size() - leaveOut));
            searching.query = query;
            searching.root = root;
            const std::shared_ptr<Job> searchJob = startSearch(searching);
            while (!searchJob->wait(100)) {
            }
            const qint64 searchMs = clock.elapsed();
            for (const QString &note : scanJob->notes() + searchJob->notes())
                std::fprintf(stderr, "%s\n", qPrintable(note));
            std::printf("%lld folders in %lld ms%s, %lld hits in %lld ms%s\n",
                        static_cast<long long>(searching.folders.size()), static_cast<long long>(scanMs),
                        scanJob->answer().fromIndex ? " (team index)" : " (walk)",
                        static_cast<long long>(searchJob->answer().hits.size()), static_cast<long long>(searchMs),
                        searchJob->answer().fromIndex ? " (team index)" : " (walk)");
            return 0;
        }
        if (indexed) {
            QElapsedTimer clock;
            clock.start();
            ScanRequest request;
            request.root = root;
            const std::shared_ptr<Job> scanJob = startScan(request);
            untilFirst(*scanJob);
            PathList folders = scanJob->done() ? scanJob->answer().folders : scanJob->first().folders;
            SearchRequest searching;
            searching.folders = folders;
            searching.query = query;
            searching.root = root;
            // As the dialog: the checked hits from what the scan's check confirms.
            searching.check = scanJob;
            const std::shared_ptr<Job> searchJob = startSearch(searching);
            untilFirst(*searchJob);
            qsizetype hits = searchJob->done() ? searchJob->answer().hits.size() : searchJob->first().hits.size();
            if (step == "first") {
                std::printf("%lld hits in %lld ms\n", static_cast<long long>(hits), static_cast<long long>(clock.elapsed()));
                std::fflush(stdout);
                std::_Exit(0); // the checks still under way end with the process
            }
            while (!searchJob->wait(100)) {
            }
            while (!scanJob->wait(100)) {
            }
            hits = searchJob->answer().hits.size();
            if (scanJob->answer().folders != folders)
                hits = search(scanJob->answer().folders, scanJob);
            std::printf("%lld hits in %lld ms\n", static_cast<long long>(hits), static_cast<long long>(clock.elapsed()));
            std::fflush(stdout);
            waitForWrites();
            return 0;
        }
        QElapsedTimer clock;
        clock.start();
        PathList folders;
        scan(folders);
        qint64 ms = clock.restart();
        if (step == "scan") {
            std::printf("%lld folders in %lld ms\n", static_cast<long long>(folders.size()), static_cast<long long>(ms));
            return 0;
        }
        qsizetype hits = search(folders);
        ms = clock.restart();
        if (step == "search") {
            std::printf("%lld hits in %lld ms\n", static_cast<long long>(hits), static_cast<long long>(ms));
            return 0;
        }
        QThread::msleep(qEnvironmentVariableIsSet("PAUSE_MS") ? qEnvironmentVariableIntValue("PAUSE_MS") : 1100);
        clock.restart();
        if (step == "again") {
            hits = search(folders);
        } else { // the dialog shown again: its scan of the same root
            PathList again;
            scan(again);
            hits = again.size();
        }
        ms = clock.elapsed();
        const RememberedUsage held = rememberedListings();
        std::printf("%lld %s in %lld ms\n", static_cast<long long>(hits), step == "again" ? "hits" : "folders",
                    static_cast<long long>(ms));
        std::fprintf(stderr, "remembered: %lld folders, %lld name bytes, %lld held\n",
                     static_cast<long long>(held.folders), static_cast<long long>(held.nameBytes),
                     static_cast<long long>(held.heldBytes));
        return 0;
    }
    return usage();
}
