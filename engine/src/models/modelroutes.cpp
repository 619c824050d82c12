#include "models/modelroutes.h"

#include "context.h"
#include "httputil.h"
#include "models/modelmanager.h"
#include "voices/voicestore.h"

#include <httplib.h>

#include <cstdlib>

void setUpModelsAndVoices(EngineContext &ctx)
{
    if (ctx.models)
        return;
    const char *source = std::getenv("TAVRO_MODEL_SOURCE");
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
    models->restoreActive();
}

void registerModelRoutes(httplib::Server &server, EngineContext &ctx)
{
    setUpModelsAndVoices(ctx);
    ModelManager *models = ctx.models.get();

    const auto list = [models](const httplib::Request &, httplib::Response &res) {
        sendJson(res, models->listJson());
    };
    server.Get("/models", list);
    server.Get("/model-list", list);

    server.Post(R"(/models/([^/]+)/download)",
                [models](const httplib::Request &req, httplib::Response &res) {
                    const std::string id = req.matches[1];
                    switch (models->startDownload(id)) {
                    case ModelManager::StartResult::Unknown:
                        return sendDetail(res, 404, "Model not found: " + id);
                    case ModelManager::StartResult::AlreadyReady:
                        return sendJson(res, {{"model_id", id}, {"status", "ready"}});
                    case ModelManager::StartResult::Started:
                    case ModelManager::StartResult::AlreadyRunning:
                        return sendJson(res, {{"model_id", id}, {"status", "downloading"}});
                    }
                });

    server.Delete(R"(/models/([^/]+))",
                  [models](const httplib::Request &req, httplib::Response &res) {
                      const std::string id = req.matches[1];
                      if (auto failure = models->remove(id))
                          return sendDetail(res, failure->status, failure->detail);
                      sendJson(res, {{"model_id", id}, {"status", "not_downloaded"}});
                  });

    server.Put("/models/active", [models](const httplib::Request &req, httplib::Response &res) {
        auto body = parseJsonBody(req, res);
        if (!body)
            return;
        std::string id;
        if (!readMember(*body, "model_id", id, res))
            return;
        if (id.empty())
            return sendDetail(res, 400, "'model_id' is required");
        if (auto failure = models->activate(id))
            return sendDetail(res, failure->status, failure->detail);
        sendJson(res, {{"active_model_id", id}, {"status", "ready"}});
    });
}
