#include "sets/setsfile.h"

namespace kestrune {

QByteArray componentFolder() { return {}; }
void resetComponentFolderForTests() {}
QByteArray joinPath(const QByteArray &folder, const QByteArray &name)
{
    return folder.endsWith('/') ? folder + name : folder + '/' + name;
}

SetsFile::SetsFile(QByteArray path) : m_path(std::move(path)) {}
SetsFile SetsFile::standard() { return SetsFile(joinPath(componentFolder(), "Savedpath.ini")); }
bool SetsFile::exists() const { return false; }
QStringList SetsFile::names(const SetsReadHooks &) const { return {}; }
std::optional<PathList> SetsFile::load(const QString &, const SetsReadHooks &) const { return {}; }
std::optional<SetsWriteError> SetsFile::write(WriteMode, const QString &, const PathList &) const
{
    return SetsWriteError{SetsWriteError::CannotWrite, QStringLiteral("not built yet")};
}

} // namespace kestrune
