#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QUrl>
#include <functional>

class QTcpServer;
class QTcpSocket;

// One request as the server received it.
struct RecordedRequest
{
    QByteArray method;
    QByteArray target;                     // path and query, as sent
    QByteArray path;                       // target without the query, still percent-encoded
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;

    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
};

// What the server answers: the status line and headers after delayMs, then each body piece
// after its own delay. A response without contentLength (a stream) ends by closing the
// connection. hang: accept the request and never answer.
struct ScriptedResponse
{
    struct Piece
    {
        int delayMs = 0;
        QByteArray data;
    };

    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QList<Piece> pieces;
    int delayMs = 0;
    bool hang = false;
    bool streamed = false; // no Content-Length: the body ends when the connection closes

    static ScriptedResponse json(int status, const QJsonValue &body);
    static ScriptedResponse text(int status, const QByteArray &body,
                                 const QByteArray &contentType = "text/plain");
    // One server-sent event whose data line is the object as compact JSON.
    static QByteArray event(const QJsonObject &data);
    // "text/event-stream" written in the given pieces, gapMs apart.
    static ScriptedResponse eventStream(const QList<QByteArray> &pieces, int gapMs = 0);
    static ScriptedResponse hanging();
};

// A scriptable HTTP/1.1 server on 127.0.0.1 for testing clients against a real socket:
// answers are chosen per method and path (or by a handler), and every request is recorded.
// Unscripted requests get 404 with {"detail": "Not Found"}.
class LoopbackHttpServer : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<ScriptedResponse(const RecordedRequest &)>;

    explicit LoopbackHttpServer(QObject *parent = nullptr);
    ~LoopbackHttpServer() override;

    quint16 port() const;
    QUrl url(const QString &path = QStringLiteral("/")) const;

    // The answer for every request to this method and path (query ignored).
    void on(const QByteArray &method, const QByteArray &path, ScriptedResponse response);
    // Answers in turn; the last one repeats.
    void onSequence(const QByteArray &method, const QByteArray &path,
                    QList<ScriptedResponse> responses);
    void onAny(Handler handler); // asked when no route matches

    const QList<RecordedRequest> &requests() const { return m_requests; }
    QList<RecordedRequest> requestsTo(const QByteArray &path) const;
    // Connections that are still open (a hanging answer, a stream being written).
    int openConnections() const;

    // Requests the predicate picks are recorded but not answered until releaseHeld(), which
    // answers them as the routes say at that moment: a test decides then between success and
    // failure. An empty predicate holds nothing.
    void holdWhere(std::function<bool(const RecordedRequest &)> predicate)
    {
        m_holdWhere = std::move(predicate);
    }
    void releaseHeld();
    int heldCount() const { return int(m_held.size()); }

Q_SIGNALS:
    void requestReceived(const RecordedRequest &request);

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void respond(QTcpSocket *socket, const RecordedRequest &request);
    ScriptedResponse answerFor(const RecordedRequest &request);

    QTcpServer *m_server;
    QHash<QByteArray, QList<ScriptedResponse>> m_routes; // "METHOD path"
    Handler m_fallback;
    QList<RecordedRequest> m_requests;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    std::function<bool(const RecordedRequest &)> m_holdWhere;
    QList<QPair<QPointer<QTcpSocket>, RecordedRequest>> m_held;
};
