// Where listings come from besides reading the folder itself: the user's
// index on disk, a team's index on a server. One seam for all of them.
//
// How a source is used. A scan or search of a root (its exact bytes, no
// trailing "/" except "/" itself) first takes the listings remembered in
// this process. When they hold nothing for that root, each source is asked
// in turn, `load(root, ...)`, and the first that holds the root gives every
// folder it knows below it (the root included), each with its names and
// the stamp the folder had when it was listed. Those listings answer at
// once (the folder list and the hits as the source knew them), then every
// folder's stamp is asked again and only the folders whose stamp changed
// (or that were listed too close to a change, see folders::racy) are read
// again: the final answer is always that of a fresh walk. What the walk
// then knows goes back to each source through `store(...)`, from a writer
// thread of the engine, batched: only the folders that changed, and the
// folders that are gone; a write larger than a part goes through
// `writeInParts(...)` as the walk finds it.
//
// Every call is made off the window's thread and may wait (a file lock, a
// server): a source bounds its own waits (a connect or query deadline) and
// returns false with a note rather than hang. A source never throws.
#pragma once

#include "search/engine.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrune {

// One folder as a source keeps it. `names` holds each name as one length
// byte followed by its bytes (1..255): `subfolders` names first (the
// folders below it, links to folders excluded), then `files` regular
// files, then `links` links (to anything; resolved when their name
// matches). Names are in any order.
struct StoredFolder {
    QByteArray path;          // full path, no trailing "/" (except "/" itself)
    FolderStamp stamp;        // the folder's stamp when it was listed
    std::int64_t takenNs = 0; // when it was listed: ns since the epoch (CLOCK_REALTIME)
    std::uint32_t subfolders = 0;
    std::uint32_t files = 0;
    std::uint32_t links = 0;
    QByteArray names;
};

// Bytes appended one after another into memory mapped in large pages where
// the system gives them: filling a block of many megabytes then takes a few
// page faults, not one per page.
class ByteBlock {
public:
    ByteBlock() = default;
    ~ByteBlock();
    ByteBlock(ByteBlock &&other) noexcept;
    ByteBlock &operator=(ByteBlock &&other) noexcept;
    ByteBlock(const ByteBlock &) = delete;
    ByteBlock &operator=(const ByteBlock &) = delete;

    void reserve(std::size_t bytes); // address space only
    void append(const char *data, std::size_t bytes);
    void clear() { m_size = 0; }
    const char *data() const { return m_data; }
    std::size_t size() const { return m_size; }

private:
    char *m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_mapped = 0;
};

// What a source holds for one root, in one block of memory: a root's
// listings are loaded at once, and a folder each its own allocation would
// cost more than reading them.
struct StoredRoot {
    struct Folder {
        std::uint64_t at = 0;         // in `bytes`: its path below the root ("" for the root), then its names
        std::uint32_t pathSize = 0;
        std::uint32_t namesSize = 0;  // as StoredFolder::names
        FolderStamp stamp;
        std::int64_t takenNs = 0;
        std::uint32_t subfolders = 0;
        std::uint32_t files = 0;
        std::uint32_t links = 0;
    };
    QByteArray root;
    std::int64_t writtenNs = 0;        // when the source last stored something of it
    ByteBlock bytes;
    ByteBlock records;                 // the Folders: any order, each path once; those not reachable from the root are ignored

    std::size_t count() const { return records.size() / sizeof(Folder); }
    const Folder &folder(std::size_t i) const { return reinterpret_cast<const Folder *>(records.data())[i]; }
    void add(const Folder &f) { records.append(reinterpret_cast<const char *>(&f), sizeof f); }

    QByteArrayView below(const Folder &f) const { return QByteArrayView(bytes.data() + f.at, f.pathSize); }
    QByteArrayView names(const Folder &f) const
    {
        return QByteArrayView(bytes.data() + f.at + f.pathSize, f.namesSize);
    }
};

