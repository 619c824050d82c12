/*
 * Each setting comes from its environment variable when that holds more than whitespace, and
 * otherwise from the value compiled into the build, trimmed either way.
 */
#include "buildsettings.h"

namespace {

QString setting(const char *name, const char *buildValue)
{
    // Trimming first makes a value of only spaces count as empty, so an override of "  " falls
    // back to the build's value instead of yielding a blank setting.
    const QString value = qEnvironmentVariable(name).trimmed();
    return value.isEmpty() ? QString::fromUtf8(buildValue).trimmed() : value;
}

} // namespace

namespace BuildSettings {

QString cloudUrl()
{
    return setting("TAVRO_CLOUD_URL", TAVRO_BUILD_CLOUD_URL);
}

QString cloudAnonKey()
{
    return setting("TAVRO_CLOUD_ANON_KEY", TAVRO_BUILD_CLOUD_ANON_KEY);
}

QString analyticsKey()
{
    return setting("TAVRO_ANALYTICS_KEY", TAVRO_BUILD_ANALYTICS_KEY);
}

QString analyticsHost()
{
    return setting("TAVRO_ANALYTICS_HOST", TAVRO_BUILD_ANALYTICS_HOST);
}

QString releaseFeedUrl()
{
    return setting("TAVRO_RELEASE_FEED_URL", TAVRO_BUILD_RELEASE_FEED_URL);
}

// Returned as the configured text; nothing here checks or decodes its encoding.
QString updatePublicKey()
{
    return setting("TAVRO_UPDATE_PUBLIC_KEY", TAVRO_BUILD_UPDATE_PUBLIC_KEY);
}

QString supportEmail()
{
    return setting("TAVRO_SUPPORT_EMAIL", TAVRO_BUILD_SUPPORT_EMAIL);
}

QString websiteUrl()
{
    return setting("TAVRO_WEBSITE_URL", TAVRO_BUILD_WEBSITE_URL);
}

} // namespace BuildSettings
