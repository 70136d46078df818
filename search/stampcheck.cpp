#include "search/stampcheck.h"

#include "search/opening.h"
#include "search/stamps.h"

#include <QScopeGuard>

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::folders {

namespace {

struct Held {
    std::size_t below = 0; // in the arena: its path below the root, then its subfolders' names
    std::uint32_t belowSize = 0;
    std::uint32_t subfolderBytes = 0;
    std::uint32_t subfolders = 0;
    FolderStamp stamp;
    std::int64_t takenNs = 0;
};

} // namespace

bool unchangedSince(const QByteArray &root, StoredFolders &stored, qsizetype *folders)
{
    *folders = 0;
    const int rootFd = openAsWritten(root, O_PATH | O_DIRECTORY);
    if (rootFd < 0)
        return false;
    const auto closed = qScopeGuard([rootFd] { ::close(rootFd); });
    // On a file server a stamp asked by path costs a round trip per part
    // of the path whose cached name expired, and one more to bypass the
    // client's cached attributes: the walk, opening each folder below its
    // parent, asks fewer.
    const bool server = onFileServer(rootFd);
    if (server)
        return false;
    std::string arena;
    std::vector<Held> held;
    bool racyRow = false;
    QByteArray once;
    const bool read = stored.eachStamp([&](const FolderRow &row, const FolderStamp &stamp, std::int64_t takenNs) {
        std::uint32_t subfolders = row.subfolders;
        // Rows that do not hold what they say are not held: their folders count as named and not held.
        if (racyRow || !checkRow(row.below, row.names, &subfolders, row.files, row.links, &once))
            return;
        if (racy(stamp, takenNs)) {
            racyRow = true;
            return;
        }
        const QByteArrayView names = once.isEmpty() ? row.names : QByteArrayView(once);
        qsizetype bytes = 0;
        for (std::uint32_t i = 0; i < subfolders; ++i)
            bytes += 1 + static_cast<unsigned char>(names[bytes]);
        Held h;
        h.below = arena.size();
        h.belowSize = std::uint32_t(row.below.size());
        h.subfolderBytes = std::uint32_t(bytes);
        h.subfolders = subfolders;
        h.stamp = stamp;
        h.takenNs = takenNs;
        arena.append(row.below.data(), std::size_t(row.below.size()));
        arena.append(names.data(), std::size_t(bytes));
        held.push_back(h);
    });
    if (!read || racyRow || held.empty())
        return false;
    // The rows come in the order of their paths' bytes (the source's key):
    // a folder is found by halving. Each row's folder must be named by the
    // row above it, and each subfolder a row names must be held: then the
    // root's row leads to every row, and no folder is left unread.
    auto belowOf = [&](const Held &h) { return std::string_view(arena.data() + h.below, h.belowSize); };
    auto find = [&](std::string_view below) -> const Held * {
        const auto it = std::lower_bound(held.begin(), held.end(), below,
                                         [&](const Held &h, std::string_view b) { return belowOf(h) < b; });
        return it != held.end() && belowOf(*it) == below ? &*it : nullptr;
    };
    auto names = [&](const Held &h, std::string_view name) {
        const char *p = arena.data() + h.below + h.belowSize;
        for (std::uint32_t k = 0; k < h.subfolders; ++k) {
            const std::size_t length = static_cast<unsigned char>(*p);
            if (std::string_view(p + 1, length) == name)
                return true;
            p += 1 + length;
        }
        return false;
    };
    for (std::size_t i = 1; i < held.size(); ++i) {
        if (!(belowOf(held[i - 1]) < belowOf(held[i])))
            return false;
    }
    if (!belowOf(held.front()).empty())
        return false;
    std::string path;
    for (const Held &h : held) {
        const std::string_view below = belowOf(h);
        if (!below.empty()) {
            const std::size_t slash = below.rfind('/');
            const std::string_view parent = slash == std::string_view::npos ? std::string_view() : below.substr(0, slash);
            const Held *above = find(parent);
            if (!above || !names(*above, below.substr(slash == std::string_view::npos ? 0 : slash + 1)))
                return false;
        }
        const char *p = arena.data() + h.below + h.belowSize;
        for (std::uint32_t k = 0; k < h.subfolders; ++k) {
            const std::size_t length = static_cast<unsigned char>(*p);
            path.assign(below);
            if (!path.empty())
                path.push_back('/');
            path.append(p + 1, length);
            p += 1 + length;
            if (!find(path))
                return false;
        }
    }

    const int threads = std::max(2, int(std::thread::hardware_concurrency()));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> changed{false};
    auto work = [&] {
        std::string below;
        while (!changed.load(std::memory_order_relaxed)) {
            const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
            if (k >= held.size())
                return;
            const Held &h = held[k];
            below.assign(arena.data() + h.below, h.belowSize);
            FolderStamp now;
            if (!stampBelow(rootFd, below.empty() ? nullptr : below.c_str(), server, &now) || !(now == h.stamp))
                changed.store(true, std::memory_order_relaxed);
        }
    };
    std::vector<std::thread> pool;
    const int extra = std::min<int>(threads, int(held.size() / 64) + 1) - 1;
    for (int t = 0; t < extra; ++t)
        pool.emplace_back(work);
    work();
    for (std::thread &t : pool)
        t.join();
    *folders = qsizetype(held.size());
    return !changed.load();
}

} // namespace kestrune::folders
