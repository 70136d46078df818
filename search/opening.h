// Opening folders at any depth without following links, and the
// descriptors that takes. Internal to the engine.
#pragma once

#include <QByteArrayView>

#include <cerrno>
#include <functional>

namespace kestrune::folders {

// Opens `rel` (relative, any length) below the open folder `base`; no link
// on the way is followed, the last component included. `flags` is
// O_RDONLY or O_PATH; O_DIRECTORY and O_CLOEXEC are added. -1 and errno on
// failure.
int openBelow(int base, QByteArrayView rel, int flags);

// Opens `path` as written (links followed, as the user gave it), any length.
int openAsWritten(QByteArrayView path, int flags);

// Descriptors for one scan or search, sized to what the process may still
// open (RLIMIT_NOFILE less those open when it starts): a host may hold
// hundreds. A reader has a few open at once; what is left over, less some
// for the host, is for folders kept open for the ones below them.
class DescriptorBudget {
public:
    DescriptorBudget();
    static constexpr int kPerReader = 4; // a folder, its reading handle, two while a long path opens
    int readers() const { return m_readers; } // at most this many reading threads
    int held() const { return m_held; }       // folders kept open, all readers together
private:
    int m_readers;
    int m_held;
};

// After `open` failed for want of descriptors: tries it again for a while,
// as other reads end and give back theirs. -1 and errno when none came.
int reopenWhenDescriptorsFree(const std::function<int()> &open);

// Runs `open`; when descriptors run out (EMFILE, ENFILE), `release` first
// gives back what the caller keeps open, then `open` is tried again for a
// while. A folder is never called unreadable for want of a descriptor that
// frees up soon; -1 and errno otherwise. A template: it runs per folder.
template<typename Open, typename Release>
int openRetrying(Open &&open, Release &&release)
{
    const int fd = open();
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE))
        return fd;
    release();
    return reopenWhenDescriptorsFree(open);
}

// A folder opened with O_PATH, opened again to read its entries.
int openForReading(int pathFd);

} // namespace kestrune::folders
