/*
 * Runs pending events once the interval has passed since the last run; each run restarts the
 * clock.
 */
#include "platform/events.h"

#include <QCoreApplication>

namespace kestrune {

EventPump::EventPump(int intervalMs) : m_intervalMs(intervalMs)
{
    m_clock.start();
}

void EventPump::operator()()
{
    if (m_clock.elapsed() < m_intervalMs)
        return;
    now();
}

void EventPump::now()
{
    QCoreApplication::processEvents();
    m_clock.restart();
}

} // namespace kestrune
