#include "cloudserver.h"

#include "cloudanswers.h"
#include "cloudroutes.h"
#include "crypto.h"
#include "requestbody.h"

#include <cstdio>

namespace tavro::cloud {

namespace {

// Room for a multipart envelope around the largest object.
constexpr std::size_t kMaxPayload = kMaxObjectBytes + 64 * 1024;

bool isStoragePath(const std::string &path)
{
    return path.starts_with("/storage/v1/object/");
}

// Objects are uploaded under /storage; every other body is JSON, refused past its own limit
// before it is held rather than after reading up to the upload limit.
std::size_t bodyLimit(const httplib::Request &request)
{
    return isStoragePath(request.path) ? kMaxPayload : kMaxAuthBody;
}

} // namespace

CloudServer::CloudServer(ServerConfig config)
    // Composed first: every part a route uses exists before the first route is registered.
    : m_parts(composeCloud(std::move(config))),
      m_server(
          HttpLimits{.requestArrival = std::chrono::seconds(m_parts->config.requestTimeoutSeconds),
                     .bodyLimit = bodyLimit})
{
    m_server.set_payload_max_length(kMaxPayload);
    // Headers and body leave in separate writes: with Nagle's algorithm the second waits for
    // the client's delayed acknowledgement, about 40 ms on every kept-alive request.
    m_server.set_tcp_nodelay(true);
    guardRequests();
    registerAuthRoutes(m_server, *m_parts);
    registerStorageRoutes(m_server, *m_parts);
    registerFunctionRoutes(m_server, *m_parts);
    registerReleaseRoutes(m_server, *m_parts);
}

CloudServer::~CloudServer()
{
    stop();
}

void CloudServer::seedUser(const std::string &email, const std::string &password)
{
    const auto address = normaliseEmail(email);
    if (!address || !passwordProblem(password).empty())
        throw std::runtime_error(
            "--seed-user needs a valid address and a password of 6 or more characters");
    if (m_parts->store.userByEmail(*address))
        return;
    const auto now = m_parts->nowMillis();
    UserRecord user;
    user.id = crypto::randomUuid();
    user.email = *address;
    user.passwordHash = m_parts->hasher.hash(password);
    user.emailConfirmedAt = now;
    user.providers = {"email"};
    user.createdAt = user.updatedAt = now;
    m_parts->store.insertUser(user);
}

int CloudServer::bind(int port)
{
    m_parts->port = m_server.bindAndListen("127.0.0.1", port);
    return m_parts->port;
}

bool CloudServer::run()
{
    return m_server.listen_after_bind();
}

void CloudServer::stop()
{
    m_server.stop();
}

void CloudServer::guardRequests()
{
    m_server.set_pre_routing_handler(
        [this](const httplib::Request &request, httplib::Response &response) {
            // Refused before the body is read; one arriving past its limit is cut off as it
            // comes (HttpServer).
            const std::string length = request.get_header_value("Content-Length");
            if (!length.empty() && length.find_first_not_of("0123456789") == std::string::npos &&
                (length.size() > 18 || std::stoull(length) > m_server.bodyLimit(request))) {
                if (isStoragePath(request.path))
                    sendRefusal(
                        response,
                        {413, "Payload too large", "The object exceeded the maximum allowed size"},
                        ErrorShape::Storage);
                else
                    sendRefusal(response, {413, "request_too_large", "Request body is too large"},
                                ErrorShape::Auth);
                return httplib::Server::HandlerResponse::Handled;
            }
            // Pages a browser opens and public objects carry no key, as with the hosted service.
            const bool open = ((request.method == "GET" || request.method == "HEAD") &&
                               request.path.starts_with("/storage/v1/object/public/")) ||
                              (request.method == "GET" && (request.path == "/auth/v1/authorize" ||
                                                           request.path == "/auth/v1/callback" ||
                                                           request.path == "/auth/v1/verify")) ||
                              // A release host is public, like the maker's download page.
                              (request.method == "GET" && m_parts->releases &&
                               request.path.starts_with("/releases/"));
            if (open)
                return httplib::Server::HandlerResponse::Unhandled;
            const std::string key = request.get_header_value("apikey");
            if (key.empty()) {
                sendRefusal(response, {401, {}, "No API key found in request"}, ErrorShape::ApiKey);
                return httplib::Server::HandlerResponse::Handled;
            }
            if (!crypto::constantTimeEquals(key, m_parts->config.anonKey)) {
                sendRefusal(response, {401, {}, "Invalid API key"}, ErrorShape::ApiKey);
                return httplib::Server::HandlerResponse::Handled;
            }
            return httplib::Server::HandlerResponse::Unhandled;
        });

    m_server.setErrorHandler([this](const httplib::Request &request, httplib::Response &response) {
        if (!response.body.empty())
            return httplib::Server::HandlerResponse::Unhandled;
        // A 416 with no body is httplib refusing a Range header it could not parse, before
        // routing. A header that cannot be read is ignored: a public object is served whole.
        constexpr std::string_view kPublic = "/storage/v1/object/public/";
        if (response.status == 416 && (request.method == "GET" || request.method == "HEAD") &&
            request.path.starts_with(kPublic)) {
            try {
                answerPublicObject(*m_parts, request.path.substr(kPublic.size()), {}, response);
            } catch (const Refusal &refusal) {
                sendRefusal(response, refusal, ErrorShape::Storage);
            }
            return httplib::Server::HandlerResponse::Handled;
        }
        const int status = response.status;
        const std::string message = status == 413   ? "Request body is too large"
                                    : status == 404 ? "Not found"
                                                    : "Request failed";
        sendRefusal(response, {status, {}, message}, ErrorShape::Library);
        return httplib::Server::HandlerResponse::Handled;
    });

    m_server.set_exception_handler(
        [](const httplib::Request &request, httplib::Response &response, std::exception_ptr error) {
            // Every refusal a route makes is answered here, in its area's shape.
            try {
                std::rethrow_exception(error);
            } catch (const GrantRefusal &refusal) {
                return sendRefusal(response, refusal, ErrorShape::Grant);
            } catch (const Refusal &refusal) {
                return sendRefusal(response, refusal, shapeFor(request));
            } catch (const std::exception &e) {
                std::fprintf(stderr, "tavro-cloud: %s %s failed: %s\n", request.method.c_str(),
                             request.path.c_str(), e.what());
            } catch (...) {
                std::fprintf(stderr, "tavro-cloud: %s %s failed\n", request.method.c_str(),
                             request.path.c_str());
            }
            sendRefusal(response, {500, "unexpected_failure", "Internal server error"},
                        ErrorShape::Auth);
        });

    // The path only: queries carry one-time tokens and redirect targets.
    m_server.set_logger([](const httplib::Request &request, const httplib::Response &response) {
        std::fprintf(stderr, "tavro-cloud: %s %s %d\n", request.method.c_str(),
                     request.path.c_str(), response.status);
    });
}

} // namespace tavro::cloud
