#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

class KeyValueStore;

// A persisted store's fields are kept under its key as the JSON text of
// {"state": {...}, "version": 0}. The stored state, or nothing when there is none to use: no
// value, text that is not a JSON object, or a version other than 0 (which writes the console
// error of a store without a migration).
std::optional<QJsonObject> readPersistedState(const KeyValueStore &storage, const QString &key);
