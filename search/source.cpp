#include "search/source.h"

#include <mutex>

namespace kestrune {

namespace {

std::mutex g_sourcesMutex;

std::vector<std::shared_ptr<ListingSource>> &sources()
{
    static std::vector<std::shared_ptr<ListingSource>> s;
    return s;
}

std::shared_ptr<FolderIndex> &index()
{
    static std::shared_ptr<FolderIndex> i;
    return i;
}

} // namespace

void setListingSources(std::vector<std::shared_ptr<ListingSource>> list)
{
    std::lock_guard lock(g_sourcesMutex);
    sources() = std::move(list);
}

std::vector<std::shared_ptr<ListingSource>> listingSources()
{
    std::lock_guard lock(g_sourcesMutex);
    return sources();
}

void setFolderIndex(std::shared_ptr<FolderIndex> i)
{
    std::lock_guard lock(g_sourcesMutex);
    index() = std::move(i);
}

std::shared_ptr<FolderIndex> folderIndex()
{
    std::lock_guard lock(g_sourcesMutex);
    return index();
}

} // namespace kestrune
