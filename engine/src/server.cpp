#include "server.h"

#include "context.h"
#include "coreroutes.h"
#include "generation.h"
#include "httputil.h"
#include "models/modelroutes.h"
#include "profile.h"
#include "voices/voiceroutes.h"

#include <iostream>

#include <sys/socket.h>

bool isLocalRequest(const std::string &host, bool hasOrigin)
{
    if (hasOrigin)
        return false;
    std::string name = host;
    if (!name.empty() && name.front() == '[')
        return false; // IPv6 literals: the engine binds only IPv4 loopback
    if (auto colon = name.rfind(':'); colon != std::string::npos) {
        const std::string port = name.substr(colon + 1);
        if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos)
            return false;
        name.resize(colon);
    }
    for (auto &c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name == "127.0.0.1" || name == "localhost";
}

namespace {
// Event streams hold a worker each for as long as they run, so keep plenty.
constexpr std::size_t kHttpThreads = 32;
constexpr int kListenBacklog = 512;
} // namespace

EngineServer::EngineServer(EngineContext &ctx)
    : m_ctx(ctx), m_profiles(std::make_unique<ProfileStore>(ctx.home / "profiles.json")),
      m_jobs(std::make_unique<JobManager>(ctx, [this](const Job &job, double seconds) {
          m_profiles->addGeneration(job.userId(), seconds);
      }))
{
    m_http.new_task_queue = [] { return new httplib::ThreadPool(kHttpThreads); };
    m_http.set_socket_options([this](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        m_listenSocket = sock;
    });
    m_http.set_payload_max_length(kMaxRequestBytes);
    m_http.set_pre_routing_handler([](const httplib::Request &req, httplib::Response &res) {
        if (!isLocalRequest(req.get_header_value("Host"), req.has_header("Origin"))) {
            sendDetail(res, 403, "Only local programs may use the engine");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    m_http.set_exception_handler(
        [](const httplib::Request &, httplib::Response &res, std::exception_ptr ep) {
            try {
                if (ep)
                    std::rethrow_exception(ep);
            } catch (const std::exception &e) {
                std::cerr << "server: request failed: " << e.what() << '\n';
            } catch (...) {
                std::cerr << "server: request failed\n";
            }
            sendDetail(res, 500, "Internal engine error");
        });
    registerCoreRoutes(m_http, m_ctx, *m_jobs, *m_profiles);
    registerModelRoutes(m_http, m_ctx);
    registerVoiceRoutes(m_http, m_ctx);
}

EngineServer::~EngineServer()
{
    stop();
}

int EngineServer::bind(int port)
{
    int bound = -1;
    if (port == 0)
        bound = m_http.bind_to_any_port("127.0.0.1");
    else if (m_http.bind_to_port("127.0.0.1", port))
        bound = port;
    // The library listens with a backlog of 5, which drops connections when the
    // application fires a burst of requests; listening again only raises it.
    if (bound > 0 && m_listenSocket != INVALID_SOCKET)
        ::listen(m_listenSocket, kListenBacklog);
    return bound;
}

bool EngineServer::run()
{
    return m_http.listen_after_bind();
}

void EngineServer::stop()
{
    m_jobs->shutdown();
    m_http.stop();
}
