// What the jobs and the writes to the sources share: the roots known in
// this process, and a walk's findings handed to the sources in parts.
// Internal to the engine.
#pragma once

#include "search/engine.h"
#include "search/listings.h"
#include "search/source.h"

#include <QByteArray>
#include <QHash>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kestrune::jobstate {

inline QByteArray normalRoot(QByteArray root)
{
    while (root.size() > 1 && root.endsWith('/'))
        root.chop(1);
    return root;
}

struct Hash {
    std::size_t operator()(const QByteArray &b) const noexcept { return qHash(b); }
};

struct Known {
    FolderStamp stamp;
    std::int64_t takenNs = 0;
    bool operator==(const Known &) const = default;
};

// The folder list a first answer gave, with the place of each folder in
// the bulk its listing came from: a search of that same list reads them
// without looking each up.
struct FirstList {
    static constexpr std::uint32_t kLookUp = 0xFFFFFFFF; // not in the bulk
    PathList folders; // shared with the answer: the same bytes while no copy of it changed
    std::shared_ptr<const folders::Bulk> bulk;
    std::vector<std::uint32_t> at;
};

// What this process knows of each root the sources were asked about.
struct RootState {
    std::shared_ptr<const FirstList> firstList; // until the check is done
    bool fromSource = false; // the remembered listings came from a source
    bool checked = false;    // a whole walk has checked them since
    std::int64_t asOfNs = 0;
    bool held = false;       // the sources hold the root
    // What they hold, folder by folder: as loaded, then as written since
    // (a folder written as gone has no value).
    std::shared_ptr<const folders::Bulk> loaded;
    std::unordered_map<QByteArray, std::optional<Known>, Hash> written;

    std::optional<Known> stored(const QByteArray &path) const
    {
        const auto it = written.find(path);
        if (it != written.end())
            return it->second;
        if (loaded) {
            const qsizetype i = loaded->indexOf(path);
            if (i >= 0)
                return Known{loaded->folder(i).stamp, loaded->folder(i).takenNs};
        }
        return std::nullopt;
    }
};

// The roots known in this process, under g_stateMutex.
extern std::mutex g_stateMutex;
std::map<QByteArray, RootState> &roots();

// Writes handed to writer threads: how many are pending, what they said.
extern std::mutex g_writesMutex;
extern std::condition_variable g_writesDone;
extern int g_writesPending;
extern QStringList g_writeNotes;
extern std::mutex g_writeOrder; // one write at a time, in the order handed over

StoredFolder toStored(const QByteArray &path, const folders::Listing &l);

void handToWriter(std::function<void(QStringList &notes)> write);
bool storeEverywhere(const RootChanges &changes, QStringList &notes);

// A write is handed to the sources in parts of at most this many folders
// or bytes (roughly: what they take in memory), each written as it fills.
constexpr std::size_t kPartFolders = 2000;
extern std::atomic<std::size_t> g_partFolders;
constexpr qsizetype kPartBytes = 2 << 20;
// Parts handed over and not written yet, at most: a walk that outruns the
// disk waits rather than keep what it found.
constexpr std::size_t kPartsWaiting = 2;

inline qsizetype heldBytes(const StoredFolder &f)
{
    return f.path.size() + f.names.size() + qsizetype(sizeof(StoredFolder)) + 64;
}

// What a walk found, handed to the sources in parts as it goes (see
// RootWriter): written on a writer thread of its own, or, `here`, on the
// thread that hands them over. What fits in one part is written at the end
// in one transaction, as a whole write always was.
class PartedWrite {
public:
    PartedWrite(QByteArray root, bool whole, std::int64_t walkedNs, bool here = false)
        : m_shared(std::make_shared<Shared>()), m_here(here)
    {
        m_shared->root = std::move(root);
        m_shared->whole = whole;
        m_shared->walkedNs = walkedNs;
    }
    ~PartedWrite()
    {
        if (!m_ended)
            abandon();
    }
    PartedWrite(const PartedWrite &) = delete;
    PartedWrite &operator=(const PartedWrite &) = delete;

    // From any thread.
    void put(StoredFolder folder, const std::vector<QByteArray> &goneTrees = {})
    {
        Filling &f = filling();
        std::unique_lock lock(f.mutex);
        f.bytes += heldBytes(folder);
        f.part.changed.push_back(std::move(folder));
        f.part.removedTrees.insert(f.part.removedTrees.end(), goneTrees.begin(), goneTrees.end());
        handOverIfFull(f, lock);
    }
    void dropTree(QByteArray path)
    {
        Filling &f = filling();
        std::unique_lock lock(f.mutex);
        f.bytes += path.size() + 64;
        f.part.removedTrees.push_back(std::move(path));
        handOverIfFull(f, lock);
    }
    void remove(QByteArray path)
    {
        Filling &f = filling();
        std::unique_lock lock(f.mutex);
        f.bytes += path.size() + 64;
        f.part.removed.push_back(std::move(path));
        handOverIfFull(f, lock);
    }

    // Waits while the parts handed over and not written yet are many (the
    // walk outruns the disk). Called before a folder is read, not while it
    // is: a read that waits on this must not count as one that waited on
    // its file system (the readers would grow, and read further ahead).
    void waitForRoom()
    {
        if (m_here)
            return;
        std::unique_lock lock(m_shared->mutex);
        m_shared->changed.wait(lock, [&] { return m_shared->items.size() < kPartsWaiting; });
    }

