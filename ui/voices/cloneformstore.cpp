/*
 * Keeps the clone page's unsaved form and mirrors it as JSON into a session key-value store. Every
 * setter goes through apply, which edits the state, writes it out and emits changed only when the
 * state really differs. The constructor restores from storage before anyone can connect, so a
 * restore never signals. The audio file's bytes are left out of the JSON, so a restore brings back
 * only the names, trims, addresses and temp list.
 */
#include "cloneformstore.h"

#include "keyvaluestore.h"
#include "persistedstate.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

CloneFormStore::CloneFormStore(KeyValueStore &session, QObject *parent)
    : QObject(parent), m_storage(session)
{
    restore();
}

QString CloneFormStore::newObjectUrl()
{
    return QStringLiteral("blob:tavro/") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

template <typename Change> void CloneFormStore::apply(Change change)
{
    // QByteArray is implicitly shared, so this copy does not duplicate the file's bytes, and the
    // comparison below usually settles on CloneAudioFile's pointer check.
    const CloneFormState before = m_state;
    change(m_state);
    // The state is written even when nothing changed, so any setter call after removeStoredState
    // writes the entry back.
    persist();
    // Emitting only on a real difference stops listeners that write back the value they just read,
    // as ClonePage's refresh does, from looping.
    if (!(before == m_state))
        Q_EMIT changed();
}

void CloneFormStore::setName(const QString &name)
{
    apply([&](CloneFormState &s) { s.name = name; });
}

void CloneFormStore::setLanguage(const QString &language)
{
    apply([&](CloneFormState &s) { s.language = language; });
}

void CloneFormStore::setGender(const QString &gender)
{
    apply([&](CloneFormState &s) { s.gender = gender; });
}

void CloneFormStore::setTrimStart(double seconds)
{
    apply([&](CloneFormState &s) { s.trimStart = seconds; });
}

void CloneFormStore::setTrimEnd(double seconds)
{
    apply([&](CloneFormState &s) { s.trimEnd = seconds; });
}

void CloneFormStore::setFile(const std::optional<CloneAudioFile> &file)
{
    apply([&](CloneFormState &s) { s.file = file; });
}

void CloneFormStore::setAudioUrl(const std::optional<QString> &url)
{
    apply([&](CloneFormState &s) { s.audioUrl = url; });
}

void CloneFormStore::setLoadedEditId(const std::optional<QString> &id)
{
    apply([&](CloneFormState &s) { s.loadedEditId = id; });
}

void CloneFormStore::addTempFile(const QString &name)
{
    apply([&](CloneFormState &s) { s.tempFiles << name; });
}

QStringList CloneFormStore::clearTempFiles()
{
    // The list is copied first because the change below empties it.
    const QStringList held = m_state.tempFiles;
    apply([](CloneFormState &s) { s.tempFiles.clear(); });
    return held;
}

void CloneFormStore::reset()
{
    // This persists and signals the default state. Callers that want the entry gone call
    // removeStoredState afterwards.
    apply([](CloneFormState &s) { s = CloneFormState{}; });
}

void CloneFormStore::removeStoredState()
{
    // m_state is untouched and no changed signal fires.
    m_storage.removeItem(StorageKey);
}

void CloneFormStore::persist()
{
    const auto optionalText = [](const std::optional<QString> &value) {
        // An absent optional is stored as JSON null. restore's string test then skips it, so the
        // field keeps its nullopt default.
        return value ? QJsonValue(*value) : QJsonValue(QJsonValue::Null);
    };
    const QJsonObject state{
        {QStringLiteral("name"), m_state.name},
        {QStringLiteral("language"), m_state.language},
        {QStringLiteral("gender"), m_state.gender},
        {QStringLiteral("trimStart"), m_state.trimStart},
        {QStringLiteral("trimEnd"), m_state.trimEnd},
        {QStringLiteral("audioUrl"), optionalText(m_state.audioUrl)},
        {QStringLiteral("loadedEditId"), optionalText(m_state.loadedEditId)},
        {QStringLiteral("tempFiles"), QJsonArray::fromStringList(m_state.tempFiles)},
    };
    const QJsonObject stored{{QStringLiteral("state"), state}, {QStringLiteral("version"), 0}};
    m_storage.setItem(StorageKey,
                      QString::fromUtf8(QJsonDocument(stored).toJson(QJsonDocument::Compact)));
}

void CloneFormStore::restore()
{
    const std::optional<QJsonObject> stored = readPersistedState(m_storage, StorageKey);
    // Without a stored object, every field keeps its CloneFormState default.
    if (!stored)
        return;
    const QJsonObject &state = *stored;
    CloneFormState &s = m_state;
    // A field of the wrong type is skipped and keeps its default, so one bad value does not wipe
    // out the others.
    const auto readText = [&state](const char *name, QString &field) {
        if (const QJsonValue value = state.value(QLatin1String(name)); value.isString())
            field = value.toString();
    };
    const auto readSeconds = [&state](const char *name, double &field) {
        // Negative or non-numeric seconds are ignored: a stored trimStart of -1 leaves it at 0.
        if (const QJsonValue value = state.value(QLatin1String(name));
            value.isDouble() && value.toDouble() >= 0)
            field = value.toDouble();
    };
    const auto readOptional = [&state](const char *name, std::optional<QString> &field) {
        if (const QJsonValue value = state.value(QLatin1String(name)); value.isString())
            field = value.toString();
    };
    readText("name", s.name);
    readText("language", s.language);
    readText("gender", s.gender);
    readSeconds("trimStart", s.trimStart);
    readSeconds("trimEnd", s.trimEnd);
    readOptional("audioUrl", s.audioUrl);
    readOptional("loadedEditId", s.loadedEditId);
    // A missing or non-array value gives an empty array, and non-string entries are dropped.
    for (const QJsonValue &name : state.value(QLatin1String("tempFiles")).toArray()) {
        if (name.isString())
            s.tempFiles << name.toString();
    }
}
