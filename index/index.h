// The user's index on disk: the listings of every root scanned or searched,
// kept between processes in one SQLite file of the user's.
#pragma once

#include "search/source.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

#include <sys/types.h>

struct sqlite3;

namespace kestrune {

class DiskIndex final : public ListingSource {
public:
    // The index file at `path` (made with its folder when missing, mode
    // 0600). Nothing is opened before the first call.
    explicit DiskIndex(QByteArray path);
    ~DiskIndex() override;

    // $XDG_CACHE_HOME/kestrune/index.sqlite (default ~/.cache); empty when
    // there is no home to put it in.
    static QByteArray standardPath();

    QString describe() const override;
    bool load(const QByteArray &root, StoredRoot *out, QString *note) override;
    bool store(const RootChanges &changes, QString *note) override;
    std::unique_ptr<RootWriter> writeInParts(const QByteArray &root, bool whole, std::int64_t walkedNs,
                                             QString *note) override;
    bool forget(const QByteArray &root, QString *note) override;
    bool usable() override;
    std::unique_ptr<StoredFolders> folders(const QByteArray &root, QString *note) override;
    bool eachFolder(const QByteArray &root, std::int64_t *writtenNs, const std::function<void(const FolderRow &)> &row,
                    QString *note) override;
    int eachCandidate(const QByteArray &root, const std::vector<std::string> &grams, std::int64_t *writtenNs,
                      qsizetype *unheld, const std::function<void(const FolderRow &)> &row, QString *note) override;

    // Past this many folders that may hold a hit, every row is read instead.
    static constexpr std::size_t kMostCandidates = 4096;

    // Roots not used for this long are dropped when the file is opened.
    static constexpr std::int64_t kUnusedNs = 90LL * 24 * 3600 * 1'000'000'000;

    const QByteArray &path() const { return m_path; }
    // Whether the file now at path() is the one written and holds `root`
    // whole: it may have been moved or replaced meanwhile. False with `why`.
    bool holds(const QByteArray &root, QString *why);
    // When the file was set aside as unusable, what it became (for tests).
    QByteArray setAsidePath() const;

private:
    bool open(QString *note);
    QString safeFolder() const;
    void close();
    void setAsideDamaged(QString *note);
    std::int64_t rootId(const QByteArray &root, std::int64_t *writtenNs);
    // Opens the file and marks the root used now; its id, or -1.
    std::int64_t useRoot(const QByteArray &root, std::int64_t *writtenNs, QString *note);
    // The write steps; m_mutex held.
    bool writing(QString *note, const std::function<bool(QString *why)> &body);
    bool apply(std::int64_t id, const QByteArray &root, const RootChanges &changes, bool clearFirst);
    bool dropParts(const QByteArray &root);
    QString notHeld(const QByteArray &root) const;
    void noteDropped(const QByteArray &root, qsizetype rows, QString *note) const;
    // How many folders the rows of root `id` name without holding them.
    qsizetype countUnheld(std::int64_t id);

    class PartWriter;

    QByteArray m_path;
    std::mutex m_mutex;
    sqlite3 *m_db = nullptr;
    bool m_failed = false;     // could not be made at all: no index this process
    dev_t m_device = 0;        // the file opened, as it was when opened
    ino_t m_inode = 0;
    QByteArray m_setAside;
};

// The user's index for this process, shared by the dialog and the command
// line; null when there is no place for it.
std::shared_ptr<DiskIndex> userIndex();
// Puts the user's index first among the listing sources of the process.
void useUserIndex();

} // namespace kestrune
