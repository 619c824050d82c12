/*
 * Implements an allow-list of origins over QNetworkAccessManager. Every request passes through
 * createRequest, which hands allowed ones to the base class and answers the rest with a reply that
 * has already failed. Origins are normalised to a lower-case scheme and host with an explicit
 * port, so one set lookup matches differently written addresses on the same origin. letGoOfReply
 * is the matching way for an owner to drop a reply that may still be running.
 */
#include "networkaccess.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QNetworkReply>
#include <QtDebug>

namespace {

// A reply that has already failed: finished at construction, its signals sent from the
// event loop so that callers connecting after the request still see them.
class RefusedReply : public QNetworkReply
{
public:
    RefusedReply(QNetworkAccessManager::Operation op, const QNetworkRequest &request,
                 QObject *parent)
        : QNetworkReply(parent)
    {
        setRequest(request);
        setUrl(request.url());
        setOperation(op);
        open(QIODevice::ReadOnly);
        const QString message = QStringLiteral("Requests to %1 are not allowed")
                                    .arg(NetworkAccess::originOf(request.url()));
        setError(QNetworkReply::ContentAccessDenied, message);
        setFinished(true);
        // Queued, so the signals arrive after createRequest has returned and the caller has
        // connected to the reply; emitted here, nobody would hear them.
        QMetaObject::invokeMethod(
            this,
            [this] {
                Q_EMIT errorOccurred(QNetworkReply::ContentAccessDenied);
                Q_EMIT finished();
            },
            Qt::QueuedConnection);
    }

    // There is nothing running to abort, and reads yield no data.
    void abort() override {}
    qint64 bytesAvailable() const override { return 0; }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
};

} // namespace

NetworkAccess::NetworkAccess(const QList<QUrl> &allowedOrigins, QObject *parent)
    : QNetworkAccessManager(parent)
{
    for (const QUrl &url : allowedOrigins)
        allow(url);
}

void NetworkAccess::allow(const QUrl &url)
{
    const QString origin = originOf(url);
    if (!origin.isEmpty())
        m_allowed.insert(origin);
}

QString NetworkAccess::originOf(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return {};
    const QString scheme = url.scheme().toLower();
    const int defaultPort = scheme == u"https" ? 443 : scheme == u"http" ? 80 : -1;
    return QStringLiteral("%1://%2:%3")
        .arg(scheme, url.host().toLower())
        .arg(url.port(defaultPort));
}

bool NetworkAccess::isLoopback(const QUrl &url)
{
    const QString host = url.host().toLower();
    if (host == u"localhost")
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

bool NetworkAccess::isAllowed(const QUrl &url) const
{
    const QString scheme = url.scheme().toLower();
    // Any other scheme is refused, even on loopback or on an allowed origin.
    if (scheme != u"http" && scheme != u"https")
        return false;
    return isLoopback(url) || m_allowed.contains(originOf(url));
}

QNetworkReply *NetworkAccess::createRequest(Operation op, const QNetworkRequest &request,
                                            QIODevice *outgoingData)
{
    if (isAllowed(request.url()))
        return QNetworkAccessManager::createRequest(op, request, outgoingData);
    const QString origin = originOf(request.url());
    // An address with no host is shown as its scheme alone, such as "file:".
    const QString shown = origin.isEmpty() ? request.url().scheme() + u':' : origin;
    // Only the origin: the path and query may carry tokens.
    if (!m_loggedOrigins.contains(shown)) {
        m_loggedOrigins.insert(shown);
        qWarning().noquote() << "[Network] Refused a request to" << shown
                             << "(not an allowed origin)";
    }
    Q_EMIT refused(request.url());
    return new RefusedReply(op, request, this);
}

void letGoOfReply(QNetworkReply *reply, QObject *owner)
{
    if (!reply)
        return;
    // Disconnected first, so the error and finished signals that abort may send never reach the
    // owner.
    reply->disconnect(owner);
    if (!reply->isFinished())
        reply->abort();
    reply->deleteLater();
}
