// kestrune search's side of the team index: archives.ini is read here, and
// kestrune-team.so loaded only for folders it puts in an archive.
#include "app/modules.h"
#include "app/team.h"

#include "search/source.h"
#include "teamindex/archives.h"

#include <algorithm>

namespace kestrune::cli {

namespace {

// Stands in for the team index when its library cannot be loaded: the
// folders of an archive are walked, with the note a database that cannot
// be reached gives.
class UnloadedTeamIndex final : public FolderIndex {
public:
    explicit UnloadedTeamIndex(const QByteArray &error) : m_error(QString::fromLocal8Bit(error)) {}

    IndexAnswer scan(const QByteArray &root, PathList *, const SearchQuery *, const HitSink &) override
    {
        return answer({root});
    }

    IndexAnswer search(const PathList &folders, const SearchQuery &, const HitSink &) override
    {
        return answer(folders);
    }

private:
    IndexAnswer answer(const PathList &folders) const
    {
        const teamindex::ArchiveFiles config = teamindex::readArchives();
        IndexAnswer a;
        for (const QByteArray &folder : folders) {
            if (const teamindex::Archive *archive = folder.isEmpty() ? nullptr
                                                                     : teamindex::pick(config, teamindex::cleaned(folder))) {
                a.status = IndexAnswer::Unavailable;
                a.note = QStringLiteral("kestrune: the team index of %1 cannot be used (%2); searching the folders instead")
                             .arg(QString::fromLocal8Bit(archive->path), m_error);
                break;
            }
        }
        return a;
    }

    const QString m_error;
};

} // namespace

void useTeamIndexFor(const QList<QByteArray> &folders)
{
    const teamindex::ArchiveFiles config = teamindex::readArchives();
    if (std::none_of(folders.begin(), folders.end(), [&](const QByteArray &f) {
            return !f.isEmpty() && teamindex::pick(config, teamindex::cleaned(f));
        }))
        return;
    QByteArray error;
    const auto make = reinterpret_cast<KestruneTeamIndex>(moduleEntry("kestrune-team.so", KESTRUNE_TEAM_INDEX, &error));
    std::shared_ptr<FolderIndex> index;
    if (make)
        make(&index, &folders);
    else
        index = std::make_shared<UnloadedTeamIndex>(error);
    setFolderIndex(std::move(index));
}

} // namespace kestrune::cli
