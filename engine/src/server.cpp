#include "server.h"

#include "composition.h"
#include "config.h"
#include "context.h"
#include "coreroutes.h"
#include "generation.h"
#include "httputil.h"
#include "idleconnections.h"
#include "models/modelroutes.h"
#include "profile.h"
#include "requestgate.h"
#include "voices/voiceroutes.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iostream>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

constexpr int kListenBacklog = 512;
// Connections are served by threads that come and go with them; the ceiling only
// guards against a flood, it is far above what the application opens.
constexpr std::size_t kMaxHttpThreads = 256;
constexpr std::size_t kMinHttpThreads = 8;
constexpr auto kThreadIdleExit = std::chrono::seconds(30);

// How long a request may take to arrive: its request line and headers from the
// first byte, and its body at no less than 1 MiB/s, at most kBodyGrace behind that
// pace at any moment (the time its sender takes to start). Everything comes over
// loopback, so an honest client is far inside these.
constexpr auto kHeaderDeadline = std::chrono::seconds(10);
constexpr auto kBodyGrace = std::chrono::seconds(2);
constexpr std::size_t kBodyBytesPerSecond = 1024 * 1024;
// An idle keep-alive connection is closed after this, and after this many requests.
// While it waits it holds no thread (see IdleConnections).
constexpr auto kKeepAliveIdle = std::chrono::seconds(5);
constexpr std::size_t kMaxRequestsPerConnection = 100;
constexpr auto kIoTimeout = std::chrono::seconds(5);
constexpr auto kStopCheck = std::chrono::milliseconds(200);
constexpr auto kLingerOnClose = std::chrono::seconds(2);

using Clock = std::chrono::steady_clock;

int millisUntil(Clock::time_point t)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

} // namespace

// A thread pool that starts a thread whenever no idle one can take a connection (up
// to a ceiling) and lets threads that sat idle for a while go. A fixed pool lets a
// few dozen open event streams or slow clients hold every worker, so that /status
// and /cancel queue behind them. Connections between requests wait in `idle`, not
// on a worker.
class ElasticPool final : public httplib::TaskQueue
{
public:
    ~ElasticPool() override { shutdown(); }

    tavro::IdleConnections &idle() { return m_idle; }

    void enqueue(std::function<void()> fn) override
    {
        std::list<std::thread> exited;
        {
            std::lock_guard lock(m_mutex);
            exited.splice(exited.end(), m_exited);
            m_jobs.push_back(std::move(fn));
            if (m_idleThreads < m_jobs.size() && m_threads.size() < kMaxHttpThreads) {
                auto self = m_threads.emplace(m_threads.end());
                *self = std::thread([this, self] { work(self); });
            }
        }
        m_wake.notify_one();
        for (auto &t : exited)
            t.join();
    }

