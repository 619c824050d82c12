#pragma once

namespace httplib {
class Server;
}
struct EngineContext;

void registerModelRoutes(httplib::Server& server, EngineContext& ctx);
