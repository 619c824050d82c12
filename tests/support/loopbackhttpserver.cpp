/*
 * Implements a single-threaded HTTP/1.1 server over QTcpServer for client tests. onReadyRead
 * buffers bytes per socket and cuts out each complete request using its headers and
 * Content-Length. It records the request and emits requestReceived, then respond either parks it
 * under the hold predicate or picks an answer from the routes, the fallback or a default 404.
 * Writes run on timers: the head after the response delay, each body piece at its running offset,
 * then a close, all guarded against the socket going away. m_buffers doubles as the set of open
 * connections.
 */
#include "loopbackhttpserver.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <utility>

namespace {

// Codes not in the table get the phrase "Status".
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 409:
        return "Conflict";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

} // namespace

ScriptedResponse ScriptedResponse::json(int status, const QJsonValue &body)
{
    // Only objects and arrays are serialised; any other JSON value, such as null or a string,
    // gives an empty body that is still labelled JSON.
    const QByteArray data =
        body.isObject()  ? QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact)
        : body.isArray() ? QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact)
                         : QByteArray();
    return text(status, data, "application/json");
}

ScriptedResponse ScriptedResponse::text(int status, const QByteArray &body,
                                        const QByteArray &contentType)
{
    ScriptedResponse response;
    response.status = status;
    response.headers = {{"Content-Type", contentType}};
    // A whole body is sent as one piece with no delay of its own.
    response.pieces = {{0, body}};
    return response;
}

QByteArray ScriptedResponse::event(const QJsonObject &data)
{
    // The trailing blank line ends one server-sent event.
    return "data: " + QJsonDocument(data).toJson(QJsonDocument::Compact) + "\n\n";
}

ScriptedResponse ScriptedResponse::eventStream(const QList<QByteArray> &pieces, int gapMs)
{
    ScriptedResponse response;
    response.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    // streamed suppresses Content-Length, so the client sees the body end only when the connection
    // closes.
    response.streamed = true;
    for (const QByteArray &piece : pieces)
        response.pieces.append({gapMs, piece});
    return response;
}

ScriptedResponse ScriptedResponse::hanging()
{
    ScriptedResponse response;
    response.hang = true;
    return response;
}

LoopbackHttpServer::LoopbackHttpServer(QObject *parent)
    : QObject(parent), m_server(new QTcpServer(this))
{
    // Port 0 picks a free port; failing to listen aborts the whole test process.
    if (!m_server->listen(QHostAddress::LocalHost, 0))
        qFatal("LoopbackHttpServer: cannot listen on loopback: %s",
               qPrintable(m_server->errorString()));
    connect(m_server, &QTcpServer::newConnection, this, &LoopbackHttpServer::onNewConnection);
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    // Aborting drops hanging answers and running streams at once instead of waiting for pending
    // writes.
    for (QTcpSocket *socket : m_buffers.keys())
        socket->abort();
}

quint16 LoopbackHttpServer::port() const
{
    return m_server->serverPort();
}

QUrl LoopbackHttpServer::url(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path));
}

void LoopbackHttpServer::on(const QByteArray &method, const QByteArray &path,
                            ScriptedResponse response)
{
    // Stored as a one-element list, which answerFor returns without removing, so it repeats
    // forever.
    m_routes.insert(method + ' ' + path, {std::move(response)});
}

void LoopbackHttpServer::onSequence(const QByteArray &method, const QByteArray &path,
                                    QList<ScriptedResponse> responses)
{
    // Replaces any earlier route for the same method and path.
    m_routes.insert(method + ' ' + path, std::move(responses));
}

void LoopbackHttpServer::onAny(Handler handler)
{
    m_fallback = std::move(handler);
}

QList<RecordedRequest> LoopbackHttpServer::requestsTo(const QByteArray &path) const
{
    QList<RecordedRequest> matching;
    for (const RecordedRequest &request : m_requests) {
        if (request.path == path)
            matching << request;
    }
    return matching;
}

int LoopbackHttpServer::openConnections() const
{
    return int(m_buffers.size());
}

