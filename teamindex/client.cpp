#include "teamindex/client.h"

#include "search/dirents.h"
#include "search/folders.h"
#include "search/matcher.h"
#include "search/names.h"
#include "teamindex/database.h"
#include "teamindex/keys.h"
#include "teamindex/reader.h"
#include "teamindex/store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QSettings>

#include <algorithm>
#include <atomic>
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
// the file must be there. Many folders are asked at once.
void checkAccess(std::vector<FolderHits> &folders)
{
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        dirents::Reader reader;
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= folders.size())
                return;
            FolderHits &f = folders[i];
            const int fd = folders::openAsWritten(f.folder, O_RDONLY);
            if (fd < 0) {
                f.names.clear();
                continue;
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
                    reader.forEach(fd, [&](const char *entry, unsigned char type) {
                        if (type == DT_REG)
                            listed->insert(QByteArray(entry));
                    });
                }
                return !listed->contains(name);
            });
            ::close(fd);
        }
    };
    const std::size_t threads = std::min<std::size_t>(16, folders.size());
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t)
        pool.emplace_back(work);
    work();
    for (std::thread &t : pool)
        t.join();
}

} // namespace

QStringList archiveFiles()
{
    QString home = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (home.isEmpty() || !QDir::isAbsolutePath(home))
        home = QDir::homePath() + QStringLiteral("/.config");
    QStringList files{home + QStringLiteral("/kestrune/archives.ini")};
    const QStringList dirs = qEnvironmentVariable("XDG_CONFIG_DIRS").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString &dir : dirs)
        if (QDir::isAbsolutePath(dir))
            files.append(QDir::cleanPath(dir) + QStringLiteral("/kestrune/archives.ini"));
    if (files.size() == 1)
        files.append(QStringLiteral("/etc/xdg/kestrune/archives.ini"));
    return files;
}

std::optional<Archive> archiveFor(const QByteArray &folder)
{
    const QByteArray target = cleaned(folder);
    for (const QString &file : archiveFiles()) {
        // Only a regular file: a FIFO would never finish reading.
        const QFileInfo info(file);
        if (!info.exists() || !info.isFile())
            continue;
        QSettings s(file, QSettings::IniFormat);
        std::optional<Archive> best;
        for (const QString &group : s.childGroups()) {
            s.beginGroup(group);
            Archive a;
            a.path = cleaned(QFile::encodeName(s.value(QStringLiteral("path")).toString()));
            a.database = s.value(QStringLiteral("database")).toString().toUtf8();
            a.indexed = cleaned(QFile::encodeName(s.value(QStringLiteral("indexed")).toString()));
            s.endGroup();
            if (a.indexed.isEmpty())
                a.indexed = a.path;
            a.file = file;
            if (!a.path.startsWith('/') || a.database.isEmpty() || !holds(a.path, target))
                continue;
            if (!best || a.path.size() > best->path.size())
                best = a;
        }
        if (best)
            return best;
    }
    return std::nullopt;
}

