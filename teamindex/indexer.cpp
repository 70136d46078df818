#include "teamindex/indexer.h"

#include "posix/errors.h"
#include "posix/fd.h"
#include "search/dirents.h"
#include "search/opening.h"
#include "search/stamps.h"
#include "teamindex/threads.h"

#include <QElapsedTimer>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace kestrune::teamindex {

struct Indexer::Root {
    RootRow row;
    FolderRows rows;
    bool events = false;
    QHash<QByteArray, int> watches; // path -> watch descriptor
};

// A batch being written on a thread of its own while the walk goes on.
struct Indexer::Pending {
    Root *root = nullptr;
    std::unique_ptr<Batch> batch; // where the written rows point
    BatchWritten written;
    bool ok = false;
    qint64 ms = 0;
    std::thread thread;
};

namespace {

// Network and user-space file systems send no events for changes made by
// other machines: those roots are followed by their stamps.
bool remoteFileSystem(const QByteArray &path)
{
    struct statfs s {};
    if (::statfs(path.constData(), &s) != 0)
        return false;
    switch (static_cast<unsigned long>(s.f_type)) {
    case 0x6969:     // NFS
    case 0x517B:     // SMB
    case 0xFF534D42: // CIFS
    case 0xFE534D42: // SMB2
    case 0x65735546: // FUSE
    case 0x00C36400: // Ceph
    case 0x5346414F: // AFS
    case 0x01161970: // GFS2
    case 0x0BD00BD0: // Lustre
        return true;
    default:
        return false;
    }
}

struct Listing {
    FolderStamp stamp;
    QList<QByteArray> files;
    QList<QByteArray> subfolders;
};

// One read of a folder: its stamp first, then subfolders (no links) and
// files (regular files and links to them). 0 or the errno.
int listFolder(const QByteArray &path, Listing &out, dirents::Reader &reader)
{
    const Fd folder(folders::openAsWritten(path, O_RDONLY));
    if (!folder)
        return errno;
    const int fd = folder.get();
    out.stamp = folders::stampOf(fd);
    const int error = reader.forEach(fd, [&](const char *name, unsigned char type) {
        const QByteArray n(name);
        if (type == DT_DIR) {
            out.subfolders.append(n);
            return;
        }
        if (type == DT_REG) {
            out.files.append(n);
            return;
        }
        if (type != DT_LNK && type != DT_UNKNOWN)
            return;
        struct stat st {};
        if (type == DT_UNKNOWN && ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            out.subfolders.append(n);
            return;
        }
        if (::fstatat(fd, name, &st, 0) == 0 && S_ISREG(st.st_mode))
            out.files.append(n);
    });
    return error;
}

// The stamps of `paths`, many asked at once: on a file server each is a
// round trip. None for a folder that does not open.
std::vector<std::optional<FolderStamp>> stampsInFlight(const std::vector<QByteArray> &paths)
{
    std::vector<std::optional<FolderStamp>> stamps(paths.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < paths.size();) {
            if (const Fd fd(folders::openAsWritten(paths[i], O_PATH)); fd)
                stamps[i] = folders::stampOf(fd.get());
        }
    };
    runOnThreads(std::min<std::size_t>(16, paths.size() / 64 + 1), work);
    return stamps;
}

QByteArray parentOf(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash <= 0 ? QByteArray("/") : path.left(slash);
}

} // namespace

Indexer::Indexer(IndexerOptions options) : m_options(std::move(options))
{
    if (!m_options.stopRequested)
        m_options.stopRequested = [] { return false; };
    if (!m_options.log)
        m_options.log = [](const QString &) {};
}

Indexer::~Indexer()
{
    if (m_pending)
        m_pending->thread.join();
    if (m_inotify >= 0)
        ::close(m_inotify);
}

