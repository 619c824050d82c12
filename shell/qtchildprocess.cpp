#include "qtchildprocess.h"

QtChildProcess::QtChildProcess(QObject *parent) : ChildProcess(parent)
{
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.setInputChannelMode(QProcess::ManagedInputChannel);
    connect(&m_process, &QProcess::readyReadStandardOutput, this,
            [this] { drain(QProcess::StandardOutput, false); });
    connect(&m_process, &QProcess::readyReadStandardError, this,
            [this] { drain(QProcess::StandardError, false); });
    connect(&m_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // A crash is reported by finished() with its code; only a failure to run at all
        // (or to talk to the child) is an error event.
        if (error == QProcess::Crashed || error == QProcess::Timedout)
            return;
        Q_EMIT errorOccurred(m_process.errorString());
    });
    connect(&m_process, &QProcess::finished, this,
            [this](int exitCode, QProcess::ExitStatus status) {
                drain(QProcess::StandardOutput, true);
                drain(QProcess::StandardError, true);
                Q_EMIT closed(status == QProcess::CrashExit ? -1 : exitCode);
            });
}

QtChildProcess::~QtChildProcess()
{
    if (m_process.state() != QProcess::NotRunning)
        terminateAndWait(2000);
}

void QtChildProcess::start(const QString &program, const QStringList &arguments)
{
    m_process.start(program, arguments, QIODevice::ReadWrite);
}

qint64 QtChildProcess::pid() const
{
    return m_process.processId();
}

void QtChildProcess::kill()
{
    m_process.kill();
}

void QtChildProcess::write(const QByteArray &data)
{
    m_process.write(data);
}

void QtChildProcess::terminateAndWait(int graceMs)
{
    // The launcher ends its engine when asked to stop, so a polite request comes first.
    m_process.terminate();
    if (!m_process.waitForFinished(graceMs)) {
        m_process.kill();
        m_process.waitForFinished(1000);
    }
}

void QtChildProcess::drain(QProcess::ProcessChannel channel, bool flushRest)
{
    const bool isStdout = channel == QProcess::StandardOutput;
    QByteArray &buffer = isStdout ? m_stdoutBuffer : m_stderrBuffer;
    buffer += isStdout ? m_process.readAllStandardOutput() : m_process.readAllStandardError();
    // Lines are cut on bytes before decoding so a character split between two reads
    // is never decoded in halves.
    qsizetype start = 0;
    for (qsizetype nl = buffer.indexOf('\n'); nl >= 0; nl = buffer.indexOf('\n', start)) {
        const QString line = QString::fromUtf8(buffer.constData() + start, nl + 1 - start);
        start = nl + 1;
        Q_EMIT isStdout ? stdoutLine(line) : stderrLine(line);
    }
    buffer.remove(0, start);
    if (flushRest && !buffer.isEmpty()) {
        const QString rest = QString::fromUtf8(buffer);
        buffer.clear();
        Q_EMIT isStdout ? stdoutLine(rest) : stderrLine(rest);
    }
}
