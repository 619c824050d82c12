#include "cloudroutes.h"

// The release feed under /releases, when the service was given a folder of releases.
namespace tavro::cloud {

void registerReleaseRoutes(httplib::Server &server, CloudParts &parts)
{
    if (!parts.releases)
        return;
    using Req = const httplib::Request &;
    using Res = httplib::Response &;
    CloudParts *p = &parts;
    server.Get("/releases/latest.json",
               [p](Req q, Res s) { p->releases->serveManifest(q, s, p->baseUrl()); });
    server.Get(R"(/releases/(.+))",
               [p](Req q, Res s) { p->releases->serveFile(q.matches[1], q, s); });
}

} // namespace tavro::cloud
