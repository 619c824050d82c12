#pragma once

#include "cloudparts.h"
#include "httpserver.h"

#include <memory>
#include <string>

namespace tavro::cloud {

// The account service: auth under /auth/v1, the "avatars" bucket under /storage/v1, the
// "delete-account" function under /functions/v1 and, when given a folder, a release feed under
// /releases, on 127.0.0.1 only.
class CloudServer
{
public:
    explicit CloudServer(ServerConfig config);
    ~CloudServer();
    CloudServer(const CloudServer &) = delete;
    CloudServer &operator=(const CloudServer &) = delete;

    // Creates a confirmed e-mail account unless the address is already taken.
    void seedUser(const std::string &email, const std::string &password);

    // Binds 127.0.0.1 (port 0: any free port) and answers the port, or -1.
    int bind(int port);
    // Serves until stop(); returns false when serving failed.
    bool run();
    void stop();

private:
    // What every request may meet before a route: the body's announced length, the API key.
    void guardRequests();

    std::unique_ptr<CloudParts> m_parts;
    HttpServer m_server;
};

} // namespace tavro::cloud
