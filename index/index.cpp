#include "index/index.h"

#include "index/statement.h"
#include "search/stamps.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune {

using namespace indexdb;

namespace {

// The file's own marks: a file without them is not ours, whatever it holds.
constexpr int kApplicationId = 0x4b535458; // "KSTX"
// 2: folder ids and the name index. A file of an earlier layout is built anew.
constexpr int kSchemaVersion = 2;

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS roots("
    " id INTEGER PRIMARY KEY, path BLOB NOT NULL UNIQUE,"
    " written INTEGER NOT NULL, used INTEGER NOT NULL,"
    // How many folders the held ones name without holding them; NULL
    // until asked for since the last write.
    " unheld INTEGER);"
    // One row per folder, its names in one blob; the path is kept below
    // the root ("" for the root itself). The id is the folder's in the
    // name index.
    "CREATE TABLE IF NOT EXISTS folders("
    " root INTEGER NOT NULL, path BLOB NOT NULL, id INTEGER NOT NULL,"
    " mtime INTEGER NOT NULL, ctime INTEGER NOT NULL, inode INTEGER NOT NULL, device INTEGER NOT NULL,"
    " taken INTEGER NOT NULL, subfolders INTEGER NOT NULL, files INTEGER NOT NULL, links INTEGER NOT NULL,"
    " names BLOB NOT NULL, PRIMARY KEY(root, path)) WITHOUT ROWID;"
    "CREATE UNIQUE INDEX IF NOT EXISTS folders_id ON folders(id);"
    // Each folder's file names as trigrams, by folder id: positions and
    // the text itself are not kept (the matcher confirms each candidate).
    "CREATE VIRTUAL TABLE IF NOT EXISTS grams USING fts5(text, tokenize='trigram case_sensitive 1',"
    " content='', detail='none', columnsize=0);";

} // namespace

DiskIndex::DiskIndex(QByteArray path) : m_path(std::move(path)) {}

DiskIndex::~DiskIndex()
{
    close();
}

QByteArray DiskIndex::standardPath()
{
    QByteArray cache = qgetenv("XDG_CACHE_HOME");
    if (cache.isEmpty() || !cache.startsWith('/')) {
        const QByteArray home = qgetenv("HOME");
        if (home.isEmpty())
            return {};
        cache = home + "/.cache";
    }
    return cache + "/kestrune/index.sqlite";
}

QString DiskIndex::describe() const
{
    return QStringLiteral("index %1").arg(QString::fromLocal8Bit(m_path));
}

QByteArray DiskIndex::setAsidePath() const
{
    return m_setAside;
}

void DiskIndex::close()
{
    if (m_db)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

// Opens the file, setting aside one that is not ours or fails its check.
bool DiskIndex::open(QString *note)
{
    if (m_db)
        return true;
    if (m_failed || m_path.isEmpty())
        return false;
    auto fail = [&](const QString &why) {
        m_failed = true;
        if (note)
            *note = QStringLiteral("kestrune: the %1 cannot be used (%2); working without it").arg(describe(), why);
        close();
        return false;
    };
    {
        const QString unsafe = safeFolder();
        if (!unsafe.isEmpty())
            return fail(unsafe);
    }

    // Moves the file (and its journal) out of the way, keeping it to be
    // looked at.
    auto setAside = [&](const QString &why) {
        // A name of its own, also when another was set aside in the same second.
        const QByteArray stem = m_path + ".set-aside-" + QByteArray::number(folders::nowNs() / 1'000'000'000);
        QByteArray aside = stem;
        struct stat taken;
        for (int n = 1; ::lstat(aside.constData(), &taken) == 0 && n < 1000; ++n)
            aside = stem + '-' + QByteArray::number(n);
        if (::rename(m_path.constData(), aside.constData()) != 0)
            return false;
        for (const char *suffix : {"-wal", "-shm"}) {
            const QByteArray from = m_path + suffix;
            if (::rename(from.constData(), (aside + suffix).constData()) != 0 && errno != ENOENT)
                ::unlink(from.constData());
        }
        m_setAside = aside;
        if (note) {
            *note = QStringLiteral("kestrune: the %1 %2; set aside as %3, it is built anew")
                        .arg(describe(), why, QString::fromLocal8Bit(aside));
        }
        return true;
    };

    for (int attempt = 0; attempt < 2; ++attempt) {
        struct stat st;
        if (::lstat(m_path.constData(), &st) == 0) {
            QString why;
            if (!S_ISREG(st.st_mode))
                why = QStringLiteral("is not a regular file");
            else if (st.st_uid != ::geteuid())
                why = QStringLiteral("belongs to another user (uid %1)").arg(st.st_uid);
            if (!why.isEmpty() && !setAside(why))
                return fail(why);
        }
        // Made here, not by SQLite, so that it is the user's alone and no
        // FIFO or link put in its place meanwhile is followed or waited on.
        const int fd = ::open(m_path.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0)
            return fail(QString::fromLocal8Bit(std::strerror(errno)));
        const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
        if (regular && (st.st_mode & 07777) != 0600)
            ::fchmod(fd, 0600);
        ::close(fd);
        if (!regular)
            return fail(QStringLiteral("it changed while being opened"));
        m_device = st.st_dev;
        m_inode = st.st_ino;
        const bool fresh = st.st_size == 0;

        const int rc = sqlite3_open_v2(m_path.constData(), &m_db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                                       nullptr);
        if (rc != SQLITE_OK)
            return fail(sqliteText(m_db));
        sqlite3_busy_timeout(m_db, 10000);
        QString broken;
        if (!fresh) {
            Statement id(m_db, "PRAGMA application_id");
            Statement version(m_db, "PRAGMA user_version");
            if (!id.ok() || id.step() != SQLITE_ROW || id.integer(0) != kApplicationId) {
                broken = QStringLiteral("is no index of ours");
            } else if (!version.ok() || version.step() != SQLITE_ROW || version.integer(0) != kSchemaVersion) {
                const std::int64_t was = version.integer(0);
                if (was > 0 && was < kSchemaVersion && attempt == 0) {
                    // Ours, of an earlier layout: nothing in it is kept
                    // (it is rebuilt by the next walk), nor set aside.
                    id.reset();
                    version.reset();
                    close();
                    for (const char *suffix : {"", "-wal", "-shm"})
                        ::unlink((m_path + suffix).constData());
                    if (note) {
                        *note = QStringLiteral("kestrune: the %1 had an earlier layout (version %2); it is built anew")
                                    .arg(describe())
                                    .arg(was);
                    }
                    continue;
                }
                broken = QStringLiteral("has another layout (version %1)").arg(was);
            }
            // The header and the layout are looked at, not every page: that
            // would read the whole file on every start. Damage found later,
            // in a read or a write, sets the file aside then.
            if (broken.isEmpty()) {
                Statement tables(m_db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table'"
                                       " AND name IN ('roots', 'folders', 'grams')");
                if (!tables.ok() || tables.step() != SQLITE_ROW || tables.integer(0) != 3)
                    broken = QStringLiteral("failed its check");
            }
        }
        // Pages large enough that a folder's names seldom spill into pages
        // of their own (set only before the file has its first table).
        if (broken.isEmpty() && fresh)
            exec(m_db, "PRAGMA page_size=16384");
        if (broken.isEmpty()
            && exec(m_db, "PRAGMA journal_mode=WAL") && exec(m_db, "PRAGMA synchronous=NORMAL")
            // A small page cache: a large write goes to the journal as it
            // grows, and the process stays small.
            && exec(m_db, "PRAGMA cache_size=-1024")
            && exec(m_db, kSchema)
            // Marked once, when made: each mark is a write.
            && (!fresh
                || (exec(m_db, QByteArray("PRAGMA application_id=" + QByteArray::number(kApplicationId)).constData())
                    && exec(m_db, QByteArray("PRAGMA user_version=" + QByteArray::number(kSchemaVersion)).constData())))) {
            // Roots no one asked for in a long time go.
            // Looked for first: most opens find none, and write nothing.
            Statement oldRoots(m_db, "DELETE FROM roots WHERE used < ?1");
            Statement anyOld(m_db, "SELECT 1 FROM roots WHERE used < ?1 LIMIT 1");
            const std::int64_t before = folders::nowNs() - kUnusedNs;
            anyOld.bind(1, before);
            const bool some = anyOld.ok() && anyOld.step() == SQLITE_ROW;
            anyOld.reset();
            if (some && oldRoots.ok() && exec(m_db, "BEGIN IMMEDIATE")) {
                const bool gone = dropFolders(m_db, "root IN (SELECT id FROM roots WHERE used < ?1)",
                                              [&](Statement &s) { s.bind(1, before); });
                oldRoots.bind(1, before);
                exec(m_db, gone && oldRoots.step() == SQLITE_DONE ? "COMMIT" : "ROLLBACK");
            }
            return true;
        }
        if (broken.isEmpty())
            broken = QStringLiteral("failed its check (%1)").arg(sqliteText(m_db));
        close();
        if (!setAside(broken))
            return fail(broken);
    }
    return fail(QStringLiteral("it cannot be built anew"));
}

// The root's id and when it was written; -1 when the index does not hold it.
std::int64_t DiskIndex::rootId(const QByteArray &root, std::int64_t *writtenNs)
{
    Statement find(m_db, "SELECT id, written FROM roots WHERE path = ?1");
    if (!find.ok())
        return -1;
    find.bind(1, root);
    if (find.step() != SQLITE_ROW)
        return -1;
    if (writtenNs)
        *writtenNs = find.integer(1);
    return find.integer(0);
}

std::int64_t DiskIndex::useRoot(const QByteArray &root, std::int64_t *writtenNs, QString *note)
{
    if (!open(note))
        return -1;
    const std::int64_t id = rootId(root, writtenNs);
    if (id < 0)
        return -1;
    // At most once an hour: a root is dropped only after months unused,
    // and a search that writes nothing costs no write.
    Statement used(m_db, "UPDATE roots SET used = ?1 WHERE id = ?2 AND used < ?3");
    if (used.ok()) {
        const std::int64_t now = kestrune::folders::nowNs();
        used.bind(1, now);
        used.bind(2, id);
        used.bind(3, now - 3600LL * 1'000'000'000);
        used.step();
    }
    return id;
}

bool DiskIndex::load(const QByteArray &root, StoredRoot *out, QString *note)
{
    std::lock_guard lock(m_mutex);
    std::int64_t written = 0;
    const std::int64_t id = useRoot(root, &written, note);
    if (id < 0)
        return false;
    out->root = root;
    out->writtenNs = written;
    out->records.clear();
    out->bytes.clear();
    Statement rows(m_db, "SELECT path, mtime, ctime, inode, device, taken, subfolders, files, links, names"
                         " FROM folders WHERE root = ?1");
    if (!rows.ok())
        return false;
    rows.bind(1, id);
    // Straight into one block: a folder's path below the root, then its
    // names. Never larger than the file.
    std::size_t room = 0;
    for (const char *suffix : {"", "-wal"}) {
        struct stat st;
        if (::stat((m_path + suffix).constData(), &st) == 0 && st.st_size > 0)
            room += std::size_t(st.st_size);
    }
    out->bytes.reserve(room);
    out->records.reserve(room / 4); // a row takes more than a quarter of its record in the file
    QByteArray once;
    qsizetype dropped = 0;
    int rc;
    while ((rc = rows.step()) == SQLITE_ROW) {
        StoredRoot::Folder f;
        f.stamp = FolderStamp{rows.integer(1), rows.integer(2), std::uint64_t(rows.integer(3)),
                              std::uint64_t(rows.integer(4))};
        f.takenNs = rows.integer(5);
        f.subfolders = std::uint32_t(rows.integer(6));
        f.files = std::uint32_t(rows.integer(7));
        f.links = std::uint32_t(rows.integer(8));
        const QByteArrayView rel = rows.view(0);
        QByteArrayView names = rows.view(9);
        // A row that does not hold what it says, or names what no folder
        // can hold, is left out: its folder is read again.
        if (!checkRow(rel, names, &f.subfolders, f.files, f.links, &once)) {
            ++dropped;
            continue;
        }
        if (!once.isEmpty())
            names = once;
        f.at = out->bytes.size();
        f.pathSize = std::uint32_t(rel.size());
        f.namesSize = std::uint32_t(names.size());
        out->bytes.append(rel.data(), std::size_t(rel.size()));
        out->bytes.append(names.data(), std::size_t(names.size()));
        out->add(f);
    }
    if (rc != SQLITE_DONE) {
        out->records.clear();
        out->bytes.clear();
        if (isCorruption(rc))
            setAsideDamaged(note);
        return false;
    }
    if (dropped)
        noteDropped(root, dropped, note);
    return true;
}

void DiskIndex::noteDropped(const QByteArray &root, qsizetype rows, QString *note) const
{
    if (note && note->isEmpty()) {
        *note = QStringLiteral("kestrune: the %1 held %2 folder(s) of %3 with names no folder can hold; "
                               "they are read again")
                    .arg(describe())
                    .arg(rows)
                    .arg(QString::fromLocal8Bit(root));
    }
}

bool DiskIndex::eachFolder(const QByteArray &root, std::int64_t *writtenNs,
                           const std::function<void(const FolderRow &)> &row, QString *note)
{
    std::lock_guard lock(m_mutex);
    std::int64_t written = 0;
    const std::int64_t id = useRoot(root, &written, note);
    if (id < 0)
        return false;
    if (writtenNs)
        *writtenNs = written;
    Statement rows(m_db, "SELECT path, subfolders, files, links, names FROM folders WHERE root = ?1");
    if (!rows.ok())
        return false;
    rows.bind(1, id);
    QByteArray once;
    qsizetype dropped = 0;
    int rc;
    while ((rc = rows.step()) == SQLITE_ROW) {
        FolderRow f;
        f.subfolders = std::uint32_t(rows.integer(1));
        f.files = std::uint32_t(rows.integer(2));
        f.links = std::uint32_t(rows.integer(3));
        f.below = rows.view(0);
        f.names = rows.view(4);
        // Checked as load() checks it.
        if (!checkRow(f.below, f.names, &f.subfolders, f.files, f.links, &once)) {
            ++dropped;
            continue;
        }
        if (!once.isEmpty())
            f.names = once;
        row(f);
    }
    if (rc != SQLITE_DONE) {
        if (isCorruption(rc))
            setAsideDamaged(note);
        return false;
    }
    if (dropped)
        noteDropped(root, dropped, note);
    return true;
}

// Damage found while reading or writing: the file is set aside, and the
// next open starts anew.
void DiskIndex::setAsideDamaged(QString *note)
{
    close();
    const QByteArray stem = m_path + ".set-aside-" + QByteArray::number(folders::nowNs() / 1'000'000'000);
    QByteArray aside = stem;
    struct stat taken;
    for (int n = 1; ::lstat(aside.constData(), &taken) == 0 && n < 1000; ++n)
        aside = stem + '-' + QByteArray::number(n);
    if (::rename(m_path.constData(), aside.constData()) == 0) {
        m_setAside = aside;
        for (const char *suffix : {"-wal", "-shm"})
            ::unlink((m_path + suffix).constData());
    }
    if (note)
        *note = QStringLiteral("kestrune: the %1 is damaged; set aside as %2, it is built anew")
                    .arg(describe(), QString::fromLocal8Bit(aside));
}

// Runs `body` in one write transaction: all of it or nothing. `body` may
// set the note itself when it fails for a reason of its own.
bool DiskIndex::writing(QString *note, const std::function<bool(QString *)> &body)
{
    if (!open(note))
        return false;
    if (!exec(m_db, "BEGIN IMMEDIATE")) {
        if (note)
            *note = QStringLiteral("kestrune: the %1 is busy (%2); not updated").arg(describe(), sqliteText(m_db));
        return false;
    }
    QString why;
    if (body(&why) && exec(m_db, "COMMIT"))
        return true;
    const int code = sqlite3_errcode(m_db);
    if (note) {
        *note = why.isEmpty() ? QStringLiteral("kestrune: the %1 could not be updated (%2)").arg(describe(), sqliteText(m_db))
                              : why;
    }
    exec(m_db, "ROLLBACK");
    if (why.isEmpty() && isCorruption(code))
        setAsideDamaged(note);
    return false;
}

// Writes `changes` under the root `id` (at `root`), in the transaction under
// way; `clearFirst`: the root's folders go first.
bool DiskIndex::apply(std::int64_t id, const QByteArray &root, const RootChanges &changes, bool clearFirst)
{
    bool ok = true;
    if (clearFirst)
        ok = dropFolders(m_db, "root = ?1", [&](Statement &s) { s.bind(1, id); });
    {
        // What was known of the folders it names and does not hold.
        Statement unknown(m_db, "UPDATE roots SET unheld = NULL WHERE id = ?1");
        unknown.bind(1, id);
        ok = ok && unknown.ok() && unknown.step() == SQLITE_DONE;
    }
    // Deletes each of `paths`; with `trees`, with every folder below it: a
    // path that starts with it and "/" ("0" is the byte after "/").
    auto dropEach = [&](const std::vector<QByteArray> &paths, bool trees) {
        if (!ok || paths.empty())
            return;
        for (const QByteArray &path : paths) {
            if (!ok)
                break;
            const QByteArray rel = below(root, path);
            if (trees && rel.isEmpty())
                continue; // never the root so: a walk that cannot open it stores nothing
            ok = dropFolders(m_db, trees ? "root = ?1 AND (path = ?2 OR (path > ?3 AND path < ?4))"
                                         : "root = ?1 AND path = ?2",
                             [&](Statement &drop) {
                                 drop.bind(1, id);
                                 drop.bind(2, rel);
                                 if (trees) {
                                     drop.bind(3, rel + '/');
                                     drop.bind(4, rel + '0');
                                 }
                             });
        }
    };
    // Before the folders listed anew: a tree dropped never takes one of them with it.
    dropEach(changes.removedTrees, true);
    if (ok) {
        Statement put(m_db, "INSERT OR REPLACE INTO folders(root, path, mtime, ctime, inode, device, taken,"
                            " subfolders, files, links, names, id) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
        Statement was(m_db, "SELECT id, subfolders, files, links, names FROM folders WHERE root = ?1 AND path = ?2");
        Statement last(m_db, "SELECT coalesce(max(id), 0) FROM folders");
        Grams grams(m_db);
        ok = put.ok() && was.ok() && grams.ok() && last.ok() && last.step() == SQLITE_ROW;
        std::int64_t next = ok ? last.integer(0) + 1 : 0;
        // In key order: each row lands beside the last, and the page cache
        // stays small however large the write.
        std::vector<std::pair<QByteArray, const StoredFolder *>> rows;
        rows.reserve(changes.changed.size());
        for (const StoredFolder &f : changes.changed)
            rows.emplace_back(below(root, f.path), &f);
        std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        for (const auto &[rel, folder] : rows) {
            if (!ok)
                break;
            const StoredFolder &f = *folder;
            // A folder listed again keeps its id; its old names leave the name index.
            std::int64_t folderId = next;
            was.bind(1, id);
            was.bind(2, rel);
            if (was.step() == SQLITE_ROW) {
                folderId = was.integer(0);
                ok = grams.remove(folderId, was.view(4), std::uint32_t(was.integer(1)), std::uint32_t(was.integer(2)),
                                  std::uint32_t(was.integer(3)));
            } else {
                ++next;
            }
            was.reset();
            ok = ok && grams.add(folderId, f.names, f.subfolders, f.files, f.links);
            put.bind(12, folderId);
            put.bind(1, id);
            put.bind(2, rel);
            put.bind(3, f.stamp.mtimeNs);
            put.bind(4, f.stamp.ctimeNs);
            put.bind(5, std::int64_t(f.stamp.inode));
            put.bind(6, std::int64_t(f.stamp.device));
            put.bind(7, f.takenNs);
            put.bind(8, std::int64_t(f.subfolders));
            put.bind(9, std::int64_t(f.files));
            put.bind(10, std::int64_t(f.links));
            put.bind(11, f.names);
            ok = ok && put.step() == SQLITE_DONE;
            put.reset();
        }
    }
    dropEach(changes.removed, false);
    return ok;
}

bool DiskIndex::store(const RootChanges &changes, QString *note)
{
    std::lock_guard lock(m_mutex);
    return writing(note, [&](QString *why) {
        // Changes alone never make a root held: they would be all of it.
        Statement upsert(m_db, changes.whole ? "INSERT INTO roots(path, written, used) VALUES(?1, ?2, ?3)"
                                               " ON CONFLICT(path) DO UPDATE SET written = ?2, used = ?3"
                                             : "UPDATE roots SET written = ?2, used = ?3 WHERE path = ?1");
        if (!upsert.ok())
            return false;
        upsert.bind(1, changes.root);
        upsert.bind(2, changes.walkedNs);
        upsert.bind(3, folders::nowNs());
        if (upsert.step() != SQLITE_DONE)
            return false;
        const std::int64_t id = rootId(changes.root, nullptr);
        if (id < 0) {
            *why = notHeld(changes.root);
            return false;
        }
        // A whole write ends any write of the root in parts that never did.
        return (!changes.whole || dropParts(changes.root)) && apply(id, changes.root, changes, changes.whole);
    });
}

QString DiskIndex::notHeld(const QByteArray &root) const
{
    return QStringLiteral("kestrune: the %1 no longer holds %2; not updated").arg(describe(), QString::fromLocal8Bit(root));
}

// A root being written in parts is kept under its path, a NUL byte (which
// no path holds) and a mark of the writer: no one looks it up as the root
// until the last part renames it.
namespace {

QByteArray partsPrefix(const QByteArray &root)
{
    return root + '\0';
}

} // namespace

// Deletes the roots being written in parts under `root` (a writer that
// died, or one this write takes over), in the transaction under way.
bool DiskIndex::dropParts(const QByteArray &root)
{
    auto bind = [&](Statement &s) {
        s.bind(1, partsPrefix(root));
        s.bind(2, root + '\1');
    };
    if (!dropFolders(m_db, "root IN (SELECT id FROM roots WHERE path > ?1 AND path < ?2)", bind))
        return false;
    Statement roots(m_db, "DELETE FROM roots WHERE path > ?1 AND path < ?2");
    if (!roots.ok())
        return false;
    bind(roots);
    return roots.step() == SQLITE_DONE;
}

class DiskIndex::PartWriter final : public RootWriter {
public:
    PartWriter(DiskIndex &index, QByteArray root, QByteArray mark, std::int64_t id, std::int64_t walkedNs)
        : m_index(index), m_root(std::move(root)), m_mark(std::move(mark)), m_id(id), m_walkedNs(walkedNs)
    {
    }

    bool add(const RootChanges &part, QString *note) override
    {
        std::lock_guard lock(m_index.m_mutex);
        return m_index.writing(note, [&](QString *why) {
            if (!ours(why))
                return false;
            return m_index.apply(m_id, m_root, part, false);
        });
    }

    bool finish(QString *note) override
    {
        std::lock_guard lock(m_index.m_mutex);
        // The parts' pages go into the file itself and the log starts
        // again, unless someone reads it now: a large write does not leave
        // its log beside the file, nor wait on a reader.
        const auto checkpoint = qScopeGuard([this] {
            if (!m_index.m_db)
                return;
            sqlite3_busy_timeout(m_index.m_db, 0);
            sqlite3_wal_checkpoint_v2(m_index.m_db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
            sqlite3_busy_timeout(m_index.m_db, 10000);
        });
        return m_index.writing(note, [&](QString *why) {
            if (!ours(why))
                return false;
            // What was held of the root before goes; this write is the root now.
            if (!dropFolders(m_index.m_db, "root IN (SELECT id FROM roots WHERE path = ?1)",
                             [&](Statement &s) { s.bind(1, m_root); }))
                return false;
            Statement oldRoot(m_index.m_db, "DELETE FROM roots WHERE path = ?1");
            Statement done(m_index.m_db, "UPDATE roots SET path = ?1, written = ?2, used = ?3, unheld = NULL WHERE id = ?4");
            if (!oldRoot.ok() || !done.ok())
                return false;
            oldRoot.bind(1, m_root);
            done.bind(1, m_root);
            done.bind(2, m_walkedNs);
            done.bind(3, folders::nowNs());
            done.bind(4, m_id);
            return oldRoot.step() == SQLITE_DONE && done.step() == SQLITE_DONE;
        });
    }

private:
    // Whether the root being written is still this writer's.
    bool ours(QString *why)
    {
        Statement mine(m_index.m_db, "SELECT 1 FROM roots WHERE id = ?1 AND path = ?2");
        if (!mine.ok())
            return false;
        mine.bind(1, m_id);
        mine.bind(2, m_mark);
        if (mine.step() == SQLITE_ROW)
            return true;
        *why = QStringLiteral("kestrune: the %1: %2 was written anew by another process meanwhile; left to it")
                   .arg(m_index.describe(), QString::fromLocal8Bit(m_root));
        return false;
    }

    DiskIndex &m_index;
    QByteArray m_root;
    QByteArray m_mark;
    std::int64_t m_id;
    std::int64_t m_walkedNs;
};

std::unique_ptr<RootWriter> DiskIndex::writeInParts(const QByteArray &root, bool whole, std::int64_t walkedNs,
                                                    QString *note)
{
    std::lock_guard lock(m_mutex);
    const QByteArray mark = partsPrefix(root) + QByteArray::number(qint64(walkedNs)) + '.'
                            + QByteArray::number(qint64(::getpid()));
    std::int64_t id = -1;
    const bool begun = writing(note, [&](QString *why) {
        if (!dropParts(root))
            return false;
        if (whole) {
            Statement add(m_db, "INSERT INTO roots(path, written, used) VALUES(?1, ?2, ?3)");
            if (!add.ok())
                return false;
            add.bind(1, mark);
            add.bind(2, walkedNs);
            add.bind(3, folders::nowNs());
            if (add.step() != SQLITE_DONE)
                return false;
            id = sqlite3_last_insert_rowid(m_db);
            return true;
        }
        // Changes to what is held: the root is not held while they are
        // written, and the last part gives it back.
        id = rootId(root, nullptr);
        if (id < 0) {
            *why = notHeld(root);
            return false;
        }
        Statement rename(m_db, "UPDATE roots SET path = ?1 WHERE id = ?2");
        if (!rename.ok())
            return false;
        rename.bind(1, mark);
        rename.bind(2, id);
        return rename.step() == SQLITE_DONE;
    });
    if (!begun)
        return nullptr;
    return std::make_unique<PartWriter>(*this, root, mark, id, walkedNs);
}

bool DiskIndex::forget(const QByteArray &root, QString *note)
{
    std::lock_guard lock(m_mutex);
    if (!open(note))
        return false;
    const std::int64_t id = rootId(root, nullptr);
    if (!exec(m_db, "BEGIN IMMEDIATE"))
        return false;
    // A write of it in parts that never ended goes too.
    bool ok = dropParts(root);
    if (id < 0) {
        exec(m_db, ok ? "COMMIT" : "ROLLBACK");
        return false;
    }
    Statement roots(m_db, "DELETE FROM roots WHERE id = ?1");
    ok = ok && roots.ok() && dropFolders(m_db, "root = ?1", [&](Statement &s) { s.bind(1, id); });
    if (ok) {
        roots.bind(1, id);
        ok = roots.step() == SQLITE_DONE;
    }
    if (ok && exec(m_db, "COMMIT"))
        return true;
    exec(m_db, "ROLLBACK");
    return false;
}

bool DiskIndex::holds(const QByteArray &root, QString *why)
{
    std::lock_guard lock(m_mutex);
    QString note;
    if (!open(&note)) {
        *why = note;
        return false;
    }
    struct stat st;
    if (::lstat(m_path.constData(), &st) != 0 || st.st_dev != m_device || st.st_ino != m_inode) {
        *why = QStringLiteral("the %1 was moved or replaced while it was written").arg(describe());
        close();
        return false;
    }
    if (rootId(root, nullptr) < 0) {
        *why = QStringLiteral("the %1 does not hold %2").arg(describe(), QString::fromLocal8Bit(root));
        return false;
    }
    return true;
}

bool DiskIndex::usable()
{
    std::lock_guard lock(m_mutex);
    QString note;
    return open(&note);
}

std::shared_ptr<DiskIndex> userIndex()
{
    // Made again when the cache folder changes (tests change it).
    static std::mutex mutex;
    static std::shared_ptr<DiskIndex> index;
    std::lock_guard lock(mutex);
    const QByteArray path = DiskIndex::standardPath();
    if (path.isEmpty())
        return nullptr;
    if (!index || index->path() != path)
        index = std::make_shared<DiskIndex>(path);
    return index;
}

void useUserIndex()
{
    const std::shared_ptr<DiskIndex> index = userIndex();
    std::vector<std::shared_ptr<ListingSource>> sources = listingSources();
    // The user's index replaces an earlier one of the process, first in line.
    std::erase_if(sources, [](const std::shared_ptr<ListingSource> &s) {
        return dynamic_cast<DiskIndex *>(s.get()) != nullptr;
    });
    if (index)
        sources.insert(sources.begin(), index);
    setListingSources(std::move(sources));
}

} // namespace kestrune