bool Indexer::connect(bool first)
{
    Connection::Options o;
    o.connectMs = 10000;
    o.queryMs = 600000; // large batches of the first walk
    if (!m_db.open(m_options.database, o)) {
        m_error = QStringLiteral("cannot connect to the database: %1").arg(m_db.error());
        return false;
    }
    if (!ensureSchema(m_db, &m_error, false)) {
        m_error = QStringLiteral("cannot set up the database: %1").arg(m_error);
        return false;
    }
    const auto known = loadRoots(m_db);
    if (!known) {
        m_error = m_db.error();
        return false;
    }
    if (first) {
        for (const QByteArray &path : m_options.roots) {
            for (const RootRow &other : *known) {
                if (other.path != path
                    && (path.startsWith(childPrefix(other.path)) || other.path.startsWith(childPrefix(path)))) {
                    m_error = QStringLiteral("%1 overlaps the indexed root %2; each root's rows are its own")
                                  .arg(QString::fromLocal8Bit(path), QString::fromLocal8Bit(other.path));
                    return false;
                }
            }
            if (const Fd fd(folders::openAsWritten(path, O_RDONLY)); !fd) {
                m_error = QStringLiteral("cannot open the folder %1: %2")
                              .arg(QString::fromLocal8Bit(path), systemError(errno));
                return false;
            }
            auto root = std::make_unique<Root>();
            root->row.path = path;
            const auto f = m_options.follow;
            root->events = f == IndexerOptions::Follow::Events
                           || (f == IndexerOptions::Follow::Auto && !remoteFileSystem(path));
            m_roots.push_back(std::move(root));
        }
    }
    for (auto &root : m_roots) {
        const auto row = addRoot(m_db, root->row.path);
        bool held = false;
        if (!row || !lockRoot(m_db, row->id, &held)) {
            m_error = m_db.error();
            return false;
        }
        if (!held) {
            m_error = QStringLiteral("another indexer is working on %1").arg(QString::fromLocal8Bit(root->row.path));
            return false;
        }
        root->row = *row;
        // What the database holds, whatever this process thought it wrote
        // before the connection was lost.
        if (!loadFolders(m_db, row->id, root->rows)) {
            m_error = m_db.error();
            return false;
        }
    }
    if (!prepareBulkLoad(m_db)) {
        m_error = QStringLiteral("cannot set up the database: %1").arg(m_db.error());
        return false;
    }
    return true;
}

bool Indexer::lost() const
{
    return !m_db.isOpen() && !m_options.stopRequested();
}

bool Indexer::reconnect()
{
    // Said once per outage; the pause grows up to a minute.
    m_options.log(QStringLiteral("the database is gone (%1): trying again until it is back").arg(m_error));
    int pauseMs = 1000;
    for (;;) {
        for (int waited = 0; waited < pauseMs; waited += 100) {
            if (m_options.stopRequested())
                return false;
            ::usleep(100000);
        }
        pauseMs = std::min(pauseMs * 2, 60000);
        if (connect(false)) {
            m_options.log(QStringLiteral("the database is back: checking the roots again"));
            return true;
        }
        // Refused for good (another indexer took a root meanwhile, a
        // schema of a later version): not a connection to wait for.
        if (m_db.isOpen())
            return false;
    }
}

bool Indexer::syncAll(bool report)
{
    for (std::size_t i = 0; i < m_roots.size(); ++i) {
        Root &root = *m_roots[i];
        QElapsedTimer clock;
        clock.start();
        const Totals before = m_totals;
        if (!sync(root, {root.row.path}, false, true)) {
            if (!lost() || !reconnect())
                return m_options.stopRequested();
            // The events followed meanwhile are kept; every root is looked
            // at again, from the first.
            i = std::size_t(-1);
            continue;
        }
        if (m_options.stopRequested())
            return true;
        if (report)
            m_options.log(QStringLiteral("%1: %2 folders read, %3 unchanged, %4 written, in %5 ms (%6 ms of it writing)")
                              .arg(QString::fromLocal8Bit(root.row.path))
                              .arg(m_totals.listed - before.listed)
                              .arg(m_totals.unchanged - before.unchanged)
                              .arg(m_totals.written - before.written)
                              .arg(clock.elapsed())
                              .arg(m_totals.writeMs - before.writeMs));
    }
    return true;
}

