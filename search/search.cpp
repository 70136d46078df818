#include "search/search.h"

#include "search/dirents.h"
#include "search/matcher.h"
#include "search/names.h"
#include "search/scan.h"
#include "search/threads.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrune {

namespace detail {
bool isLinuxFolderSystem(const FolderSystem *fs); // scan.cpp
}

namespace {

// The hits of a run of folder-list entries, as their names.
struct Chunk {
    std::atomic<int> state{0}; // Free, Taken, Done
    std::string names;
    struct Hit {
        qsizetype folder;
        std::uint32_t end; // in `names`
    };
    std::vector<Hit> hits;
    qsizetype unreadable = 0;
};

enum ChunkState { Free, Taken, Done };

// Per reading thread.
struct Scratch {
    Scratch() = default;
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch()
    {
        for (const Opened &o : opened)
            ::close(o.fd);
    }

    // The folders listed last that are ancestors of one another, still
    // open: a folder below one of them opens relative to it, without
    // resolving its whole path again.
    struct Opened {
        QByteArray path;
        int fd;
    };
    std::vector<Opened> opened;
    dirents::Reader reader;
    names::Sorter sorter;
    std::u32string folded;
    std::vector<QByteArrayView> views;
    std::vector<std::uint32_t> order;
    std::string sorted;
    QList<QByteArray> fsNames;
};

class Search {
public:
    Search(const PathList &folders, const SearchQuery &query, FolderSystem *fs)
        : m_folders(folders), m_matcher(query), m_fs(fs)
    {
        const qsizetype n = m_folders.size();
        const int threads = fs ? 1 : readingThreads();
        // Small runs so that threads share the work evenly and the hits
        // come out steadily; large enough that taking one costs nothing.
        m_perChunk = std::clamp<qsizetype>(n / (qsizetype(threads) * 64), 1, 32);
        m_chunkCount = (n + m_perChunk - 1) / m_perChunk;
        m_chunks.reset(new Chunk[std::size_t(m_chunkCount)]);
        for (int i = 1; i < threads && n > 1; ++i)
            m_workers.emplace_back([this] { work(); });
    }

    ~Search() { stop(); }

    void stop()
    {
        m_stop.store(true, std::memory_order_relaxed);
        // A worker waiting to run ahead wakes only on a new value.
        m_delivered.store(std::numeric_limits<qsizetype>::max() / 2, std::memory_order_release);
        m_delivered.notify_all();
        for (std::thread &t : m_workers)
            t.join();
        m_workers.clear();
    }

    qsizetype chunkCount() const { return m_chunkCount; }
    qsizetype folderCount() const { return m_folders.size(); }
    qsizetype foldersThrough(qsizetype chunk) const
    {
        return std::min(m_folders.size(), (chunk + 1) * m_perChunk);
    }

    // Waits until chunk `c` is done, searching other chunks meanwhile.
    Chunk &waitDone(qsizetype c, Scratch &s)
    {
        Chunk &chunk = m_chunks[c];
        while (chunk.state.load(std::memory_order_acquire) != Done) {
            const qsizetype next = m_next.fetch_add(1, std::memory_order_relaxed);
            if (next < m_chunkCount) {
                run(next, s);
                continue;
            }
            int seen = chunk.state.load(std::memory_order_acquire);
            if (seen != Done)
                chunk.state.wait(seen, std::memory_order_acquire);
        }
        return chunk;
    }

    // Chunk `c` has been handed on: its memory goes, and workers may run
    // further ahead.
    void delivered(qsizetype c)
    {
        Chunk &chunk = m_chunks[c];
        std::string().swap(chunk.names);
        std::vector<Chunk::Hit>().swap(chunk.hits);
        m_delivered.store(c + 1, std::memory_order_release);
        if (!m_workers.empty())
            m_delivered.notify_all();
    }

