/*
 * Builds a Profile from an engine JSON object and keeps the whole object in raw. Updated profiles
 * are made by overlaying changes on raw and rebuilding from the result.
 */
#include "profileclient.h"

Profile Profile::fromJson(const QJsonObject &json)
{
    const auto text = [&json](const char *key) {
        return json.value(QLatin1String(key)).toString();
    };
    Profile profile;
    profile.id = text("id");
    profile.display_name = text("display_name");
    profile.avatar_url = text("avatar_url");
    // Missing or mistyped fields fall back to Qt's defaults: empty text, 0, false.
    profile.total_generations = json.value(QLatin1String("total_generations")).toInteger();
    profile.total_duration_seconds = json.value(QLatin1String("total_duration_seconds")).toDouble();
    profile.preferred_language = text("preferred_language");
    profile.is_beta_tester = json.value(QLatin1String("is_beta_tester")).toBool();
    profile.raw = json;
    return profile;
}

Profile Profile::merged(const QJsonObject &changes) const
{
    QJsonObject json = raw;
    // Keys in changes overwrite same-named keys, and every other key of raw, read or not, stays.
    for (auto it = changes.begin(); it != changes.end(); ++it)
        json.insert(it.key(), it.value());
    return fromJson(json);
}
