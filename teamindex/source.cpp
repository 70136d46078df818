#include "teamindex/source.h"

#include "teamindex/database.h"
#include "teamindex/reader.h"
#include "teamindex/store.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <mutex>

namespace kestrune::teamindex {

namespace {

IndexAnswer asIndexAnswer(const TeamOutcome &outcome)
{
    IndexAnswer a;
    switch (outcome.status) {
    case TeamOutcome::NotConfigured:
        a.status = IndexAnswer::NotHeld;
        break;
    case TeamOutcome::Done:
        a.status = IndexAnswer::Done;
        a.chineseNames = outcome.chineseNames;
        break;
    case TeamOutcome::Unavailable:
        a.status = IndexAnswer::Unavailable;
        a.note = QStringLiteral("kestrune: %1; searching the folders instead").arg(outcome.note);
        break;
    }
    return a;
}

class TeamFolderIndex final : public FolderIndex {
public:
    explicit TeamFolderIndex(const TeamLimits &limits) : m_limits(limits) {}

    void openAhead(const PathList &folders)
    {
        if (folders.isEmpty())
            return;
        const ArchiveFiles config = readArchives();
        for (const QByteArray &f : folders) {
            if (const Archive *archive = f.isEmpty() ? nullptr : pick(config, cleaned(f))) {
                m_pool.openAhead(archive->database, m_limits);
                return;
            }
        }
    }

    IndexAnswer scan(const QByteArray &root, PathList *folders, const SearchQuery *query, const HitSink &hits) override
    {
        PathList list;
        if (folders) {
            const TeamOutcome listed = teamFolders(root, &list, m_limits, &m_pool);
            if (listed.status != TeamOutcome::Done)
                return asIndexAnswer(listed);
        }
        PathList found;
        bool searchedChinese = false;
        if (query) {
            const TeamOutcome searched = teamSearch({root}, true, *query, collect(found), m_limits, &m_pool);
            if (searched.status != TeamOutcome::Done)
                return asIndexAnswer(searched);
            searchedChinese = searched.chineseNames;
        }
        if (folders) {
            std::vector<std::size_t> hashes;
            hashes.reserve(std::size_t(list.size()));
            for (const QByteArray &f : std::as_const(list))
                hashes.push_back(qHash(f));
            std::sort(hashes.begin(), hashes.end());
            std::lock_guard lock(m_mutex);
            m_lastRoot = cleaned(root);
            m_lastFolders = std::move(hashes);
            m_lastList = list; // shares the caller's copy
            *folders = std::move(list);
        }
        for (const QByteArray &hit : std::as_const(found))
            hits(hit);
        return asIndexAnswer({TeamOutcome::Done, {}, found.size(), searchedChinese});
    }

    IndexAnswer search(const PathList &folders, const SearchQuery &query, const HitSink &hits) override
    {
        // Folders of the list this index gave last (the list, or what the
        // checklist left of it) are searched as that root's subtree in one
        // query, and the hits taken folder by folder in the list's order:
        // what asking for each folder finds. Others are asked by name.
        bool below = false;
        bool same = false;
        QSet<QByteArray> leftOut; // folders of the list given last that this one leaves out
        QByteArray root;
        {
            std::lock_guard lock(m_mutex);
            root = m_lastRoot;
            same = !root.isEmpty() && fromLastList(folders, leftOut);
            below = same || (!root.isEmpty() && std::all_of(folders.begin(), folders.end(), [&](const QByteArray &f) {
                return f.isEmpty() || std::binary_search(m_lastFolders.begin(), m_lastFolders.end(), qHash(cleaned(f)));
            }));
        }
        PathList found;
        PathList notHeld;
        const TeamOutcome searched = below ? teamSearch({root}, true, query, collect(found), m_limits, &m_pool)
                                           : teamSearch(folders, false, query, collect(found), m_limits, &m_pool, &notHeld);
        if (searched.status != TeamOutcome::Done)
            return asIndexAnswer(searched);
        if (!below) {
            for (const QByteArray &hit : std::as_const(found))
                hits(hit);
            IndexAnswer answer = asIndexAnswer(searched);
            answer.walk = std::move(notHeld);
            return answer;
        }
        auto folderOf = [](const QByteArray &hit) {
            const qsizetype slash = hit.lastIndexOf('/');
            return slash == 0 ? QByteArray("/") : hit.left(slash);
        };
        if (same) {
            // The subtree's hits come in the list's order already; those of
            // folders made since it was given, or left out of it, are not
            // wanted.
            std::vector<bool> listed(std::size_t(found.size()));
            {
                std::lock_guard lock(m_mutex);
                for (qsizetype i = 0; i < found.size(); ++i) {
                    const QByteArray folder = folderOf(found[i]);
                    listed[std::size_t(i)] = !leftOut.contains(folder)
                                             && std::binary_search(m_lastFolders.begin(), m_lastFolders.end(), qHash(folder));
                }
            }
            for (qsizetype i = 0; i < found.size(); ++i)
                if (listed[std::size_t(i)])
                    hits(found[i]);
            return asIndexAnswer(searched);
        }
        QHash<QByteArray, QList<qsizetype>> byFolder;
        for (qsizetype i = 0; i < found.size(); ++i)
            byFolder[folderOf(found[i])].append(i);
        for (const QByteArray &folder : folders) {
            if (folder.isEmpty())
                continue;
            for (const qsizetype i : byFolder.value(cleaned(folder)))
                hits(found[i]);
        }
        return asIndexAnswer(searched);
    }

private:
    // Whether `folders` is the list given last, or made from it by leaving
    // folders out (the dialog's checklist), those into `leftOut`: told by
    // its folders being that list's own strings, in its order, so that a
    // hundred thousand folders need not be looked up. m_mutex held.
    bool fromLastList(const PathList &folders, QSet<QByteArray> &leftOut) const
    {
        const PathList &last = m_lastList;
        if (folders.isEmpty() || folders.size() > last.size())
            return false;
        if (folders.size() == last.size() && folders.constData() == last.constData())
            return true;
        qsizetype j = 0;
        for (const QByteArray &f : folders) {
            if (f.isEmpty())
                continue;
            while (j < last.size() && !(last.at(j).constData() == f.constData() && last.at(j).size() == f.size()))
                leftOut.insert(last.at(j++));
            if (j == last.size()) {
                leftOut.clear();
                return false;
            }
            ++j;
        }
        for (; j < last.size(); ++j)
            leftOut.insert(last.at(j));
        return true;
    }

