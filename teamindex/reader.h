// What the clients of the team index share: paths of an archive as clients
// and the indexer see them, a walk's order, and the read-only session.
// Internal to the team index.
#pragma once

#include "search/names.h"
#include "teamindex/client.h"
#include "teamindex/database.h"
#include "teamindex/store.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::teamindex {

// Without trailing "/", except "/" itself.
inline QByteArray cleaned(const QByteArray &path)
{
    QByteArray p = path;
    while (p.size() > 1 && p.endsWith('/'))
        p.chop(1);
    return p;
}

inline bool holds(const QByteArray &prefix, const QByteArray &path)
{
    return path == prefix || path.startsWith(childPrefix(prefix));
}

// `path` below `from`, written below `to` instead.
inline QByteArray rebase(const QByteArray &path, const QByteArray &from, const QByteArray &to)
{
    const QByteArray rest = from == "/" ? path : path.mid(from.size()); // "" or "/..."
    if (rest.isEmpty() || rest == "/")
        return to;
    return to == "/" ? rest : to + rest;
}

// A walk's order: depth first, siblings by folded name, ties by bytes.
struct WalkKey {
    std::vector<std::pair<std::string, QByteArray>> parts;
    bool operator<(const WalkKey &o) const { return parts < o.parts; }
};

inline WalkKey walkKey(const QByteArray &relative)
{
    WalkKey key;
    for (const QByteArray &part : relative.split('/')) {
        if (part.isEmpty())
            continue;
        std::string k;
        names::appendSortKey(part, k);
        key.parts.emplace_back(std::move(k), part);
    }
    return key;
}

// Opens a read-only session on the archive's database and reads the roots
// it holds; nullopt and `note` (for stderr) when either fails.
std::optional<QList<RootRow>> openReader(Connection &db, const Archive &archive, const TeamLimits &limits,
                                         QString *note);

} // namespace kestrune::teamindex
