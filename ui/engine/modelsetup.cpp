/*
 * Runs the first-run model flow on top of the model store. Each change of the store's state calls
 * maybeActivate, which picks a ready model and starts activate detached: the preferred model
 * first, then the default, then any ready model, always in ranked order. activate, download and
 * restartEngine are coroutines that catch their own failures, turn them into toasts and emit
 * changed, so the dialog can redraw from initializingId, isRestarting and hasActivated.
 * m_initializingId allows one activation at a time, and m_refusedIds keeps a refused model from
 * being picked again automatically. Each coroutine keeps a QPointer to itself and checks it after
 * its awaits, since the object can be destroyed while a request is in flight.
 */
#include "modelsetup.h"

#include "analytics.h"
#include "asynctask.h"
#include "i18n.h"
#include "modelstore.h"
#include "settingsstore.h"
#include "taskabandoned.h"
#include "toastservice.h"

#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <QtDebug>

#include <QCoro/QCoroTimer>

ModelSetup::ModelSetup(ModelStore &models, SettingsStore &settings, ToastService &toasts,
                       Analytics &analytics, I18n &i18n, DiagnosticsLog &log,
                       EnsureEngine ensureEngine, EngineReady engineReady, QObject *parent)
    : QObject(parent), m_models(models), m_settings(settings), m_toasts(toasts),
      m_analytics(analytics), m_i18n(i18n), m_log(log), m_ensureEngine(std::move(ensureEngine)),
      m_engineReady(std::move(engineReady))
{
    // Every time the store emits changed the automatic pick runs again, so a model that turns
    // ready during download polling is activated with no user action.
    connect(&m_models, &ModelStoreView::changed, this, &ModelSetup::maybeActivate);
}

void ModelSetup::maybeActivate()
{
    // Once one activation has succeeded in this run, the user's later choices stand.
    if (m_activated || m_initializingId || m_models.activeModelInfo())
        return;
    // orderedEnabledModels puts the turbo ids first, so each pass of firstReady returns the first
    // ready model its predicate accepts in that ranking, not in the engine's raw order.
    const QList<ModelInfo> ordered = m_models.orderedEnabledModels();
    auto firstReady = [&ordered](auto &&accept) -> std::optional<ModelInfo> {
        for (const ModelInfo &model : ordered) {
            if (model.status == u"ready" && accept(model))
                return model;
        }
        return std::nullopt;
    };
    std::optional<ModelInfo> pick;
    // The passes widen step by step. For example, if the preferred id "b" is still downloading and
    // the default "a" is ready, the first pass finds nothing and the second picks "a". If no
    // default is ready, the third pass takes the first ready model of any kind.
    if (const std::optional<QString> preferred = m_models.preferredModelId())
        pick = firstReady([&preferred](const ModelInfo &m) { return m.id == *preferred; });
    if (!pick)
        pick = firstReady([](const ModelInfo &m) { return m.is_default; });
    if (!pick)
        pick = firstReady([](const ModelInfo &) { return true; });
    // A model the engine refused is not asked again at each change of the list (one toast,
    // not one a second); the user can still activate it by hand.
    if (pick && !m_refusedIds.contains(pick->id))
        runDetached(activate(pick->id), m_log, QStringLiteral("[ModelDownloadDialog] activate"));
}

