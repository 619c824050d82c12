/*
 * Stands in for the model store, with its state set directly by the test through setState. Each
 * helper builds a fresh State, so earlier models and the active id are replaced, not merged.
 * refreshModels only counts calls and throws queued failures.
 */
#pragma once

#include "modelstoreview.h"
#include "tavroerror.h"

#include <QJsonObject>
#include <QStringList>

// The model catalogue, filled by hand. refreshModels counts its calls and throws the
// queued failures first, one per call.
class ManualModelStore : public ModelStoreView
{
public:
    using ModelStoreView::ModelStoreView;
    using ModelStoreView::setState;

    QCoro::Task<> refreshModels() override
    {
        // The count rises before the failure check, so failing calls are counted too.
        ++refreshes;
        // Failures throw in queue order, one per call; once the queue is empty, calls succeed.
        if (!refreshFailures.isEmpty())
            throw TavroError(refreshFailures.takeFirst());
        co_return;
    }

    void setModels(QList<ModelSummary> models, bool loading = false)
    {
        State s;
        s.models = std::move(models);
        s.isLoading = loading;
        // hasReadyModel becomes true if any model has status "ready"; an empty list leaves it
        // false.
        for (const ModelSummary &m : s.models)
            s.hasReadyModel = s.hasReadyModel || m.status == u"ready";
        setState(s);
    }
    // capabilities: the record's "capabilities" object, as the engine lists it.
    void setActiveReady(const QString &id, const QJsonObject &capabilities = {})
    {
        State s;
        QJsonObject raw;
        // Empty capabilities leave no "capabilities" key in the raw record.
        if (!capabilities.isEmpty())
            raw.insert(QStringLiteral("capabilities"), capabilities);
        s.models = {ModelSummary{id, id, QStringLiteral("ready"), raw}};
        s.activeModelId = id;
        s.hasReadyModel = true;
        setState(s);
    }
    void setNoModel(bool loading = false)
    {
        // A single model that is not downloaded, so hasReadyModel stays false and no model is
        // active.
        setModels({ModelSummary{QStringLiteral("tavro-turbo"),
                                QStringLiteral("Flash"),
                                QStringLiteral("not_downloaded"),
                                {}}},
                  loading);
    }

    int refreshes = 0;
    QStringList refreshFailures;
};
