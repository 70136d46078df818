/*
 * Keeps the process-wide list of listing sources and the folder index, both behind one mutex, and
 * gives the shared pieces every source builds on. ByteBlock is a growable buffer over anonymous
 * memory mappings. The default part writer gathers every part in memory and hands the whole to
 * store() when finished. The default eachFolder is built on load(). checkRow checks a row read
 * back from a source and drops repeated subfolder names.
 */
#include "search/source.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <sys/mman.h>

namespace kestrune {

namespace {

// Guards both sources() and index(), so a setter and a getter never overlap.
std::mutex g_sourcesMutex;

std::vector<std::shared_ptr<ListingSource>> &sources()
{
    static std::vector<std::shared_ptr<ListingSource>> s;
    return s;
}

// 2 MiB, a power of two, which the mask in roundedUp needs: 3 MiB rounds up to 4 MiB, and 2 MiB
// stays 2 MiB.
constexpr std::size_t kLargePage = 2u << 20;

std::size_t roundedUp(std::size_t bytes)
{
    return (bytes + kLargePage - 1) & ~(kLargePage - 1);
}

std::shared_ptr<FolderIndex> &index()
{
    static std::shared_ptr<FolderIndex> i;
    return i;
}

} // namespace

// Unmaps the whole mapped length, not just the bytes in use.
ByteBlock::~ByteBlock()
{
    if (m_data)
        ::munmap(m_data, m_mapped);
}

ByteBlock::ByteBlock(ByteBlock &&other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)),
      m_mapped(std::exchange(other.m_mapped, 0))
{
}

// The block's own mapping is released before it takes the other's, so nothing leaks; the self
// check keeps a self-move from unmapping live data.
ByteBlock &ByteBlock::operator=(ByteBlock &&other) noexcept
{
    if (this != &other) {
        if (m_data)
            ::munmap(m_data, m_mapped);
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_mapped = std::exchange(other.m_mapped, 0);
    }
    return *this;
}

// Grows only. mremap may move the block, so any pointer taken from data() before this call is
// stale after it. On failure the old mapping stays as it was and bad_alloc is thrown. The madvise
// result is ignored: large pages are only asked for.
void ByteBlock::reserve(std::size_t bytes)
{
    if (bytes <= m_mapped)
        return;
    const std::size_t mapped = roundedUp(bytes);
    void *p = m_data ? ::mremap(m_data, m_mapped, mapped, MREMAP_MAYMOVE)
                     : ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    ::madvise(p, mapped, MADV_HUGEPAGE);
    m_data = static_cast<char *>(p);
    m_mapped = mapped;
}

void ByteBlock::append(const char *data, std::size_t bytes)
{
    // Doubles the mapping, or grows to what is needed if that is more. A full 2 MiB block taking
    // 10 more bytes reserves 4 MiB. An empty block rounds up to one 2 MiB page.
    if (m_size + bytes > m_mapped)
        reserve(std::max(m_size + bytes, 2 * m_mapped));
    // Skipping the copy for zero bytes keeps memcpy off a null m_data.
    if (bytes)
        std::memcpy(m_data + m_size, data, bytes);
    m_size += bytes;
}

namespace {

// For a source that writes a root only at once: the parts wait in memory.
class KeptParts final : public RootWriter {
public:
    KeptParts(ListingSource &source, RootChanges all) : m_source(source), m_all(std::move(all)) {}

    // Only concatenates the parts and never fails; whether the write succeeds is decided in
    // finish().
    bool add(const RootChanges &part, QString *note) override
    {
        Q_UNUSED(note);
        m_all.changed.insert(m_all.changed.end(), part.changed.begin(), part.changed.end());
        m_all.removed.insert(m_all.removed.end(), part.removed.begin(), part.removed.end());
        m_all.removedTrees.insert(m_all.removedTrees.end(), part.removedTrees.begin(), part.removedTrees.end());
        return true;
    }
    // The whole root goes to the source in one store() call, so it is all kept or none of it.
    bool finish(QString *note) override { return m_source.store(m_all, note); }

private:
    ListingSource &m_source;
    RootChanges m_all;
};

} // namespace

std::unique_ptr<RootWriter> ListingSource::writeInParts(const QByteArray &root, bool whole, std::int64_t walkedNs,
                                                        QString *note)
{
    Q_UNUSED(note);
    RootChanges all;
    all.root = root;
    all.whole = whole;
    all.walkedNs = walkedNs;
    // Never returns null here, even when the source holds nothing for the root.
    return std::make_unique<KeptParts>(*this, std::move(all));
}

