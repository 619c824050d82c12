#include "localcloud.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>

namespace {
const QByteArray ReadyPrefix = "EVENT:READY::";
}

LocalCloud::LocalCloud() : m_program(defaultProgram())
{
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

LocalCloud::~LocalCloud()
{
    stop();
}

QString LocalCloud::defaultProgram()
{
#ifdef TAVRO_CLOUD_BINARY
    return QStringLiteral(TAVRO_CLOUD_BINARY);
#else
    return {};
#endif
}

bool LocalCloud::start(const QStringList &extraArguments, int timeoutMs)
{
    stop();
    if (m_program.isEmpty() || !QFileInfo(m_program).isExecutable() || !m_dataDir.isValid())
        return false;

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TAVRO_CLOUD_ANON_KEY"), anonKey());
    m_process.setProcessEnvironment(env);
    m_output.clear();
    m_port = 0;
    m_process.start(m_program, QStringList{QStringLiteral("--port"), QStringLiteral("0"),
                                           QStringLiteral("--data"), m_dataDir.path()} +
                                   extraArguments);
    if (!m_process.waitForStarted(timeoutMs))
        return false;

    // Tests may block here: the ready line arrives within moments of the start.
    QDeadlineTimer deadline(timeoutMs);
    while (m_port == 0 && !deadline.hasExpired() && m_process.state() == QProcess::Running) {
        m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
        m_output += m_process.readAll();
        for (const QByteArray &line : m_output.split('\n')) {
            const int at = line.indexOf(ReadyPrefix);
            if (at < 0)
                continue;
            const QJsonObject ready =
                QJsonDocument::fromJson(line.mid(at + ReadyPrefix.size()).trimmed()).object();
            m_port = quint16(ready.value(QLatin1String("port")).toInt());
        }
    }
    if (m_port == 0) {
        stop();
        return false;
    }
    // Keep draining the pipe so the service never blocks on a full one.
    QObject::connect(&m_process, &QProcess::readyRead, &m_process,
                     [this] { m_output += m_process.readAll(); });
    return true;
}

void LocalCloud::stop()
{
    QObject::disconnect(&m_process, &QProcess::readyRead, nullptr, nullptr);
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    m_port = 0;
}

QUrl LocalCloud::url() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_port));
}

QStringList LocalCloud::outbox() const
{
    QDir dir(m_dataDir.path() + QStringLiteral("/outbox"));
    QStringList mails;
    const auto entries = dir.entryInfoList(QDir::Files, QDir::Time | QDir::Reversed);
    for (const QFileInfo &entry : entries) {
        QFile file(entry.absoluteFilePath());
        if (file.open(QIODevice::ReadOnly))
            mails.append(QString::fromUtf8(file.readAll()));
    }
    return mails;
}