    // Everything was handed over: the rest is written and the root held as
    // of the walk. Here: whether some source took it all.
    bool end()
    {
        m_ended = true;
        RootChanges last;
        for (Filling &f : m_filling) {
            std::lock_guard lock(f.mutex);
            auto append = [](auto &to, auto &from) { std::move(from.begin(), from.end(), std::back_inserter(to)); };
            append(last.changed, f.part.changed);
            append(last.removed, f.part.removed);
            append(last.removedTrees, f.part.removedTrees);
            f.part = {};
        }
        return handOver(std::move(last), Item::Last);
    }
    // The walk did not end: what was written of it stays unfinished (never
    // taken as the root), for the next write of the root to clear.
    void abandon()
    {
        m_ended = true;
        bool handed = false;
        {
            std::lock_guard lock(m_shared->mutex);
            handed = m_shared->handed;
        }
        if (handed)
            handOver({}, Item::Abandon);
    }

private:
    struct Item {
        enum Kind { Part, Last, Abandon } kind;
        RootChanges part;
    };
    // The queue between the walk and the writer, and the writer's state.
    struct Shared {
        QByteArray root;
        bool whole = false;
        std::int64_t walkedNs = 0;
        bool handed = false; // a part went before the last
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<Item> items;
        std::vector<std::unique_ptr<RootWriter>> writers;
        std::vector<std::shared_ptr<ListingSource>> sources; // what the writers write to, kept while they live
        bool begun = false;
        bool wrote = false;

        // Writes one item; true once the write is over.
        bool write(Item &item, QStringList &notes)
        {
            if (item.kind == Item::Abandon) {
                writers.clear();
                return true;
            }
            item.part.root = root;
            item.part.walkedNs = walkedNs;
            if (item.kind == Item::Last && !begun) {
                item.part.whole = whole;
                wrote = (whole || !item.part.changed.empty() || !item.part.removed.empty()
                         || !item.part.removedTrees.empty())
                        && storeEverywhere(item.part, notes);
                return true;
            }
            if (!begun) {
                begun = true;
                for (const std::shared_ptr<ListingSource> &source : listingSources()) {
                    QString note;
                    std::unique_ptr<RootWriter> writer = source->writeInParts(root, whole, walkedNs, &note);
                    if (!note.isEmpty())
                        notes.append(note);
                    if (writer) {
                        writers.push_back(std::move(writer));
                        sources.push_back(source);
                    }
                }
            }
            for (std::unique_ptr<RootWriter> &writer : writers) {
                QString note;
                if (writer && !writer->add(item.part, &note))
                    writer.reset();
                if (!note.isEmpty())
                    notes.append(note);
            }
            if (item.kind != Item::Last)
                return false;
            for (std::unique_ptr<RootWriter> &writer : writers) {
                QString note;
                if (writer && writer->finish(&note))
                    wrote = true;
                if (!note.isEmpty())
                    notes.append(note);
            }
            writers.clear();
            return true;
        }
    };

    // Parts filling, one per reading thread as far as they go: a thread
    // that waited for another's lock would count its read as one that
    // waited on the file system, and the readers would grow.
    struct Filling {
        std::mutex mutex;
        RootChanges part;
        qsizetype bytes = 0;
    };
    static constexpr std::size_t kFillings = 4;
    Filling &filling()
    {
        static std::atomic<unsigned> next{0};
        thread_local const unsigned slot = next.fetch_add(1, std::memory_order_relaxed);
        return m_filling[slot % kFillings];
    }

    void handOverIfFull(Filling &f, std::unique_lock<std::mutex> &lock)
    {
        if (f.part.changed.size() < g_partFolders.load(std::memory_order_relaxed) && f.bytes < kPartBytes)
            return;
        RootChanges part = std::exchange(f.part, {});
        f.bytes = 0;
        lock.unlock();
        handOver(std::move(part), Item::Part);
    }

    bool handOver(RootChanges part, Item::Kind kind)
    {
        const std::shared_ptr<Shared> shared = m_shared;
        if (m_here) {
            std::lock_guard lock(shared->mutex); // one part at a time
            Item item{kind, std::move(part)};
            shared->handed = shared->handed || kind == Item::Part;
            QStringList notes;
            shared->write(item, notes);
            std::lock_guard writes(g_writesMutex);
            g_writeNotes.append(notes);
            return shared->wrote;
        }
        bool start = false;
        {
            std::unique_lock lock(shared->mutex);
            if (kind == Item::Part) {
                start = !shared->handed;
                shared->handed = true;
            } else {
                start = !shared->handed;
            }
            shared->items.push_back(Item{kind, std::move(part)});
        }
        shared->changed.notify_all();
        if (start) {
            handToWriter([shared](QStringList &notes) {
                for (bool over = false; !over;) {
                    Item item;
                    {
                        std::unique_lock lock(shared->mutex);
                        shared->changed.wait(lock, [&] { return !shared->items.empty(); });
                        item = std::move(shared->items.front());
                        shared->items.pop_front();
                    }
                    shared->changed.notify_all();
                    over = shared->write(item, notes);
                }
            });
        }
        return false;
    }

    std::shared_ptr<Shared> m_shared;
    const bool m_here;
    bool m_ended = false;
    Filling m_filling[kFillings];
};

} // namespace kestrune::jobstate
