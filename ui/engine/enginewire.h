#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QNetworkReply>
#include <QObject>
#include <QString>

// How the engine's answers read, shared by the client's requests and its generation stream.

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

// The engine's `detail` when the body is JSON with a non-empty one, else the fallback. A
// detail that is not text (a list of validation errors, say) is shown as its JSON text.
QString engineErrorText(const QByteArray &body, const QString &fallback);

// The connection failed (refused, reset, timed out), as opposed to an answer with an error
// status.
bool isTransportError(QNetworkReply::NetworkError error);

QByteArray compactJson(const QJsonValue &value);
