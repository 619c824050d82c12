/*
 * Measures event-loop stalls: a 1 ms precise timer restarts an elapsed clock on each firing and
 * keeps the largest gap, while start() resets the record and stop() folds in the gap still open.
 */
#include "eventloopstallprobe.h"

#include <algorithm>

EventLoopStallProbe::EventLoopStallProbe(QObject *parent) : QObject(parent)
{
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(1);
    connect(&m_timer, &QTimer::timeout, this, &EventLoopStallProbe::tick);
}

void EventLoopStallProbe::start()
{
    m_longest = 0;
    m_turns = 0;
    m_sinceLast.start();
    m_timer.start();
}

void EventLoopStallProbe::stop()
{
    if (!m_timer.isActive())
        return;
    m_longest = std::max(m_longest, m_sinceLast.elapsed());
    m_timer.stop();
}

qint64 EventLoopStallProbe::longestGapMs() const
{
    return m_timer.isActive() ? std::max(m_longest, m_sinceLast.elapsed()) : m_longest;
}

void EventLoopStallProbe::tick()
{
    // restart() answers the time since the previous firing, so firings at 1 ms and 41 ms record a
    // 40 ms gap.
    m_longest = std::max(m_longest, m_sinceLast.restart());
    ++m_turns;
}
