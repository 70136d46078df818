#include "search/fromlistings.h"
#include "search/job.h"
#include "search/jobstate.h"

#include <sys/stat.h>

namespace kestrune {

namespace jobstate {

// One folder's hits from its listing, in the order users see; a link
// counts when it names a regular file now.
struct ListingScratch {
    names::Sorter sorter;
    std::vector<QByteArrayView> views;
    std::vector<int> kinds;
    std::vector<std::uint32_t> order;
    std::u32string folded;
    QByteArray path;
};

// folder/name, in one allocation.
QByteArray child(const QByteArray &folder, QByteArrayView name)
{
    const bool separator = !folder.endsWith('/');
    QByteArray p(folder.size() + (separator ? 1 : 0) + name.size(), Qt::Uninitialized);
    char *d = p.data();
    std::memcpy(d, folder.constData(), std::size_t(folder.size()));
    d += folder.size();
    if (separator)
        *d++ = '/';
    std::memcpy(d, name.data(), std::size_t(name.size()));
    return p;
}

// Remembered listings looked up for a first answer: those loaded in bulk
// from a source are read where they lie, without a copy or a lock; the
// others are copied from the store.
class ListingLookup {
public:
    explicit ListingLookup(const QByteArray &root)
        : m_bulk(root.isEmpty() ? nullptr : folders::Store::instance().bulkOf(root))
    {
    }
    const std::shared_ptr<const folders::Bulk> &bulk() const { return m_bulk; }
    // The folder at `at` in the bulk if it still holds there, else found by
    // its path. Valid until the next call.
    bool find(const QByteArray &path, std::uint32_t at, folders::NamesView &out)
    {
        if (at != FirstList::kLookUp && m_bulk->live(at)) {
            out = m_bulk->names(at);
            return true;
        }
        return find(path, out);
    }
    // Valid until the next call.
    bool find(const QByteArray &path, folders::NamesView &out)
    {
        if (m_bulk) {
            const qsizetype i = m_bulk->indexOf(path);
            if (i >= 0 && m_bulk->live(i)) {
                out = m_bulk->names(i);
                return true;
            }
        }
        if (!folders::Store::instance().find(path, m_listing))
            return false;
        out = m_listing.view();
        return true;
    }

private:
    std::shared_ptr<const folders::Bulk> m_bulk;
    folders::Listing m_listing;
};

// Calls `hit` with each hit's path (valid during the call).
template<typename Hit>
void listingHits(const QByteArray &folder, const folders::NamesView &listing, ListingScratch &s, const Matcher &matcher,
                 Hit &&hit)
{
    s.views.clear();
    s.kinds.clear();
    listing.forEach([&](QByteArrayView name, int kind) {
        if (kind != 0 && matcher.matches(name, s.folded)) {
            s.views.push_back(name);
            s.kinds.push_back(kind);
        }
    });
    if (s.views.empty())
        return;
    s.sorter.sort(s.views, s.order);
    for (std::uint32_t k : s.order) {
        s.path = child(folder, s.views[k]);
        if (s.kinds[k] == 2) {
            struct stat st;
            if (::stat(s.path.constData(), &st) != 0 || !S_ISREG(st.st_mode))
                continue;
        }
        hit(s.path);
    }
}

void listingHits(const QByteArray &folder, const folders::NamesView &listing, ListingScratch &s, const Matcher &matcher,
                 PathList &hits)
{
    listingHits(folder, listing, s, matcher, [&](const QByteArray &path) { hits.append(path); });
}

HitSink appendTo(PathList &hits)
{
    return [&hits](QByteArrayView hit) { hits.append(hit.toByteArray()); };
}

bool hitsFromListings(const QByteArray &root, const PathList &folderList, const SearchQuery &query, JobAnswer *out)
{
    const Matcher matcher(query);
    ListingScratch s;
    ListingLookup lookup(root);
    std::shared_ptr<const FirstList> first;
    if (lookup.bulk()) {
        std::lock_guard lock(g_stateMutex);
        const auto it = roots().find(root);
        if (it != roots().end())
            first = it->second.firstList;
    }
    // The very list the first answer gave (shared, so unchanged): its places hold.
    if (first && (first->bulk != lookup.bulk() || first->folders.constData() != folderList.constData()
                  || first->folders.size() != folderList.size()))
        first.reset();
    folders::NamesView listing;
    bool any = false;
    for (qsizetype k = 0; k < folderList.size(); ++k) {
        const QByteArray &folder = folderList[k];
        if (folder.isEmpty())
            continue;
        const QByteArray path = normalRoot(folder);
        if (!(first ? lookup.find(path, first->at[std::size_t(k)], listing) : lookup.find(path, listing))) {
            ++out->unreadable;
            continue;
        }
        any = true;
        listingHits(path, listing, s, matcher, out->hits);
    }
    return any;
}

} // namespace jobstate

using namespace jobstate;

bool answerFromListings(const QByteArray &rootIn, const SearchQuery *query, JobAnswer *out, const HitSink &hits)
{
    const QByteArray root = normalRoot(rootIn);
    ListingLookup lookup(root);
    folders::NamesView listing;
    if (!lookup.find(root, listing))
        return false;
    const folders::Bulk *bulk = lookup.bulk().get();
    std::shared_ptr<FirstList> first;
    if (!hits) {
        if (bulk) {
            first = std::make_shared<FirstList>();
            first->bulk = lookup.bulk();
            first->at.reserve(std::size_t(bulk->liveCount()));
        }
        out->folders.reserve(out->folders.size() + (bulk ? bulk->liveCount() : 0));
    }
    ListingScratch s;
    std::optional<Matcher> matcher;
    if (query)
        matcher.emplace(*query);
    std::vector<QByteArrayView> subfolders;
    std::vector<std::uint32_t> order;
    names::Sorter sorter;
    // Unchecked answers stream their hits; the others are collected.
    const HitSink toSink = hits ? hits : appendTo(out->hits);
    // Pre-order, siblings in the walk's order.
    std::vector<QByteArray> stack{root};
    while (!stack.empty()) {
        const QByteArray path = std::move(stack.back());
        stack.pop_back();
        if (!hits)
            out->folders.append(path);
        std::uint32_t at = FirstList::kLookUp;
        if (bulk) {
            const qsizetype i = bulk->indexOf(path);
            if (i >= 0 && bulk->live(i))
                at = std::uint32_t(i);
        }
        if (first)
            first->at.push_back(at);
        if (!(bulk ? lookup.find(path, at, listing) : lookup.find(path, listing))) {
            ++out->unreadable; // not listed when last read: no subtree
            continue;
        }
        if (matcher)
            listingHits(path, listing, s, *matcher, toSink);
        subfolders.clear();
        listing.forEach([&](QByteArrayView name, int kind) {
            if (kind == 0)
                subfolders.push_back(name);
        });
        sorter.sort(subfolders, order);
        for (auto k = order.rbegin(); k != order.rend(); ++k)
            stack.push_back(child(path, subfolders[*k]));
    }
    if (first && out->folders.size() == qsizetype(first->at.size())) {
        first->folders = out->folders;
        std::lock_guard lock(g_stateMutex);
        const auto it = roots().find(root);
        if (it != roots().end() && !it->second.checked)
            it->second.firstList = std::move(first);
    }
    return true;
}

} // namespace kestrune
