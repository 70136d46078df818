#include "teamindex/reader.h"

namespace kestrune::teamindex {

std::optional<QList<RootRow>> openReader(Connection &db, const Archive &archive, const TeamLimits &limits,
                                         QString *note)
{
    const QString where = QString::fromLocal8Bit(archive.path);
    Connection::Options options;
    options.connectMs = limits.connectMs;
    options.queryMs = limits.queryMs;
    options.readOnly = true;
    if (!db.open(archive.database, options)) {
        *note = QStringLiteral("the team index of %1 cannot be reached (%2)").arg(where, db.error());
        return std::nullopt;
    }
    auto roots = loadRoots(db);
    if (!roots)
        *note = QStringLiteral("the team index of %1 cannot be read (%2)").arg(where, db.error());
    return roots;
}

} // namespace kestrune::teamindex
