/*
 * Keeps folder listings for the whole process in two tiers: copies held one by one in sixteen
 * mutex-guarded hash shards, and bulks loaded whole from a stored root, each with its own
 * open-addressed table of folder indices. A lookup tries the shards first, then the bulks newest
 * first, skipping folders marked dead. Putting or dropping a path kills that path in every bulk,
 * and installing a bulk erases the held copies it covers. Counters of held folders and name bytes
 * are kept alongside for usage reports.
 */
#include "search/listings.h"

#include <algorithm>
#include <cstring>

namespace kestrune {

namespace folders {

Bulk::Bulk(StoredRoot stored) : m_stored(std::move(stored))
{
    // The prefix carries one trailing separator so that indexOf can strip it: root "/a" gives
    // "/a/", while root "/" stays "/".
    m_prefix = m_stored.root;
    if (!m_prefix.endsWith('/'))
        m_prefix.append('/');
    const std::size_t n = m_stored.count();
    // The table is a power of two of at least twice the folder count, and never under 16, so
    // masking replaces modulo and at least half the slots stay empty: for 20 folders it grows 16,
    // 32, 64.
    std::size_t table = 16;
    while (table < 2 * n)
        table <<= 1;
    m_slots.assign(table, 0);
    // There is one dead flag per folder, atomic because kill may run on any reading thread.
    m_dead.reset(new std::atomic<bool>[n]);
    qsizetype names = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const StoredRoot::Folder &f = m_stored.folder(i);
        m_dead[i].store(false, std::memory_order_relaxed);
        names += f.namesSize;
        const QByteArrayView below = m_stored.below(f);
        const std::uint64_t hash = pathHash(below);
        // Linear probing starts at the hash's low bits and wraps around through the mask.
        for (std::size_t at = hash & (table - 1);; at = (at + 1) & (table - 1)) {
            if (m_slots[at] == 0) {
                // The slot stores index plus one, so zero can mean an empty slot.
                m_slots[at] = std::uint32_t(i + 1);
                break;
            }
            if (m_stored.below(m_stored.folder(m_slots[at] - 1)) == below)
                break; // a path given twice: the first counts
        }
    }
    m_live.store(qsizetype(n), std::memory_order_relaxed);
    m_liveNames.store(names, std::memory_order_relaxed);
}

qsizetype Bulk::find(QByteArrayView below, std::uint64_t hash) const
{
    const std::size_t mask = m_slots.size() - 1;
    // The probe always ends, because the table is never more than half full and so holds an empty
    // slot.
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const std::uint32_t slot = m_slots[at];
        if (slot == 0)
            return -1;
        if (m_stored.below(m_stored.folder(slot - 1)) == below)
            return qsizetype(slot - 1);
    }
}

qsizetype Bulk::indexOf(QByteArrayView path) const
{
    QByteArrayView below;
    // The root itself maps to the empty relative path: "/a/b/c" under root "/a" gives "b/c", while
    // "/a/" is refused by the size check.
    if (path == QByteArrayView(m_stored.root))
        below = QByteArrayView("", 0);
    else if (path.startsWith(m_prefix) && path.size() > m_prefix.size())
        below = path.sliced(m_prefix.size());
    else
        return -1;
    return find(below, pathHash(below));
}

QByteArray Bulk::path(qsizetype i) const
{
    // An empty relative path is the root, and it is returned without a separator, mirroring
    // indexOf.
    const QByteArrayView below = m_stored.below(folder(i));
    if (below.isEmpty())
        return m_stored.root;
    QByteArray p;
    p.reserve(m_prefix.size() + below.size());
    p.append(m_prefix);
    p.append(below);
    return p;
}

void Bulk::listing(qsizetype i, Listing &out) const
{
    const StoredRoot::Folder &f = folder(i);
    out.stamp = f.stamp;
    out.takenNs = f.takenNs;
    const QByteArrayView names = m_stored.names(f);
    out.names.assign(names.data(), std::size_t(names.size()));
    out.subfolders = f.subfolders;
    out.files = f.files;
    out.links = f.links;
}

