#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

// Measures how long the event loop goes without turning while it runs: a 1 ms timer notes
// the gap between its firings, and the longest gap is what a user would feel as a frozen
// window. Used around awaited work to show that a wait did not block.
class EventLoopStallProbe : public QObject
{
    Q_OBJECT
public:
    explicit EventLoopStallProbe(QObject *parent = nullptr);

    void start();
    void stop();
    // The longest gap in milliseconds since start(), including the one still open.
    qint64 longestGapMs() const;
    int turns() const { return m_turns; }

private:
    void tick();

    QTimer m_timer;
    QElapsedTimer m_sinceLast;
    qint64 m_longest = 0;
    int m_turns = 0;
};
