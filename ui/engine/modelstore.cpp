/*
 * Keeps the interface's copy of the engine's model list and publishes it as ModelStoreView state.
 * refreshModels is the one path that replaces the list, the active and preferred ids and the set
 * of running downloads; each action coroutine calls the engine and then refreshes, and only if the
 * store still exists. A one-second timer runs only while m_downloadingIds is non-empty. Each tick
 * starts at most one pollOnce, which refreshes and then clears m_pollInFlight. publish rebuilds
 * the whole State from m_infos each time, so every field of it reflects the latest list.
 */
#include "modelstore.h"

#include "asynctask.h"
#include "diagnosticslog.h"
#include "engineclient.h"
#include "i18n.h"
#include "taskabandoned.h"

#include <QJsonArray>
#include <QPointer>
#include <QScopeGuard>
#include <QtDebug>
#include <algorithm>

ModelStore::ModelStore(EngineClient &client, DiagnosticsLog &log, QObject *parent)
    : ModelStoreView(parent), m_client(client), m_log(log)
{
    m_poll.setInterval(PollIntervalMs);
    connect(&m_poll, &QTimer::timeout, this, [this] {
        // One poll at a time: an engine slower than the interval would otherwise be asked
        // again and again while its answers are still on their way.
        if (m_pollInFlight)
            return;
        // The flag is set before the coroutine starts, so a tick that fires during the refresh
        // returns early; pollOnce's scope guard clears it again.
        m_pollInFlight = true;
        runDetached(pollOnce(), m_log, QStringLiteral("[ModelStore] poll"));
    });
}

QCoro::Task<> ModelStore::pollOnce()
{
    QPointer<ModelStore> self(this);
    // The guard runs whether refreshModels returns or the coroutine unwinds. It touches the flag
    // only while the store still exists, because the lambda captures the QPointer and not this.
    const auto done = qScopeGuard([self] {
        if (self)
            self->m_pollInFlight = false;
    });
    co_await refreshModels();
}

std::optional<ModelInfo> ModelStore::activeModelInfo() const
{
    if (!m_activeModelListId)
        return std::nullopt;
    for (const ModelInfo &model : m_infos) {
        // The list's active id counts only when that model is ready. An active id whose model is
        // still loading, failed or missing from the list yields nullopt, and callers treat that as
        // having no active model.
        if (model.id == *m_activeModelListId && model.status == u"ready")
            return model;
    }
    return std::nullopt;
}

void ModelStore::publish(bool isLoading, std::optional<QString> error)
{
    // next starts from a default State, so each publish replaces every field; a caller that wants
    // to keep the loading flag or the error must pass them back in, as startDownload does.
    State next;
    for (const ModelInfo &model : std::as_const(m_infos))
        next.models << ModelSummary{model.id, model.display_name, model.status, model.raw};
    next.activeModelId = m_activeModelListId;
    // True as soon as any model is ready, whether or not it is the active one.
    next.hasReadyModel = std::any_of(m_infos.cbegin(), m_infos.cend(),
                                     [](const ModelInfo &m) { return m.status == u"ready"; });
    next.isLoading = isLoading;
    next.error = std::move(error);
    setState(std::move(next));
}

void ModelStore::updatePoll()
{
    // Starts or stops the timer only on a change, so calling this after every list update logs
    // each transition once.
    if (!m_downloadingIds.isEmpty() && !m_poll.isActive()) {
        qInfo().noquote() << "[useModelStore] Starting polling";
        m_poll.start();
    } else if (m_downloadingIds.isEmpty() && m_poll.isActive()) {
        qInfo().noquote() << "[useModelStore] Stopping polling";
        m_poll.stop();
    }
}

QCoro::Task<> ModelStore::refreshModels()
{
    QPointer<ModelStore> self(this);
    // Loading is published only for a first load. A refresh over a list that is already known, for
    // example a poll, leaves the published state alone until the answer arrives.
    if (m_infos.isEmpty())
        publish(true, std::nullopt);
    try {
        const ModelList list = co_await m_client.getModels();
        endIfGone(self);
        m_infos = list.models;
        m_activeModelListId = list.active_model_id;
        m_preferredModelId = list.preferred_model_id;
        // A download the user just started counts as running until the engine says it ended.
        for (const ModelInfo &model : std::as_const(m_infos)) {
            // Statuses other than these four leave the set untouched. For example, an id that
            // startDownload inserted keeps polling running while the engine still reports it as
            // not downloaded.
            if (model.status == u"downloading")
                m_downloadingIds.insert(model.id);
            else if (model.status == u"ready" || model.status == u"failed" ||
                     model.status == u"corrupted")
                m_downloadingIds.remove(model.id);
        }
        // The timer state is settled before publishing, so listeners that read isPolling during
        // the change see the new value.
        updatePoll();
        publish(false, std::nullopt);
        const std::optional<ModelInfo> active = activeModelInfo();
        // The logged id prefers the ready active model, then the list's raw active id even if it
        // is not ready, then JSON null.
        const QJsonValue activeId = active                ? QJsonValue(active->id)
                                    : m_activeModelListId ? QJsonValue(*m_activeModelListId)
                                                          : QJsonValue();
        m_log.info(QStringLiteral("[ModelStore] refreshed models"),
                   QJsonObject{{QStringLiteral("count"), int(m_infos.size())},
                               {QStringLiteral("activeModelId"), activeId},
                               {QStringLiteral("hasReadyModel"), hasReadyModel()}});
    } catch (const std::exception &error) {
        endIfGone(self);
        const QString message = QString::fromUtf8(error.what());
        qCritical().noquote() << "[useModelStore] Failed to refresh models:" << message;
        m_log.error(QStringLiteral("[ModelStore] failed to refresh models"), message);
        // A list already known stays as it is; only a first load records the failure.
        if (m_infos.isEmpty())
            publish(false, message.isEmpty() ? QStringLiteral("Failed to load models") : message);
    }
}

