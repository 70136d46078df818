// Tells whether anything opened a FIFO for reading while it was watched, and
// lets such a reader go on instead of waiting for a writer forever.
#pragma once

#include <QByteArray>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace kestrune::test {

class FifoWatch {
public:
    explicit FifoWatch(const QByteArray &path)
        : m_thread([this, path] {
              while (!m_stop) {
                  // Opening for writing without blocking succeeds only while a reader has it open.
                  const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                  if (fd >= 0) {
                      m_opened = true;
                      ::close(fd); // the reader sees the end of the file
                  }
                  const timespec tick{0, 5 * 1000 * 1000};
                  ::nanosleep(&tick, nullptr);
              }
          })
    {
    }
    ~FifoWatch() { stop(); }
    // True when a reader had the FIFO open.
    bool stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_opened;
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_opened{false};
    std::thread m_thread;
};

} // namespace kestrune::test
