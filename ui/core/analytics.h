#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUrl>

class KeyValueStore;
class QNetworkAccessManager;

// Product analytics: events go to the analytics service's capture endpoint with the
// project key. Without a key nothing is sent. Sending never blocks and never fails the
// caller; a lost event is only a lost event.
class Analytics : public QObject
{
    Q_OBJECT
public:
    struct Config
    {
        QString key;
        QString host;

        // The build's TAVRO_ANALYTICS_KEY / TAVRO_ANALYTICS_HOST, overridden by the
        // environment variables of the same names.
        static Config fromBuildAndEnvironment();
    };

    // The distinct id of an anonymous user lives in the persistent storage so that one
    // installation counts once; storage may be null (tests). Events go through network.
    Analytics(Config config, QNetworkAccessManager &network, KeyValueStore *storage,
              QString appVersion = {}, QObject *parent = nullptr);

    bool isEnabled() const;
    void capture(const QString &event, const QJsonObject &properties = {});
    void identify(const QString &userId, const QJsonObject &properties = {});
    // Back to an anonymous identity (sign-out).
    void reset();
    QString distinctId() const { return m_distinctId; }

Q_SIGNALS:
    // Each event handed to the network, for tests and debugging.
    void sent(const QJsonObject &body);

private:
    void post(QJsonObject body);

    Config m_config;
    KeyValueStore *m_storage;
    QString m_appVersion;
    QString m_distinctId;
    QUrl m_endpoint;
    QNetworkAccessManager &m_network;
};