TeamOutcome teamSearch(const PathList &folders, bool subtree, const SearchQuery &query, const HitSink &sink,
                       const TeamLimits &limits)
{
    TeamOutcome out;
    std::optional<Archive> archive;
    QList<QByteArray> wanted; // as the indexer sees them
    for (const QByteArray &f : folders) {
        if (f.isEmpty())
            continue;
        const QByteArray folder = cleaned(f);
        const auto a = archiveFor(folder);
        if (!a || (archive && (a->path != archive->path || a->file != archive->file)))
            return out;
        archive = a;
        wanted.append(rebase(folder, a->path, a->indexed));
    }
    if (!archive)
        return out;
    out.status = TeamOutcome::Unavailable;
    const QString where = QString::fromLocal8Bit(archive->path);

    Connection db;
    const auto roots = openReader(db, *archive, limits, &out.note);
    if (!roots)
        return out;
    // Every folder must lie in a root the indexer has walked completely.
    QList<qint64> rootIds;
    for (const QByteArray &w : wanted) {
        const auto r = std::find_if(roots->begin(), roots->end(), [&](const RootRow &r) { return holds(r.path, w); });
        if (r == roots->end() || !r->complete) {
            out.note = QStringLiteral("the team index of %1 does not hold %2 yet").arg(where, QString::fromLocal8Bit(w));
            return out;
        }
        if (!rootIds.contains(r->id))
            rootIds.append(r->id);
    }

    const QueryPatterns patterns = patternsFor(query);
    QByteArray sql = "SELECT fo.path, fi.name FROM kestrune_files fi JOIN kestrune_folders fo ON fo.id = fi.folder "
                     "WHERE (";
    QList<Param> params;
    auto add = [&](const Param &p) {
        params.append(p);
        return "$" + QByteArray::number(params.size());
    };
    for (const QByteArray &extension : patterns.extensions) {
        if (!params.isEmpty())
            sql += " OR ";
        sql += "fi.folded LIKE " + add(Param::text(extension));
    }
    sql += ") AND ";
    if (patterns.pinyin.isEmpty()) {
        sql += "fi.folded LIKE " + add(Param::text(patterns.plain));
    } else {
        sql += "(fi.folded LIKE " + add(Param::text(patterns.plain)) + " OR fi.pinyin IS NULL";
        for (const QByteArray &p : patterns.pinyin)
            sql += " OR fi.pinyin LIKE " + add(Param::text(p));
        sql += ")";
    }
    if (subtree) {
        const QByteArray prefix = childPrefix(wanted.front());
        QByteArray end = prefix;
        end.back() = char('/' + 1);
        sql += " AND fo.root = " + add(Param::text(QByteArray::number(rootIds.front()))) + "::integer AND (fo.path = "
               + add(Param::bytes(wanted.front())) + " OR (fo.path >= " + add(Param::bytes(prefix)) + " AND fo.path < "
               + add(Param::bytes(end)) + "))";
    } else {
        QByteArray list = "{";
        for (const QByteArray &w : wanted) {
            if (list.size() > 1)
                list += ',';
            list += '"';
            appendCopyBytea(list, w);
            list += '"';
        }
        list += '}';
        sql += " AND fo.path = ANY(" + add(Param::text(list)) + "::bytea[])";
    }
    const Result r = db.exec(sql, params);
    if (!r.ok()) {
        out.note = QStringLiteral("the team index of %1 cannot be searched (%2)").arg(where, db.error());
        return out;
    }
    db.close();

    // The engine decides every hit.
    const Matcher matcher(query);
    std::u32string scratch;
    QHash<QByteArray, qsizetype> byFolder;
    std::vector<FolderHits> found;
    for (int i = 0; i < r.rows(); ++i) {
        const QByteArrayView name = r.value(i, 1);
        if (!matcher.matches(name, scratch))
            continue;
        const QByteArray path = r.value(i, 0).toByteArray();
        auto it = byFolder.find(path);
        if (it == byFolder.end()) {
            it = byFolder.insert(path, qsizetype(found.size()));
            found.push_back({rebase(path, archive->indexed, archive->path), {}});
        }
        found[std::size_t(*it)].names.append(name.toByteArray());
    }
    checkAccess(found);

    auto deliver = [&](FolderHits &f) {
        std::vector<QByteArrayView> views(f.names.begin(), f.names.end());
        std::vector<std::uint32_t> order;
        names::Sorter().sort(views, order);
        const QByteArray prefix = childPrefix(f.folder);
        for (const std::uint32_t i : order) {
            sink(prefix + f.names[qsizetype(i)]);
            ++out.hits;
        }
    };
    if (subtree) {
        const QByteArray top = cleaned(folders.front());
        std::vector<std::pair<WalkKey, std::size_t>> order;
        for (std::size_t i = 0; i < found.size(); ++i)
            order.emplace_back(walkKey(found[i].folder.mid(top.size())), i);
        std::sort(order.begin(), order.end());
        for (const auto &[key, i] : order)
            deliver(found[i]);
    } else {
        QHash<QByteArray, std::size_t> at;
        for (std::size_t i = 0; i < found.size(); ++i)
            at.insert(found[i].folder, i);
        for (const QByteArray &f : folders) {
            const auto it = at.find(cleaned(f));
            if (!f.isEmpty() && it != at.end()) {
                FolderHits copy = found[*it];
                deliver(copy);
            }
        }
    }
    out.status = TeamOutcome::Done;
    return out;
}

} // namespace kestrune::teamindex