bool Bulk::kill(qsizetype i)
{
    bool was = false;
    // The exchange lets only the first kill of a folder succeed, so the live counters fall once
    // per folder even when several threads race.
    if (!m_dead[std::size_t(i)].compare_exchange_strong(was, true))
        return false;
    m_live.fetch_sub(1, std::memory_order_relaxed);
    m_liveNames.fetch_sub(folder(i).namesSize, std::memory_order_relaxed);
    return true;
}

qsizetype Bulk::heldBytes() const
{
    // This estimate covers the block, the records and the slot table, plus one byte per dead flag.
    return qsizetype(m_stored.bytes.size() + m_stored.records.size() + m_slots.capacity() * sizeof(std::uint32_t)
                     + m_stored.count());
}

Store &Store::instance()
{
    static Store store;
    return store;
}

bool Store::find(const QByteArray &path, Listing &out) const
{
    {
        // Only the shard the path hashes to is locked, so lookups of other paths do not wait.
        Shard &shard = shardOf(path);
        std::lock_guard lock(shard.mutex);
        const auto it = shard.map.find(path);
        if (it != shard.map.end()) {
            const Held &h = it->second;
            out.stamp = h.stamp;
            out.takenNs = h.takenNs;
            out.names.assign(h.names.get(), h.bytes);
            out.subfolders = h.subfolders;
            out.files = h.files;
            out.links = h.links;
            return true;
        }
    }
    // This skips the shared lock when no bulk is installed; the acquire pairs with the release in
    // install and clear.
    if (m_bulkCount.load(std::memory_order_acquire) == 0)
        return false;
    std::shared_lock lock(m_bulkMutex);
    // Bulks are ordered newest first, so the newest live folder for the path wins.
    for (const std::shared_ptr<Bulk> &bulk : m_bulks) {
        const qsizetype i = bulk->indexOf(path);
        if (i >= 0 && bulk->live(i)) {
            bulk->listing(i, out);
            return true;
        }
    }
    return false;
}

void Store::killInBulks(const QByteArrayView path)
{
    if (m_bulkCount.load(std::memory_order_acquire) == 0)
        return;
    std::shared_lock lock(m_bulkMutex);
    for (const std::shared_ptr<Bulk> &bulk : m_bulks) {
        const qsizetype i = bulk->indexOf(path);
        if (i >= 0)
            bulk->kill(i);
    }
}

void Store::put(const QByteArray &path, Listing &listing)
{
    // The names are copied into an allocation of exactly their size.
    Held h{listing.stamp, listing.takenNs, std::unique_ptr<char[]>(new char[listing.names.size()]),
           std::uint32_t(listing.names.size()), listing.subfolders, listing.files, listing.links};
    std::memcpy(h.names.get(), listing.names.data(), listing.names.size());
    {
        Shard &shard = shardOf(path);
        std::lock_guard lock(shard.mutex);
        // Replacing a listing subtracts the old name bytes, while adding one counts a new folder;
        // either way the new bytes are then added.
        auto [it, added] = shard.map.try_emplace(path);
        if (!added)
            m_bytes.fetch_sub(it->second.bytes, std::memory_order_relaxed);
        else
            m_folders.fetch_add(1, std::memory_order_relaxed);
        m_bytes.fetch_add(h.bytes, std::memory_order_relaxed);
        it->second = std::move(h);
    }
    // The path's bulk entries die only after the held copy is in place.
    killInBulks(path);
}

// The caller must hold the shard's lock. The next iterator is returned so that loops can erase as
// they go.
Store::Map::iterator Store::eraseHeld(Shard &shard, Map::iterator it)
{
    m_bytes.fetch_sub(it->second.bytes, std::memory_order_relaxed);
    m_folders.fetch_sub(1, std::memory_order_relaxed);
    return shard.map.erase(it);
}

void Store::dropHeld(const QByteArray &path)
{
    Shard &shard = shardOf(path);
    std::lock_guard lock(shard.mutex);
    const auto it = shard.map.find(path);
    if (it != shard.map.end())
        eraseHeld(shard, it);
}

void Store::drop(const QByteArray &path)
{
    dropHeld(path);
    killInBulks(path);
}

