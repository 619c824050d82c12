#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class AccessTokenSource;
class QHttpMultiPart;
class QNetworkAccessManager;

// A coroutine frame may end while an object it owns is still inside one of its own signal
// handlers (a reply's finished, say), so such objects are deleted from the event loop.
struct LaterDeleter
{
    void operator()(QObject *object) const
    {
        if (object)
            object->deleteLater();
    }
};

// The connection failed (refused, reset, cut short), as opposed to an answer with an error
// status.
bool isTransportError(QNetworkReply::NetworkError error);

// One request of the interface, as it goes out through the network access point.
struct HttpCall
{
    QByteArray verb = "GET";
    // The address, headers and attributes. Redirects are not followed unless the caller sets
    // a policy: an answer that points elsewhere could lead anywhere.
    QNetworkRequest request;
    std::optional<QByteArray> body;         // sent as it stands
    std::function<QHttpMultiPart *()> form; // multipart, built when the request goes out
    // The whole exchange, from sending to the body's end; negative: no deadline.
    int deadlineMs = -1;
};

// How a call ended.
struct HttpAnswer
{
    enum class End {
        Answered, // an HTTP answer arrived whole: `status`, `body`
        TimedOut, // the deadline passed first; the request was aborted
        Failed,   // no answer, or it broke off: `error`
    };
    End end = End::Failed;
    int status = 0;
    QByteArray reason;
    QByteArray body;
    QString error;
    QList<QNetworkReply::RawHeaderPair> headers;

    bool answered() const { return end == End::Answered; }
    bool ok() const { return answered() && status >= 200 && status < 300; }
    bool hasHeader(const QByteArray &name) const;
    QByteArray header(const QByteArray &name) const;
    // The body as a JSON object; empty when it is none.
    QJsonObject json() const;
};

// The interface's one way to send a request and wait for its end: every client (engine,
// cloud, updates) calls it, so deadlines, bodies and the end of a reply are handled alike.
// Throws TaskAbandoned when the network access point goes away first (the interface closing).
QCoro::Task<HttpAnswer> exchange(QNetworkAccessManager &network, HttpCall call);

// A request whose answer nobody waits for (an analytics event): it runs to its end or its
// deadline on its own.
void sendAndForget(QNetworkAccessManager &network, HttpCall call);

// The token step of a request that carries the signed-in user's token: the source raced
// against a cap. The source's lookup keeps running when the cap wins (it cannot be
// cancelled); it then settles into a state nobody reads.
struct TokenOutcome
{
    bool timedOut = false;
    std::optional<QString> token; // empty texts count as no token
    std::exception_ptr error;
};
QCoro::Task<TokenOutcome> tokenWithin(AccessTokenSource &source, int capMs);

// The text of an exception for a log line.
QString messageOf(const std::exception_ptr &error);
