#include "localcloud.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSignalSpy>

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

QUrl LocalCloud::followMailLink(int index) const
{
    const QStringList mails = outbox();
    if (index < 0 || index >= mails.size())
        return {};
    const auto link = QRegularExpression(QStringLiteral(R"(http://\S+/auth/v1/verify\?\S+)"))
                          .match(mails.at(index));
    return link.hasMatch() ? browserGet(QUrl(link.captured(0))).location : QUrl();
}

LocalCloud::Page LocalCloud::browserGet(const QUrl &url)
{
    QNetworkAccessManager network;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    std::unique_ptr<QNetworkReply> reply(network.get(request));
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    if (!finished.wait(10000))
        return {};
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(),
            QUrl(QString::fromUtf8(reply->rawHeader("Location")))};
}

QUrl LocalCloud::continueLink(const Page &page, const QUrl &pageUrl)
{
    static const QRegularExpression link(QStringLiteral(R"re(id="continue"[^>]*href="([^"]+)")re"));
    const auto match = link.match(QString::fromUtf8(page.body));
    if (!match.hasMatch())
        return {};
    QString href = match.captured(1);
    href.replace(QLatin1String("&quot;"), QLatin1String("\""))
        .replace(QLatin1String("&#39;"), QLatin1String("'"))
        .replace(QLatin1String("&lt;"), QLatin1String("<"))
        .replace(QLatin1String("&gt;"), QLatin1String(">"))
        .replace(QLatin1String("&amp;"), QLatin1String("&"));
    return pageUrl.resolved(QUrl(href));
}

QUrl LocalCloud::completeBrowserSignIn(const QUrl &authorizeUrl)
{
    const Page page = browserGet(authorizeUrl);
    const QUrl next = continueLink(page, authorizeUrl);
    if (next.isEmpty())
        return {};
    const Page returned = browserGet(next);
    return returned.status == 303 ? returned.location : QUrl();
}
