// Calls that may each be a round trip to a file server, kept in flight on
// a few threads. Internal to the team index.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include <sys/resource.h>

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

// Calls `work(i)` for each i below `count`: on this thread while the calls
// are few and do not wait (cached, or a local disk: starting a thread costs
// more than a hundred of them), and on up to `threads` threads, this one
// among them, when they are many or once they are seen to wait for the file
// system (each a round trip to a file server, or a disk read).
// Waiting is told by this thread's voluntary context switches: time lost
// to other programs on a busy machine is not, and more threads would only
// add to it.
template <typename Work>
void forEachInFlight(std::size_t count, std::size_t threads, const Work &work)
{
    std::atomic<std::size_t> next{0};
    auto loop = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;)
            work(i);
    };
    auto waits = [] {
        rusage r {};
        ::getrusage(RUSAGE_THREAD, &r);
        return r.ru_nvcsw;
    };
    std::vector<std::thread> helpers;
    auto grow = [&](std::size_t to) {
        const std::size_t left = count - std::min(count, next.load());
        while (helpers.size() + 1 < std::min(to, left + 1))
            helpers.emplace_back(loop);
    };
    if (count >= 1024)
        grow(threads);
    const long before = waits();
    bool waited = false;
    for (std::size_t i; (i = next.fetch_add(1)) < count;) {
        work(i);
        if (!waited && waits() - before >= 2) {
            waited = true;
            grow(threads);
        }
    }
    for (std::thread &t : helpers)
        t.join();
}

} // namespace kestrune::teamindex