    const QByteArray &folder(qsizetype i) const { return m_folders[i]; }

private:
    // How far the workers may run ahead of the hits handed on, in chunks.
    static constexpr qsizetype kLead = 512;
    // Open folders kept per thread (a path deeper than this opens whole).
    static constexpr std::size_t kOpenedMax = 48;

    void work()
    {
        Scratch s;
        for (;;) {
            const qsizetype c = m_next.fetch_add(1, std::memory_order_relaxed);
            if (c >= m_chunkCount)
                return;
            for (;;) {
                if (m_stop.load(std::memory_order_relaxed))
                    return;
                const qsizetype done = m_delivered.load(std::memory_order_acquire);
                if (c < done + kLead)
                    break;
                m_delivered.wait(done, std::memory_order_acquire);
            }
            run(c, s);
        }
    }

    void run(qsizetype c, Scratch &s)
    {
        Chunk &chunk = m_chunks[c];
        chunk.state.store(Taken, std::memory_order_relaxed);
        const qsizetype end = std::min(m_folders.size(), (c + 1) * m_perChunk);
        for (qsizetype i = c * m_perChunk; i < end; ++i) {
            if (m_stop.load(std::memory_order_relaxed))
                break;
            const QByteArray &path = m_folders[i];
            if (path.isEmpty())
                continue;
            const std::size_t hitsBefore = chunk.hits.size();
            const std::size_t namesBefore = chunk.names.size();
            const bool ok = m_fs ? searchThrough(path, i, chunk, s) : searchDirect(path, i, chunk, s);
            if (!ok) {
                // A folder that cannot be listed adds no hits.
                ++chunk.unreadable;
                chunk.hits.resize(hitsBefore);
                chunk.names.resize(namesBefore);
            } else if (chunk.hits.size() - hitsBefore > 1) {
                sortHits(chunk, hitsBefore, namesBefore, s);
            }
        }
        chunk.state.store(Done, std::memory_order_release);
        chunk.state.notify_all();
    }

    void addHit(Chunk &chunk, qsizetype folder, const char *name, std::size_t length)
    {
        chunk.names.append(name, length);
        chunk.hits.push_back({folder, std::uint32_t(chunk.names.size())});
    }

    // Whether `path` lies below `ancestor`, and where its part below starts.
    static qsizetype below(const QByteArray &ancestor, const QByteArray &path)
    {
        if (path.size() <= ancestor.size() || !path.startsWith(ancestor))
            return -1;
        qsizetype at = ancestor.size();
        if (!ancestor.endsWith('/')) {
            if (path[at] != '/')
                return -1;
            ++at;
        }
        while (at < path.size() && path[at] == '/')
            ++at;
        return at < path.size() ? at : -1;
    }