    void shutdown() override
    {
        // First, so that nothing is handed to a worker once they are stopping.
        m_idle.stop();
        {
            std::lock_guard lock(m_mutex);
            if (m_shutdown)
                return;
            m_shutdown = true;
        }
        m_wake.notify_all();
        std::list<std::thread> all;
        {
            std::lock_guard lock(m_mutex);
            all.splice(all.end(), m_threads);
            all.splice(all.end(), m_exited);
        }
        for (auto &t : all)
            t.join();
    }

private:
    void work(std::list<std::thread>::iterator self)
    {
        while (true) {
            std::function<void()> fn;
            {
                std::unique_lock lock(m_mutex);
                ++m_idleThreads;
                const bool woken = m_wake.wait_for(lock, kThreadIdleExit,
                                                   [&] { return m_shutdown || !m_jobs.empty(); });
                --m_idleThreads;
                if (!m_jobs.empty()) {
                    fn = std::move(m_jobs.front());
                    m_jobs.pop_front();
                } else if (m_shutdown) {
                    return;
                } else if (!woken && m_threads.size() > kMinHttpThreads) {
                    // Joined by the next enqueue (or shutdown), never by itself.
                    m_exited.splice(m_exited.end(), m_threads, self);
                    return;
                } else {
                    continue;
                }
            }
            fn();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    std::list<std::thread> m_threads;
    std::list<std::thread> m_exited;
    std::size_t m_idleThreads = 0;
    bool m_shutdown = false;
    tavro::IdleConnections m_idle;
};

namespace {

// One accepted connection as the library's Stream, with a deadline for what a
// request still has to send. Everything received passes through the request gate,
// which buffers each request's head before the library reads it and keeps it: the
// library drops header lines with an empty value, and an empty Origin must still
// count as one.
class ConnectionStream final : public httplib::Stream
{
public:
    // `listening` turns invalid when the server stops; waits end then.
    ConnectionStream(socket_t sock, const std::atomic<socket_t> &listening)
        : m_sock(sock), m_listening(listening)
    {
        beginRequest();
    }

    // A new request begins, with whatever is pending from the connection as its start.
    void beginRequest()
    {
        m_gate.begin();
        m_idleSince = Clock::now();
        m_headStart.reset();
        if (m_gate.hasPending())
            m_headStart = m_idleSince;
        m_inBody = false;
    }

    // Takes in what has arrived of the request's head, without waiting. Its head must
    // be complete within the header deadline counted from its first byte.
    tavro::HeadIntake takeInHead()
    {
        const tavro::HeadIntake intake = tavro::takeInHead(m_sock, m_gate);
        if (!m_headStart && m_gate.hasPending())
            m_headStart = Clock::now();
        if (intake == tavro::HeadIntake::Complete)
            m_deadline = m_headStart.value_or(Clock::now()) + kHeaderDeadline;
        return intake;
    }

    // Until when the connection may wait for (the rest of) its next request's head.
    Clock::time_point waitUntil() const
    {
        return m_headStart ? *m_headStart + kHeaderDeadline : m_idleSince + kKeepAliveIdle;
    }

    // The head is parsed: from now on the body must keep pace.
    void beginBody()
    {
        m_inBody = true;
        m_bodyStart = Clock::now();
        m_bodyRead = 0;
    }

    const std::string &headerBlock() const { return m_gate.head(); }
    tavro::RequestGate &gate() { return m_gate; }

    bool is_readable() const override
    {
        return m_gate.hasPending() ||
               waitReadable(std::min(readDeadline(), Clock::now() + kIoTimeout));
    }

    bool is_writable() const override
    {
        pollfd p{m_sock, POLLOUT, 0};
        return ::poll(&p, 1, int(ioTimeoutMs())) > 0 && !(p.revents & (POLLERR | POLLHUP));
    }

    ssize_t read(char *ptr, size_t size) override
    {
        if (m_gate.broken())
            return -1;
        if (!m_gate.hasPending()) {
            if (!is_readable()) {
                if (m_inBody)
                    m_gate.markLate();
                return fail();
            }
            const ssize_t n = receive();
            if (n <= 0)
                return n < 0 ? fail() : 0;
        }
        const long served = m_gate.serve(ptr, size);
        if (served > 0 && m_inBody)
            m_bodyRead += static_cast<std::size_t>(served);
        return served;
    }

    ssize_t write(const char *ptr, size_t size) override
    {
        if (!is_writable())
            return -1;
        while (true) {
            const ssize_t n = ::send(m_sock, ptr, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            return n;
        }
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override
    {
        address(::getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override
    {
        address(::getsockname, ip, port);
    }
    socket_t socket() const override { return m_sock; }

private:
    // What has to have arrived by when: the head's deadline, or for the body the
    // moment it falls more than the grace behind the promised pace. Input that is
    // already there is always taken, so a server slowed down by its own work never
    // cuts off a client that kept up.
    Clock::time_point readDeadline() const
    {
        if (!m_inBody)
            return m_deadline;
        const auto paced = std::chrono::microseconds(m_bodyRead * 1000000 / kBodyBytesPerSecond);
        return m_bodyStart + kBodyGrace + paced;
    }

    // Polls in short slices so that a stopping server is noticed; looks at least once
    // even when `until` has passed.
    bool waitReadable(Clock::time_point until) const
    {
        while (m_listening.load() != INVALID_SOCKET) {
            const int left = millisUntil(until);
            pollfd p{m_sock, POLLIN, 0};
            const int r = ::poll(&p, 1, std::min(left, int(kStopCheck.count())));
            if (r > 0)
                return true;
            if (r < 0 && errno != EINTR)
                return false;
            if (left <= 0)
                return false;
        }
        return false;
    }

    static constexpr long ioTimeoutMs()
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(kIoTimeout).count();
    }

    ssize_t fail()
    {
        // The rest of this connection's input is unknown, so it serves nothing more.
        m_gate.markBroken();
        return -1;
    }

    ssize_t receive()
    {
        char buffer[16 * 1024];
        while (true) {
            const ssize_t n = ::recv(m_sock, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n > 0)
                m_gate.received(buffer, static_cast<std::size_t>(n));
            return n;
        }
    }

    template <typename Fn> void address(Fn fn, std::string &ip, int &port) const
    {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        ip.clear();
        port = 0;
        if (fn(m_sock, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            return;
        char text[INET6_ADDRSTRLEN] = {};
        if (addr.ss_family == AF_INET) {
            const auto *in = reinterpret_cast<const sockaddr_in *>(&addr);
            ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            port = ntohs(in->sin_port);
        } else if (addr.ss_family == AF_INET6) {
            const auto *in = reinterpret_cast<const sockaddr_in6 *>(&addr);
            ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
            port = ntohs(in->sin6_port);
        }
        ip = text;
    }

    socket_t m_sock;
    const std::atomic<socket_t> &m_listening;
    Clock::time_point m_deadline = Clock::now() + kHeaderDeadline;
    Clock::time_point m_idleSince;
    std::optional<Clock::time_point> m_headStart;
    bool m_inBody = false;
    Clock::time_point m_bodyStart;
    std::size_t m_bodyRead = 0;
    tavro::RequestGate m_gate;
};

bool hasHeaderLine(const std::string &block, std::string_view name)
{
    std::size_t pos = 0;
    bool first = true;
    while (pos < block.size()) {
        std::size_t end = block.find('\n', pos);
        if (end == std::string::npos)
            end = block.size();
        if (!first && end - pos > name.size() && block[pos + name.size()] == ':') {
            bool same = true;
            for (std::size_t i = 0; i < name.size() && same; ++i)
                same = std::tolower(static_cast<unsigned char>(block[pos + i])) == name[i];
            if (same)
                return true;
        }
        first = false;
        pos = end + 1;
    }
    return false;
}

// The body length a request announces; nullopt without one, and the largest
// number for one that is not a number (nothing can be read after it).
std::optional<std::size_t> announcedLength(const httplib::Request &req)
{
    if (!req.has_header("Content-Length"))
        return std::nullopt;
    const std::string text = req.get_header_value("Content-Length");
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(std::stoull(text));
}

// The most a request's body may hold: uploads come as forms, everything else is JSON
// (or nothing), and is refused past the JSON limit before it is held, not after.
std::size_t bodyLimit(const httplib::Request &req)
{
    std::string type = req.get_header_value("Content-Type");
    for (auto &c : type)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return type.starts_with("multipart/form-data") ? kMaxRequestBytes : kMaxJsonBytes;
}

bool isBodyMethod(const std::string &method)
{
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// Prepares a request whose headers have arrived, before the library routes it.
void normaliseRequest(httplib::Request &req, ConnectionStream &strm)
{
    // Ranges are answered by the file routes alone; the library would otherwise
    // apply them to any answer, and trusts them blindly.
    req.ranges.clear();
    if (!req.has_header("Origin") && hasHeaderLine(strm.headerBlock(), "origin"))
        req.set_header("Origin", "");

    const bool chunked =
        req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
    if (isBodyMethod(req.method) && !chunked && !req.has_header("Content-Length")) {
        // A request without a length or chunked framing has no body; the library
        // would wait for the connection to close instead.
        req.set_header("Content-Length", "0");
    }
    const std::size_t limit = bodyLimit(req);
    if (chunked)
        strm.gate().headParsed(std::nullopt, limit);
    else
        strm.gate().headParsed(announcedLength(req).value_or(0), limit);
    strm.beginBody();
}

std::string defaultDetail(int status)
{
    switch (status) {
    case 400:
        return "Malformed request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not found";
    case 405:
        return "Method not allowed";
    case 413:
        return "Request body too large";
    case 414:
        return "Request address too long";
    case 408:
        return "The request arrived too slowly";
    case 416:
        return "Malformed range";
    default:
        return status >= 500 ? "Internal engine error" : "Request refused";
    }
}

} // namespace

EngineHttpServer::EngineHttpServer()
{
    new_task_queue = [this] {
        m_pool = new ElasticPool();
        return m_pool;
    };
    // Every error answer carries a detail, also those the library makes itself
    // (malformed requests, unknown routes, bodies over the limit).
    set_error_handler(HandlerWithResponse([](const httplib::Request &, httplib::Response &res) {
        if (!res.body.empty() || res.content_length_ > 0)
            return HandlerResponse::Unhandled;
        // The library takes a body cut off at its limit, or one that came too slowly,
        // for a malformed one.
        if (const auto *gate = tavro::RequestGate::current(); gate && gate->overLimit())
            res.status = 413;
        else if (gate && gate->late())
            res.status = 408;
        answerRefusal(res, Refusal{res.status, {}, defaultDetail(res.status)});
        return HandlerResponse::Handled;
    }));
}

// One connection, served by a worker while it has a request and parked between requests.
struct HttpConnection
{
    HttpConnection(socket_t sock, const std::atomic<socket_t> &listening) : stream(sock, listening)
    {}

    ConnectionStream stream;
    std::size_t served = 0;
};

bool EngineHttpServer::process_and_close_socket(socket_t sock)
{
    serve(std::make_shared<HttpConnection>(sock, svr_sock_));
    return true;
}

void EngineHttpServer::serve(std::shared_ptr<HttpConnection> conn)
{
    ConnectionStream &strm = conn->stream;
    tavro::RequestGate::current() = &strm.gate();
    bool unread = false;
    while (true) {
        const auto intake = strm.takeInHead();
        if (intake == tavro::HeadIntake::Waiting) {
            tavro::RequestGate::current() = nullptr;
            return park(std::move(conn));
        }
        if (intake == tavro::HeadIntake::Closed)
            break;
        bool closed = false;
        const bool last = ++conn->served == kMaxRequestsPerConnection;
        const bool ok = process_request(
            strm, last, closed, [&strm](httplib::Request &req) { normaliseRequest(req, strm); });
        unread = strm.gate().mustClose();
        if (!ok || closed || unread)
            break;
        strm.beginRequest();
    }
    tavro::RequestGate::current() = nullptr;
    finish(*conn, unread);
}

void EngineHttpServer::park(std::shared_ptr<HttpConnection> conn)
{
    tavro::parkUntilHead(
        *m_pool, std::move(conn), [this](HttpConnection &c) { finish(c, false); },
        [this](const std::shared_ptr<HttpConnection> &c) { serve(c); });
}

void EngineHttpServer::finish(HttpConnection &conn, bool unread)
{
    const socket_t sock = conn.stream.socket();
    ::shutdown(sock, SHUT_WR);
    if (unread)
        tavro::drainBeforeClose(sock, kLingerOnClose, kStopCheck,
                                [this] { return svr_sock_ != INVALID_SOCKET; });
    ::close(sock);
}

namespace {

// Temporary files of writes a crash cut short (profiles.json, config.json) go
// before anything reads the home folder; the renamed file is always whole.
std::filesystem::path withoutLeftovers(const std::filesystem::path &home)
{
    if (const int n = removeTemporaryFiles(home); n > 0)
        std::cerr << "engine: removed " << n << " unfinished temporary file(s)\n";
    return home;
}

} // namespace

EngineServer::EngineServer(EngineContext &ctx)
    // Composed first: every route and every job taken up again below finds the models and
    // the voices in place.
    : m_ctx((composeModelsAndVoices(ctx), ctx)),
      m_profiles(std::make_unique<ProfileStore>(withoutLeftovers(ctx.home) / "profiles.json")),
      m_jobs(std::make_unique<JobManager>(ctx, [this](const Job &job, double seconds) {
          m_profiles->addGeneration(job.userId(), seconds);
      }))
{
    m_http.set_socket_options([this](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        m_listenSocket = sock;
    });
    m_http.set_payload_max_length(kMaxRequestBytes);
    // Headers and body leave in separate writes: with Nagle's algorithm the second waits for
    // the client's delayed acknowledgement, about 40 ms on every kept-alive request, which is
    // how the application talks to the engine.
    m_http.set_tcp_nodelay(true);
    m_http.set_pre_routing_handler([](const httplib::Request &req, httplib::Response &res) {
        if (!isLocalRequest(req.get_header_value("Host"), req.has_header("Origin")) ||
            req.get_header_value_count("Host") != 1) {
            answerRefusal(res, Refusal{403, {}, "Only local programs may use the engine"});
            return httplib::Server::HandlerResponse::Handled;
        }
        // Refused before the body is read, rather than after reading it to the end.
        if (announcedLength(req).value_or(0) > bodyLimit(req)) {
            answerRefusal(res, Refusal{413, {}, "Request body too large"});
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    m_http.set_exception_handler(
        [](const httplib::Request &, httplib::Response &res, std::exception_ptr ep) {
            // Every refusal a route makes is answered here, in the engine's one shape.
            try {
                if (ep)
                    std::rethrow_exception(ep);
            } catch (const Refusal &refusal) {
                return answerRefusal(res, refusal);
            } catch (const std::exception &e) {
                std::cerr << "server: request failed: " << e.what() << '\n';
            } catch (...) {
                std::cerr << "server: request failed\n";
            }
            answerRefusal(res, Refusal{500, {}, "Internal engine error"});
        });
    registerCoreRoutes(m_http, m_ctx, *m_jobs, *m_profiles);
    registerModelRoutes(m_http, m_ctx);
    registerVoiceRoutes(m_http, m_ctx);
    // Last: a job taken up again may start at once, and waits for the model the composition
    // restores.
    m_jobs->restore();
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
