#pragma once

#include <httplib.h>

#include <memory>
#include <string>

struct EngineContext;
class ElasticPool;
struct HttpConnection;
class JobManager;
class ProfileStore;

// The HTTP library's server with the engine's own connection handling: a request
// must arrive within a deadline (a client trickling its headers or body a byte at a
// time is cut off), keep-alive connections wait for their next request on one
// watching thread rather than each on a worker, and connections are served by a pool
// that grows with them instead of queueing behind long event streams.
class EngineHttpServer : public httplib::Server
{
public:
    EngineHttpServer();

private:
    bool process_and_close_socket(socket_t sock) override;
    // Serves the requests whose heads have arrived, then parks or closes.
    void serve(std::shared_ptr<HttpConnection> conn);
    // Waits, without a worker, for the connection's next request head.
    void park(std::shared_ptr<HttpConnection> conn);
    // Closes; after a request whose input was not read to its end, reads and drops
    // the rest for a moment first.
    void finish(HttpConnection &conn, bool unread);

    // Made by the library as it starts listening, gone when it stops.
    ElasticPool *m_pool = nullptr;
};

// The HTTP side of the engine: loopback only, refuses requests that a web page
// could have sent, and routes to the engine's parts.
class EngineServer
{
public:
    explicit EngineServer(EngineContext &ctx);
    ~EngineServer();

    // Binds 127.0.0.1 on `port` (0: any free one); answers the bound port or -1.
    int bind(int port);
    // Serves until stop(); call after bind().
    bool run();
    void stop();

    httplib::Server &http() { return m_http; }
    JobManager &jobs() { return *m_jobs; }

private:
    EngineContext &m_ctx;
    EngineHttpServer m_http;
    std::unique_ptr<ProfileStore> m_profiles;
    std::unique_ptr<JobManager> m_jobs;
    socket_t m_listenSocket = INVALID_SOCKET;
};

// True when a request may be served: Host names the loopback address and no
// Origin header is present. Exposed for tests.
bool isLocalRequest(const std::string &host, bool hasOrigin);
