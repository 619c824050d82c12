#pragma once

#include <QObject>
#include <QStringList>

class QLocalServer;

// One running instance per user: a later launch hands its command line to the first
// over a local socket in a per-user folder, and ends.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    explicit SingleInstance(QString serverPath, QObject *parent = nullptr);
    ~SingleInstance() override;

    // True when this process is now the running instance; false when another one runs
    // and has been given `arguments`.
    bool claimOrForward(const QStringList &arguments);
    // Stops listening, so that a replacement process can become the instance.
    void release();

    static QString defaultServerPath();

Q_SIGNALS:
    void messageReceived(const QStringList &arguments);

private:
    bool forward(const QStringList &arguments);

    QString m_serverPath;
    QLocalServer *m_server = nullptr;
};
