#pragma once

class DiagnosticsLog;

// Routes Qt warnings and criticals and uncaught C++ exceptions (std::terminate) to the
// log as "window error" entries while an instance lives. The newest instance wins and
// the previous one takes over again when it goes (an interface reload builds a new one
// before the old is gone).
class DiagnosticHooks
{
public:
    explicit DiagnosticHooks(DiagnosticsLog &log);
    ~DiagnosticHooks();
    DiagnosticHooks(const DiagnosticHooks &) = delete;
    DiagnosticHooks &operator=(const DiagnosticHooks &) = delete;

    DiagnosticsLog &log() const { return m_log; }

private:
    DiagnosticsLog &m_log;
};
