#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <chrono>

class QNetworkAccessManager;
class QNetworkReply;

// One file being fetched for a widget or a player. It reports finished() once, unless it is
// aborted first; it is deleted with its owner.
class MediaDownload : public QObject
{
    Q_OBJECT
public:
    ~MediaDownload() override;

    // After finished(): the body when the answer was a success (a 2xx status).
    bool isOk() const { return m_ok; }
    QByteArray body() const { return m_body; }
    // After a failure: "HTTP <status>" for an answer with an error status, else the
    // network's own error text.
    QString failure() const { return m_failure; }
    // No finished() follows; the transfer stops.
    void abort();

Q_SIGNALS:
    void finished();

private:
    friend class MediaFetch;
    MediaDownload(QNetworkReply *reply, QObject *owner);
    void onFinished();

    QPointer<QNetworkReply> m_reply;
    bool m_ok = false;
    QByteArray m_body;
    QString m_failure;
};

// How widgets and players fetch what they show or play (an avatar, a voice's preview, a clip
// on the engine): through the application's one network access point, with no token and no
// redirect to a less safe scheme, without holding the network themselves.
class MediaFetch
{
public:
    explicit MediaFetch(QNetworkAccessManager &network) : m_network(network) {}

    // A GET of `url`, owned by `owner` (deleting the owner stops it).
    MediaDownload *get(const QUrl &url, QObject *owner);
    // The same as a task: the body, or TavroError "<failurePrefix>: <status or error>"
    // ("<failurePrefix>: timed out" after `timeout`). Throws TaskAbandoned when the network
    // access point went away (with the interface) during the wait.
    QCoro::Task<QByteArray> fetch(QUrl url, QString failurePrefix,
                                  std::chrono::milliseconds timeout);

private:
    QNetworkAccessManager &m_network;
};
