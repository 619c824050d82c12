#pragma once

namespace httplib {
class Server;
}
struct EngineContext;

// Creates the model manager and the voice store once, wires them into the context
// (status, voice parameters, languages) and brings back the last active model.
void setUpModelsAndVoices(EngineContext &ctx);

void registerModelRoutes(httplib::Server &server, EngineContext &ctx);
