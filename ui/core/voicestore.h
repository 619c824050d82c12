#pragma once

#include "enginerecords.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class EngineService;

// The one in-memory list of the engine's voices that every page shares. Not persisted: it
// starts empty at each launch. A non-empty list fetched less than five minutes ago is fresh
// and is not asked for again unless forced; an empty list is never fresh.
class VoiceStore : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 FreshForMs = 300000;

    struct State
    {
        QList<Voice> voices;
        bool isLoading = false;
        std::optional<QString> error;
        std::optional<qint64> lastFetched; // milliseconds since the epoch
    };

    // Milliseconds since the epoch; tests hand their own to step over the freshness window.
    using Clock = std::function<qint64()>;

    explicit VoiceStore(EngineService &client, QObject *parent = nullptr);
    VoiceStore(EngineService &client, Clock clock, QObject *parent = nullptr);

    const State &state() const { return m_state; }
    const QList<Voice> &voices() const { return m_state.voices; }
    bool isLoading() const { return m_state.isLoading; }
    std::optional<QString> error() const { return m_state.error; }
    std::optional<qint64> lastFetched() const { return m_state.lastFetched; }

    void setVoices(QList<Voice> voices);
    // A stand-in list while the engine's is unavailable: shown, but never taken for a fresh
    // answer, so the next page that needs the voices asks the engine again.
    void setFallbackVoices(QList<Voice> voices);
    void setLoading(bool loading);
    void setError(const QString &error);
    std::optional<Voice> getVoiceById(const QString &id) const;
    // Never throws: a failure is kept in error() and the old voices stay.
    QCoro::Task<> fetchVoices(bool force = false);
    void removeVoice(const QString &id);
    QList<Voice> getPresetVoices() const;
    QList<Voice> getClonedVoices() const;

Q_SIGNALS:
    void changed();

private:
    QList<Voice> voicesOfType(const QString &type) const;

    EngineService &m_client;
    Clock m_clock;
    State m_state;
};
