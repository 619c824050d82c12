/*
 * Builds the model manager, with its source taken from TAVRO_MODEL_SOURCE or the default, and then
 * the voice store. It links them through lambdas that hold raw pointers, which stay valid while
 * the context's shared pointers keep both objects alive.
 */
#include "composition.h"

#include "context.h"
#include "models/modelcatalog.h"
#include "models/modelmanager.h"
#include "voices/voicestore.h"

#include <cstdlib>

void composeModelsAndVoices(EngineContext &ctx)
{
    if (ctx.models)
        return;
    const char *source = std::getenv("TAVRO_MODEL_SOURCE");
    // An unset or empty variable falls back on defaultModelSource().
    ctx.models = std::make_shared<ModelManager>(ctx, source && *source ? std::string(source)
                                                                       : defaultModelSource());
    ctx.voices = std::make_shared<VoiceStore>(ctx);

    ModelManager *models = ctx.models.get();
    VoiceStore *voices = ctx.voices.get();
    models->onLoaded = [voices](const ModelDefinition &def) { voices->prepareForModel(def); };
    ctx.modelStatus = [models] { return models->engineStatus(); };
    ctx.activeModelId = [models] { return models->activeModelId(); };
    ctx.supportedLanguages = [models] {
        const ModelDefinition *def = findModel(models->activeModelId());
        return def ? def->languages : std::vector<std::string>();
    };
    ctx.voiceParams = [voices](const std::string &voiceId, const std::string &language,
                               const std::string &userId) {
        return voices->speakParams(voiceId, language, userId);
    };
    // Runs last so that onLoaded already reaches the voice store when the restored model loads.
    models->restoreActive();
}