void LoopbackHttpServer::onNewConnection()
{
    // Takes every pending connection in one signal, not just the first.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        m_buffers.insert(socket, {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        // The buffer entry lives until the peer disconnects, which is what openConnections counts.
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void LoopbackHttpServer::onReadyRead(QTcpSocket *socket)
{
    // operator[] creates an empty buffer if the socket has none.
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    // Loops so that several requests arriving in one read are handled in order; an incomplete
    // request waits for the next readyRead.
    for (;;) {
        const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        RecordedRequest request;
        // Splitting on '\n' leaves a '\r' on each line, which trimmed() removes below.
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        // The path is the target up to the first '?', e.g. "/v1/items?limit=5" gives "/v1/items".
        request.path = request.target.left(
            request.target.indexOf('?') < 0 ? request.target.size() : request.target.indexOf('?'));
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            // colon > 0 skips lines with no colon and lines that start with one.
            if (colon > 0)
                request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                       lines[i].mid(colon + 1).trimmed());
        }
        // With no Content-Length header the length is 0, so the request has no body.
        const qsizetype length = request.header("content-length").toLongLong();
        // The body is incomplete; the headers are parsed again when more bytes arrive.
        if (buffer.size() < headerEnd + 4 + length)
            return;
        request.body = buffer.mid(headerEnd + 4, length);
        buffer.remove(0, headerEnd + 4 + length);
        m_requests << request;
        Q_EMIT requestReceived(request);
        respond(socket, request);
    }
}

ScriptedResponse LoopbackHttpServer::answerFor(const RecordedRequest &request)
{
    const auto it = m_routes.find(request.method + ' ' + request.path);
    // A route with an empty list, as onSequence can store, falls through to the fallback.
    if (it != m_routes.end() && !it->isEmpty())
        return it->size() > 1 ? it->takeFirst() : it->first();
    if (m_fallback)
        return m_fallback(request);
    return ScriptedResponse::json(
        404, QJsonObject{{QStringLiteral("detail"), QStringLiteral("Not Found")}});
}

void LoopbackHttpServer::releaseHeld()
{
    // Both the held list and the predicate are taken out while releasing, so respond answers these
    // requests instead of holding them again; the predicate is put back afterwards.
    const auto held = std::exchange(m_held, {});
    const auto holdWhere = std::exchange(m_holdWhere, {});
    for (const auto &[socket, request] : held) {
        // Sockets that closed while their request was held are skipped.
        if (socket)
            respond(socket, request);
    }
    m_holdWhere = holdWhere;
}

void LoopbackHttpServer::respond(QTcpSocket *socket, const RecordedRequest &request)
{
    if (m_holdWhere && m_holdWhere(request)) {
        m_held.append({QPointer<QTcpSocket>(socket), request});
        return;
    }
    const ScriptedResponse response = answerFor(request);
    // A hanging answer writes nothing; the connection stays open until the client closes it or the
    // server is destroyed.
    if (response.hang)
        return;
    QPointer<QTcpSocket> guarded(socket);
    // The response is captured by value because the lambda runs after this call returns.
    auto writeAll = [guarded, response] {
        if (!guarded)
            return;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' +
                          reasonPhrase(response.status) + "\r\n";
        for (const auto &[name, value] : response.headers)
            head += name + ": " + value + "\r\n";
        if (!response.streamed) {
            // For a non-stream answer, Content-Length is the sum of all pieces.
            qsizetype length = 0;
            for (const auto &piece : response.pieces)
                length += piece.data.size();
            head += "Content-Length: " + QByteArray::number(length) + "\r\n";
        }
        // One request per connection keeps the record simple and the client honest.
        head += "Connection: close\r\n\r\n";
        guarded->write(head);
        // Each piece after its delay, counted from the one before.
        int at = 0;
        for (const auto &piece : response.pieces) {
            // The delay accumulates, so each piece's delay counts from the previous piece.
            at += piece.delayMs;
            QTimer::singleShot(at, guarded.data(), [guarded, data = piece.data] {
                if (guarded)
                    guarded->write(data);
            });
        }
        // The close is scheduled at the last piece's offset; disconnectFromHost lets pending
        // writes go out before closing.
        QTimer::singleShot(at, guarded.data(), [guarded] {
            if (guarded)
                guarded->disconnectFromHost();
        });
    };
    // All piece timers start only after response.delayMs, so piece delays count from when the head
    // is written.
    QTimer::singleShot(response.delayMs, this, writeAll);
}
