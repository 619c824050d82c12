#include "models/modelroutes.h"

#include "context.h"
#include "httputil.h"
#include "models/modelmanager.h"
#include "voices/voicestore.h"

#include <httplib.h>

#include <stdexcept>

void registerModelRoutes(httplib::Server &server, EngineContext &ctx)
{
    if (!ctx.models)
        throw std::logic_error("the model routes need the composed model manager");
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