// What a walk of a root found that differs from what the source gave (or
// everything, when `whole`).
struct RootChanges {
    QByteArray root;
    std::int64_t walkedNs = 0;          // when the walk that found it started
    bool whole = false;                 // `changed` is every folder: forget the rest of the root
    std::vector<StoredFolder> changed;  // folders added or listed again
    std::vector<QByteArray> removed;    // folders that are no longer there
    std::vector<QByteArray> removedTrees; // folders gone with every folder below them
};

// Whether `name` can be one entry of a folder: 1 to 255 bytes, not "." or
// "..", no "/" and no NUL.
bool isOneComponent(QByteArrayView name);

// Checks a folder read back from a source before anything is built from
// it, as git checks a tree entry: `below` ("" for the root) is whole
// components joined by "/", and `names` holds exactly the names its counts
// say, each one component. False: the row is no listing; its folder is
// read again. A subfolder named more than once is taken once: `*once` then
// holds the names without the repeats and `*subfolders` their count (`*once`
// is left empty when there were none).
bool checkRow(QByteArrayView below, QByteArrayView names, std::uint32_t *subfolders, std::uint32_t files,
              std::uint32_t links, QByteArray *once);

// One folder of a root, seen where the source keeps it: valid during the
// call it is handed to.
struct FolderRow {
    QByteArrayView below;  // its path below the root ("" for the root itself)
    QByteArrayView names;  // as StoredFolder::names, holding what the counts say
    std::uint32_t subfolders = 0;
    std::uint32_t files = 0;
    std::uint32_t links = 0;
};

// A root a source holds, read folder by folder rather than all at once: a
// command that checks the root once and ends keeps only what it needs.
class StoredFolders {
public:
    virtual ~StoredFolders() = default;
    // When the source last stored something of the root.
    virtual std::int64_t writtenNs() const = 0;
    // How many folders of the root it holds; -1 when it cannot tell.
    virtual std::int64_t count() { return -1; }
    // The folder at `path` (full path) as `load` would give it; false when
    // it is not held. Called from any thread.
    virtual bool find(const QByteArray &path, StoredFolder *out) = 0;
    // Hands to `row` each folder held with the stamp it was listed with and
    // when, from the same state of the source as find(); its `names` hold
    // at least its subfolders' names. False when the source cannot (or
    // could not read them all).
    virtual bool eachStamp(const std::function<void(const FolderRow &row, const FolderStamp &stamp, std::int64_t takenNs)> &row)
    {
        Q_UNUSED(row);
        return false;
    }
    // As ListingSource::eachCandidate, from the same state of the source as
    // find(): 1 done, 0 failed, -1 cannot narrow.
    virtual int eachCandidate(const std::vector<std::string> &grams, const std::function<void(const FolderRow &)> &row)
    {
        Q_UNUSED(grams);
        Q_UNUSED(row);
        return -1;
    }
};

// A root written in parts, each in a transaction of its own, so that a
// large write never waits whole in memory. Until `finish` the root counts as
// not held at all (neither its old state nor the parts are given to anyone):
// a process that dies in between leaves a root that the next one walks and
// writes anew. Another writer of the same root that starts meanwhile takes
// it over, and `add` and `finish` then return false.
class RootWriter {
public:
    virtual ~RootWriter() = default;
    // The part's folders listed anew, trees gone and folders gone (its
    // `root`, `walkedNs` and `whole` are the writer's).
    virtual bool add(const RootChanges &part, QString *note) = 0;
    // Everything was added: the root is held again, as of the walk.
    virtual bool finish(QString *note) = 0;
};

class ListingSource {
public:
    virtual ~ListingSource() = default;

    // What to call it in notes on stderr ("index /home/u/.cache/kestrune/index.sqlite").
    virtual QString describe() const = 0;

    // Everything held for `root`; false when nothing is (or the source
    // cannot be used now: `note`, when set, says why, e.g. a damaged file
    // set aside or a server that did not answer).
    virtual bool load(const QByteArray &root, StoredRoot *out, QString *note) = 0;

    // Records a walk's findings under `changes.root` in one transaction:
    // all of it or nothing. False (and `note`) when it could not.
    virtual bool store(const RootChanges &changes, QString *note) = 0;

