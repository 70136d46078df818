// A folder interface for tests of the racy rule.
#pragma once

#include "search/scan.h"

#include <memory>

namespace kestrune::test {

// The real folders with stamps as a coarse server gives them: whole
// seconds, the change time no finer. A change in the same second as a
// listing leaves such a stamp as it was.
class CoarseFolders : public FolderSystem {
public:
    bool listSubfolders(const QByteArray &path, QList<QByteArray> *names) override
    {
        return m_real->listSubfolders(path, names);
    }
    bool stamp(const QByteArray &path, FolderStamp *out) override
    {
        if (!FolderSystem::stamp(path, out))
            return false;
        out->mtimeNs -= out->mtimeNs % 1'000'000'000;
        out->ctimeNs = out->mtimeNs;
        return true;
    }

private:
    std::unique_ptr<FolderSystem> m_real = makeRealFolderSystem();
};

} // namespace kestrune::test