bool ListingSource::eachFolder(const QByteArray &root, std::int64_t *writtenNs,
                               const std::function<void(const FolderRow &)> &row, QString *note)
{
    // The views handed to `row` point into this local, so they are valid only during each call.
    StoredRoot stored;
    if (!load(root, &stored, note))
        return false;
    if (writtenNs)
        *writtenNs = stored.writtenNs;
    for (std::size_t i = 0; i < stored.count(); ++i) {
        const StoredRoot::Folder &f = stored.folder(i);
        // load() checked the rows it gave.
        row(FolderRow{stored.below(f), stored.names(f), f.subfolders, f.files, f.links});
    }
    return true;
}

bool isOneComponent(QByteArrayView name)
{
    const std::size_t size = std::size_t(name.size());
    if (size == 0 || size > 255 || name == "." || name == "..")
        return false;
    return !std::memchr(name.data(), '/', size) && !std::memchr(name.data(), '\0', size);
}

bool checkRow(QByteArrayView below, QByteArrayView names, std::uint32_t *subfolders, std::uint32_t files,
              std::uint32_t links, QByteArray *once)
{
    // Cleared first, so an empty `*once` after a true result means no subfolder was repeated.
    once->clear();
    // A leading "/" or "a//b" gives an empty component and fails isOneComponent. An empty `below`
    // (the root) skips the loop.
    for (qsizetype at = 0; at < below.size();) {
        qsizetype end = below.indexOf('/', at);
        if (end < 0)
            end = below.size();
        if (!isOneComponent(below.sliced(at, end - at)))
            return false;
        at = end + 1;
        if (at == below.size())
            return false; // a trailing "/": an empty last component
    }
    const char *p = names.data();
    const std::size_t size = std::size_t(names.size());
    // Length bytes are never 0, so a NUL anywhere is inside a name; a "/"
    // may be a length byte, so only where one is found are names looked at.
    if (size && std::memchr(p, '\0', size))
        return false;
    // Checked once so that the names are searched for "/" only when one is present somewhere.
    const bool slashes = size && std::memchr(p, '/', size);
    const std::uint64_t count = std::uint64_t(*subfolders) + files + links;
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (at >= size)
            return false;
        // A length byte of 0 was already rejected by the NUL check, so each name here has 1 to 255
        // bytes.
        const std::size_t length = static_cast<unsigned char>(p[at]);
        if (at + 1 + length > size)
            return false;
        const char *name = p + at + 1;
        if (name[0] == '.' && (length == 1 || (length == 2 && name[1] == '.')))
            return false;
        if (slashes && std::memchr(name, '/', length))
            return false;
        at += 1 + length;
    }
    if (at != size)
        return false;
    if (*subfolders < 2)
        return true;
    // A walk would go down a repeated subfolder once per mention.
    thread_local std::vector<std::string_view> seen;
    seen.clear();
    at = 0;
    for (std::uint32_t i = 0; i < *subfolders; ++i) {
        const std::size_t length = static_cast<unsigned char>(p[at]);
        seen.emplace_back(p + at + 1, length);
        at += 1 + length;
    }
    const std::size_t subfolderBytes = at;
    std::sort(seen.begin(), seen.end());
    // The set and the rewrite of `*once` happen only when sorting found a repeat.
    if (std::adjacent_find(seen.begin(), seen.end()) == seen.end())
        return true;
    std::unordered_set<std::string_view> taken;
    std::uint32_t kept = 0;
    at = 0;
    // Keeps the first mention of each name in its order: subfolders a, b, a, c give a, b, c and a
    // count of 3. File and link names are appended unchanged after them.
    for (std::uint32_t i = 0; i < *subfolders; ++i) {
        const std::size_t length = static_cast<unsigned char>(p[at]);
        if (taken.emplace(p + at + 1, length).second) {
            once->append(p + at, qsizetype(1 + length));
            ++kept;
        }
        at += 1 + length;
    }
    once->append(p + subfolderBytes, qsizetype(size - subfolderBytes));
    *subfolders = kept;
    return true;
}

void setListingSources(std::vector<std::shared_ptr<ListingSource>> list)
{
    std::lock_guard lock(g_sourcesMutex);
    sources() = std::move(list);
}

std::vector<std::shared_ptr<ListingSource>> listingSources()
{
    std::lock_guard lock(g_sourcesMutex);
    // Returns a copy made under the lock, so callers can go through it without holding the lock.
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
