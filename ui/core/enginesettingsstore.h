#pragma once

#include "engineconfigclient.h"
#include "engineerror.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <optional>

// The engine's settings as the interface shows them (output folder, completion sound).
// Lives as long as the interface so that a request outlives the settings tab that asked
// for it; the tab observes changed() and calls the actions. Without a config client (no
// engine yet) every action settles at once with nothing loaded.
class EngineSettingsStore : public QObject
{
    Q_OBJECT
public:
    struct State
    {
        std::optional<EngineConfig> config; // empty until a load succeeded
        bool isLoading = false;
        // A folder chosen but not yet confirmed by the engine: shown meanwhile.
        std::optional<QString> pendingOutputPath;
        // Why the last folder chosen was not taken (the engine's folder is shown instead);
        // cleared by the next choice.
        std::optional<QString> outputPathError;
        EngineErrorKind outputPathErrorKind = EngineErrorKind::Other;
    };

    // client may be null; it is not owned and must outlive the store.
    explicit EngineSettingsStore(EngineConfigClient *client, QObject *parent = nullptr);

    const State &state() const { return m_state; }
    // The folder to show: a pending choice, else the engine's.
    QString shownOutputPath() const;

    // Each action catches its own failures (console line, state kept); none throws.
    QCoro::Task<> load();
    QCoro::Task<> setOutputPath(QString folder);
    QCoro::Task<> setPlaySoundOnComplete(bool on);

Q_SIGNALS:
    void changed();
    // After a load settled, loaded or failed.
    void loadSettled();
    // After a change was answered by the engine, or failed.
    void saveSettled();

private:
    void setState(State state);

    EngineConfigClient *m_client;
    State m_state;
    int m_loadGeneration = 0;
};
