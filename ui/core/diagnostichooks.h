#pragma once

#include <QString>
#include <functional>

class DiagnosticsLog;

// Routes Qt warnings and criticals and uncaught C++ exceptions (std::terminate) to the
// log as "window error" entries while an instance lives; a warning repeated within a
// minute is recorded once (it still reaches the console each time). The newest instance wins and
// the previous one takes over again when it goes (an interface reload builds a new one
// before the old is gone).
class DiagnosticHooks
{
public:
    // Told each error besides the log (the analytics' exception capture); runs on the
    // log's thread, and whatever it warns about is not fed back.
    using ErrorReporter = std::function<void(const QString &type, const QString &message)>;

    explicit DiagnosticHooks(DiagnosticsLog &log, ErrorReporter reporter = {});
    ~DiagnosticHooks();
    DiagnosticHooks(const DiagnosticHooks &) = delete;
    DiagnosticHooks &operator=(const DiagnosticHooks &) = delete;

    DiagnosticsLog &log() const { return m_log; }
    ErrorReporter errorReporter() const { return m_reporter; }

private:
    DiagnosticsLog &m_log;
    ErrorReporter m_reporter;
};
