#include "mediafetch.h"

#include "networkaccess.h"
#include "taskabandoned.h"
#include "tavroerror.h"

#include <QCoro/QCoroSignal>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <memory>

MediaDownload::MediaDownload(QNetworkReply *reply, QObject *owner) : QObject(owner), m_reply(reply)
{
    connect(reply, &QNetworkReply::finished, this, &MediaDownload::onFinished);
    // A reply goes away unfinished only with the network access point, that is with the
    // interface: whoever waits is told, and finds the access point gone.
    connect(reply, &QObject::destroyed, this, [this] {
        if (m_failure.isEmpty() && !m_ok) {
            m_failure = QStringLiteral("The network access point went away");
            Q_EMIT finished();
        }
    });
}

MediaDownload::~MediaDownload()
{
    abort();
}

void MediaDownload::abort()
{
    if (!m_reply)
        return;
    m_failure = QStringLiteral("Aborted");
    letGoOfReply(m_reply, this);
    m_reply = nullptr;
}

void MediaDownload::onFinished()
{
    QNetworkReply *reply = m_reply;
    if (!reply)
        return;
    m_reply = nullptr;
    reply->disconnect(this);
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 0 && (status < 200 || status > 299))
        m_failure = QStringLiteral("HTTP %1").arg(status);
    else if (reply->error() != QNetworkReply::NoError)
        m_failure = reply->errorString();
    else {
        m_ok = true;
        m_body = reply->readAll();
    }
    Q_EMIT finished();
}

MediaDownload *MediaFetch::get(const QUrl &url, QObject *owner)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    return new MediaDownload(m_network.get(request), owner);
}

QCoro::Task<QByteArray> MediaFetch::fetch(QUrl url, QString failurePrefix,
                                          std::chrono::milliseconds timeout)
{
    // Owned here: the task ends with it (a reply would otherwise go only with the network
    // access point).
    const std::unique_ptr<QObject> owner = std::make_unique<QObject>();
    QPointer<MediaDownload> download = get(url, owner.get());
    QPointer<QNetworkAccessManager> network(&m_network);
    const auto done = co_await qCoro(download.data(), &MediaDownload::finished, timeout);
    if (!network || !download)
        throw TaskAbandoned{};
    if (!done)
        throw TavroError(failurePrefix + QStringLiteral(": timed out"));
    if (!download->isOk()) {
        const QString failure = download->failure();
        // The status alone, as the engine's clip addresses have always been reported.
        throw TavroError(failurePrefix + u": " +
                         (failure.startsWith(u"HTTP ") ? failure.mid(5) : failure));
    }
    co_return download->body();
}
