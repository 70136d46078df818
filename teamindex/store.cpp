#include "teamindex/store.h"

#include "teamindex/keys.h"

#include "search/search.h"

#include <QSet>

namespace kestrune::teamindex {

namespace {

// The layout, step by step: a database at version N gets the steps after
// it, in order, in one transaction. A step is never changed once released;
// a change of layout is a new step.
struct SchemaStep {
    int version;
    QByteArray statements;
};
QList<SchemaStep> schemaSteps()
{
    return {
    {1, R"(
CREATE EXTENSION IF NOT EXISTS pg_trgm;
CREATE TABLE IF NOT EXISTS kestrune_roots (
    id serial PRIMARY KEY,
    path bytea NOT NULL UNIQUE,
    complete boolean NOT NULL DEFAULT false);
CREATE TABLE IF NOT EXISTS kestrune_folders (
    id bigserial PRIMARY KEY,
    root integer NOT NULL REFERENCES kestrune_roots (id) ON DELETE CASCADE,
    path bytea NOT NULL,
    mtime_ns bigint, ctime_ns bigint, inode bigint, device bigint, taken_ns bigint,
    UNIQUE (root, path));
CREATE TABLE IF NOT EXISTS kestrune_files (
    folder bigint NOT NULL REFERENCES kestrune_folders (id) ON DELETE CASCADE,
    name bytea NOT NULL,
    folded text NOT NULL,
    pinyin text,
    PRIMARY KEY (folder, name));
CREATE INDEX IF NOT EXISTS kestrune_files_pinyin_any ON kestrune_files (folder) WHERE pinyin IS NULL;
)"},
    // The names' word-joined form, which the trigram index is on (made with
    // the search indexes, below).
    {2, "ALTER TABLE kestrune_files ADD COLUMN IF NOT EXISTS joined text;\n"
        "UPDATE kestrune_files SET joined = " + joinedFormSql("folded") + " WHERE joined IS NULL"},
    };
}

// The trigram indexes: what clients search by, and most of the cost of
// writing a name. The names' is on their word-joined form since schema 2;
// that of schema 1, on the folded form, goes when it is made.
QByteArray searchIndexStatements()
{
    // The old index is dropped last: that locks out the clients' reads
    // until the commit, making the new one only holds off writes.
    return "CREATE INDEX IF NOT EXISTS kestrune_files_joined ON kestrune_files USING gin (joined gin_trgm_ops);\n"
             "CREATE INDEX IF NOT EXISTS kestrune_files_pinyin ON kestrune_files USING gin (pinyin gin_trgm_ops);\n"
             "DROP INDEX IF EXISTS kestrune_files_folded;\n";
}
const char kDropSearchIndexes[] =
    "DROP INDEX IF EXISTS kestrune_files_folded, kestrune_files_joined, kestrune_files_pinyin";

// Taken by whoever changes the schema or the indexes, for its transaction.
const char kSchemaLock[] = "SELECT pg_advisory_xact_lock(7023958361)";

QByteArray upperBound(const QByteArray &prefix)
{
    // The first path past every path starting with `prefix` (which ends in "/").
    QByteArray end = prefix;
    end.back() = char('/' + 1);
    return end;
}

bool isBelow(const QByteArray &path, const QByteArray &folder)
{
    return path == folder || path.startsWith(childPrefix(folder));
}

void appendStamp(QByteArray &out, const FolderStamp &s, std::int64_t takenNs)
{
    out.append(QByteArray::number(qint64(s.mtimeNs)) + '\t' + QByteArray::number(qint64(s.ctimeNs)) + '\t'
               + QByteArray::number(qint64(s.inode)) + '\t' + QByteArray::number(qint64(s.device)) + '\t'
               + QByteArray::number(qint64(takenNs)));
}

} // namespace

bool ensureSchema(Connection &db, QString *error, bool searchIndexes)
{
    // Indexers starting together bring the layout up once.
    auto failed = [&] {
        *error = db.error();
        if (db.isOpen())
            db.run("ROLLBACK");
        return false;
    };
    if (!db.run("BEGIN") || !db.run(kSchemaLock)
        || !db.run("CREATE TABLE IF NOT EXISTS kestrune_schema (version integer NOT NULL)"))
        return failed();
    const Result version = db.exec("SELECT coalesce(max(version), 0) FROM kestrune_schema");
    if (!version.ok())
        return failed();
    const qint64 at = version.integer(0, 0);
    if (at > kSchemaVersion) {
        db.run("ROLLBACK");
        *error = QStringLiteral("the database was made by a later version of kestrune (schema %1)").arg(at);
        return false;
    }
    for (const SchemaStep &step : schemaSteps()) {
        if (step.version <= at)
            continue;
        if (!db.run(step.statements))
            return failed();
    }
    if (at < kSchemaVersion
        && !(db.run("DELETE FROM kestrune_schema")
             && db.run("INSERT INTO kestrune_schema VALUES (" + QByteArray::number(kSchemaVersion) + ")")))
        return failed();
    if ((searchIndexes && !db.run(searchIndexStatements())) || !db.run("COMMIT"))
        return failed();
    return true;
}

std::optional<bool> prepareBulkLoad(Connection &db)
{
    // Decided under the schema lock, so no root becomes complete meanwhile.
    if (!db.run("BEGIN") || !db.run(kSchemaLock))
        return std::nullopt;
    const Result served = db.exec("SELECT EXISTS (SELECT 1 FROM kestrune_roots WHERE complete)");
    const bool bulk = served.ok() && !served.boolean(0, 0);
    const bool ok = served.ok()
                    && db.run(bulk ? QByteArray(kDropSearchIndexes) : searchIndexStatements())
                    && db.run("COMMIT");
    if (!ok) {
        if (db.isOpen())
            db.run("ROLLBACK");
        return std::nullopt;
    }
    return bulk;
}

Query rootsQuery()
{
    // Whether the names' index is on the word-joined form is asked of the
    // catalogue, which every role may read.
    return {"SELECT id::bigint, path, complete, to_regclass('kestrune_files_joined') IS NOT NULL "
            "FROM kestrune_roots ORDER BY path",
            {}};
}

std::optional<QList<RootRow>> rootsFrom(const Result &r)
{
    if (!r.ok() || (r.rows() > 0 && r.columns() != 4))
        return std::nullopt;
    QList<RootRow> out;
    for (int i = 0; i < r.rows(); ++i)
        out.append({r.integer(i, 0), r.value(i, 1).toByteArray(), r.boolean(i, 2), r.boolean(i, 3)});
    return out;
}

std::optional<QList<RootRow>> loadRoots(Connection &db)
{
    const Query q = rootsQuery();
    return rootsFrom(db.exec(q.sql, q.params));
}

Query folderHeldQuery(const QByteArray &path)
{
    return {"SELECT root::bigint FROM kestrune_folders WHERE root IN (SELECT id FROM kestrune_roots) AND path = $1",
            {Param::bytes(path)}};
}

std::optional<RootRow> addRoot(Connection &db, const QByteArray &path)
{
    if (!db.run("INSERT INTO kestrune_roots (path) VALUES ($1) ON CONFLICT (path) DO NOTHING", {Param::bytes(path)}))
        return std::nullopt;
    const Result r = db.exec("SELECT id::bigint, path, complete FROM kestrune_roots WHERE path = $1", {Param::bytes(path)});
    if (!r.ok() || r.rows() != 1)
        return std::nullopt;
    return RootRow{r.integer(0, 0), r.value(0, 1).toByteArray(), r.boolean(0, 2)};
}

bool lockRoot(Connection &db, qint64 root, bool *held)
{
    const Result r = db.exec("SELECT pg_try_advisory_lock(702395836, $1::integer)", {Param::text(QByteArray::number(root))});
    if (!r.ok())
        return false;
    *held = r.boolean(0, 0);
    return true;
}

std::optional<QList<QByteArray>> loadSubtree(Connection &db, qint64 root, const QByteArray &folder)
{
    const QByteArray prefix = childPrefix(folder);
    const Result r = db.exec("SELECT path FROM kestrune_folders WHERE root = $1::integer "
                             "AND (path = $2 OR (path >= $3 AND path < $4))",
                             {Param::text(QByteArray::number(root)), Param::bytes(folder), Param::bytes(prefix),
                              Param::bytes(upperBound(prefix))});
    if (!r.ok())
        return std::nullopt;
    QList<QByteArray> out;
    out.reserve(r.rows());
    for (int i = 0; i < r.rows(); ++i)
        out.append(r.value(i, 0).toByteArray());
    return out;
}

bool loadFolders(Connection &db, qint64 root, FolderRows &rows)
{
    const Result r = db.exec("SELECT id, path, mtime_ns, ctime_ns, inode, device, taken_ns FROM kestrune_folders "
                             "WHERE root = $1::integer",
                             {Param::text(QByteArray::number(root))});
    if (!r.ok())
        return false;
    rows.clear();
    for (int i = 0; i < r.rows(); ++i) {
        FolderRow row;
        row.id = r.integer(i, 0);
        row.stamped = !r.isNull(i, 2);
        if (row.stamped) {
            row.stamp.mtimeNs = r.integer(i, 2);
            row.stamp.ctimeNs = r.integer(i, 3);
            row.stamp.inode = std::uint64_t(r.integer(i, 4));
            row.stamp.device = std::uint64_t(r.integer(i, 5));
            row.takenNs = r.integer(i, 6);
        }
        rows.emplace(r.value(i, 1).toByteArray(), row);
    }
    return true;
}

bool writeBatch(Connection &db, qint64 root, Batch &batch, FolderRows &rows)
{
    BatchWritten written;
    if (!writeBatch(db, root, batch, std::as_const(rows), written))
        return false;
    applyBatch(batch, written, rows);
    return true;
}

bool writeBatch(Connection &db, qint64 root, Batch &batch, const FolderRows &rows, BatchWritten &written)
{
    const QByteArray rootId = QByteArray::number(root);
    // Subfolders that are no longer there go with everything below them.
    QSet<QByteArray> listedPaths;
    for (const Batch::Listed &l : batch.listed)
        listedPaths.insert(l.path);
    for (const Batch::Listed &l : batch.listed) {
        if (!rows.count(l.path))
            continue;
        const QSet<QByteArray> now(l.subfolders.begin(), l.subfolders.end());
        const QByteArray prefix = childPrefix(l.path);
        for (auto it = rows.lower_bound(prefix); it != rows.end() && it->first.startsWith(prefix); ++it) {
            const QByteArray rest = it->first.mid(prefix.size());
            if (!rest.contains('/') && !now.contains(rest))
                batch.gone.append(it->first);
        }
    }
    auto underGone = [&](const QByteArray &path) {
        for (const QByteArray &g : batch.gone)
            if (isBelow(path, g))
                return true;
        return false;
    };
    if (!batch.gone.isEmpty())
        batch.listed.removeIf([&](const Batch::Listed &l) { return underGone(l.path); });

    // New rows: folders listed for the first time, and subfolders seen but
    // not listed yet (known, so a restart lists them).
    using NewRow = BatchWritten::NewRow;
    QList<NewRow> &fresh = written.fresh;
    QSet<QByteArray> freshPaths;
    QList<const Batch::Listed *> &updated = written.updated;
    QList<qint64> oldFolders;
    for (const Batch::Listed &l : batch.listed) {
        const auto it = rows.find(l.path);
        if (it == rows.end() || underGone(l.path)) {
            if (!freshPaths.contains(l.path)) {
                fresh.append({l.path, &l});
                freshPaths.insert(l.path);
            }
        } else {
            updated.append(&l);
            if (it->second.stamped)
                oldFolders.append(it->second.id);
        }
        for (const QByteArray &name : l.subfolders) {
            const QByteArray child = childPrefix(l.path) + name;
            if ((rows.count(child) && !underGone(child)) || listedPaths.contains(child) || freshPaths.contains(child))
                continue;
            fresh.append({child, nullptr});
            freshPaths.insert(child);
        }
    }

    auto failed = [&] {
        if (db.isOpen())
            db.run("ROLLBACK");
        return false;
    };
    if (!db.run("BEGIN"))
        return false;
    for (const QByteArray &g : batch.gone) {
        const QByteArray prefix = childPrefix(g);
        if (!db.run("DELETE FROM kestrune_folders WHERE root = $1::integer AND (path = $2 OR (path >= $3 AND path < $4))",
                    {Param::text(rootId), Param::bytes(g), Param::bytes(prefix), Param::bytes(upperBound(prefix))}))
            return failed();
    }

    QHash<QByteArray, qint64> &ids = written.ids;
    if (!fresh.isEmpty()) {
        const Result r = db.exec("SELECT nextval('kestrune_folders_id_seq') FROM generate_series(1, $1::integer)",
                                 {Param::text(QByteArray::number(fresh.size()))});
        if (!r.ok() || r.rows() != fresh.size())
            return failed();
        QByteArray copy;
        for (int i = 0; i < fresh.size(); ++i) {
            const qint64 id = r.integer(i, 0);
            ids.insert(fresh[i].path, id);
            copy.append(QByteArray::number(id) + '\t' + rootId + '\t');
            appendCopyBytea(copy, fresh[i].path);
            copy.append('\t');
            if (fresh[i].listed)
                appendStamp(copy, fresh[i].listed->stamp, fresh[i].listed->takenNs);
            else
                copy.append("\\N\t\\N\t\\N\t\\N\t\\N");
            copy.append('\n');
        }
        if (!db.copyIn("COPY kestrune_folders (id, root, path, mtime_ns, ctime_ns, inode, device, taken_ns) FROM STDIN", copy))
            return failed();
    }

    // Stamps of folders listed again.
    if (!updated.isEmpty()) {
        QList<qint64> id, m, c, ino, dev, taken;
        for (const Batch::Listed *l : updated) {
            id.append(rows.at(l->path).id);
            m.append(l->stamp.mtimeNs);
            c.append(l->stamp.ctimeNs);
            ino.append(qint64(l->stamp.inode));
            dev.append(qint64(l->stamp.device));
            taken.append(l->takenNs);
        }
        if (!db.run("UPDATE kestrune_folders f SET mtime_ns = u.m, ctime_ns = u.c, inode = u.i, device = u.d, taken_ns = u.t "
                    "FROM unnest($1::bigint[], $2::bigint[], $3::bigint[], $4::bigint[], $5::bigint[], $6::bigint[]) "
                    "AS u(id, m, c, i, d, t) WHERE f.id = u.id",
                    {Param::text(intArray(id)), Param::text(intArray(m)), Param::text(intArray(c)),
                     Param::text(intArray(ino)), Param::text(intArray(dev)), Param::text(intArray(taken))}))
            return failed();
    }

    // The files: only what changed is written.
    QHash<qint64, QSet<QByteArray>> before;
    if (!oldFolders.isEmpty()) {
        const Result r = db.exec("SELECT folder, name FROM kestrune_files WHERE folder = ANY($1::bigint[])",
                                 {Param::text(intArray(oldFolders))});
        if (!r.ok())
            return failed();
        for (int i = 0; i < r.rows(); ++i)
            before[r.integer(i, 0)].insert(r.value(i, 1).toByteArray());
    }
    QList<qint64> dropFolder;
    QList<QByteArray> dropName;
    QByteArray copy;
    for (const Batch::Listed &l : batch.listed) {
        const qint64 id = ids.contains(l.path) ? ids.value(l.path) : rows.at(l.path).id;
        QSet<QByteArray> old = before.take(id);
        for (const QByteArray &name : l.files) {
            if (old.remove(name))
                continue;
            const std::optional<QByteArray> key = pinyinKey(name);
            copy.append(QByteArray::number(id) + '\t');
            appendCopyBytea(copy, name);
            copy.append('\t');
            const QByteArray folded = foldedName(name);
            appendCopyText(copy, folded);
            copy.append('\t');
            appendCopyText(copy, joinedForm(folded));
            copy.append('\t');
            if (key)
                appendCopyText(copy, *key);
            else
                copy.append("\\N");
            copy.append('\n');
        }
        for (const QByteArray &name : old) {
            dropFolder.append(id);
            dropName.append(name);
        }
    }
    if (!dropFolder.isEmpty()
        && !db.run("DELETE FROM kestrune_files f USING unnest($1::bigint[], $2::bytea[]) AS u(folder, name) "
                   "WHERE f.folder = u.folder AND f.name = u.name",
                   {Param::text(intArray(dropFolder)), Param::text(byteaArray(dropName))}))
        return failed();
    if (!copy.isEmpty() && !db.copyIn("COPY kestrune_files (folder, name, folded, joined, pinyin) FROM STDIN", copy))
        return failed();
    // Clients are served once the root is complete: the trigram indexes
    // (left out of a bulk load) and the planner's statistics come first,
    // in the same transaction.
    if (batch.completesRoot
        && !(db.run(kSchemaLock) && db.run("SET LOCAL maintenance_work_mem = '256MB'") && db.run(searchIndexStatements())
             && db.run("ANALYZE kestrune_files, kestrune_folders")
             && db.run("UPDATE kestrune_roots SET complete = true WHERE id = $1::integer", {Param::text(rootId)})))
        return failed();
    if (!db.run("COMMIT"))
        return failed();
    return true;
}

void applyBatch(const Batch &batch, const BatchWritten &written, FolderRows &rows)
{
    const auto &fresh = written.fresh;
    const auto &ids = written.ids;
    const auto &updated = written.updated;
    // What the database now holds.
    for (const QByteArray &g : batch.gone) {
        rows.erase(g);
        const QByteArray prefix = childPrefix(g);
        rows.erase(rows.lower_bound(prefix), rows.lower_bound(upperBound(prefix)));
    }
    for (const BatchWritten::NewRow &n : fresh) {
        FolderRow row;
        row.id = ids.value(n.path);
        if (n.listed) {
            row.stamped = true;
            row.stamp = n.listed->stamp;
            row.takenNs = n.listed->takenNs;
        }
        rows[n.path] = row;
    }
    for (const Batch::Listed *l : updated) {
        FolderRow &row = rows.at(l->path);
        row.stamped = true;
        row.stamp = l->stamp;
        row.takenNs = l->takenNs;
    }
}

// What clients ask.

namespace {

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

} // namespace

Query subtreeFoldersQuery(const QList<qint64> &ids, qint64 root, const QByteArray &wanted)
{
    Query p;
    p.sql = "SELECT id, path FROM kestrune_folders WHERE id = ANY(" + p.add(Param::text(intArray(ids)))
            + "::bigint[]) AND root = " + p.add(Param::text(QByteArray::number(root))) + "::integer AND ";
    p.sql += inSubtree(p, wanted);
    return p;
}

bool chineseNamesIn(Connection &db, const Query &where)
{
    Query q = where;
    q.sql = "SELECT EXISTS (SELECT 1 FROM kestrune_files fi JOIN kestrune_folders fo ON fo.id = fi.folder WHERE "
            + where.sql + " AND fi.pinyin IS DISTINCT FROM '')";
    const std::vector<Result> r = db.execAll({Query{"SELECT set_config('statement_timeout', '300', true)", {}}, q});
    return r.back().ok() && r.back().rows() == 1 && r.back().boolean(0, 0);
}

// A subtree search in one statement, sent with the roots' before they are
// known, for a database of one root in the current layout (nearly every
// one; any other answers nothing here and is asked again): the candidates
// as (folder, name, null), then, where they are at most kFoldersAhead,
// their folders in the subtree as (id, null, path).
Query subtreeAheadQuery(const SearchQuery &query, const QByteArray &wanted)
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

Query candidatesQuery(const SearchQuery &query, bool joined, const QList<qint64> &roots)
{
    Query c = candidates(query, joined);
    if (!roots.isEmpty())
        c.sql += " AND fi.folder IN (SELECT id FROM kestrune_folders WHERE root = ANY(" + c.add(Param::text(intArray(roots)))
                 + "::integer[]))";
    return c;
}

Query candidatesInFoldersQuery(const SearchQuery &query, bool joined, const QList<qint64> &folders)
{
    Query c = candidates(query, joined);
    c.sql += " AND fi.folder = ANY(" + c.add(Param::text(intArray(folders))) + "::bigint[])";
    return c;
}

Query foldersByPathQuery(const QList<qint64> &roots, const QList<QByteArray> &paths)
{
    Query f;
    f.sql = "SELECT id, path FROM kestrune_folders WHERE root = ANY(" + f.add(Param::text(intArray(roots)))
            + "::integer[]) AND path = ANY(" + f.add(Param::text(byteaArray(paths))) + "::bytea[])";
    return f;
}

Query chineseNamesInSubtree(qint64 root, const QByteArray &wanted)
{
    Query where;
    where.sql = "fo.root = " + where.add(Param::text(QByteArray::number(root))) + "::integer AND ";
    where.sql += inSubtree(where, wanted, "fo.path");
    return where;
}

Query chineseNamesInFolders(const QList<qint64> &folders)
{
    Query where;
    where.sql = "fo.id = ANY(" + where.add(Param::text(intArray(folders))) + "::bigint[])";
    return where;
}

QList<Query> readOnlyBegin(int queryMs)
{
    return {Query{"BEGIN READ ONLY", {}},
            Query{"SELECT set_config('statement_timeout', $1, true), set_config('jit', 'off', true), "
                  "set_config('client_min_messages', 'warning', true)",
                  {Param::text(QByteArray::number(queryMs))}}};
}

Query readOnlyEnd()
{
    return {"COMMIT", {}};
}

} // namespace kestrune::teamindex
