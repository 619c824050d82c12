#include "singleinstance.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

namespace {
constexpr int ConnectTimeoutMs = 1000;
constexpr qint64 MaxMessageBytes = 1 << 20;
} // namespace

SingleInstance::SingleInstance(QString serverPath, QObject *parent)
    : QObject(parent), m_serverPath(std::move(serverPath))
{}

SingleInstance::~SingleInstance()
{
    release();
}

QString SingleInstance::defaultServerPath()
{
#ifdef Q_OS_WIN
    // Named pipes live in their own namespace; UserAccessOption limits them to this user.
    return QStringLiteral("tavrospeech-instance-") + qEnvironmentVariable("USERNAME");
#endif
    // A name in the shared temporary folder could be taken by another user first;
    // the runtime folder (or the data folder) belongs to this user alone.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    return folder + QStringLiteral("/tavrospeech-instance");
}

bool SingleInstance::claimOrForward(const QStringList &arguments)
{
#ifdef Q_OS_WIN
    const QString lockPath =
        QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + u'/' +
        m_serverPath;
#else
    const QString lockPath = m_serverPath;
#endif
    QDir().mkpath(QFileInfo(lockPath).absolutePath());
    // Two launches at the same moment must not both decide they are first.
    QLockFile lock(lockPath + QStringLiteral(".lock"));
    lock.setStaleLockTime(10000);
    lock.tryLock(5000);

    if (forward(arguments))
        return false;

    // Nobody answered: whatever is left at the path is stale.
    QLocalServer::removeServer(m_serverPath);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_serverPath)) {
        qWarning().noquote() << "[Shell] Single-instance socket unavailable:"
                             << m_server->errorString();
        return true;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (socket->bytesAvailable() > MaxMessageBytes) {
                    socket->abort();
                    return;
                }
                if (!socket->canReadLine())
                    return;
                const QJsonDocument doc = QJsonDocument::fromJson(socket->readLine());
                socket->disconnectFromServer();
                if (!doc.isArray())
                    return;
                QStringList received;
                for (const QJsonValue &value : doc.array())
                    received << value.toString();
                Q_EMIT messageReceived(received);
            });
        }
    });
    return true;
}

bool SingleInstance::forward(const QStringList &arguments)
{
    QLocalSocket socket;
    socket.connectToServer(m_serverPath);
    if (!socket.waitForConnected(ConnectTimeoutMs))
        return false;
    socket.write(
        QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact) + '\n');
    socket.waitForBytesWritten(ConnectTimeoutMs);
    // Wait for the running instance to take the message before this process ends.
    if (socket.state() == QLocalSocket::ConnectedState)
        socket.waitForDisconnected(ConnectTimeoutMs);
    return true;
}

void SingleInstance::release()
{
    if (m_server) {
        m_server->close();
        delete m_server;
        m_server = nullptr;
    }
}
