/*
 * Declares the function that installs the voice and trim routes.
 */
#pragma once

namespace httplib {
class Server;
}
struct EngineContext;

void registerVoiceRoutes(httplib::Server &server, EngineContext &ctx);
