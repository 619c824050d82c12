/*
 * Holds the engine settings state, replacing it whole through setState so that every change emits
 * changed(). Loads and folder choices both touch the same state across co_await; m_loadGeneration
 * lets a folder choice or a newer load make an older load's answer stale, and the QPointer self
 * stops any write after the store is destroyed mid-await. Each action copies the current state,
 * edits the copy and sets it, so fields it does not own survive.
 */
#include "enginesettingsstore.h"
#include "taskabandoned.h"

#include <QPointer>
#include <QtDebug>

EngineSettingsStore::EngineSettingsStore(EngineConfigClient *client, QObject *parent)
    : QObject(parent), m_client(client)
{}

QString EngineSettingsStore::shownOutputPath() const
{
    if (m_state.pendingOutputPath)
        return *m_state.pendingOutputPath;
    return m_state.config ? m_state.config->shownOutputPath() : QString();
}

void EngineSettingsStore::setState(State state)
{
    m_state = std::move(state);
    Q_EMIT changed();
}

QCoro::Task<> EngineSettingsStore::load()
{
    QPointer<EngineSettingsStore> self(this);
    // Example: a load takes generation 1, a folder choice then bumps it to 2, so when the load
    // resumes 1 != 2 and its answer is dropped.
    const int generation = ++m_loadGeneration;
    State loading = m_state;
    loading.isLoading = true;
    setState(loading);
    std::optional<EngineConfig> config;
    try {
        if (m_client)
            config = co_await m_client->getConfig();
    } catch (const std::exception &error) {
        // On failure config stays nullopt, and the write below then clears any config loaded
        // earlier.
        qCritical().noquote() << "Failed to load config" << error.what();
    }
    // A change made meanwhile, or a newer load, owns the state now.
    if (!self || generation != m_loadGeneration)
        co_return;
    State next = m_state;
    next.isLoading = false;
    next.config = config;
    setState(next);
    Q_EMIT loadSettled();
}

QCoro::Task<> EngineSettingsStore::setOutputPath(QString folder)
{
    QPointer<EngineSettingsStore> self(this);
    // Makes any load still awaiting stale, so it cannot overwrite the pending folder or the
    // engine's answer to it.
    ++m_loadGeneration;
    State pending = m_state;
    pending.isLoading = false;
    pending.pendingOutputPath = folder;
    pending.outputPathError.reset();
    setState(pending);
    try {
        // Thrown into the catch below, so a missing client is shown as a refused folder with kind
        // Other.
        if (!m_client)
            throw std::runtime_error("the engine is not available");
        EngineConfigUpdate update;
        update.default_output_path = folder;
        const EngineConfig saved = co_await m_client->updateConfig(update);
        endIfGone(self);
        State next = m_state;
        next.config = saved;
        next.pendingOutputPath.reset();
        setState(next);
    } catch (const TaskAbandoned &) {
        // Rethrown untouched, so no error is written to the state and saveSettled is not emitted.
        throw;
    } catch (const std::exception &error) {
        qCritical().noquote() << "Pick folder error:" << error.what();
        // The engine keeps writing to its old folder: that is the one shown (and the one the
        // chooser starts in), with the reason the new one was refused.
        if (self) {
            State next = m_state;
            next.pendingOutputPath.reset();
            next.outputPathError = QString::fromUtf8(error.what());
            // Only an EngineError carries a kind; a std::runtime_error or any other exception
            // gives Other.
            const auto *engineError = dynamic_cast<const EngineError *>(&error);
            next.outputPathErrorKind = engineError ? engineError->kind() : EngineErrorKind::Other;
            setState(next);
        }
    }
    if (self)
        Q_EMIT saveSettled();
}

QCoro::Task<> EngineSettingsStore::setPlaySoundOnComplete(bool on)
{
    QPointer<EngineSettingsStore> self(this);
    // The switch is updated locally only once a config is loaded; without one the local state
    // stays unchanged and only the request is sent.
    if (m_state.config) {
        State next = m_state;
        next.config->play_sound_on_complete = on;
        setState(next);
    }
    try {
        if (!m_client)
            throw std::runtime_error("the engine is not available");
        EngineConfigUpdate update;
        update.play_sound_on_complete = on;
        co_await m_client->updateConfig(update);
    } catch (const std::exception &error) {
        // The switch keeps its new position; the engine keeps its old value.
        qCritical().noquote() << "Failed to update config" << error.what();
    }
    // Emitted whether the engine accepted the update or it failed.
    if (self)
        Q_EMIT saveSettled();
}