bool Indexer::start()
{
    if (!connect(true))
        return false;
    if (m_options.follow != IndexerOptions::Follow::None
        && std::any_of(m_roots.begin(), m_roots.end(), [](auto &r) { return r->events; })) {
        m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_inotify < 0) {
            m_options.log(QStringLiteral("no file system events (%1): following by stamps")
                              .arg(systemError(errno)));
            for (auto &r : m_roots)
                r->events = false;
        }
    }
    // Only the indexer waits for a database that went away: a single
    // `index` run says so and ends.
    if (m_options.follow == IndexerOptions::Follow::None) {
        for (auto &root : m_roots) {
            QElapsedTimer clock;
            clock.start();
            const Totals before = m_totals;
            if (!sync(*root, {root->row.path}, false, true))
                return false;
            if (m_options.stopRequested())
                return true;
            m_options.log(QStringLiteral("%1: %2 folders read, %3 unchanged, %4 written, in %5 ms (%6 ms of it writing)")
                              .arg(QString::fromLocal8Bit(root->row.path))
                              .arg(m_totals.listed - before.listed)
                              .arg(m_totals.unchanged - before.unchanged)
                              .arg(m_totals.written - before.written)
                              .arg(clock.elapsed())
                              .arg(m_totals.writeMs - before.writeMs));
        }
        return true;
    }
    return syncAll(true);
}

void Indexer::watch(Root &root, const QByteArray &path)
{
    if (!root.events || m_inotify < 0 || root.watches.contains(path))
        return;
    const int wd = ::inotify_add_watch(m_inotify, path.constData(),
                                       IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF
                                           | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK);
    if (wd < 0) {
        if (errno == ENOSPC) {
            m_options.log(QStringLiteral("%1: out of inotify watches (fs.inotify.max_user_watches): following by stamps")
                              .arg(QString::fromLocal8Bit(root.row.path)));
            root.events = false;
        }
        return;
    }
    root.watches.insert(path, wd);
}

// Hands `batch` to the database; the walk goes on meanwhile unless `last`.
// One batch at a time: the next is written once this one's rows are known.
bool Indexer::flush(Root &root, Batch &batch, bool last)
{
    if (!finishWrite())
        return false;
    if (batch.listed.isEmpty() && batch.gone.isEmpty() && !batch.completesRoot)
        return true;
    m_totals.written += batch.listed.size();
    auto pending = std::make_unique<Pending>();
    pending->root = &root;
    pending->batch = std::make_unique<Batch>(std::move(batch));
    batch = Batch();
    Pending *p = pending.get();
    // It only reads the rows, which nobody changes until it is done.
    p->thread = std::thread([this, p] {
        QElapsedTimer clock;
        clock.start();
        p->ok = writeBatch(m_db, p->root->row.id, *p->batch, std::as_const(p->root->rows), p->written);
        p->ms = clock.elapsed();
    });
    m_pending = std::move(pending);
    return !last || finishWrite();
}

bool Indexer::finishWrite()
{
    if (!m_pending)
        return true;
    m_pending->thread.join();
    const std::unique_ptr<Pending> p = std::move(m_pending);
    m_totals.writeMs += p->ms;
    if (!p->ok) {
        m_error = QStringLiteral("writing to the database failed: %1").arg(m_db.error());
        return false;
    }
    applyBatch(*p->batch, p->written, p->root->rows);
    return true;
}

