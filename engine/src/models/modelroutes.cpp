#include "models/modelroutes.h"

#include "context.h"

#include <httplib.h>

void registerModelRoutes(httplib::Server& server, EngineContext& ctx)
{
    (void)server;
    (void)ctx;
}
