// How many threads read folders at once. Internal.
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <algorithm>
#include <thread>

namespace kestrune {

// How many start: one per core, the calling thread included, at most 8;
// more are added while reads wait on the file system. KESTRUNE_THREADS
// overrides the start (benchmarks and tests compare one thread with
// several); read at each scan or search.
inline int readingThreads()
{
    bool ok = false;
    const int wanted = qEnvironmentVariableIntValue("KESTRUNE_THREADS", &ok);
    if (ok && wanted > 0)
        return std::min(wanted, 64);
    return std::clamp(int(std::thread::hardware_concurrency()), 1, 8);
}

} // namespace kestrune
