#include "cloudconfig.h"

#ifndef TAVRO_BUILD_CLOUD_URL
#define TAVRO_BUILD_CLOUD_URL ""
#endif
#ifndef TAVRO_BUILD_CLOUD_ANON_KEY
#define TAVRO_BUILD_CLOUD_ANON_KEY ""
#endif

namespace {
QString fromEnvironment(const char *name, const char *buildValue)
{
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? QString::fromUtf8(buildValue) : value;
}
} // namespace

bool CloudConfig::isValid() const
{
    return url.isValid() && !url.host().isEmpty()
           && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"))
           && !anonKey.isEmpty();
}

CloudConfig CloudConfig::fromEnvironment()
{
    CloudConfig config;
    config.url = QUrl(::fromEnvironment("TAVRO_CLOUD_URL", TAVRO_BUILD_CLOUD_URL).trimmed());
    config.anonKey = ::fromEnvironment("TAVRO_CLOUD_ANON_KEY", TAVRO_BUILD_CLOUD_ANON_KEY).trimmed();
    return config;
}

QString CloudConfig::sessionStorageKey() const
{
    return QStringLiteral("sb-") + url.host().section(QLatin1Char('.'), 0, 0)
           + QStringLiteral("-auth-token");
}

bool CloudConfig::isSameOrigin(const QUrl &other) const
{
    const int defaultPort = url.scheme() == QLatin1String("https") ? 443 : 80;
    return other.scheme() == url.scheme() && other.host() == url.host()
           && other.port(defaultPort) == url.port(defaultPort);
}
