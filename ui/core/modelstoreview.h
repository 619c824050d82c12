#pragma once

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <optional>

// One entry of the engine's model list, as far as the frame needs it.
struct ModelSummary
{
    QString id;
    QString display_name;
    QString status;  // "ready", "downloading", "not_downloaded", "corrupted", ...
    QJsonObject raw; // the whole record, for the model card
};

// The model catalogue as the frame reads it (the banner, the app root's auto-open of the
// model dialog, the engine indicator's short name): the interface the engine's model store
// implements. The base itself is an empty, idle catalogue with nothing to refresh.
class ModelStoreView : public QObject
{
    Q_OBJECT
public:
    struct State
    {
        QList<ModelSummary> models;
        std::optional<QString> activeModelId;
        bool hasReadyModel = false;
        bool isLoading = false;
        std::optional<QString> error;
    };

    using QObject::QObject;

    const State &state() const { return m_state; }
    const QList<ModelSummary> &models() const { return m_state.models; }
    std::optional<QString> activeModelId() const { return m_state.activeModelId; }
    // The active model, when it is ready.
    std::optional<ModelSummary> activeModel() const;
    bool hasReadyModel() const { return m_state.hasReadyModel; }
    bool isLoading() const { return m_state.isLoading; }
    std::optional<QString> error() const { return m_state.error; }

    // The catalogue refresh; the base has no engine and does nothing.
    virtual QCoro::Task<> refreshModels();

Q_SIGNALS:
    void changed();

protected:
    void setState(State state);

private:
    State m_state;
};
