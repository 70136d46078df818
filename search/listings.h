// The listings remembered between searches: one folder's names, where a
// walk keeps them, and the process's store. Internal to the engine.
#pragma once

#include "search/engine.h"
#include "search/source.h"
#include "search/stamps.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHashFunctions>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrune::folders {

// Calls f(QByteArrayView name, int kind: 0 subfolder, 1 file, 2 link) for
// each name of a listing's `names` (see Listing).
template<typename F>
void forEachName(const char *names, std::uint32_t subfolders, std::uint32_t files, std::uint32_t links, F &&f)
{
    std::size_t at = 0;
    const std::uint32_t total = subfolders + files + links;
    for (std::uint32_t i = 0; i < total; ++i) {
        const std::size_t length = static_cast<unsigned char>(names[at]);
        f(QByteArrayView(names + at + 1, qsizetype(length)), i < subfolders ? 0 : i < subfolders + files ? 1 : 2);
        at += 1 + length;
    }
}

// A listing's names seen where they are kept (valid while that lasts).
struct NamesView {
    QByteArrayView names;
    std::uint32_t subfolders = 0;
    std::uint32_t files = 0;
    std::uint32_t links = 0;

    template<typename F>
    void forEach(F &&f) const
    {
        forEachName(names.data(), subfolders, files, links, std::forward<F>(f));
    }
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
        forEachName(names.data(), subfolders, files, links, std::forward<F>(f));
    }
    NamesView view() const { return {QByteArrayView(names.data(), qsizetype(names.size())), subfolders, files, links}; }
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

// Where a walk that remembers finds and keeps listings instead of the
// process's store. Called from any reading thread.
class Keeper {
public:
    virtual ~Keeper() = default;
    // The listing remembered for `path`.
    virtual bool find(const QByteArray &path, Listing &out) = 0;
    // `path` was listed anew.
    virtual void put(const QByteArray &path, Listing &listing) = 0;
    // `path` had a listing and could not be listed again.
    virtual void drop(const QByteArray &path) = 0;
};

// The hash a path below a root is found by: Qt's, which takes paths many
// bytes at a time.
inline std::uint64_t pathHash(QByteArrayView below)
{
    return qHashBits(below.data(), std::size_t(below.size()), 0);
}

// Listings installed at once from a source (the whole of a root as an
// index holds it), kept in the one block they were loaded into and found
// by path through a table of their own: no allocation per folder.
class Bulk {
public:
    explicit Bulk(StoredRoot stored);

    const QByteArray &root() const { return m_stored.root; }
    qsizetype count() const { return qsizetype(m_stored.count()); }
    // The folder at `path`, or -1.
    qsizetype indexOf(QByteArrayView path) const;
    const StoredRoot::Folder &folder(qsizetype i) const { return m_stored.folder(std::size_t(i)); }
    QByteArray path(qsizetype i) const;
    void listing(qsizetype i, Listing &out) const;
    NamesView names(qsizetype i) const
    {
        const StoredRoot::Folder &f = folder(i);
        return {m_stored.names(f), f.subfolders, f.files, f.links};
    }
    // Whether the folder still holds as installed (not replaced or dropped
    // since); `kill` returns whether it did.
    bool live(qsizetype i) const { return !m_dead[std::size_t(i)].load(std::memory_order_relaxed); }
    bool kill(qsizetype i);
    qsizetype liveCount() const { return m_live.load(std::memory_order_relaxed); }
    qsizetype liveNameBytes() const { return m_liveNames.load(std::memory_order_relaxed); }
    qsizetype heldBytes() const;

private:
    qsizetype find(QByteArrayView below, std::uint64_t hash) const;

    StoredRoot m_stored;
    QByteArray m_prefix;                // the root with its separator
    std::vector<std::uint32_t> m_slots; // index + 1, 0 for none; open addressing
    std::unique_ptr<std::atomic<bool>[]> m_dead;
    std::atomic<qsizetype> m_live{0};
    std::atomic<qsizetype> m_liveNames{0};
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
    // Keeps every listing of `bulk` at once, replacing what was kept of
    // those folders before.
    void install(const std::shared_ptr<Bulk> &bulk);
    // Whether `bulk` is among the kept ones (not cleared or replaced since).
    bool holds(const Bulk *bulk) const;
    // The kept bulk of `root`, if any.
    std::shared_ptr<const Bulk> bulkOf(const QByteArray &root) const;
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
    using Map = std::unordered_map<QByteArray, Held, Hash>;
    struct Shard {
        mutable std::mutex mutex;
        Map map;
    };
    static constexpr int kShards = 16;
    Shard &shardOf(const QByteArray &path) const
    {
        return m_shards[qHash(path) % kShards];
    }
    // Forgets one listing kept on its own (the shard locked for the first).
    Map::iterator eraseHeld(Shard &shard, Map::iterator it);
    void dropHeld(const QByteArray &path);
    // Marks `path` gone from every bulk: it is kept apart now, or not at all.
    void killInBulks(const QByteArrayView path);

    mutable Shard m_shards[kShards];
    std::atomic<qsizetype> m_folders{0};
    std::atomic<qsizetype> m_bytes{0};
    mutable std::shared_mutex m_bulkMutex;
    std::vector<std::shared_ptr<Bulk>> m_bulks; // newest first
    std::atomic<int> m_bulkCount{0};
};

} // namespace kestrune::folders
