#include "search/scan.h"

namespace kestrune {

std::unique_ptr<FolderSystem> makeRealFolderSystem() { return nullptr; }

ScanOutcome Collectfolders(const QByteArray &, PathList &, const ScanHooks &, FolderSystem *)
{
    return {};
}

} // namespace kestrune
