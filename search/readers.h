// How many threads read folders, and how reads wait their turn. Internal
// to the engine.
#pragma once

#include "search/engine.h"

#include <QByteArray>
#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <cstdint>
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

namespace folders {

// How many threads read at once. It starts at the core count. A read that
// took long is looked at closely: when the thread gave up the processor
// inside it (a voluntary context switch: the file system made it wait),
// the read waited. Two such reads double the pool, up to kMaxReaders: on a
// file server the reads are round trips, and many in flight hide them. On
// a local disk reads are short, nothing is measured but the clock, and the
// threads stay as many as the cores.
class ReaderGrowth {
public:
    static constexpr int kMaxReaders = 64;

    // Up to `most` readers (the descriptor budget's).
    ReaderGrowth(int start, int most = kMaxReaders)
        : m_wanted(std::clamp(start, 1, std::clamp(most, 1, kMaxReaders))), m_most(std::clamp(most, 1, kMaxReaders))
    {
    }

    int wanted() const { return m_wanted.load(std::memory_order_relaxed); }

    // Around one read on this thread.
    struct Sample {
        std::int64_t startNs = 0;
        long switches = -1;
    };
    Sample begin();
    // True when the pool should now grow (to `wanted()`).
    bool end(const Sample &sample);

private:
    std::atomic<int> m_wanted;
    const int m_most;
    std::atomic<int> m_score{0};
};

// An answer made from stored listings goes first: it is what the user
// waits for, and it needs the processor alone. While one is being made
// (an object of this class lives), folder reads of scans and searches wait
// before they begin, each at most a moment (a link among the hits may be
// on a server that does not answer).
class FirstAnswer {
public:
    FirstAnswer();
    ~FirstAnswer();
    FirstAnswer(const FirstAnswer &) = delete;
    FirstAnswer &operator=(const FirstAnswer &) = delete;
    // Called by a reading thread before each folder it reads.
    static void giveWay()
    {
        if (s_making.load(std::memory_order_relaxed) > 0)
            waitMade();
    }

private:
    static void waitMade();
    static std::atomic<int> s_making;
};

// Reads in flight, for the note on a folder that does not answer.
class ReadTracker {
public:
    explicit ReadTracker(WorkProgress *progress) : m_progress(progress) {}
    ~ReadTracker() { end(); }
    void begin(const QByteArray &path);
    void end();

private:
    WorkProgress *m_progress;
    std::uint64_t m_token = 0;
};

} // namespace folders

} // namespace kestrune
