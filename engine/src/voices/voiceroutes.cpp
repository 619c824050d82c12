#include "voices/voiceroutes.h"

#include "context.h"

#include <httplib.h>

void registerVoiceRoutes(httplib::Server& server, EngineContext& ctx)
{
    (void)server;
    (void)ctx;
}