// Lists `starts` (when `force`, whatever their stamps say) and goes down:
// into every folder when `everything`, else only into folders the index
// does not hold yet. Unchanged folders are not read, only stamped.
bool Indexer::sync(Root &root, const QList<QByteArray> &starts, bool force, bool everything)
{
    dirents::Reader reader;
    Batch batch;
    const QSet<QByteArray> forced(starts.begin(), starts.end());
    // Going everywhere, the stamps of the folders held are asked first,
    // all together rather than one by one on the way.
    QHash<QByteArray, std::optional<FolderStamp>> asked;
    if (everything) {
        std::vector<QByteArray> paths;
        auto add = [&](const auto &it) {
            if (it->second.stamped && !(force && forced.contains(it->first)))
                paths.push_back(it->first);
        };
        for (const QByteArray &start : starts) {
            if (const auto it = root.rows.find(start); it != root.rows.end())
                add(it);
            const QByteArray prefix = childPrefix(start);
            for (auto it = root.rows.lower_bound(prefix); it != root.rows.end() && it->first.startsWith(prefix); ++it)
                add(it);
        }
        const auto stamps = stampsInFlight(paths);
        asked.reserve(qsizetype(paths.size()));
        for (std::size_t i = 0; i < paths.size(); ++i)
            asked.insert(paths[i], stamps[i]);
    }
    QList<QByteArray> stack(starts.rbegin(), starts.rend());
    bool stopped = false;
    while (!stack.isEmpty()) {
        if (m_options.stopRequested()) {
            stopped = true;
            break;
        }
        const QByteArray path = stack.takeLast();
        const auto row = root.rows.find(path);
        if (!force || !forced.contains(path)) {
            if (row != root.rows.end() && row->second.stamped) {
                // Only the stamp is needed to trust what the index holds.
                std::optional<FolderStamp> stamp;
                if (const auto a = asked.constFind(path); a != asked.constEnd()) {
                    stamp = *a;
                } else if (const Fd fd(folders::openAsWritten(path, O_PATH)); fd) {
                    stamp = folders::stampOf(fd.get());
                }
                if (stamp) {
                    const FolderStamp now = *stamp;
                    if (now == row->second.stamp && !folders::racy(row->second.stamp, row->second.takenNs)) {
                        ++m_totals.unchanged;
                        watch(root, path);
                        if (everything) {
                            const QByteArray prefix = childPrefix(path);
                            QList<QByteArray> children;
                            for (auto it = root.rows.lower_bound(prefix); it != root.rows.end() && it->first.startsWith(prefix); ++it)
                                if (!it->first.mid(prefix.size()).contains('/'))
                                    children.append(it->first);
                            std::sort(children.begin(), children.end());
                            for (auto it = children.rbegin(); it != children.rend(); ++it)
                                stack.append(*it);
                        }
                        continue;
                    }
                }
            }
        }
        Listing listing;
        const std::int64_t taken = folders::nowNs();
        watch(root, path);
        if (const int error = listFolder(path, listing, reader); error) {
            // Gone: its parent's listing takes it out. Unreadable: it keeps
            // what it had, as a walk keeps its path.
            continue;
        }
        ++m_totals.listed;
        Batch::Listed l{path, listing.stamp, taken, listing.files, listing.subfolders};
        std::sort(l.subfolders.begin(), l.subfolders.end());
        const QByteArray prefix = childPrefix(path);
        for (auto it = l.subfolders.rbegin(); it != l.subfolders.rend(); ++it) {
            const QByteArray child = prefix + *it;
            const auto known = root.rows.find(child);
            if (everything || known == root.rows.end() || !known->second.stamped)
                stack.append(child);
        }
        batch.listed.append(std::move(l));
        if (batch.listed.size() >= m_options.batchFolders && !flush(root, batch, false))
            return false;
    }
    // A walk from the root that went all the way makes the root complete.
    batch.completesRoot = !stopped && everything && !root.row.complete && starts == QList<QByteArray>{root.row.path};
    if (!flush(root, batch, true))
        return false;
    if (batch.completesRoot || (!stopped && everything && starts == QList<QByteArray>{root.row.path}))
        root.row.complete = true;
    return true;
}

bool Indexer::follow()
{
    if (m_options.follow == IndexerOptions::Follow::None)
        return true;
    for (;;) {
        if (m_inotify >= 0 ? followEvents() : followPoll())
            return true;
        // The database went away: once it is back, every root is checked
        // again (a folder changed meanwhile shows by its stamp), and the
        // events go on from there.
        if (!lost() || !reconnect() || !syncAll(false))
            return m_options.stopRequested();
    }
}

