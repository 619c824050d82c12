#pragma once

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>

namespace httplib {
class Server;
}
struct EngineContext;
class JobManager;
class ProfileStore;
struct GenerateOptions;

// Generation, job status and cancel, split preview, audio files, open-folder,
// config and profile.
void registerCoreRoutes(httplib::Server &server, EngineContext &ctx, JobManager &jobs,
                        ProfileStore &profiles);

// Validates the body of a generation request against the engine's state; answers an error
// text, or fills `out`. Never throws, whatever the body holds.
std::string readGenerateRequest(const nlohmann::json &body, EngineContext &ctx,
                                GenerateOptions &out);