QCoro::Task<> ModelStore::switchModel(QString modelId)
{
    QPointer<ModelStore> self(this);
    // Unlike refreshModels, this always shows loading and clears any error. On failure the
    // engine's message becomes the store's error even when a list is already known.
    publish(true, std::nullopt);
    try {
        co_await m_client.setActiveModel(modelId);
    } catch (const std::exception &error) {
        if (self) {
            const QString message = QString::fromUtf8(error.what());
            qCritical().noquote() << "[useModelStore] Failed to switch model:" << message;
            publish(false, message.isEmpty() ? QStringLiteral("Failed to switch model") : message);
        }
        throw;
    }
    // The refresh runs only after the engine accepted the switch, and it publishes loading as
    // false again.
    if (self)
        co_await refreshModels();
}

QCoro::Task<> ModelStore::activateModel(QString modelId)
{
    QPointer<ModelStore> self(this);
    // No publish here, so a failed activation leaves the store's loading flag and error as they
    // were.
    co_await m_client.setActiveModel(modelId);
    if (self)
        co_await refreshModels();
}

QCoro::Task<> ModelStore::deleteModel(QString modelId)
{
    QPointer<ModelStore> self(this);
    co_await m_client.deleteModel(modelId);
    if (self)
        co_await refreshModels();
}

QCoro::Task<> ModelStore::startDownload(QString modelId)
{
    QPointer<ModelStore> self(this);
    // Inserted before the request, so polling starts at once and the id counts as downloading
    // before the engine has answered.
    m_downloadingIds.insert(modelId);
    updatePoll();
    // Republishes with the current loading flag and error, so neither of them changes.
    publish(isLoading(), error());
    try {
        co_await m_client.downloadModel(modelId);
    } catch (const std::exception &error) {
        if (self) {
            qCritical().noquote() << "[useModelStore] Failed to start download:" << error.what();
            // Undoes the early insert; polling stops if no other id is still downloading.
            m_downloadingIds.remove(modelId);
            updatePoll();
            publish(isLoading(), this->error());
        }
        throw;
    }
    if (self)
        co_await refreshModels();
}

QJsonValue ModelStore::getCapability(const QString &name) const
{
    const std::optional<ModelInfo> active = activeModelInfo();
    // A missing capability and a capability stored as JSON null both come back as null.
    if (!active || !active->capabilities.contains(name))
        return QJsonValue(QJsonValue::Null);
    return active->capabilities.value(name);
}

bool ModelStore::hasCapability(const QString &name) const
{
    const std::optional<ModelInfo> active = activeModelInfo();
    if (!active || !active->capabilities.contains(name))
        return false;
    const QJsonValue value = active->capabilities.value(name);
    // Booleans count by value and arrays by emptiness; any other value counts as present. For
    // example true gives true, [] gives false, ["en"] gives true, and 0 or "" give true.
    if (value.isBool())
        return value.toBool();
    if (value.isArray())
        return !value.toArray().isEmpty();
    return true;
}

int ModelStore::rankOf(const QString &modelId)
{
    // Two ids share each rank. Any other id gets 99 and keeps its engine position among the others
    // because the sort below is stable.
    if (modelId == u"tavro-turbo" || modelId == u"chatterbox-turbo")
        return 0;
    if (modelId == u"tavro-multilingual" || modelId == u"chatterbox-multilingual")
        return 1;
    return 99;
}

QList<ModelInfo> ModelStore::orderedEnabledModels() const
{
    QList<ModelInfo> ordered;
    for (const ModelInfo &model : m_infos) {
        if (model.is_enabled)
            ordered << model;
    }
    // stable_sort keeps the engine's order within each rank. For example [x, multilingual, turbo,
    // y] becomes [turbo, multilingual, x, y].
    std::stable_sort(ordered.begin(), ordered.end(), [](const ModelInfo &a, const ModelInfo &b) {
        return rankOf(a.id) < rankOf(b.id);
    });
    return ordered;
}

QString ModelStore::descriptionOf(const I18n &i18n, const ModelInfo &model, bool welcomeFirst)
{
    const QString settingsKey =
        QStringLiteral("settings.modelTab.models.%1.description").arg(model.id);
    // A lookup that returns the key itself is taken as a missing entry.
    if (i18n.t(settingsKey) != settingsKey)
        return i18n.t(settingsKey);
    const QString welcomeKey = QStringLiteral("welcome.%1.description").arg(model.id);
    // The settings text always wins. The welcome text is consulted only when the caller asks for
    // it, so a model that has only a welcome entry shows that entry with welcomeFirst and its own
    // description without it.
    if (welcomeFirst && i18n.t(welcomeKey) != welcomeKey)
        return i18n.t(welcomeKey);
    return model.description;
}
