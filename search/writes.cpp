// Writes to the sources: a walk's findings handed to writer threads, and
// what the process knows the sources hold.
#include "search/job.h"
#include "search/jobstate.h"

#include <unordered_set>

namespace kestrune {

namespace jobstate {

// Guards roots(). It is held only to copy or update a root's state, never across a source write.
std::mutex g_stateMutex;
std::map<QByteArray, RootState> &roots()
{
    // A function-local static, built on first use.
    static std::map<QByteArray, RootState> r;
    return r;
}

// Guards g_writesPending and g_writeNotes; g_writesDone is signalled each time a write ends.
std::mutex g_writesMutex;
std::condition_variable g_writesDone;
int g_writesPending = 0;
QStringList g_writeNotes;
std::mutex g_writeOrder; // one write at a time, in the order handed over

StoredFolder toStored(const QByteArray &path, const folders::Listing &l)
{
    StoredFolder f;
    f.path = path;
    f.stamp = l.stamp;
    f.takenNs = l.takenNs;
    f.subfolders = l.subfolders;
    f.files = l.files;
    f.links = l.links;
    // The names are copied into the stored folder at the listing's size.
    f.names = QByteArray(l.names.data(), qsizetype(l.names.size()));
    return f;
}

// How many folders a part holds; setWritePartFolders(0) restores kPartFolders.
std::atomic<std::size_t> g_partFolders{kPartFolders};

} // namespace jobstate

using namespace jobstate;

namespace jobstate {

// Runs `write` on a writer thread of its own, counted by waitForWrites().
void handToWriter(std::function<void(QStringList &notes)> write)
{
    {
        // Counted before the thread starts, so a waitForWrites made right after this call already
        // sees it pending.
        std::lock_guard lock(g_writesMutex);
        ++g_writesPending;
    }
    auto run = [write = std::move(write)] {
        QStringList notes;
        write(notes);
        std::lock_guard lock(g_writesMutex);
        g_writeNotes.append(notes);
        --g_writesPending;
        g_writesDone.notify_all();
    };
    // If no thread can be started, the write runs on the caller, and its count still drops at its
    // end.
    if (!startCounted(run))
        run();
}

// True when some source took them.
bool storeEverywhere(const RootChanges &changes, QStringList &notes)
{
    bool wrote = false;
    for (const std::shared_ptr<ListingSource> &source : listingSources()) {
        QString note;
        // Every source is offered the changes, even after one took them, and each source's note is
        // kept.
        if (source->store(changes, &note))
            wrote = true;
        if (!note.isEmpty())
            notes.append(note);
    }
    return wrote;
}

} // namespace jobstate

void storeInSources(const QByteArray &rootIn, const PathList &folderList, bool whole, std::int64_t walkedNs)
{
    if (listingSources().empty())
        return;
    const QByteArray root = normalRoot(rootIn);
    handToWriter([root, folderList, whole, walkedNs](QStringList &) {
        // The order lock is held for the whole write, so the state copied below already includes
        // every earlier write.
        std::lock_guard order(g_writeOrder);
        RootState stored;
        {
            // Only a copy is taken under the state lock, so the long source write does not block
            // other threads.
            std::lock_guard lock(g_stateMutex);
            const RootState &state = roots()[root];
            stored.loaded = state.loaded;
            stored.written = state.written;
            stored.held = state.held;
        }
        const bool held = stored.held;
        if (!whole && !held)
            return; // changes to nothing held: only a whole walk is written
        // Written in parts as they are found, here on this writer thread.
        PartedWrite write(root, whole && !held, walkedNs, true);
        // What the sources hold once it is written.
        std::unordered_map<QByteArray, std::optional<Known>, Hash> written;
        folders::Store &store = folders::Store::instance();
        folders::Listing l;
        const folders::Bulk *loaded = stored.loaded.get();
        // A folder whose loaded listing still stands has not changed: it is
        // not looked at again.
        const bool standing = loaded && store.holds(loaded);
        // seenLoaded is indexed like the loaded bulk, and seenOther holds walked paths outside it;
        // both are filled only on whole walks.
        std::vector<bool> seenLoaded(loaded ? std::size_t(loaded->count()) : 0);
        std::unordered_set<QByteArray, Hash> seenOther;
        auto removed = [&](QByteArray path) {
            written[path] = std::nullopt;
            write.remove(std::move(path));
        };
        for (const QByteArray &entry : folderList) {
            if (entry.isEmpty())
                continue;
            const QByteArray path = normalRoot(entry);
            const qsizetype at = loaded ? loaded->indexOf(path) : -1;
            if (whole) {
                if (at >= 0)
                    seenLoaded[std::size_t(at)] = true;
                else
                    seenOther.insert(path);
            }
            const auto since = stored.written.find(path);
            // A folder is skipped only when the bulk still stands, holds the path, has seen no
            // write since loading, and reports it live.
            if (standing && at >= 0 && since == stored.written.end() && loaded->live(at))
                continue;
            const std::optional<Known> known = stored.stored(path);
            // A folder the store no longer has is removed from the sources only if they hold it.
            if (!store.find(path, l)) {
                if (known)
                    removed(path);
                continue;
            }
            // A folder is written only when new, or when its stamp or takenNs differ from what the
            // sources hold, so an unchanged rewalk writes nothing.
            if (!known || !(*known == Known{l.stamp, l.takenNs})) {
                written[path] = Known{l.stamp, l.takenNs};
                write.put(toStored(path, l));
            }
        }
        // On a whole walk of a held root, loaded folders left unwalked are removed. So are folders
        // written since loading that this walk did not find.
        if (whole && held) {
            for (qsizetype i = 0; loaded && i < loaded->count(); ++i) {
                if (seenLoaded[std::size_t(i)])
                    continue;
                QByteArray path = loaded->path(i);
                // Paths written since loading are left to the loop below, which checks them
                // against the walk.
                if (!stored.written.count(path))
                    removed(std::move(path));
            }
            for (const auto &[path, known] : stored.written) {
                if (!known)
                    continue;
                const qsizetype at = loaded ? loaded->indexOf(path) : -1;
                if (at >= 0 ? !seenLoaded[std::size_t(at)] : !seenOther.count(path))
                    removed(path);
            }
        }
        // The process's record changes only when the write completed; after a failure it still
        // says what the sources held before.
        if (write.end()) {
            std::lock_guard lock(g_stateMutex);
            RootState &state = roots()[root];
            // On a first whole write, what was written is all the sources hold, so it replaces the
            // record and the loaded bulk is dropped.
            if (whole && !held) {
                state.loaded.reset();
                state.written = std::move(written);
            } else {
                for (auto &[path, known] : written)
                    state.written[path] = known;
            }
            state.held = true;
            state.asOfNs = walkedNs;
        }
    });
}

QString emptiedRootNote(const QByteArray &root, qsizetype folders)
{
    return QStringLiteral("kestrune: %1 is empty now (it held %2 folders when last indexed): is the network drive "
                          "connected? The index keeps what it held.")
        .arg(QString::fromLocal8Bit(root))
        .arg(folders);
}

void waitForWrites()
{
    std::unique_lock lock(g_writesMutex);
    // The predicate guards against spurious wakeups and waits out writes handed over while
    // waiting.
    g_writesDone.wait(lock, [] { return g_writesPending == 0; });
}

QStringList takeWriteNotes()
{
    std::lock_guard lock(g_writesMutex);
    // The exchange empties the list, so each note is returned once.
    return std::exchange(g_writeNotes, {});
}

void setWritePartFolders(std::size_t count)
{
    g_partFolders.store(count ? count : kPartFolders);
}

void forgetSourceState()
{
    // Waiting first keeps a writer that is running now from re-adding a root's state after the
    // clear.
    waitForWrites();
    std::lock_guard lock(g_stateMutex);
    roots().clear();
}

} // namespace kestrune
