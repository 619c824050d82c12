/*
 * Registers the HTTP routes that expose the model manager: the model list under two paths,
 * starting a download, deleting a pack and switching the active model. Every handler captures a
 * raw pointer taken from ctx.models, so the manager has to outlive the server. Each handler passes
 * the manager's refusals to refuse or refuseIf.
 */
#include "models/modelroutes.h"

#include "context.h"
#include "httputil.h"
#include "models/modelmanager.h"
#include "voices/voicestore.h"

#include <httplib.h>

#include <stdexcept>

using nlohmann::json;

void registerModelRoutes(httplib::Server &server, EngineContext &ctx)
{
    // Checked before the pointer is taken, so no handler is registered around a null manager.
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
                    // Started and AlreadyRunning both answer "downloading", so repeating the
                    // request does not start a second transfer.
                    switch (models->startDownload(id)) {
                    case ModelManager::StartResult::Unknown:
                        refuse(404, "Model not found: " + id);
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
                      tavro::refuseIf(models->remove(id));
                      // Reached only when remove gave no refusal.
                      sendJson(res, {{"model_id", id}, {"status", "not_downloaded"}});
                  });

    server.Put("/models/active", [models](const httplib::Request &req, httplib::Response &res) {
        const json body = jsonBody(req);
        std::string id;
        readMember(body, "model_id", id);
        if (id.empty())
            refuse(400, "'model_id' is required");
        // activate runs on the request's thread, so this answer arrives only after the checksums
        // and the load are done.
        tavro::refuseIf(models->activate(id));
        sendJson(res, {{"active_model_id", id}, {"status", "ready"}});
    });
}
