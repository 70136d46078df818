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

// The candidates by name, each with its folder's id. The conditions of the
// caller follow an " AND ".
Query candidates(const SearchQuery &query, bool joined)
{
    const QueryPatterns patterns = patternsFor(query);
    Query s;
    s.sql = "SELECT fi.folder, fi.name FROM kestrune_files fi WHERE (";
    // The extension is kept away from the trigram index: a common one
    // (".dwg") would have it read most of its entries for every query.
    for (qsizetype i = 0; i < patterns.extensions.size(); ++i)
        s.sql += QByteArray(i ? " OR " : "") + "(fi.folded || '') LIKE " + s.add(Param::text(patterns.extensions[i]));
    s.sql += ") AND ";
    // The trigram index narrows by the word-joined form (a database of the
    // first layout has it on the folded form), the text itself is checked
    // on the rows it finds.
    const QByteArray byName = joined ? "(fi.joined LIKE " + s.add(Param::text(patterns.joined))
                                           + " AND (fi.folded || '') LIKE " + s.add(Param::text(patterns.plain)) + ")"
                                     : "fi.folded LIKE " + s.add(Param::text(patterns.plain));
    if (patterns.pinyin.isEmpty()) {
        s.sql += byName;
    } else {
        s.sql += "(" + byName + " OR fi.pinyin IS NULL";
        for (const QByteArray &p : patterns.pinyin)
            s.sql += " OR fi.pinyin LIKE " + s.add(Param::text(p));
        s.sql += ")";
    }
    return s;
}

