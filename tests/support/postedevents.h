#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMetaObject>

// Runs the event loop until everything posted to it before this call has been handled: a
// fence for "nothing else followed", where a fixed wait would only hope so. What a socket or a
// timer brings later is not covered; a test that needs those waits on them. False when the
// loop did not get there within the time-out.
inline bool drainPostedEvents(int timeoutMs = 5000)
{
    bool reached = false;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&reached] { reached = true; }, Qt::QueuedConnection);
    const QDeadlineTimer deadline(timeoutMs);
    while (!reached && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return reached;
}
