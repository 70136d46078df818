// Calls that may each be a round trip to a file server, kept in flight on
// a few threads. Internal to the team index.
#pragma once

#include <cstddef>
#include <thread>
#include <vector>

namespace kestrune::teamindex {

// Runs `work` on `threads` threads (this one among them) and waits for all.
template <typename Work>
void runOnThreads(std::size_t threads, const Work &work)
{
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t)
        pool.emplace_back(work);
    work();
    for (std::thread &t : pool)
        t.join();
}

} // namespace kestrune::teamindex
