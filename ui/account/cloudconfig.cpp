/*
 * Checks and builds the cloud service's address and public key, names the storage key for its
 * session, and decides whether another address shares the service's origin.
 */
#include "cloudconfig.h"

#include "buildsettings.h"

bool CloudConfig::isValid() const
{
    return url.isValid() && !url.host().isEmpty() &&
           (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http")) &&
           !anonKey.isEmpty();
}

CloudConfig CloudConfig::fromEnvironment()
{
    CloudConfig config;
    config.url = QUrl(BuildSettings::cloudUrl());
    config.anonKey = BuildSettings::cloudAnonKey();
    return config;
}

// For a host "abc.example.co" the first label is "abc", giving "sb-abc-auth-token".
QString CloudConfig::sessionStorageKey() const
{
    return QStringLiteral("sb-") + url.host().section(QLatin1Char('.'), 0, 0) +
           QStringLiteral("-auth-token");
}

bool CloudConfig::isSameOrigin(const QUrl &other) const
{
    const int defaultPort = url.scheme() == QLatin1String("https") ? 443 : 80;
    return other.scheme() == url.scheme() && other.host() == url.host() &&
           other.port(defaultPort) == url.port(defaultPort);
}
