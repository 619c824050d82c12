#pragma once

#include <QObject>
#include <QString>

// A child process spawned through the shell. Output arrives as text events, each one
// line with its line ending (or a last piece without one).
class ChildProcess : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    virtual qint64 pid() const = 0;
    virtual void kill() = 0;
    virtual void write(const QByteArray &data) = 0;

Q_SIGNALS:
    void stdoutLine(const QString &line);
    void stderrLine(const QString &line);
    void errorOccurred(const QString &message);
    void closed(int code);
};
