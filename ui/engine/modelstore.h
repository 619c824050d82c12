#pragma once

#include "enginerecords.h"
#include "modelstoreview.h"

#include <QCoro/QCoroTask>
#include <QJsonValue>
#include <QSet>
#include <QTimer>

class DiagnosticsLog;
class EngineClient;
class I18n;

// The interface's picture of the engine's models: the list in the engine's order, the ready
// active model, the downloads it believes are running (polled every second while there are
// any) and the state of the first load. Not persisted. The frame reads it through
// ModelStoreView; the model dialog and the Models tab use the actions.
class ModelStore : public ModelStoreView
{
    Q_OBJECT
public:
    static constexpr int PollIntervalMs = 1000;

    ModelStore(EngineClient &client, DiagnosticsLog &log, QObject *parent = nullptr);

    const QList<ModelInfo> &modelInfos() const { return m_infos; }
    std::optional<ModelInfo> activeModelInfo() const;
    std::optional<QString> preferredModelId() const { return m_preferredModelId; }
    const QSet<QString> &downloadingIds() const { return m_downloadingIds; }
    bool isPolling() const { return m_poll.isActive(); }
    // Its ticks, for whoever must see polls come and go (tests).
    const QTimer &pollTimer() const { return m_poll; }

    // Never throws; a failure is logged and, while nothing is known yet, kept in error().
    QCoro::Task<> refreshModels() override;
    // Both throw the engine's error after recording it.
    QCoro::Task<> switchModel(QString modelId);
    // The start-up activation: asks the engine, then reloads the list. A failure is thrown
    // to the caller only; the store's error stays for a list that could not be loaded (the
    // download dialog shows the engine as offline by it).
    QCoro::Task<> activateModel(QString modelId);
    QCoro::Task<> startDownload(QString modelId);
    QCoro::Task<> deleteModel(QString modelId);

    // The active model's capabilities entry of that name; null without one.
    QJsonValue getCapability(const QString &name) const;
    bool hasCapability(const QString &name) const;

    // The enabled models, turbo ids first, then the multilingual ones, then the rest, each
    // in the engine's order.
    QList<ModelInfo> orderedEnabledModels() const;
    // 0 for the Flash family, 1 for Global, 99 otherwise.
    static int rankOf(const QString &modelId);
    // The dictionary's description for the id, else the model's own.
    static QString descriptionOf(const I18n &i18n, const ModelInfo &model,
                                 bool welcomeFirst = false);

private:
    QCoro::Task<> pollOnce();
    void publish(bool isLoading, std::optional<QString> error);
    void updatePoll();

    EngineClient &m_client;
    DiagnosticsLog &m_log;
    QList<ModelInfo> m_infos;
    std::optional<QString> m_activeModelListId; // the list's active_model_id, ready or not
    std::optional<QString> m_preferredModelId;
    QSet<QString> m_downloadingIds;
    QTimer m_poll;
    bool m_pollInFlight = false;
};