// The engine decides every hit. Rows without a name are folders, not
// candidates (see subtreeAhead).
std::map<qint64, QList<QByteArray>> confirmed(const Result &r, const SearchQuery &query)
{
    const Matcher matcher(query);
    std::u32string scratch;
    std::map<qint64, QList<QByteArray>> byFolder;
    for (int i = 0; i < r.rows(); ++i) {
        if (r.isNull(i, 1))
            continue;
        const QByteArrayView name = r.value(i, 1);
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

// The condition that a folder's path lies in the subtree of `wanted` (as
// the indexer sees it), its parameters added to `q`.
QByteArray inSubtree(Query &q, const QByteArray &wanted, const QByteArray &path = "path")
{
    const QByteArray prefix = childPrefix(wanted);
    QByteArray end = prefix;
    end.back() = char('/' + 1);
    return "(" + path + " = " + q.add(Param::bytes(wanted)) + " OR (" + path + " >= " + q.add(Param::bytes(prefix))
           + " AND " + path + " < " + q.add(Param::bytes(end)) + "))";
}

// The paths of the folders `ids` of the roots `roots` that lie in the
// subtree of `wanted`.
Query subtreeFolders(const QList<qint64> &ids, const QByteArray &roots, const QByteArray &wanted)
{
    Query p;
    p.sql = "SELECT id, path FROM kestrune_folders WHERE id = ANY(" + p.add(Param::text(intArray(ids)))
            + "::bigint[]) AND root = ANY(" + p.add(Param::text(roots)) + "::integer[]) AND ";
    p.sql += inSubtree(p, wanted);
    return p;
}

// Whether some name of the folders `where` picks (a condition on the folder
// rows "fo") holds a Chinese character: asked when a text that may have
// been typed as pinyin found nothing. Only for a moment: in an archive
// without such names it would read every name.
bool chineseNamesWhere(Connection &db, const Query &where)
{
    Query q = where;
    q.sql = "SELECT EXISTS (SELECT 1 FROM kestrune_files fi JOIN kestrune_folders fo ON fo.id = fi.folder WHERE "
            + where.sql + " AND fi.pinyin IS DISTINCT FROM '')";
    const std::vector<Result> r = db.execAll({Query{"SELECT set_config('statement_timeout', '300', true)", {}}, q});
    return r.back().ok() && r.back().rows() == 1 && r.back().boolean(0, 0);
}

// Up to this many candidates, the statement asked ahead brings their
// folders' paths too: a lookup each is cheap for a few, and saves a round
// trip.
constexpr int kFoldersAhead = 1000;

// A subtree search in one statement, sent with the roots' before they are
// known, for a database of one root in the current layout (nearly every
// one; any other answers nothing here and is asked again): the candidates
// as (folder, name, null), then, where they are at most kFoldersAhead,
// their folders in the subtree as (id, null, path).
Query subtreeAhead(const SearchQuery &query, const QByteArray &wanted)
{
    Query q = candidates(query, true);
    // The two conditions on the database alone are decided once, before
    // any name is read.
    q.sql = "WITH c AS MATERIALIZED (" + q.sql
            + " AND (SELECT count(*) = 1 FROM kestrune_roots) AND to_regclass('kestrune_files_joined') IS NOT NULL) "
              "SELECT folder, name, NULL::bytea FROM c UNION ALL "
              "SELECT id, NULL, path FROM kestrune_folders WHERE id = ANY(ARRAY(SELECT DISTINCT folder FROM c)) "
              "AND (SELECT count(*) FROM c) <= "
            + QByteArray::number(kFoldersAhead) + " AND ";
    q.sql += inSubtree(q, wanted);
    return q;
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
        const auto r = std::find_if(roots.begin(), roots.end(), [&](const RootRow &r) { return holds(r.path, wanted); });
        if (r == roots.end() || !r->complete) {
            out.note = QStringLiteral("the team index of %1 does not hold %2 yet").arg(where, QString::fromLocal8Bit(wanted));
            return false;
        }
        const QByteArray rootList = intArray({r->id});

        // The candidates by name alone: joining the folders here would cost
        // a lookup per candidate, and a broad query has a hundred thousand.
        // Rows of other roots are kept out by the folders' root only where
        // the database holds others.
        const bool answeredAhead = roots.size() == 1 && roots.front().joined && !ahead.empty() && ahead.front().ok();
        Result r1;
        if (answeredAhead) {
            r1 = ahead.front();
        } else {
            Query c = candidates(query, roots.front().joined);
            if (roots.size() > 1)
                c.sql += " AND fi.folder IN (SELECT id FROM kestrune_folders WHERE root = ANY(" + c.add(Param::text(rootList))
                         + "::integer[]))";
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
        std::map<qint64, QList<QByteArray>> byFolder = confirmed(r1, query);
        if (byFolder.empty()) {
            if (Matcher(query).notesChineseNames()) {
                Query where;
                where.sql = "fo.root = ANY(" + where.add(Param::text(rootList)) + "::integer[]) AND ";
                where.sql += inSubtree(where, wanted, "fo.path");
                out.chineseNames = chineseNamesWhere(db, where);
            }
            return true;
        }

        // Then the paths of the hits' folders, those outside the tree left out.
        auto take = [&](qint64 id, QByteArrayView path) {
            const auto it = byFolder.find(id);
            if (it != byFolder.end())
                hits.push_back({rebase(path.toByteArray(), archive.indexed, archive.path), std::move(it->second)});
        };
        if (answeredAhead && candidateRows <= kFoldersAhead) {
            for (int i = 0; i < r1.rows(); ++i)
                if (r1.isNull(i, 1))
                    take(r1.integer(i, 0), r1.value(i, 2));
            return true;
        }
        QList<qint64> ids;
        for (const auto &[id, names] : byFolder)
            ids.append(id);
        const Query p = subtreeFolders(ids, rootList, wanted);
        const Result paths = db.exec(p.sql, p.params);
        if (!paths.ok()) {
            out.note = cannotSearch(where, db);
            return false;
        }
        for (int i = 0; i < paths.rows(); ++i)
            take(paths.integer(i, 0), paths.value(i, 1));
        return true;
    };
    if (!withReader(pool, archive, limits, &out.note, {subtreeAhead(query, wanted)}, work))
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
            const auto r = std::find_if(roots.begin(), roots.end(), [&](const RootRow &r) { return holds(r.path, w); });
            if (r == roots.end() || !r->complete)
                continue;
            ask.append(w);
            if (!rootIds.contains(r->id))
                rootIds.append(r->id);
        }
        if (ask.isEmpty())
            return true;
        Query f;
        f.sql = "SELECT id, path FROM kestrune_folders WHERE root = ANY(" + f.add(Param::text(intArray(rootIds)))
                + "::integer[]) AND path = ANY(" + f.add(Param::text(byteaArray(ask))) + "::bytea[])";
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
            ids.append(known.integer(i, 0));
            byId.insert(ids.back(), hits.size());
            held.insert(path, hits.size());
            hits.push_back({rebase(path, archive->indexed, archive->path), {}});
        }

        // The candidates in those folders: by name, or by folder where
        // they are few; the planner weighs it.
        Query c = candidates(query, roots.front().joined);
        c.sql += " AND fi.folder = ANY(" + c.add(Param::text(intArray(ids))) + "::bigint[])";
        const Result r = db.exec(c.sql, c.params);
        if (!r.ok()) {
            out.note = cannotSearch(where, db);
            return false;
        }
        std::map<qint64, QList<QByteArray>> found = confirmed(r, query);
        for (auto &[id, names] : found)
            hits[byId.value(id)].names = std::move(names);
        if (found.empty() && Matcher(query).notesChineseNames()) {
            Query where;
            where.sql = "fo.id = ANY(" + where.add(Param::text(intArray(ids))) + "::bigint[])";
            out.chineseNames = chineseNamesWhere(db, where);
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
