/*
 * Reads a store's JSON envelope from key-value storage and returns the object under "state". It
 * returns nothing when the value is missing, is not a JSON object, or carries a nonzero numeric
 * version.
 */
#include "persistedstate.h"

#include "keyvaluestore.h"

#include <QDebug>
#include <QJsonDocument>

std::optional<QJsonObject> readPersistedState(const KeyValueStore &storage, const QString &key)
{
    const std::optional<QString> text = storage.getItem(key);
    if (!text)
        return std::nullopt;
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(text->toUtf8(), &parseError);
    // Unreadable text is left for the store's next action to overwrite.
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject stored = document.object();
    const QJsonValue version = stored.value(QLatin1String("version"));
    // A version that is absent or not a number counts as 0, so {"version": 2} is refused but
    // {"version": "2"} is read.
    if (version.isDouble() && version.toDouble() != 0) {
        qCritical().noquote() << "State loaded from storage couldn't be migrated since no "
                                 "migrate function was provided";
        return std::nullopt;
    }
    // A missing or non-object "state" yields an empty object, not nothing.
    return stored.value(QLatin1String("state")).toObject();
}