void Store::install(const std::shared_ptr<Bulk> &bulk)
{
    // What was kept of these folders one by one goes: the bulk is newer.
    if (m_folders.load() > 0) {
        // This works in whichever direction is cheaper: with 100 held folders and 10000 in the
        // bulk, it scans the 100 and looks each one up in the bulk.
        if (m_folders.load() < bulk->count()) {
            for (Shard &shard : m_shards) {
                std::lock_guard lock(shard.mutex);
                for (auto it = shard.map.begin(); it != shard.map.end();)
                    it = bulk->indexOf(it->first) >= 0 ? eraseHeld(shard, it) : std::next(it);
            }
        } else {
            for (qsizetype i = 0; i < bulk->count(); ++i)
                dropHeld(bulk->path(i));
        }
    }
    std::unique_lock lock(m_bulkMutex);
    // An older bulk of the same root is replaced, and the new one goes in front.
    std::erase_if(m_bulks, [&](const std::shared_ptr<Bulk> &b) { return b->root() == bulk->root(); });
    m_bulks.insert(m_bulks.begin(), bulk);
    m_bulkCount.store(int(m_bulks.size()), std::memory_order_release);
}

bool Store::holds(const Bulk *bulk) const
{
    std::shared_lock lock(m_bulkMutex);
    return std::any_of(m_bulks.begin(), m_bulks.end(), [&](const std::shared_ptr<Bulk> &b) { return b.get() == bulk; });
}

std::shared_ptr<const Bulk> Store::bulkOf(const QByteArray &root) const
{
    if (m_bulkCount.load(std::memory_order_acquire) == 0)
        return nullptr;
    std::shared_lock lock(m_bulkMutex);
    for (const std::shared_ptr<Bulk> &b : m_bulks)
        if (b->root() == root)
            return b;
    return nullptr;
}

void Store::clear()
{
    for (Shard &shard : m_shards) {
        std::lock_guard lock(shard.mutex);
        // Swapping with an empty map frees the buckets too, which clear() on the map would keep.
        std::unordered_map<QByteArray, Held, Hash>().swap(shard.map);
    }
    m_folders.store(0);
    m_bytes.store(0);
    std::unique_lock lock(m_bulkMutex);
    m_bulks.clear();
    m_bulkCount.store(0, std::memory_order_release);
}

RememberedUsage Store::usage() const
{
    RememberedUsage u;
    u.folders = m_folders.load();
    u.nameBytes = m_bytes.load();
    // Per folder: the map's node (key, record, link, cached hash), the path's
    // bytes and header, the names' allocation; each with malloc's overhead.
    qsizetype perFolder = 0;
    qsizetype pathBytes = 0;
    qsizetype buckets = 0;
    for (const Shard &shard : m_shards) {
        std::lock_guard lock(shard.mutex);
        buckets += qsizetype(shard.map.bucket_count());
        for (const auto &[path, held] : shard.map) {
            Q_UNUSED(held);
            // A key that shares its data counts nothing here. A sole owner counts its capacity,
            // its terminator, and 16 bytes each for header and allocation overhead.
            pathBytes += path.isDetached() ? path.capacity() + 1 + 16 + 16 : 0;
        }
    }
    perFolder = qsizetype(sizeof(QByteArray) + sizeof(Held) + 2 * sizeof(void *)) + 16 + 16;
    // Buckets are counted at one pointer each.
    u.heldBytes = u.nameBytes + u.folders * perFolder + pathBytes + buckets * qsizetype(sizeof(void *));
    std::shared_lock lock(m_bulkMutex);
    // Bulks add only their live folders and names, but their whole held bytes, because a killed
    // folder's bytes stay in the block.
    for (const std::shared_ptr<Bulk> &bulk : m_bulks) {
        u.folders += bulk->liveCount();
        u.nameBytes += bulk->liveNameBytes();
        u.heldBytes += bulk->heldBytes();
    }
    return u;
}

} // namespace folders

RememberedUsage rememberedListings()
{
    // This reports the process store's usage.
    return folders::Store::instance().usage();
}

void forgetListings()
{
    // This empties the process store, held listings and bulks alike.
    folders::Store::instance().clear();
}

} // namespace kestrune
