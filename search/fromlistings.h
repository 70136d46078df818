// Answers made from stored listings without reading the folders: a folder
// list's hits, and a command's unchecked answer streamed in the walk's
// order (defined in answers.cpp). Internal to the engine.
#pragma once

#include "search/engine.h"
#include "search/listings.h"
#include "search/matcher.h"
#include "search/namegrams.h"
#include "search/names.h"
#include "search/source.h"

#include <QByteArray>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

namespace kestrune {
struct JobAnswer;
}

namespace kestrune::jobstate {

// The path of `name` in `folder`.
QByteArray child(const QByteArray &folder, QByteArrayView name);
// A sink that appends each hit to `hits`.
HitSink appendTo(PathList &hits);
// The hits of `query` in `folderList` (below `root`) from the listings
// remembered, each folder's in the order users see; false when none of the
// folders has one.
bool hitsFromListings(const QByteArray &root, const PathList &folderList, const SearchQuery &query, JobAnswer *out);

// The answer a source's listings of a root make as they are, for a command
// that takes it unchecked and ends. The rows are read once, in the source's
// order, without keeping their names: each folder's hits are matched where
// the source keeps them, and only its path, its subfolders' names and its
// hits are kept. The hits then go out in the walk's order.
class UncheckedAnswer {
public:
    explicit UncheckedAnswer(const SearchQuery &query) : m_matcher(query) {}

    void add(const FolderRow &row)
    {
        // The subfolders come first among the names: their bytes as they are.
        qsizetype at = 0;
        for (std::uint32_t i = 0; i < row.subfolders; ++i)
            at += 1 + static_cast<unsigned char>(row.names[at]);
        const std::size_t subfolderBytes = std::size_t(at);
        m_views.clear();
        m_kinds.clear();
        const std::uint32_t named = row.subfolders + row.files + row.links;
        for (std::uint32_t i = row.subfolders; i < named; ++i) {
            const QByteArrayView name(row.names.data() + at + 1, static_cast<unsigned char>(row.names[at]));
            at += 1 + name.size();
            if (m_matcher.matches(name, m_folded)) {
                m_views.push_back(name);
                m_kinds.push_back(i < row.subfolders + row.files ? 1 : 2);
            }
        }
        // Hits as users see them within the folder: a kind byte, a length
        // byte, the name.
        m_sorter.sort(m_views, m_order);
        Folder f;
        f.below = m_bytes.size();
        f.belowSize = std::uint32_t(row.below.size());
        f.subfolders = row.subfolders;
        f.hits = std::uint32_t(m_views.size());
        m_bytes.append(row.below.data(), std::size_t(row.below.size()));
        m_bytes.append(row.names.data(), subfolderBytes);
        for (const std::uint32_t k : m_order) {
            const char head[2] = {char(m_kinds[k]), char(m_views[k].size())};
            m_bytes.append(head, 2);
            m_bytes.append(m_views[k].data(), std::size_t(m_views[k].size()));
        }
        m_records.append(reinterpret_cast<const char *>(&f), sizeof f);
    }

    // The hits in the walk's order: pre-order, subfolders in the order users
    // see; a folder named but not held counts in `unreadable`. False when
    // the root itself is not held.
    bool give(const QByteArray &root, const HitSink &hits, qsizetype *unreadable)
    {
        index();
        const qsizetype top = find(QByteArrayView("", 0));
        if (top < 0)
            return false;
        QByteArray path;
        QByteArray hit;
        QByteArray key;
        std::vector<QByteArrayView> subfolders;
        std::vector<std::uint32_t> stack{std::uint32_t(top)};
        while (!stack.empty()) {
            const Folder &f = folder(stack.back());
            stack.pop_back();
            const QByteArrayView below(m_bytes.data() + f.below, f.belowSize);
            // Buffers kept across folders: resize() keeps their memory.
            path.resize(0);
            path.append(root);
            if (!below.isEmpty()) {
                if (!path.endsWith('/'))
                    path.append('/');
                path.append(below);
            }
            if (!path.endsWith('/'))
                path.append('/');
            const char *p = m_bytes.data() + f.below + f.belowSize;
            subfolders.clear();
            for (std::uint32_t i = 0; i < f.subfolders; ++i) {
                const qsizetype length = static_cast<unsigned char>(*p);
                subfolders.emplace_back(p + 1, length);
                p += 1 + length;
            }
            for (std::uint32_t i = 0; i < f.hits; ++i) {
                const int kind = *p;
                const qsizetype length = static_cast<unsigned char>(p[1]);
                hit.resize(0);
                hit.append(path);
                hit.append(QByteArrayView(p + 2, length));
                p += 2 + length;
                if (kind == 2) {
                    struct stat st;
                    if (::stat(hit.constData(), &st) != 0 || !S_ISREG(st.st_mode))
                        continue;
                }
                hits(hit);
            }
            m_sorter.sort(subfolders, m_order);
            for (auto k = m_order.rbegin(); k != m_order.rend(); ++k) {
                key.resize(0);
                if (!below.isEmpty()) {
                    key.append(below);
                    key.append('/');
                }
                key.append(subfolders[*k]);
                const qsizetype i = find(key);
                if (i < 0)
                    ++*unreadable; // not listed when last read: no subtree
                else
                    stack.push_back(std::uint32_t(i));
            }
        }
        return true;
    }

private:
    struct Folder {
        std::uint64_t below = 0; // in m_bytes: its path below the root, its subfolders' names, its hits
        std::uint32_t belowSize = 0;
        std::uint32_t subfolders = 0;
        std::uint32_t hits = 0;
    };