bool Indexer::followPoll()
{
    for (;;) {
        QElapsedTimer wait;
        wait.start();
        while (wait.elapsed() < qint64(m_options.pollSeconds) * 1000) {
            if (m_options.stopRequested())
                return true;
            ::usleep(100000);
        }
        for (auto &root : m_roots) {
            if (!sync(*root, {root->row.path}, false, true))
                return false;
        }
    }
}

bool Indexer::followEvents()
{
    // Roots followed by stamps are revalidated on the period meanwhile.
    QElapsedTimer sincePoll;
    sincePoll.start();
    QHash<int, std::pair<Root *, QByteArray>> byWatch;
    auto rebuildWatchMap = [&] {
        byWatch.clear();
        for (auto &root : m_roots)
            for (auto it = root->watches.begin(); it != root->watches.end(); ++it)
                byWatch.insert(it.value(), {root.get(), it.key()});
    };
    rebuildWatchMap();
    std::map<Root *, QSet<QByteArray>> dirty, renewed;
    bool overflow = false;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        if (m_options.stopRequested())
            return true;
        pollfd p{m_inotify, POLLIN, 0};
        // Changes come in bursts: they are taken together once the burst
        // has been quiet for a moment.
        const int n = ::poll(&p, 1, dirty.empty() && !overflow ? 500 : 100);
        bool gotEvents = false;
        if (n > 0) {
            for (;;) {
                const ssize_t got = ::read(m_inotify, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                gotEvents = true;
                for (ssize_t at = 0; at < got;) {
                    const auto *e = reinterpret_cast<const inotify_event *>(buffer + at);
                    at += ssize_t(sizeof(inotify_event) + e->len);
                    if (e->mask & IN_Q_OVERFLOW) {
                        overflow = true;
                        continue;
                    }
                    const auto it = byWatch.find(e->wd);
                    if (it == byWatch.end())
                        continue;
                    Root *root = it->first;
                    const QByteArray path = it->second;
                    if (e->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO))
                        dirty[root].insert(path);
                    if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                        // The folder is elsewhere now or gone: its parent says
                        // which. Another folder may have taken its place: that
                        // one is read whole.
                        if (path != root->row.path)
                            dirty[root].insert(parentOf(path));
                        renewed[root].insert(path);
                        if (!(e->mask & IN_IGNORED))
                            ::inotify_rm_watch(m_inotify, e->wd);
                        root->watches.remove(path);
                        byWatch.erase(it);
                    }
                }
            }
        }
        if (gotEvents)
            continue;
        if (overflow) {
            overflow = false;
            dirty.clear();
            renewed.clear();
            for (auto &root : m_roots)
                if (!sync(*root, {root->row.path}, false, true))
                    return false;
            rebuildWatchMap();
            continue;
        }
        for (auto &[root, paths] : dirty) {
            QList<QByteArray> starts(paths.begin(), paths.end());
            std::sort(starts.begin(), starts.end());
            // Watches of folders taken out with their parent's listing go too.
            for (auto it = root->watches.begin(); it != root->watches.end();) {
                if (!root->rows.count(it.key()) && it.key() != root->row.path) {
                    ::inotify_rm_watch(m_inotify, it.value());
                    it = root->watches.erase(it);
                } else {
                    ++it;
                }
            }
            if (!sync(*root, starts, true, false))
                return false;
        }
        for (auto &[root, paths] : renewed) {
            QList<QByteArray> starts;
            for (const QByteArray &path : paths)
                if (root->rows.count(path))
                    starts.append(path);
            std::sort(starts.begin(), starts.end());
            if (!starts.isEmpty() && !sync(*root, starts, true, true))
                return false;
        }
        if (!dirty.empty() || !renewed.empty()) {
            dirty.clear();
            renewed.clear();
            rebuildWatchMap();
        }
        if (sincePoll.elapsed() >= qint64(m_options.pollSeconds) * 1000) {
            sincePoll.restart();
            for (auto &root : m_roots)
                if (!root->events && !sync(*root, {root->row.path}, false, true))
                    return false;
            rebuildWatchMap();
        }
    }
}

} // namespace kestrune::teamindex
