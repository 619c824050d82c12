#pragma once

#include "childprocess.h"

#include <QProcess>

// A spawned program whose output is cut into lines before it reaches the interface.
class QtChildProcess : public ChildProcess
{
    Q_OBJECT
public:
    explicit QtChildProcess(QObject *parent = nullptr);
    ~QtChildProcess() override;

    void start(const QString &program, const QStringList &arguments);
    qint64 pid() const override;
    void kill() override;
    void write(const QByteArray &data) override;

    // Asks the child to stop, then forces it after the grace period. Blocks: for exit only.
    void terminateAndWait(int graceMs);
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }

private:
    void drain(QProcess::ProcessChannel channel, bool flushRest);

    QProcess m_process;
    QByteArray m_stdoutBuffer;
    QByteArray m_stderrBuffer;
};