    // Starts writing a walk's findings under `root` in parts: `whole`, the
    // parts are every folder of it (what was held goes); otherwise they are
    // changes to what is held, and null (with `note`) when nothing is. The
    // writer is used before the source goes. The default keeps the parts and
    // stores them at the end.
    virtual std::unique_ptr<RootWriter> writeInParts(const QByteArray &root, bool whole, std::int64_t walkedNs,
                                                     QString *note);

    // Forgets the root; true when it held it.
    virtual bool forget(const QByteArray &root, QString *note) = 0;

    // Whether anything can be stored in it now (it may be opened to tell).
    virtual bool usable() { return true; }

    // Hands each folder held for `root` to `row`, in any order, keeping
    // none: for an answer made once from what is held. False when the root
    // is not held, or could not be read to its end (`note`): what was handed
    // over then is no answer.
    virtual bool eachFolder(const QByteArray &root, std::int64_t *writtenNs,
                            const std::function<void(const FolderRow &)> &row, QString *note);

    // Hands to `row` the folders held for `root` whose file names may hold
    // a hit: those whose names, folded as the engine folds them, hold each
    // of `grams` (namegrams::of, not empty), among the folders the root's
    // own row leads to through the folders held (each named by the one
    // above it); in any order, keeping none. `unheld`: how many folders
    // those name without holding them, as eachFolder's answer counts them.
    // 1 when done; 0 when the root is not held or could not be read
    // (`note`); -1 when the source cannot narrow (no name index, or too
    // many folders may hold a hit): eachFolder is asked then.
    virtual int eachCandidate(const QByteArray &root, const std::vector<std::string> &grams, std::int64_t *writtenNs,
                              qsizetype *unheld, const std::function<void(const FolderRow &)> &row, QString *note)
    {
        Q_UNUSED(root);
        Q_UNUSED(grams);
        Q_UNUSED(writtenNs);
        Q_UNUSED(unheld);
        Q_UNUSED(row);
        Q_UNUSED(note);
        return -1;
    }

    // The root's folders to read one by one; null when the root is not held
    // (or the source cannot read that way: `load` is asked then).
    virtual std::unique_ptr<StoredFolders> folders(const QByteArray &root, QString *note)
    {
        Q_UNUSED(root);
        Q_UNUSED(note);
        return nullptr;
    }
};

// The sources scans and searches ask, in order, in this process. Empty by
// default; the dialog and the command line set the user's index (and, when
// configured, a team's).
void setListingSources(std::vector<std::shared_ptr<ListingSource>> sources);
std::vector<std::shared_ptr<ListingSource>> listingSources();

// An index that answers for whole trees instead of a walk: a team's index
// on a server, kept by an indexer beside the files. Jobs ask it first, on
// their own thread; where it holds nothing they go on as if it were not
// there, and where it fails they walk, the note telling why.
struct IndexAnswer {
    enum Status {
        NotHeld,     // nothing of it is held there: walk
        Done,        // answered
        Unavailable, // held there but unusable now (unreachable, not indexed yet): walk
    } status = NotHeld;
    QString note; // for stderr, when Unavailable
    // Done for a search, but these of its folders (as given) are not held
    // there: the job reads them, and their hits take their places.
    PathList walk;
    // As SearchOutcome::chineseNames, of the folders answered.
    bool chineseNames = false;
};

class FolderIndex {
public:
    virtual ~FolderIndex() = default;
    // The folder list of `root` (no trailing "/"), as a scan gives it, into
    // `folders` when set; with `query`, the hits of the whole tree to
    // `hits`, in a walk's order. Nothing reaches `hits` unless Done.
    virtual IndexAnswer scan(const QByteArray &root, PathList *folders, const SearchQuery *query,
                             const HitSink &hits) = 0;
    // The hits of `query` in each of `folders` alone, in their order; the
    // folders it does not hold go into the answer's `walk`, their hits left
    // out.
    virtual IndexAnswer search(const PathList &folders, const SearchQuery &query, const HitSink &hits) = 0;
};

// The index jobs ask before walking; none by default.
void setFolderIndex(std::shared_ptr<FolderIndex> index);
std::shared_ptr<FolderIndex> folderIndex();

} // namespace kestrune