QCoro::Task<> ModelSetup::activate(QString modelId)
{
    if (m_initializingId)
        co_return; // one activation at a time
    QPointer<ModelSetup> self(this);
    // Set before the first await, so a second call, or maybeActivate re-entered by the store's
    // refresh, returns early. changed lets the dialog show this card as initializing.
    m_initializingId = modelId;
    Q_EMIT changed();
    qInfo().noquote() << "[ModelDownloadDialog] Model" << modelId << "is ready. Activating...";
    try {
        // activateModel reloads the list after the engine answers, which makes the store emit
        // changed and re-enters maybeActivate. m_initializingId is still set at that point, so
        // that call returns without doing anything.
        co_await m_models.activateModel(modelId);
        endIfGone(self);
        qInfo().noquote() << "[ModelDownloadDialog] Activation successful.";
        // From here on maybeActivate returns at once, for the rest of this object's life, so a
        // model the user picks later is never overridden.
        m_activated = true;
        m_initializingId.reset();
        m_analytics.capture(QStringLiteral("model_download_completed"),
                            {{QStringLiteral("model_id"), modelId}});
        Q_EMIT changed();
        Q_EMIT modelReady(modelId);
        // Closing goes through the persisted setting, so the dialog closes even if the user never
        // pressed a button.
        m_settings.setModelDialogOpen(false);
    } catch (const std::exception &error) {
        endIfGone(self);
        qCritical().noquote() << "[ModelDownloadDialog] Activation failed:" << error.what();
        m_initializingId.reset();
        // Only the automatic pick consults this set. A direct activate call for the same id still
        // goes ahead, and a later success does not clear the id.
        m_refusedIds.insert(modelId);
        Q_EMIT changed();
        m_toasts.error(m_i18n.t(QStringLiteral("errors.activation")));
    }
}

QCoro::Task<> ModelSetup::settleEngine()
{
    QPointer<ModelSetup> self(this);
    // Called without a null check; both callers check m_ensureEngine before they reach here.
    co_await m_ensureEngine();
    endIfGone(self);
    // The engine answers its port before every route is warm.
    QTimer pause;
    pause.setSingleShot(true);
    pause.start(500);
    co_await pause;
}

QCoro::Task<> ModelSetup::download(QString modelId)
{
    QPointer<ModelSetup> self(this);
    try {
        // Starts the engine only when a starter exists and the engine is not known to be ready.
        // With no EngineReady callback the engine is always settled first, for example
        // ensureEngine set and engineReady empty gives !(false), which is true.
        if (m_ensureEngine && !(m_engineReady && m_engineReady())) {
            qInfo().noquote() << "[ModelDownloadDialog] Starting engine before download...";
            co_await settleEngine();
            endIfGone(self);
        }
        m_analytics.capture(QStringLiteral("model_download_started"),
                            {{QStringLiteral("model_id"), modelId}});
        // startDownload marks the id as downloading and starts polling before its request. If the
        // request fails, the store undoes that and rethrows, and the failure becomes the toast
        // below.
        co_await m_models.startDownload(modelId);
    } catch (const std::exception &error) {
        endIfGone(self);
        qCritical().noquote() << "[ModelDownloadDialog] Download failed:" << error.what();
        m_toasts.error(m_i18n.t(QStringLiteral("errors.download")));
    }
}

QCoro::Task<> ModelSetup::restartEngine()
{
    QPointer<ModelSetup> self(this);
    // m_restarting is cleared after the try block, so a failed restart resets it just as a
    // successful one does, as long as the object still exists.
    m_restarting = true;
    Q_EMIT changed();
    try {
        if (m_ensureEngine) {
            qInfo().noquote() << "[ModelDownloadDialog] Retrying by restarting engine...";
            co_await settleEngine();
            endIfGone(self);
        }
        // refreshModels records its own failures in the store rather than throwing, so the catch
        // below mainly receives failures of the engine start.
        co_await m_models.refreshModels();
    } catch (const std::exception &error) {
        if (self) {
            qCritical().noquote() << "[ModelDownloadDialog] Restart failed:" << error.what();
            m_toasts.error(m_i18n.t(QStringLiteral("errors.network")));
        }
    }
    endIfGone(self);
    m_restarting = false;
    Q_EMIT changed();
}

void ModelSetup::dismiss()
{
    // Downloads keep running in the store after the dialog closes, so the user is told about it
    // when any id is still marked downloading.
    if (!m_models.downloadingIds().isEmpty())
        m_toasts.info(m_i18n.t(QStringLiteral("modelDialog.downloadContinues")));
    m_settings.setModelDialogOpen(false);
}
