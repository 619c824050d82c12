#pragma once

#include <QString>

class DiagnosticsLog;
class ShellServices;
class QWidget;

// "TavroSpeech/<version> Qt/<version> <operating system>".
QString userAgentText(const QString &appVersion);

// Routes Qt warnings and criticals and uncaught C++ exceptions (std::terminate) to the
// log as "window error" entries while an instance lives. One at a time; the newest wins
// and the previous one is restored when it goes.
class DiagnosticHooks
{
public:
    explicit DiagnosticHooks(DiagnosticsLog &log);
    ~DiagnosticHooks();
    DiagnosticHooks(const DiagnosticHooks &) = delete;
    DiagnosticHooks &operator=(const DiagnosticHooks &) = delete;

private:
    DiagnosticsLog &m_log;
    DiagnosticHooks *m_previous;
    friend struct DiagnosticHooksAccess;
};

// The window shown in place of the interface when building it failed. The error text is
// shown as plain text, never interpreted.
QWidget *createFatalStartWindow(const QString &serialisedError, QWidget *parent = nullptr);
