// A root held in the user's index, read folder by folder (see
// StoredFolders): what `kestrune search` and `kestrune index` check a root
// against without loading it whole.
#include "index/index.h"
#include "index/statement.h"

#include <mutex>
#include <optional>

namespace kestrune {

using namespace indexdb;

namespace {

// A root's rows read one at a time through a connection of their own, in
// one read transaction: the same state of the file throughout, and pages
// found again without asking the file each time.
class DiskFolders final : public StoredFolders {
public:
    DiskFolders(sqlite3 *db, QByteArray root, std::int64_t id, std::int64_t written)
        : m_db(db), m_root(std::move(root)), m_id(id), m_written(written)
    {
        m_find.emplace(db, "SELECT mtime, ctime, inode, device, taken, subfolders, files, links, names"
                           " FROM folders WHERE root = ?1 AND path = ?2");
    }
    ~DiskFolders() override
    {
        m_find.reset();
        exec(m_db, "COMMIT");
        sqlite3_close_v2(m_db);
    }
    bool begin() const { return m_find->ok() && exec(m_db, "BEGIN"); }

    std::int64_t writtenNs() const override { return m_written; }

    std::int64_t count() override
    {
        std::lock_guard lock(m_mutex);
        Statement rows(m_db, "SELECT count(*) FROM folders WHERE root = ?1");
        if (!rows.ok())
            return -1;
        rows.bind(1, m_id);
        return rows.step() == SQLITE_ROW ? rows.integer(0) : -1;
    }

    bool find(const QByteArray &path, StoredFolder *out) override
    {
        std::lock_guard lock(m_mutex);
        Statement &find = *m_find;
        find.bind(1, m_id);
        find.bind(2, below(m_root, path));
        bool found = false;
        if (find.step() == SQLITE_ROW) {
            out->path = path;
            out->stamp = FolderStamp{find.integer(0), find.integer(1), std::uint64_t(find.integer(2)),
                                     std::uint64_t(find.integer(3))};
            out->takenNs = find.integer(4);
            out->subfolders = std::uint32_t(find.integer(5));
            out->files = std::uint32_t(find.integer(6));
            out->links = std::uint32_t(find.integer(7));
            const QByteArrayView names = find.view(8);
            // A row that does not hold what it says counts as none: its
            // folder is read again.
            QByteArray once;
            found = checkRow(below(m_root, path), names, &out->subfolders, out->files, out->links, &once);
            if (found)
                out->names = once.isEmpty() ? names.toByteArray() : once;
        }
        find.reset();
        return found;
    }

    bool eachStamp(const std::function<void(const FolderRow &, const FolderStamp &, std::int64_t)> &row) override
    {
        std::lock_guard lock(m_mutex);
        Statement rows(m_db, "SELECT path, mtime, ctime, inode, device, taken, subfolders, files, links, names"
                             " FROM folders WHERE root = ?1");
        if (!rows.ok())
            return false;
        rows.bind(1, m_id);
        int rc;
        while ((rc = rows.step()) == SQLITE_ROW) {
            FolderRow f;
            f.below = rows.view(0);
            f.subfolders = std::uint32_t(rows.integer(6));
            f.files = std::uint32_t(rows.integer(7));
            f.links = std::uint32_t(rows.integer(8));
            f.names = rows.view(9);
            row(f,
                FolderStamp{rows.integer(1), rows.integer(2), std::uint64_t(rows.integer(3)),
                            std::uint64_t(rows.integer(4))},
                rows.integer(5));
        }
        return rc == SQLITE_DONE;
    }

    int eachCandidate(const std::vector<std::string> &grams, const std::function<void(const FolderRow &)> &row) override
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::int64_t> found;
        const int narrowed = candidateIds(m_db, grams, &found);
        if (narrowed <= 0)
            return narrowed;
        qsizetype dropped = 0;
        return candidatesIn(m_db, m_id, found, row, &dropped);
    }

private:
    sqlite3 *m_db;
    QByteArray m_root;
    std::int64_t m_id;
    std::int64_t m_written;
    std::mutex m_mutex;
    std::optional<Statement> m_find;
};

} // namespace

std::unique_ptr<StoredFolders> DiskIndex::folders(const QByteArray &root, QString *note)
{
    std::lock_guard lock(m_mutex);
    std::int64_t written = 0;
    const std::int64_t id = useRoot(root, &written, note);
    if (id < 0)
        return nullptr;
    // The file was checked as ours by open(): the second connection only reads it.
    sqlite3 *reader = nullptr;
    if (sqlite3_open_v2(m_path.constData(), &reader,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, nullptr)
        != SQLITE_OK) {
        sqlite3_close_v2(reader);
        return nullptr;
    }
    sqlite3_busy_timeout(reader, 10000);
    exec(reader, "PRAGMA cache_size=-1024");
    auto stored = std::make_unique<DiskFolders>(reader, root, id, written);
    if (!stored->begin())
        return nullptr;
    return stored;
}

} // namespace kestrune