    static int openFolder(const QByteArray &path, Scratch &s)
    {
        while (!s.opened.empty()) {
            const Scratch::Opened &top = s.opened.back();
            if (const qsizetype at = below(top.path, path); at > 0) {
                int fd;
                do
                    fd = ::openat(top.fd, path.constData() + at, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                while (fd < 0 && errno == EINTR);
                return fd;
            }
            ::close(top.fd);
            s.opened.pop_back();
        }
        return dirents::openFolder(path.constData());
    }

    bool searchDirect(const QByteArray &path, qsizetype i, Chunk &chunk, Scratch &s)
    {
        if (path.contains('\0'))
            return false;
        const int fd = openFolder(path, s);
        if (fd < 0)
            return false;
        const int error = s.reader.forEach(fd, [&](const char *name, unsigned char type) {
            if (type != DT_REG && type != DT_LNK && type != DT_UNKNOWN)
                return;
            const std::size_t length = std::strlen(name);
            if (!m_matcher.matches(QByteArrayView(name, qsizetype(length)), s.folded))
                return;
            if (type != DT_REG && !dirents::isFile(fd, name, type))
                return;
            addHit(chunk, i, name, length);
        });
        // Kept open for the folders below it, which a list in walk order
        // brings next.
        if (s.opened.size() < kOpenedMax)
            s.opened.push_back({path, fd});
        else
            ::close(fd);
        return error == 0;
    }

    bool searchThrough(const QByteArray &path, qsizetype i, Chunk &chunk, Scratch &s)
    {
        s.fsNames.clear();
        if (!m_fs->listFiles(path, &s.fsNames))
            return false;
        for (const QByteArray &name : std::as_const(s.fsNames)) {
            if (m_matcher.matches(name, s.folded))
                addHit(chunk, i, name.constData(), std::size_t(name.size()));
        }
        return true;
    }

    // One folder's hits, in the order of readable names.
    static void sortHits(Chunk &chunk, std::size_t firstHit, std::size_t namesStart, Scratch &s)
    {
        s.views.clear();
        std::uint32_t begin = std::uint32_t(namesStart);
        for (std::size_t h = firstHit; h < chunk.hits.size(); ++h) {
            s.views.emplace_back(chunk.names.data() + begin, qsizetype(chunk.hits[h].end - begin));
            begin = chunk.hits[h].end;
        }
        s.sorter.sort(s.views, s.order);
        s.sorted.clear();
        for (std::uint32_t k : s.order)
            s.sorted.append(s.views[k].data(), std::size_t(s.views[k].size()));
        chunk.names.replace(namesStart, s.sorted.size(), s.sorted);
        std::uint32_t end = std::uint32_t(namesStart);
        for (std::size_t k = 0; k < s.order.size(); ++k) {
            end += std::uint32_t(s.views[s.order[k]].size());
            chunk.hits[firstHit + k].end = end;
        }
    }

    const PathList m_folders; // its own copy: the caller's list may change meanwhile
    const Matcher m_matcher;
    FolderSystem *m_fs;
    qsizetype m_perChunk = 1;
    qsizetype m_chunkCount = 0;
    std::unique_ptr<Chunk[]> m_chunks;
    std::atomic<qsizetype> m_next{0};
    std::atomic<qsizetype> m_delivered{0};
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_workers;
};

} // namespace

SearchOutcome Findinfolders(const PathList &folders, const SearchQuery &query,
                            const SearchHooks &hooks, const HitSink &sink, FolderSystem *fs)
{
    if (detail::isLinuxFolderSystem(fs))
        fs = nullptr;
    SearchOutcome outcome;
    Search search(folders, query, fs);
    Scratch scratch;
    QByteArray hitPath;
    qsizetype hitCount = 0;
    for (qsizetype c = 0; c < search.chunkCount(); ++c) {
        if (hooks.abandoned && hooks.abandoned()) {
            outcome.abandoned = true;
            break;
        }
        Chunk &chunk = search.waitDone(c, scratch);
        outcome.unreadable += chunk.unreadable;
        std::uint32_t begin = 0;
        for (const Chunk::Hit &hit : chunk.hits) {
            const QByteArray &folder = search.folder(hit.folder);
            const std::string_view name(chunk.names.data() + begin, hit.end - begin);
            begin = hit.end;
            hitPath.clear();
            hitPath.reserve(folder.size() + 1 + qsizetype(name.size()));
            hitPath.append(folder);
            if (!folder.endsWith('/'))
                hitPath.append('/');
            hitPath.append(name.data(), qsizetype(name.size()));
            if (sink)
                sink(hitPath);
            else
                outcome.hits.append(QByteArray(hitPath.constData(), hitPath.size()));
            ++hitCount;
        }
        search.delivered(c);
        if (hooks.progress)
            hooks.progress(search.foldersThrough(c), hitCount);
        if (hooks.letEventsRun)
            hooks.letEventsRun();
    }
    search.stop();
    return outcome;
}

SearchOutcome Findinfolders(const PathList &folders, const SearchQuery &query,
                            const SearchHooks &hooks)
{
    return Findinfolders(folders, query, hooks, HitSink());
}

} // namespace kestrune
