/*
 * Sends product analytics events as JSON over HTTP to a capture endpoint derived from the
 * configured host. The constructor decides whether analytics is enabled and, only if so, loads or
 * creates the distinct id kept in persistent storage. Every public call does nothing when
 * disabled; capture, identify and reset change or use the distinct id, and post stamps each body
 * with key, id and time before handing it off without waiting.
 */
#include "analytics.h"

#include "buildsettings.h"
#include "httpexchange.h"
#include "keyvaluestore.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QUuid>

namespace {

// Storage key under which the distinct id survives restarts.
const QString DistinctIdKey = QStringLiteral("tavro_analytics_id");

QString newAnonymousId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace

Analytics::Config Analytics::Config::fromBuildAndEnvironment()
{
    return Config{BuildSettings::analyticsKey(), BuildSettings::analyticsHost()};
}

Analytics::Analytics(Config config, QNetworkAccessManager &network, KeyValueStore *storage,
                     QString appVersion, QObject *parent)
    : QObject(parent), m_config(std::move(config)), m_storage(storage),
      m_appVersion(std::move(appVersion)), m_network(network)
{
    // Enabled only with a non-empty key and an http or https host that names a server. The
    // reference is an absolute path, so any path in the host is replaced by /capture/.
    const QUrl host(m_config.host.trimmed());
    if (!m_config.key.isEmpty() && host.isValid() &&
        (host.scheme() == u"https" || host.scheme() == u"http") && !host.host().isEmpty()) {
        m_endpoint = host.resolved(QUrl(QStringLiteral("/capture/")));
    }
    // When disabled, no id is read or made and distinctId stays empty.
    if (!isEnabled())
        return;
    if (m_storage) {
        // A stored id is reused, whether it is anonymous or one set by identify.
        if (const auto stored = m_storage->getItem(DistinctIdKey))
            m_distinctId = *stored;
    }
    if (m_distinctId.isEmpty())
        reset();
}

bool Analytics::isEnabled() const
{
    return m_endpoint.isValid() && !m_endpoint.isEmpty();
}

void Analytics::capture(const QString &event, const QJsonObject &properties)
{
    if (!isEnabled())
        return;
    // Inserted last, so $lib and app_version replace any same-named keys the caller passed.
    QJsonObject props = properties;
    props.insert(QStringLiteral("$lib"), QStringLiteral("tavro-speech"));
    if (!m_appVersion.isEmpty())
        props.insert(QStringLiteral("app_version"), m_appVersion);
    post({{QStringLiteral("event"), event}, {QStringLiteral("properties"), props}});
}

void Analytics::identify(const QString &userId, const QJsonObject &properties)
{
    if (!isEnabled() || userId.isEmpty())
        return;
    // The previous id goes out as $anon_distinct_id, linking earlier anonymous events to the user;
    // the user id then becomes and stays the distinct id.
    const QString anonymous = m_distinctId;
    m_distinctId = userId;
    if (m_storage)
        m_storage->setItem(DistinctIdKey, m_distinctId);
    post({{QStringLiteral("event"), QStringLiteral("$identify")},
          {QStringLiteral("properties"),
           QJsonObject{{QStringLiteral("$anon_distinct_id"), anonymous},
                       {QStringLiteral("$set"), properties}}}});
}

void Analytics::reset()
{
    if (!isEnabled())
        return;
    m_distinctId = newAnonymousId();
    if (m_storage)
        m_storage->setItem(DistinctIdKey, m_distinctId);
}

void Analytics::post(QJsonObject body)
{
    // post reads m_distinctId after identify has switched it, so an identify event carries the
    // user id.
    body.insert(QStringLiteral("api_key"), m_config.key);
    body.insert(QStringLiteral("distinct_id"), m_distinctId);
    body.insert(QStringLiteral("timestamp"),
                QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
    // Emitted before sending, so tests see each body even with no reachable service.
    Q_EMIT sent(body);

    HttpCall call{"POST",
                  QNetworkRequest(m_endpoint),
                  QJsonDocument(body).toJson(QJsonDocument::Compact),
                  {},
                  10000};
    call.request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // A failed event is dropped: analytics must never disturb the application.
    sendAndForget(m_network, std::move(call));
}
