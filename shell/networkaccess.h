#pragma once

#include <QNetworkAccessManager>
#include <QSet>
#include <QString>
#include <QUrl>

// The program's only way onto the network, owned by the shell and shared by the updater and
// the interface. Requests may go to loopback (the engine) and to the origins of the outside
// services the build is configured with (cloud, analytics, release feed), or that the
// configured release feed names for a package; anything else fails at once with
// ContentAccessDeniedError, and the first refusal per origin is logged, so a stray address in
// a response cannot make the application talk to an arbitrary host.
class NetworkAccess : public QNetworkAccessManager
{
    Q_OBJECT
public:
    // Origins given as any address on them; invalid or empty ones are ignored.
    explicit NetworkAccess(const QList<QUrl> &allowedOrigins = {}, QObject *parent = nullptr);

    // Lets the origin of `url` through from now on; an invalid or empty one is ignored.
    void allow(const QUrl &url);

    // "scheme://host:port" with the scheme's default port filled in; empty when the
    // address has no host.
    static QString originOf(const QUrl &url);
    static bool isLoopback(const QUrl &url);
    bool isAllowed(const QUrl &url) const;

Q_SIGNALS:
    // Each refusal, logged or not; for tests and the debug panel.
    void refused(const QUrl &url);

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request,
                                 QIODevice *outgoingData) override;

private:
    QSet<QString> m_allowed;
    QSet<QString> m_loggedOrigins;
};

// An owner done with a reply: it stops listening to it, stops it if it is still running, and
// has it deleted from the event loop (the reply may be inside one of its own signals).
void letGoOfReply(QNetworkReply *reply, QObject *owner);
