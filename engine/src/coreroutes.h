#pragma once

#include <memory>

namespace httplib {
class Server;
}
struct EngineContext;
class JobManager;
class ProfileStore;

// Generation, job status and cancel, split preview, audio files, open-folder,
// config and profile.
void registerCoreRoutes(httplib::Server &server, EngineContext &ctx, JobManager &jobs,
                        ProfileStore &profiles);
