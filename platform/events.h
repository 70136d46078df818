// Letting pending window events run from inside long loops.
#pragma once

#include <QElapsedTimer>

namespace kestrune {

// Runs QCoreApplication::processEvents() at most every intervalMs, so a loop
// over a million folders stays responsive without paying for it per step.
class EventPump {
public:
    explicit EventPump(int intervalMs = 15);
    void operator()();   // throttled
    void now();          // unconditional, e.g. before a long wait
private:
    QElapsedTimer m_clock;
    int m_intervalMs;
};

} // namespace kestrune
