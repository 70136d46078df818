// Opening folders at any depth without following links, folder stamps, how
// many reading threads to keep, and the listings remembered between
// searches. Internal to the engine.
#pragma once

#include "search/scan.h"

#include <QByteArray>
#include <QByteArrayView>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrune::folders {

// Opens `rel` (relative, any length) below the open folder `base`; no link
// on the way is followed, the last component included. `flags` is
// O_RDONLY or O_PATH; O_DIRECTORY and O_CLOEXEC are added. -1 and errno on
// failure.
int openBelow(int base, QByteArrayView rel, int flags);

// Opens `path` as written (links followed, as the user gave it), any length.
int openAsWritten(QByteArrayView path, int flags);

// The stamp of an open folder.
FolderStamp stampOf(int fd);

// The clock listings are dated by, in ns since the epoch.
std::int64_t nowNs();

// A listing is trusted later only if its folder had not changed for this
// long when it was read: a change in the same clock tick (coarse stamps on
// SMB or FAT) would leave the stamp as it was.
constexpr std::int64_t kRacyNs = 3'000'000'000;

inline bool racy(const FolderStamp &stamp, std::int64_t takenNs)
{
    return std::max(stamp.mtimeNs, stamp.ctimeNs) + kRacyNs > takenNs;
}

// How many threads read at once. It starts at the core count. A read that
// took long is looked at closely: when the thread gave up the processor
// inside it (a voluntary context switch: the file system made it wait),
// the read waited. Two such reads double the pool, up to kMaxReaders: on a
// file server the reads are round trips, and many in flight hide them. On
// a local disk reads are short, nothing is measured but the clock, and the
// threads stay as many as the cores.
class ReaderGrowth {
public:
    static constexpr int kMaxReaders = 64;

    explicit ReaderGrowth(int start) : m_wanted(start) {}

    int wanted() const { return m_wanted.load(std::memory_order_relaxed); }

    // Around one read on this thread.
    struct Sample {
        std::int64_t startNs = 0;
        long switches = -1;
    };
    Sample begin();
    // True when the pool should now grow (to `wanted()`).
    bool end(const Sample &sample);

private:
    std::atomic<int> m_wanted;
    std::atomic<int> m_score{0};
};

// One folder's names as remembered: subfolders (in the order the walk
// uses), regular files, and links or entries of unknown kind (resolved
// when their name matches). Each name is stored as one length byte and
// its bytes.
struct Listing {
    FolderStamp stamp;
    std::int64_t takenNs = 0;
    std::string names;
    std::uint32_t subfolders = 0;
    std::uint32_t files = 0;
    std::uint32_t links = 0;

    template<typename F>
    void forEach(F &&f) const // f(QByteArrayView name, int kind: 0 subfolder, 1 file, 2 link)
    {
        std::size_t at = 0;
        const std::uint32_t total = subfolders + files + links;
        for (std::uint32_t i = 0; i < total; ++i) {
            const std::size_t length = static_cast<unsigned char>(names[at]);
            f(QByteArrayView(names.data() + at + 1, qsizetype(length)),
              i < subfolders ? 0 : i < subfolders + files ? 1 : 2);
            at += 1 + length;
        }
    }
    // Whether this listing still holds for its folder, now stamped `now`.
    bool validFor(const FolderStamp &now) const { return now == stamp && !racy(stamp, takenNs); }
    // False for a name no Linux folder can hold (empty or past 255 bytes).
    bool add(QByteArrayView name)
    {
        if (name.isEmpty() || name.size() > 255)
            return false;
        names.push_back(char(name.size()));
        names.append(name.data(), std::size_t(name.size()));
        return true;
    }
};

// The listings remembered for the life of the process (of the library:
// the store is a static object, freed when the component is unloaded).
class Store {
public:
    static Store &instance();

    // Copies the remembered listing of `path` into `out`.
    bool find(const QByteArray &path, Listing &out) const;
    // Keeps `listing` (moved from) for `path`.
    void put(const QByteArray &path, Listing &listing);
    void drop(const QByteArray &path);
    void clear();
    RememberedUsage usage() const;

    ~Store() { clear(); }

private:
    struct Held {
        FolderStamp stamp;
        std::int64_t takenNs;
        std::unique_ptr<char[]> names;
        std::uint32_t bytes, subfolders, files, links;
    };
    struct Hash {
        std::size_t operator()(const QByteArray &b) const noexcept { return qHash(b); }
    };
    struct Shard {
        mutable std::mutex mutex;
        std::unordered_map<QByteArray, Held, Hash> map;
    };
    static constexpr int kShards = 16;
    Shard &shardOf(const QByteArray &path) const
    {
        return m_shards[qHash(path) % kShards];
    }
    mutable Shard m_shards[kShards];
    std::atomic<qsizetype> m_folders{0};
    std::atomic<qsizetype> m_bytes{0};
};

// Reads in flight, for the note on a folder that does not answer.
class ReadTracker {
public:
    explicit ReadTracker(WorkProgress *progress) : m_progress(progress) {}
    ~ReadTracker() { end(); }
    void begin(const QByteArray &path);
    void end();

private:
    WorkProgress *m_progress;
    std::uint64_t m_token = 0;
};

} // namespace kestrune::folders