    std::size_t count() const { return m_records.size() / sizeof(Folder); }
    const Folder &folder(std::size_t i) const { return reinterpret_cast<const Folder *>(m_records.data())[i]; }
    QByteArrayView below(const Folder &f) const { return QByteArrayView(m_bytes.data() + f.below, f.belowSize); }

    void index()
    {
        std::size_t table = 16;
        while (table < 2 * count())
            table <<= 1;
        m_slots.assign(table, 0);
        for (std::size_t i = 0; i < count(); ++i) {
            for (std::size_t at = folders::pathHash(below(folder(i))) & (table - 1);; at = (at + 1) & (table - 1)) {
                if (m_slots[at] == 0) {
                    m_slots[at] = std::uint32_t(i + 1);
                    break;
                }
            }
        }
    }

    qsizetype find(QByteArrayView path) const
    {
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t at = folders::pathHash(path) & mask;; at = (at + 1) & mask) {
            const std::uint32_t slot = m_slots[at];
            if (slot == 0)
                return -1;
            if (below(folder(slot - 1)) == path)
                return qsizetype(slot - 1);
        }
    }

    const Matcher m_matcher;
    // In large pages where the system gives them: a block grown in place
    // costs a few page faults, not one per page.
    ByteBlock m_bytes;
    ByteBlock m_records; // the Folders, in the source's order
    std::vector<std::uint32_t> m_slots; // index + 1, 0 for none
    names::Sorter m_sorter;
    std::vector<QByteArrayView> m_views;
    std::vector<int> m_kinds;
    std::vector<std::uint32_t> m_order;
    std::u32string m_folded;
};

// The answer made from the folders a source's name index gives for a
// query (ListingSource::eachCandidate): each folder's hits matched as the
// walk matches them, then every folder's in the walk's order. Only the
// folders with hits are kept.
class NamedAnswer {
public:
    explicit NamedAnswer(const SearchQuery &query) : m_matcher(query) {}

    void add(const FolderRow &row)
    {
        m_views.clear();
        m_kinds.clear();
        std::uint32_t i = 0;
        const std::uint32_t files = row.subfolders + row.files;
        folders::forEachName(row.names.data(), row.subfolders, row.files, row.links, [&](QByteArrayView name, int kind) {
            ++i;
            if (kind != 0 && m_matcher.matches(name, m_folded)) {
                m_views.push_back(name);
                m_kinds.push_back(i <= files ? 1 : 2);
            }
        });
        if (m_views.empty())
            return;
        m_sorter.sort(m_views, m_order);
        Folder f;
        namegrams::appendWalkKey(row.below, f.key);
        f.below = row.below.toByteArray();
        for (const std::uint32_t k : m_order) {
            f.hits.push_back(char(m_kinds[k]));
            f.hits.push_back(char(m_views[k].size()));
            f.hits.append(m_views[k].data(), std::size_t(m_views[k].size()));
        }
        m_folders.push_back(std::move(f));
    }

    // The hits in the walk's order; a link counts when it names a regular
    // file now.
    void give(const QByteArray &root, const HitSink &hits)
    {
        std::sort(m_folders.begin(), m_folders.end(), [](const Folder &a, const Folder &b) { return a.key < b.key; });
        for (const Folder &f : m_folders) {
            QByteArray path = root;
            if (!f.below.isEmpty()) {
                if (!path.endsWith('/'))
                    path.append('/');
                path.append(f.below);
            }
            giveFolder(f, path, hits);
        }
    }

    // The hits of the folder at `path`, `below` the root, as give() would
    // hand them; for a walk that comes to the folders itself. Called in
    // turn, never at once.
    void giveOf(QByteArrayView below, const QByteArray &path, const HitSink &hits)
    {
        if (m_byBelow.empty() && !m_folders.empty()) {
            for (std::size_t i = 0; i < m_folders.size(); ++i)
                m_byBelow.emplace(m_folders[i].below, i);
        }
        const auto it = m_byBelow.find(below.toByteArray());
        if (it != m_byBelow.end())
            giveFolder(m_folders[it->second], path, hits);
    }

private:
    struct Folder {
        std::string key;
        QByteArray below;
        std::string hits; // a kind byte, a length byte, the name; in the order users see
    };

    void giveFolder(const Folder &f, QByteArray path, const HitSink &hits)
    {
        if (!path.endsWith('/'))
            path.append('/');
        QByteArray hit;
        for (std::size_t at = 0; at < f.hits.size();) {
            const int kind = f.hits[at];
            const qsizetype length = static_cast<unsigned char>(f.hits[at + 1]);
            hit = path;
            hit.append(f.hits.data() + at + 2, length);
            at += 2 + std::size_t(length);
            if (kind == 2) {
                struct stat st;
                if (::stat(hit.constData(), &st) != 0 || !S_ISREG(st.st_mode))
                    continue;
            }
            hits(hit);
        }
    }

    const Matcher m_matcher;
    std::vector<Folder> m_folders;
    struct BelowHash {
        std::size_t operator()(const QByteArray &b) const noexcept { return qHash(b); }
    };
    std::unordered_map<QByteArray, std::size_t, BelowHash> m_byBelow;
    names::Sorter m_sorter;
    std::vector<QByteArrayView> m_views;
    std::vector<int> m_kinds;
    std::vector<std::uint32_t> m_order;
    std::u32string m_folded;
};

} // namespace kestrune::jobstate
