// The words the engine's parts share: a query, where hits go, a folder's
// stamp, the folder interface, a running job's progress, what is remembered.
// A leaf: it includes no other header of the engine but paths.h.
#pragma once

#include "search/paths.h"

#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace kestrune {

struct SearchQuery {
    // Matched as "*" + text + "*." + extension, ignoring case; a text
    // without "*" or "?" must then also stand in the name as itself.
    QString text;
    QStringList extensions; // a name is a hit by any one of them; lower-cased by the engine
    bool pinyin = false;    // also find Chinese names by the text typed as pinyin
};

// The extensions typed in one box ("dwg;dxf", "dwg, dxf", "dwg dxf"): split at
// ";", "," and white space, each without one leading dot. A box holding none
// gives the one empty extension, so that it finds what it found before.
QStringList extensionsFromText(const QString &typed);

// Receives each hit, in order; the bytes are valid only during the call.
using HitSink = std::function<void(QByteArrayView hit)>;

// What tells that a folder changed: a listing is reused only while its
// folder's stamp is the same.
struct FolderStamp {
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
    bool operator==(const FolderStamp &) const = default;
};

// The folder interface the scan and search stand on. The real one uses
// open/getdents64 and the entry types; tests inject one that fails.
class FolderSystem {
public:
    virtual ~FolderSystem() = default;
    // Subfolder names of `path` (not links, not "." or ".."), in any order.
    // False when the folder cannot be opened or listed.
    virtual bool listSubfolders(const QByteArray &path, QList<QByteArray> *names) = 0;

    // 0 when `path` opens as a folder (the root of a scan), else the errno.
    // The default asks the real file system.
    virtual int openError(const QByteArray &path);
    // Names of the files of `path` (regular files and links to them), in any
    // order. False when the folder cannot be opened or listed. The default
    // reads the real folder, so a test double fails only where it means to.
    virtual bool listFiles(const QByteArray &path, QList<QByteArray> *names);
    // The folder's stamp, taken before it is listed; false when there is
    // none (its listings are then never reused). The default asks the real
    // file system.
    virtual bool stamp(const QByteArray &path, FolderStamp *out);
};

std::unique_ptr<FolderSystem> makeRealFolderSystem();

// How far a running scan or search got, readable from any thread while it
// runs: folders read so far, and the reads waiting longest.
class WorkProgress {
public:
    qsizetype foldersRead() const { return m_read.load(std::memory_order_relaxed); }
    // Of those, the ones whose remembered listing was still good.
    qsizetype foldersReused() const { return m_reused.load(std::memory_order_relaxed); }
    // The folder whose read has waited longest, and since when (ms of a
    // steady clock, as QDeadlineTimer's); false when no read is waiting.
    bool oldestRead(QByteArray *path, qint64 *sinceMs) const;

    // For the engine.
    void addRead() { m_read.fetch_add(1, std::memory_order_relaxed); }
    void addReused() { m_reused.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t beginRead(const QByteArray &path);
    void endRead(std::uint64_t token);

private:
    std::atomic<qsizetype> m_read{0};
    std::atomic<qsizetype> m_reused{0};
    mutable std::mutex m_mutex;
    std::uint64_t m_next = 1;
    std::map<std::uint64_t, std::pair<QByteArray, qint64>> m_reads; // oldest first
};

// The listings kept for later scans and searches, for the life of the
// loaded component.
struct RememberedUsage {
    qsizetype folders = 0;
    qsizetype nameBytes = 0; // the names' own bytes
    qsizetype heldBytes = 0; // what holding them takes, per-folder records included
};
RememberedUsage rememberedListings();
void forgetListings();

} // namespace kestrune
