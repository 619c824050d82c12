#pragma once

namespace httplib {
class Server;
}
struct EngineContext;

// Needs the composed model manager (composeModelsAndVoices).
void registerModelRoutes(httplib::Server &server, EngineContext &ctx);
