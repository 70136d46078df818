/*
 * Times folder reads to decide when the reader pool should grow, makes folder reads hold back
 * while a first answer is being made, and reports reads in flight to a progress object.
 * ReaderGrowth::begin and end bracket one read on the calling thread. The clock is taken only
 * while the pool can still grow, and voluntary context switches only after this thread's last read
 * was long. A shared score rises with each long read that waited and falls towards zero with each
 * other read whose switches were counted. At two the score resets and the wanted count doubles, up
 * to the cap.
 */
#include "search/readers.h"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include <sys/resource.h>

namespace kestrune {

namespace folders {

namespace {

// A read longer than this is looked at closely; local reads of a warm
// cache take a few microseconds.
constexpr std::int64_t kLongReadNs = 200'000;

// Whether this thread's last read was long: then the next is measured too.
thread_local bool t_lastLong = false;

std::int64_t monotonicNs()
{
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

long voluntarySwitches()
{
    rusage r;
    // -1 when getrusage fails, which end() treats as a read it cannot judge.
    return ::getrusage(RUSAGE_THREAD, &r) == 0 ? r.ru_nvcsw : -1;
}

} // namespace

ReaderGrowth::Sample ReaderGrowth::begin()
{
    Sample s;
    // At the cap startNs stays 0, so end() does nothing.
    if (wanted() >= m_most)
        return s;
    s.startNs = monotonicNs();
    // A first long read only sets t_lastLong; the read after it is the one judged.
    if (t_lastLong)
        s.switches = voluntarySwitches();
    return s;
}

bool ReaderGrowth::end(const Sample &sample)
{
    if (sample.startNs == 0)
        return false;
    const bool longRead = monotonicNs() - sample.startNs > kLongReadNs;
    t_lastLong = longRead;
    if (sample.switches < 0)
        return false;
    // Long but not waiting: the thread was preempted (a busy machine).
    const bool waited = longRead && voluntarySwitches() > sample.switches;
    if (!waited) {
        int score = m_score.load(std::memory_order_relaxed);
        // Lowers the score by one but never below zero, retrying with the value a racing thread
        // left.
        while (score > 0 && !m_score.compare_exchange_weak(score, score - 1, std::memory_order_relaxed)) {
        }
        return false;
    }
    // Example: score 0 becomes 1, no growth; the next read that waits makes it 2, which resets it
    // and doubles the pool.
    if (m_score.fetch_add(1, std::memory_order_relaxed) + 1 < 2)
        return false;
    m_score.store(0, std::memory_order_relaxed);
    int now = wanted();
    // Example: wanted 8 with most 64 becomes 16; with most 12 it becomes 12. After a successful
    // exchange `now` holds the old value, so true means this thread made it grow.
    while (now < m_most && !m_wanted.compare_exchange_weak(now, std::min(m_most, now * 2), std::memory_order_relaxed)) {
    }
    return now < m_most;
}

std::atomic<int> FirstAnswer::s_making{0};

namespace {
std::mutex g_firstMutex;
std::condition_variable g_firstMade;
} // namespace

FirstAnswer::FirstAnswer()
{
    // Changed under the mutex, so a waiter testing the predicate cannot miss the notify.
    std::lock_guard lock(g_firstMutex);
    s_making.fetch_add(1, std::memory_order_relaxed);
}

FirstAnswer::~FirstAnswer()
{
    {
        std::lock_guard lock(g_firstMutex);
        s_making.fetch_sub(1, std::memory_order_relaxed);
    }
    g_firstMade.notify_all();
}

void FirstAnswer::waitMade()
{
    std::unique_lock lock(g_firstMutex);
    // Waits at most a second; the reader may go on while the answer is still being made.
    g_firstMade.wait_for(lock, std::chrono::seconds(1), [] { return s_making.load(std::memory_order_relaxed) == 0; });
}

void ReadTracker::begin(const QByteArray &path)
{
    if (m_progress)
        m_token = m_progress->beginRead(path);
}

void ReadTracker::end()
{
    // A zero token means no read is open; resetting it keeps the destructor's end() from ending it
    // twice.
    if (m_progress && m_token) {
        m_progress->endRead(m_token);
        m_token = 0;
    }
}

} // namespace folders

} // namespace kestrune
