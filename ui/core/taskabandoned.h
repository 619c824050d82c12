#pragma once

#include <QPointer>
#include <exception>

// How a task of the interface ends when the interface that started it is torn down while it
// waits (Reload Interface, the window closing): the waits that lead back into the interface
// (a reply whose network access point went away, a client or store that is gone, a timer
// that outlived its owner) throw this instead of resuming the flow.
//
// It is deliberately not a std::exception: every flow shows `catch (const std::exception &)`
// failures to the user through services of the same interface, which are gone by then.
// Unwinding past those handlers is what keeps a dead toast service from being called;
// runDetached ends the task quietly. A `catch (...)` that would swallow it must rethrow it
// first:
// `catch (const TaskAbandoned &) { throw; }` above it.
struct TaskAbandoned
{
};

// Ends the calling task when owner is gone; for the line right after a wait.
template <typename T> void endIfGone(const QPointer<T> &owner)
{
    if (!owner)
        throw TaskAbandoned{};
}

// Whether a failure kept for later (a std::exception_ptr) is an abandoned task, which the
// one who reads it must rethrow rather than report.
inline bool isAbandoned(const std::exception_ptr &error)
{
    if (!error)
        return false;
    try {
        std::rethrow_exception(error);
    } catch (const TaskAbandoned &) {
        return true;
    } catch (...) {
        return false;
    }
}
