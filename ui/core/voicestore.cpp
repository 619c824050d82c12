/*
 * Keeps the shared voice list together with a loading flag, the last error and the time of the
 * last successful fetch, and emits changed after every state change. fetchVoices skips the engine
 * while a non-empty list is fresh. Otherwise it marks loading and awaits the engine; on success it
 * replaces the list and stamps the time, and on failure it keeps the old voices and records an
 * error. The setters let callers drive the same state by hand, and the clock can be injected so
 * that freshness can be tested.
 */
#include "voicestore.h"

#include "engineservice.h"
#include "taskabandoned.h"

#include <QDateTime>
#include <QPointer>
#include <exception>

VoiceStore::VoiceStore(EngineService &client, QObject *parent)
    : VoiceStore(
          client, [] { return QDateTime::currentMSecsSinceEpoch(); }, parent)
{}

VoiceStore::VoiceStore(EngineService &client, Clock clock, QObject *parent)
    : QObject(parent), m_client(client), m_clock(std::move(clock))
{}

void VoiceStore::setVoices(QList<Voice> voices)
{
    m_state.voices = std::move(voices);
    m_state.isLoading = false;
    m_state.error.reset();
    // Setting voices by hand counts as a fresh fetch, so fetchVoices will not ask the engine again
    // until FreshForMs has passed.
    m_state.lastFetched = m_clock();
    Q_EMIT changed();
}

void VoiceStore::setFallbackVoices(QList<Voice> voices)
{
    m_state.voices = std::move(voices);
    m_state.isLoading = false;
    // Clearing the time makes the next fetchVoices ask the engine again; any earlier error is left
    // as it was.
    m_state.lastFetched.reset();
    Q_EMIT changed();
}

void VoiceStore::setLoading(bool loading)
{
    m_state.isLoading = loading;
    Q_EMIT changed();
}

void VoiceStore::setError(const QString &error)
{
    m_state.error = error;
    m_state.isLoading = false;
    Q_EMIT changed();
}

std::optional<Voice> VoiceStore::getVoiceById(const QString &id) const
{
    for (const Voice &voice : m_state.voices) {
        if (voice.id == id)
            return voice;
    }
    return std::nullopt;
}

QCoro::Task<> VoiceStore::fetchVoices(bool force)
{
    // Example: voices fetched at 1000 ms and asked for again at 250000 ms gives 249000 < 300000,
    // so nothing happens; asked at 302000 ms, they are fetched again.
    if (!force && !m_state.voices.isEmpty() && m_state.lastFetched &&
        m_clock() - *m_state.lastFetched < FreshForMs)
        co_return;

    m_state.isLoading = true;
    m_state.error.reset();
    Q_EMIT changed();

    // The guard is taken before the await and handed to endIfGone before any member is touched
    // again.
    QPointer<VoiceStore> self(this);
    std::optional<VoiceList> list;
    QString failure;
    try {
        list = co_await m_client.getVoices();
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    } catch (const TaskAbandoned &) {
        throw;
    } catch (...) {
        // Other exceptions leave failure empty, which becomes the generic message below.
        failure.clear();
    }
    endIfGone(self);
    if (list) {
        m_state.voices = std::move(list->voices);
        m_state.isLoading = false;
        m_state.lastFetched = m_clock();
    } else {
        qCritical().noquote() << "Fetch voices error:" << failure;
        m_state.error = failure.isEmpty() ? QStringLiteral("Failed to fetch voices") : failure;
        m_state.isLoading = false;
    }
    Q_EMIT changed();
}

void VoiceStore::removeVoice(const QString &id)
{
    if (m_state.voices.removeIf([&id](const Voice &voice) { return voice.id == id; }) > 0)
        Q_EMIT changed();
}

QList<Voice> VoiceStore::voicesOfType(const QString &type) const
{
    QList<Voice> matching;
    for (const Voice &voice : m_state.voices) {
        if (voice.type == type)
            matching << voice;
    }
    return matching;
}

QList<Voice> VoiceStore::getPresetVoices() const
{
    return voicesOfType(QStringLiteral("preset"));
}

QList<Voice> VoiceStore::getClonedVoices() const
{
    return voicesOfType(QStringLiteral("cloned"));
}
