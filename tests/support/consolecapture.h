#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// Console lines, as the developer sees them on standard error, kept from the console while it
// lives so that a test can read the warnings it expects and they do not clutter the output.
class ConsoleCapture
{
public:
    ConsoleCapture()
    {
        s_lines.clear();
        m_previous = qInstallMessageHandler(record);
    }
    ~ConsoleCapture() { qInstallMessageHandler(m_previous); }
    ConsoleCapture(const ConsoleCapture &) = delete;
    ConsoleCapture &operator=(const ConsoleCapture &) = delete;
    QStringList lines() const { return s_lines; }

private:
    static void record(QtMsgType, const QMessageLogContext &, const QString &message)
    {
        s_lines << message;
    }
    static inline QStringList s_lines;
    QtMessageHandler m_previous;
};
