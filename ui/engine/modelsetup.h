#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QSet>
#include <functional>
#include <optional>

class Analytics;
class DiagnosticsLog;
class EngineClient;
class I18n;
class ModelStore;
class SettingsStore;
class ToastService;

// The first-run flow around the model download dialog, kept out of the dialog because it
// must run while the dialog is closed too: the automatic activation of a ready model, the
// download and engine-restart actions, and closing the dialog. Lives as long as the
// interface.
class ModelSetup : public QObject
{
    Q_OBJECT
public:
    // Starts (or finds running) the engine and points the client at it; null outside the
    // desktop shell, where there is no engine of ours to start.
    using EnsureEngine = std::function<QCoro::Task<>()>;
    // Whether the supervisor's engine is ready; a download starts the engine first if not.
    using EngineReady = std::function<bool()>;

    ModelSetup(ModelStore &models, SettingsStore &settings, ToastService &toasts,
               Analytics &analytics, I18n &i18n, DiagnosticsLog &log, EnsureEngine ensureEngine,
               EngineReady engineReady, QObject *parent = nullptr);

    std::optional<QString> initializingId() const { return m_initializingId; }
    bool isRestarting() const { return m_restarting; }
    bool hasActivated() const { return m_activated; }

    // The dialog's actions. None throws: failures become the dialog's error messages.
    QCoro::Task<> activate(QString modelId);
    QCoro::Task<> download(QString modelId);
    QCoro::Task<> restartEngine();
    // Skip for Now / Run in Background.
    void dismiss();

Q_SIGNALS:
    void changed();
    // A model was activated: the opener may go on.
    void modelReady(const QString &modelId);

private:
    void maybeActivate();
    QCoro::Task<> settleEngine();

    ModelStore &m_models;
    QSet<QString> m_refusedIds; // automatic activations the engine refused in this run
    SettingsStore &m_settings;
    ToastService &m_toasts;
    Analytics &m_analytics;
    I18n &m_i18n;
    DiagnosticsLog &m_log;
    EnsureEngine m_ensureEngine;
    EngineReady m_engineReady;
    std::optional<QString> m_initializingId;
    bool m_activated = false;
    bool m_restarting = false;
};
