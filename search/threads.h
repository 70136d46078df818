// How many threads read folders at once. Internal.
#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <algorithm>
#include <thread>

namespace kestrune {

// One per core, the calling thread included, at most 8. KESTRUNE_THREADS
// overrides it (benchmarks compare one thread with several).
inline int readingThreads()
{
    static const int count = [] {
        bool ok = false;
        const int wanted = qEnvironmentVariableIntValue("KESTRUNE_THREADS", &ok);
        if (ok && wanted > 0)
            return std::min(wanted, 64);
        return std::clamp(int(std::thread::hardware_concurrency()), 1, 8);
    }();
    return count;
}

} // namespace kestrune
