#include "teamindex/client.h"

#include "search/dirents.h"
#include "search/matcher.h"
#include "search/names.h"
#include "search/opening.h"
#include "teamindex/database.h"
#include "teamindex/keys.h"
#include "teamindex/reader.h"
#include "teamindex/store.h"
#include "teamindex/threads.h"

#include <QFile>
#include <QHash>
#include <QSet>

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::teamindex {

namespace {

struct FolderHits {
    QByteArray folder; // as the client sees it
    QList<QByteArray> names;
};

// Keeps only what the user may see: the folder must open for listing and
// the file must be there. Many folders are asked at once where that is slow.
void checkAccess(std::vector<FolderHits> &folders)
{
    forEachInFlight(folders.size(), 16, [&](std::size_t i) {
        FolderHits &f = folders[i];
        const int fd = folders::openAsWritten(f.folder, O_RDONLY);
        if (fd < 0) {
            f.names.clear();
            return;
        }
        // A folder the user may read but not search shows its names
        // only by listing it, as a walk sees them.
        std::optional<QSet<QByteArray>> listed;
        f.names.removeIf([&](const QByteArray &name) {
            struct stat st {};
            if (::fstatat(fd, name.constData(), &st, 0) == 0)
                return !S_ISREG(st.st_mode);
            if (errno != EACCES)
                return true;
            if (!listed) {
                listed.emplace();
                dirents::Reader().forEach(fd, [&](const char *entry, unsigned char type) {
                    if (type == DT_REG)
                        listed->insert(QByteArray(entry));
                });
            }
            return !listed->contains(name);
        });
        ::close(fd);
    });
}

bool sameArchive(const Archive &a, const Archive &b)
{
    return a.path == b.path && a.file == b.file;
}

// A row that is no name of its folder: the answer is not used.
QString badRow(const QString &where, const char *what, QByteArrayView bytes)
{
    return QStringLiteral("the team index of %1 holds a %2 that leads out of its folder (\"%3\")")
        .arg(where, QLatin1String(what), shownBytes(bytes));
}

// The engine decides every hit. Rows without a name are folders, not
// candidates (see subtreeAhead). A name that is not one path component
// goes to `bad`, and nothing else is taken.
std::map<qint64, QList<QByteArray>> confirmed(const Result &r, const SearchQuery &query, std::optional<QByteArray> *bad)
{
    const Matcher matcher(query);
    std::u32string scratch;
    std::map<qint64, QList<QByteArray>> byFolder;
    for (int i = 0; i < r.rows(); ++i) {
        if (r.isNull(i, 1))
            continue;
        const QByteArrayView name = r.value(i, 1);
        if (!isOneComponent(name)) {
            *bad = name.toByteArray();
            return {};
        }
        if (matcher.matches(name, scratch))
            byFolder[r.integer(i, 0)].append(name.toByteArray());
    }
    return byFolder;
}

// A folder's hits in the order a walk lists them.
qsizetype deliver(const FolderHits &f, const HitSink &sink)
{
    std::vector<QByteArrayView> views(f.names.begin(), f.names.end());
    std::vector<std::uint32_t> order;
    names::Sorter().sort(views, order);
    const QByteArray prefix = childPrefix(f.folder);
    for (const std::uint32_t i : order)
        sink(prefix + f.names[qsizetype(i)]);
    return qsizetype(order.size());
}

QString cannotSearch(const QString &where, const Connection &db)
{
    return QStringLiteral("the team index of %1 cannot be searched (%2)").arg(where, db.error());
}

TeamOutcome searchSubtree(const QByteArray &top, const SearchQuery &query, const HitSink &sink,
                          const TeamLimits &limits, ReaderPool *pool)
{
    TeamOutcome out;
    const QByteArray folder = cleaned(top);
    const ArchiveFiles config = readArchives();
    const Archive *found = folder.isEmpty() ? nullptr : pick(config, folder);
    if (!found)
        return out;
    const Archive archive = *found;
    const QByteArray wanted = rebase(folder, archive.path, archive.indexed);
    out.status = TeamOutcome::Unavailable;
    const QString where = QString::fromLocal8Bit(archive.path);

    std::vector<FolderHits> hits;
    auto work = [&](Connection &db, const QList<RootRow> &roots, const std::vector<Result> &ahead) {
        hits.clear();
        // The folder must lie in a root the indexer has walked completely.
        const auto r = std::find_if(roots.begin(), roots.end(), [&](const RootRow &row) { return holds(row.path, wanted); });
        if (r == roots.end() || !r->complete) {
            out.note = QStringLiteral("the team index of %1 does not hold %2 yet").arg(where, QString::fromLocal8Bit(wanted));
            return false;
        }
        // And the folder itself must be there: one made since the last walk,
        // or a path the archive's indexed= does not cover, is walked.
        Result held = ahead.size() > 1 ? ahead[1] : Result();
        if (!held.ok()) {
            const Query h = folderHeldQuery(wanted);
            held = db.exec(h.sql, h.params);
            if (!held.ok()) {
                out.note = cannotSearch(where, db);
                return false;
            }
        }
        bool isHeld = false;
        for (int i = 0; i < held.rows(); ++i)
            isHeld = isHeld || held.integer(i, 0) == r->id;
        if (!isHeld) {
            out.note = QStringLiteral("the team index of %1 does not hold %2").arg(where, QString::fromLocal8Bit(wanted));
            return false;
        }

        // The candidates by name alone: joining the folders here would cost
        // a lookup per candidate, and a broad query has a hundred thousand.
        // Rows of other roots are kept out by the folders' root only where
        // the database holds others.
        const bool answeredAhead = roots.size() == 1 && roots.front().joined && !ahead.empty() && ahead.front().ok();
        Result r1;
        if (answeredAhead) {
            r1 = ahead.front();
        } else {
            const Query c = candidatesQuery(query, roots.front().joined, roots.size() > 1 ? QList<qint64>{r->id}
                                                                                         : QList<qint64>{});
            r1 = db.exec(c.sql, c.params);
            if (!r1.ok()) {
                out.note = cannotSearch(where, db);
                return false;
            }
        }
        // Ahead, the folders' rows are those without a name.
        int candidateRows = 0;
        for (int i = 0; i < r1.rows(); ++i)
            candidateRows += !r1.isNull(i, 1);
        std::optional<QByteArray> bad;
        std::map<qint64, QList<QByteArray>> byFolder = confirmed(r1, query, &bad);
        if (bad) {
            out.note = badRow(where, "name", *bad);
            return false;
        }
        if (byFolder.empty()) {
            if (Matcher(query).notesChineseNames()) {
                out.chineseNames = chineseNamesIn(db, chineseNamesInSubtree(r->id, wanted));
            }
            return true;
        }

        // Then the paths of the hits' folders, those outside the tree left
        // out, and none that would lead out of it.
        auto take = [&](qint64 id, QByteArrayView path) {
            const auto it = byFolder.find(id);
            if (it == byFolder.end())
                return true;
            if (!pathBelow(path, wanted)) {
                out.note = badRow(where, "folder", path);
                return false;
            }
            hits.push_back({rebase(path.toByteArray(), archive.indexed, archive.path), std::move(it->second)});
            byFolder.erase(it);
            return true;
        };
        if (answeredAhead && candidateRows <= kFoldersAhead) {
            for (int i = 0; i < r1.rows(); ++i)
                if (r1.isNull(i, 1) && !take(r1.integer(i, 0), r1.value(i, 2)))
                    return false;
            return true;
        }
        QList<qint64> ids;
        for (const auto &[id, names] : byFolder)
            ids.append(id);
        const Query p = subtreeFoldersQuery(ids, r->id, wanted);
        const Result paths = db.exec(p.sql, p.params);
        if (!paths.ok()) {
            out.note = cannotSearch(where, db);
            return false;
        }
        for (int i = 0; i < paths.rows(); ++i)
            if (!take(paths.integer(i, 0), paths.value(i, 1)))
                return false;
        return true;
    };
    if (!withReader(pool, archive, limits, &out.note, {subtreeAheadQuery(query, wanted), folderHeldQuery(wanted)}, work))
        return out;
    checkAccess(hits);

    std::vector<std::pair<WalkKey, std::size_t>> order;
    for (std::size_t i = 0; i < hits.size(); ++i)
        order.emplace_back(walkKey(hits[i].folder.mid(folder.size())), i);
    std::sort(order.begin(), order.end());
    for (const auto &[key, i] : order)
        out.hits += deliver(hits[i], sink);
    out.status = TeamOutcome::Done;
    return out;
}

TeamOutcome searchFolders(const PathList &folders, const SearchQuery &query, const HitSink &sink,
                          const TeamLimits &limits, ReaderPool *pool, PathList *notHeld)
{
    TeamOutcome out;
    // Each folder as the indexer sees it, when it lies in the archive of
    // the first folder that lies in one; the others are walked.
    const ArchiveFiles config = readArchives();
    std::optional<Archive> archive;
    QList<QByteArray> wanted(folders.size());
    for (qsizetype i = 0; i < folders.size(); ++i) {
        const QByteArray folder = cleaned(folders[i]);
        const Archive *a = folder.isEmpty() ? nullptr : pick(config, folder);
        if (!a || (archive && !sameArchive(*a, *archive)))
            continue;
        if (!archive)
            archive = *a;
        wanted[i] = rebase(folder, a->path, a->indexed);
    }
    if (!archive)
        return out;
    out.status = TeamOutcome::Unavailable;
    const QString where = QString::fromLocal8Bit(archive->path);

    // The folders the index holds, by their path as the indexer sees it.
    QHash<QByteArray, std::size_t> held;
    std::vector<FolderHits> hits;
    const bool answered = withReader(pool, *archive, limits, &out.note, [&](Connection &db, const QList<RootRow> &roots) {
        held.clear();
        hits.clear();
        // Only folders of roots the indexer has walked completely, asked in
        // one statement.
        QSet<QByteArray> asked;
        QList<QByteArray> ask;
        QList<qint64> rootIds;
        for (const QByteArray &w : std::as_const(wanted)) {
            if (w.isEmpty() || asked.contains(w))
                continue;
            asked.insert(w);
            const auto r = std::find_if(roots.begin(), roots.end(), [&](const RootRow &row) { return holds(row.path, w); });
            if (r == roots.end() || !r->complete)
                continue;
            ask.append(w);
            if (!rootIds.contains(r->id))
                rootIds.append(r->id);
        }
        if (ask.isEmpty())
            return true;
        const Query f = foldersByPathQuery(rootIds, ask);
        const Result known = db.exec(f.sql, f.params);
        if (!known.ok()) {
            out.note = cannotSearch(where, db);
            return false;
        }
        if (known.rows() == 0)
            return true;
        QList<qint64> ids;
        QHash<qint64, std::size_t> byId;
        for (int i = 0; i < known.rows(); ++i) {
            const QByteArray path = known.value(i, 1).toByteArray();
            if (!asked.contains(path)) {
                out.note = badRow(where, "folder", path);
                return false;
            }
            ids.append(known.integer(i, 0));
            byId.insert(ids.back(), hits.size());
            held.insert(path, hits.size());
            hits.push_back({rebase(path, archive->indexed, archive->path), {}});
        }

        // The candidates in those folders: by name, or by folder where
        // they are few; the planner weighs it.
        const Query c = candidatesInFoldersQuery(query, roots.front().joined, ids);
        const Result r = db.exec(c.sql, c.params);
        if (!r.ok()) {
            out.note = cannotSearch(where, db);
            return false;
        }
        std::optional<QByteArray> bad;
        std::map<qint64, QList<QByteArray>> found = confirmed(r, query, &bad);
        if (bad) {
            out.note = badRow(where, "name", *bad);
            return false;
        }
        for (auto &[id, names] : found)
            if (const auto at = byId.constFind(id); at != byId.constEnd())
                hits[*at].names = std::move(names);
        if (found.empty() && Matcher(query).notesChineseNames()) {
            out.chineseNames = chineseNamesIn(db, chineseNamesInFolders(ids));
        }
        return true;
    });
    if (!answered)
        return out;
    std::vector<FolderHits> withHits;
    std::vector<std::size_t> at(hits.size(), std::size_t(-1));
    for (std::size_t i = 0; i < hits.size(); ++i) {
        if (!hits[i].names.isEmpty()) {
            at[i] = withHits.size();
            withHits.push_back(std::move(hits[i]));
        }
    }
    checkAccess(withHits);

    for (qsizetype i = 0; i < folders.size(); ++i) {
        if (folders[i].isEmpty())
            continue;
        const auto it = held.constFind(wanted[i]);
        if (wanted[i].isEmpty() || it == held.constEnd()) {
            notHeld->append(folders[i]);
            continue;
        }
        if (at[*it] != std::size_t(-1))
            out.hits += deliver(withHits[at[*it]], sink);
    }
    out.status = TeamOutcome::Done;
    return out;
}

} // namespace

TeamOutcome teamSearch(const PathList &folders, bool subtree, const SearchQuery &query, const HitSink &sink,
                       const TeamLimits &limits, ReaderPool *pool, PathList *notHeld)
{
    if (subtree)
        return folders.isEmpty() ? TeamOutcome{} : searchSubtree(folders.front(), query, sink, limits, pool);
    PathList ignored;
    return searchFolders(folders, query, sink, limits, pool, notHeld ? notHeld : &ignored);
}

} // namespace kestrune::teamindex
