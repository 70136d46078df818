// The name index inside the user's index: each folder's file names as
// trigrams in a full-text table, kept by the writes of index.cpp, and the
// folders a query's trigrams lead to.
#include "index/index.h"
#include "index/statement.h"
#include "search/namegrams.h"

#include <algorithm>
#include <optional>
#include <unordered_map>

namespace kestrune {

using namespace indexdb;

namespace {

// The subfolder names of a row that holds what it says, sorted; none for
// a row that does not.
std::optional<std::vector<QByteArray>> subfoldersOf(QByteArrayView below, QByteArrayView names, std::uint32_t subfolders,
                                                    std::uint32_t files, std::uint32_t links)
{
    // checkRow is given the subfolder count by pointer and a buffer `once`; when it fills `once`,
    // the names are read from there in place of the stored ones, and a row it rejects yields no
    // list at all.
    QByteArray once;
    if (!checkRow(below, names, &subfolders, files, links, &once))
        return std::nullopt;
    if (!once.isEmpty())
        names = once;
    std::vector<QByteArray> out;
    out.reserve(subfolders);
    // Names are stored as length-prefixed entries, one length byte and then that many bytes, with
    // the subfolders first: "\x03abc\x02de" with two subfolders gives abc and de.
    qsizetype at = 0;
    for (std::uint32_t i = 0; i < subfolders; ++i) {
        const qsizetype length = static_cast<unsigned char>(names[at]);
        out.emplace_back(names.sliced(at + 1, length).toByteArray());
        at += 1 + length;
    }
    // Sorted so that reached() in candidatesIn can look each step up with binary_search.
    std::sort(out.begin(), out.end());
    return out;
}

// Wraps a gram in double quotes and doubles any quote inside, so MATCH takes it as one string: a"b
// becomes "a""b".
QByteArray quoted(const std::string &gram)
{
    QByteArray q = "\"";
    for (const char c : gram) {
        if (c == '"')
            q += '"';
        q += c;
    }
    return q + '"';
}

} // namespace

namespace indexdb {

// The delete form of the full-text table needs the same rowid and the same text that were added.
Grams::Grams(sqlite3 *db)
    : m_add(db, "INSERT INTO grams(rowid, text) VALUES(?1, ?2)"),
      m_remove(db, "INSERT INTO grams(grams, rowid, text) VALUES('delete', ?1, ?2)")
{
}

bool Grams::add(std::int64_t id, QByteArrayView names, std::uint32_t subfolders, std::uint32_t files,
                std::uint32_t links)
{
    const std::string text = namegrams::folderText(names, subfolders, files, links);
    // A folder with no text is never added, and remove skips it the same way, so the table is
    // never asked to delete a row it lacks.
    if (text.empty())
        return true;
    m_add.bind(1, id);
    m_add.bindText(2, text);
    // The result is taken before reset so that the statement can be bound again on the next call.
    const bool ok = m_add.step() == SQLITE_DONE;
    m_add.reset();
    return ok;
}

// A table without its text is told what the row held: the same text,
// made again from the same names.
bool Grams::remove(std::int64_t id, QByteArrayView names, std::uint32_t subfolders, std::uint32_t files,
                   std::uint32_t links)
{
    const std::string text = namegrams::folderText(names, subfolders, files, links);
    if (text.empty())
        return true;
    m_remove.bind(1, id);
    m_remove.bindText(2, text);
    const bool ok = m_remove.step() == SQLITE_DONE;
    m_remove.reset();
    return ok;
}

// Removes the folder rows matching `where`, first telling the grams table the text of each. Both
// statements share the condition, so bind fills each one's parameters in turn. The grams must go
// before the DELETE, because once the rows are gone their names cannot be used to rebuild the
// text.
bool dropFolders(sqlite3 *db, const char *where, const std::function<void(Statement &)> &bind)
{
    const QByteArray condition(where);
    Statement old(db, ("SELECT id, subfolders, files, links, names FROM folders WHERE " + condition).constData());
    Statement drop(db, ("DELETE FROM folders WHERE " + condition).constData());
    Grams grams(db);
    if (!old.ok() || !drop.ok() || !grams.ok())
        return false;
    bind(old);
    int rc;
    while ((rc = old.step()) == SQLITE_ROW) {
        if (!grams.remove(old.integer(0), old.view(4), std::uint32_t(old.integer(1)), std::uint32_t(old.integer(2)),
                          std::uint32_t(old.integer(3))))
            return false;
    }
    if (rc != SQLITE_DONE)
        return false;
    bind(drop);
    return drop.step() == SQLITE_DONE;
}

// Joins the quoted grams with AND, so only folders whose text holds every gram match: abc and bcd
// give "abc" AND "bcd". Returns 1 with every id gathered, 0 when stepping fails, and -1 when the
// statement cannot be made or there are too many candidates.
int candidateIds(sqlite3 *db, const std::vector<std::string> &grams, std::vector<std::int64_t> *found)
{
    QByteArray match;
    for (const std::string &gram : grams)
        match += (match.isEmpty() ? "" : " AND ") + quoted(gram);
    Statement candidates(db, "SELECT rowid FROM grams WHERE grams MATCH ?1");
    if (!candidates.ok())
        return -1;
    candidates.bindText(1, match.toStdString());
    int rc;
    while ((rc = candidates.step()) == SQLITE_ROW) {
        // The check comes before the push, so 4096 ids are kept and the 4097th row ends the
        // search.
        if (found->size() == DiskIndex::kMostCandidates)
            return -1;
        found->push_back(candidates.integer(0));
    }
    return rc == SQLITE_DONE ? 1 : 0;
}

// Gives `row` each candidate of root `id` that passes checkRow and can be reached from the root's
// row through held rows, counting failed rows in `dropped`. Returns 0 when a statement fails or
// the root's own row is not held, else 1.
int candidatesIn(sqlite3 *db, std::int64_t id, const std::vector<std::int64_t> &found,
                 const std::function<void(const FolderRow &)> &row, qsizetype *dropped)
{
    Statement byId(db, "SELECT path, subfolders, files, links, names FROM folders WHERE id = ?1 AND root = ?2");
    Statement byPath(db, "SELECT subfolders, files, links, names FROM folders WHERE root = ?1 AND path = ?2");
    if (!byId.ok() || !byPath.ok())
        return 0;
    // The subfolders of each folder looked at, none where it is not held.
    std::unordered_map<QByteArray, std::optional<std::vector<QByteArray>>> subfolders;
    // Misses are cached as empty optionals too, so each path is asked for at most once per call.
    // The returned reference stays valid as the map grows, because unordered_map keeps its
    // elements in place.
    auto subfoldersAt = [&](const QByteArray &below) -> const std::optional<std::vector<QByteArray>> & {
        auto it = subfolders.find(below);
        if (it != subfolders.end())
            return it->second;
        std::optional<std::vector<QByteArray>> names;
        byPath.bind(1, id);
        byPath.bind(2, below);
        if (byPath.step() == SQLITE_ROW) {
            names = subfoldersOf(below, byPath.view(3), std::uint32_t(byPath.integer(0)), std::uint32_t(byPath.integer(1)),
                                 std::uint32_t(byPath.integer(2)));
        }
        byPath.reset();
        return subfolders.emplace(below, std::move(names)).first->second;
    };
    // Whether the root's row leads to `below` through rows held.
    auto reached = [&](QByteArrayView below) {
        if (!subfoldersAt(QByteArray("")))
            return false;
        QByteArray at;
        qsizetype from = 0;
        while (from < below.size()) {
            qsizetype end = below.indexOf('/', from);
            if (end < 0)
                end = below.size();
            const QByteArray name = below.sliced(from, end - from).toByteArray();
            const std::optional<std::vector<QByteArray>> &above = subfoldersAt(at);
            if (!above || !std::binary_search(above->begin(), above->end(), name))
                return false;
            at = at.isEmpty() ? name : at + '/' + name;
            from = end + 1;
        }
        return true;
    };
    if (!reached(QByteArrayView("", 0)))
        return 0;

    QByteArray once;
    for (const std::int64_t folder : found) {
        byId.bind(1, folder);
        byId.bind(2, id);
        const int rc = byId.step();
        if (rc == SQLITE_ROW) {
            FolderRow f;
            f.below = byId.view(0);
            f.subfolders = std::uint32_t(byId.integer(1));
            f.files = std::uint32_t(byId.integer(2));
            f.links = std::uint32_t(byId.integer(3));
            f.names = byId.view(4);
            // A row that fails the check is counted but is not passed on.
            if (!checkRow(f.below, f.names, &f.subfolders, f.files, f.links, &once)) {
                ++*dropped;
            } else {
                if (!once.isEmpty())
                    f.names = once;
                // Its path is copied: looking above it steps other statements.
                const QByteArray below = f.below.toByteArray();
                f.below = below;
                if (reached(below))
                    row(f);
            }
        } else if (rc != SQLITE_DONE) {
            return 0;
        }
        byId.reset();
    }
    return 1;
}

} // namespace indexdb


// As UncheckedAnswer::give counts them: from the root's row down through
// the rows held, each subfolder named without a row of its own.
qsizetype DiskIndex::countUnheld(std::int64_t id)
{
    // Gathers the subfolder list of every row that passes the check, then walks depth-first from
    // the root's row. A listed subfolder with a row of its own is pushed; one without is counted.
    // If the root lists a and b and only a has a row, and a lists c without one, the answer is 2.
    // Returns -1 on an SQLite failure and 0 when the root's row is missing.
    Statement rows(m_db, "SELECT path, subfolders, files, links, names FROM folders WHERE root = ?1");
    if (!rows.ok())
        return -1;
    rows.bind(1, id);
    std::unordered_map<QByteArray, std::vector<QByteArray>> held;
    int rc;
    while ((rc = rows.step()) == SQLITE_ROW) {
        std::optional<std::vector<QByteArray>> subfolders =
            subfoldersOf(rows.view(0), rows.view(4), std::uint32_t(rows.integer(1)), std::uint32_t(rows.integer(2)),
                         std::uint32_t(rows.integer(3)));
        if (subfolders)
            held.emplace(rows.blob(0), std::move(*subfolders));
    }
    if (rc != SQLITE_DONE)
        return -1;
    qsizetype unheld = 0;
    std::vector<QByteArray> stack{QByteArray("")};
    if (!held.count(stack.back()))
        return 0;
    while (!stack.empty()) {
        const QByteArray below = std::move(stack.back());
        stack.pop_back();
        for (const QByteArray &name : held.at(below)) {
            const QByteArray path = below.isEmpty() ? name : below + '/' + name;
            if (held.count(path))
                stack.push_back(path);
            else
                ++unheld;
        }
    }
    return unheld;
}

// Returns 1 after the rows are given, -1 when the caller should read every row (no grams, or too
// many candidates), and 0 on failure.
int DiskIndex::eachCandidate(const QByteArray &root, const std::vector<std::string> &grams, std::int64_t *writtenNs,
                             qsizetype *unheld, const std::function<void(const FolderRow &)> &row, QString *note)
{
    std::lock_guard lock(m_mutex);
    std::int64_t written = 0;
    const std::int64_t id = useRoot(root, &written, note);
    if (id < 0)
        return 0;
    if (grams.empty())
        return -1;
    std::vector<std::int64_t> found;
    const int narrowed = candidateIds(m_db, grams, &found);
    // Only a stepping failure (0) is checked for corruption; -1 passes straight back.
    if (narrowed <= 0) {
        if (narrowed == 0 && isCorruption(sqlite3_errcode(m_db)))
            setAsideDamaged(note);
        return narrowed;
    }

    // Counted once after each write; the count kept when the file can be
    // written now, without waiting for another writer.
    {
        Statement known(m_db, "SELECT unheld FROM roots WHERE id = ?1");
        if (!known.ok())
            return 0;
        known.bind(1, id);
        if (known.step() != SQLITE_ROW)
            return 0;
        // A null count means it has not been taken since the last write, so it is made here and
        // kept.
        qsizetype count = known.isNull(0) ? -1 : qsizetype(known.integer(0));
        known.reset();
        if (count < 0) {
            count = countUnheld(id);
            if (count < 0)
                return 0;
            Statement keep(m_db, "UPDATE roots SET unheld = ?1 WHERE id = ?2");
            // A busy timeout of 0 makes the update give up at once if another connection holds the
            // write lock; the result is ignored, so the count is still returned, just not kept.
            // The 10-second timeout is then put back.
            sqlite3_busy_timeout(m_db, 0);
            if (keep.ok()) {
                keep.bind(1, std::int64_t(count));
                keep.bind(2, id);
                keep.step();
            }
            sqlite3_busy_timeout(m_db, 10000);
        }
        *unheld = count;
    }

    qsizetype dropped = 0;
    const int got = candidatesIn(m_db, id, found, row, &dropped);
    if (got == 0) {
        if (isCorruption(sqlite3_errcode(m_db)))
            setAsideDamaged(note);
        return 0;
    }
    // writtenNs may be null, so it is filled only when given and only on success.
    if (writtenNs)
        *writtenNs = written;
    if (dropped)
        noteDropped(root, dropped, note);
    return 1;
}

} // namespace kestrune
