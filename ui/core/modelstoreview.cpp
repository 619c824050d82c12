/*
 * Holds the catalogue state that subclasses publish through setState, emitting changed on every
 * replacement; the base refresh finishes at once and leaves the state alone.
 */
#include "modelstoreview.h"

std::optional<ModelSummary> ModelStoreView::activeModel() const
{
    if (!m_state.activeModelId)
        return std::nullopt;
    for (const ModelSummary &model : m_state.models) {
        if (model.id == *m_state.activeModelId && model.status == u"ready")
            return model;
    }
    return std::nullopt;
}

QCoro::Task<> ModelStoreView::refreshModels()
{
    co_return;
}

void ModelStoreView::setState(State state)
{
    m_state = std::move(state);
    Q_EMIT changed();
}