    // Hits are held until the answer is whole: a search that fails half way
    // hands over none, and the walk gives them all.
    static HitSink collect(PathList &into)
    {
        return [&into](QByteArrayView hit) { into.append(hit.toByteArray()); };
    }

    const TeamLimits m_limits;
    ReaderPool m_pool;
    std::mutex m_mutex;
    QByteArray m_lastRoot; // the root of the last folder list given
    std::vector<std::size_t> m_lastFolders; // its folders' hashes, sorted
    PathList m_lastList; // the list itself
};

} // namespace

TeamOutcome teamFolders(const QByteArray &rootIn, PathList *folders, const TeamLimits &limits, ReaderPool *pool)
{
    TeamOutcome out;
    const QByteArray root = cleaned(rootIn);
    const std::optional<Archive> archive = archiveFor(root);
    if (root.isEmpty() || !archive)
        return out;
    out.status = TeamOutcome::Unavailable;
    const QString where = QString::fromLocal8Bit(archive->path);
    const QByteArray wanted = rebase(root, archive->path, archive->indexed);

    std::optional<QList<QByteArray>> paths;
    const bool answered = withReader(pool, *archive, limits, &out.note, [&](Connection &db, const QList<RootRow> &roots) {
        paths.reset();
        const auto indexed =
            std::find_if(roots.begin(), roots.end(), [&](const RootRow &r) { return holds(r.path, wanted); });
        if (indexed != roots.end() && indexed->complete) {
            paths = loadSubtree(db, indexed->id, wanted);
            if (!paths) {
                out.note = QStringLiteral("the team index of %1 cannot be read (%2)").arg(where, db.error());
                return false;
            }
        }
        if (!paths || !paths->contains(wanted)) {
            out.note = QStringLiteral("the team index of %1 does not hold %2").arg(where, QString::fromLocal8Bit(wanted));
            return false;
        }
        // None may lead out of the tree.
        for (const QByteArray &p : std::as_const(*paths)) {
            if (!pathBelow(p, wanted)) {
                out.note = QStringLiteral("the team index of %1 holds a folder that leads out of its folder (\"%2\")")
                               .arg(where, shownBytes(p));
                return false;
            }
        }
        return true;
    });
    if (!answered)
        return out;

    std::vector<std::pair<WalkKey, qsizetype>> order;
    order.reserve(std::size_t(paths->size()));
    for (qsizetype i = 0; i < paths->size(); ++i)
        order.emplace_back(walkKey(paths->at(i).mid(wanted.size())), i);
    std::sort(order.begin(), order.end());
    folders->clear();
    folders->reserve(paths->size());
    for (const auto &[key, i] : order)
        folders->append(rebase(paths->at(i), archive->indexed, archive->path));
    out.status = TeamOutcome::Done;
    return out;
}

std::shared_ptr<FolderIndex> makeFolderIndex(const TeamLimits &limits, const PathList &openFor)
{
    auto index = std::make_shared<TeamFolderIndex>(limits);
    index->openAhead(openFor);
    return index;
}

void useTeamIndex()
{
    setFolderIndex(makeFolderIndex());
}

} // namespace kestrune::teamindex
