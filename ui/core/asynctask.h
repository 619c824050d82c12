#pragma once

#include <QCoro/QCoroTask>
#include <QString>

class DiagnosticsLog;

// Starts a task that nobody awaits. QCoro would drop whatever escapes such a task, so
// the failure is written to the diagnostics log as "unhandled promise rejection"
// (with the given label in the console line) instead of vanishing.
void runDetached(QCoro::Task<> task, DiagnosticsLog &log, QString label = {});

template <typename T> void runDetached(QCoro::Task<T> task, DiagnosticsLog &log, QString label = {})
{
    runDetached([](QCoro::Task<T> t) -> QCoro::Task<> { co_await std::move(t); }(std::move(task)),
                log, std::move(label));
}
