#include "httpserver.h"

#include "idleconnections.h"
#include "requestgate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavro::cloud {

namespace {

using Clock = std::chrono::steady_clock;

// Waits are cut into slices so that a stopping server is noticed promptly.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);
constexpr auto kLingerOnClose = std::chrono::seconds(2);

} // namespace

// Grows up to its bound as connections need workers; never shrinks, so a burst leaves idle
// threads (a few pages each) rather than churn. Connections between requests wait in
// `idle`, not on a worker: otherwise whoever holds more keep-alive connections than there
// are workers, each asking just often enough to stay open, leaves none for anyone else.
class WorkerPool final : public httplib::TaskQueue
{
public:
    explicit WorkerPool(std::size_t maxWorkers) : m_maxWorkers(std::max<std::size_t>(1, maxWorkers))
    {}
    ~WorkerPool() override = default;

    tavro::IdleConnections &idle() { return m_idle; }

    void enqueue(std::function<void()> fn) override
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(fn));
        if (m_jobs.size() > m_idleWorkers && m_workers.size() < m_maxWorkers)
            m_workers.emplace_back([this] { work(); });
        else
            m_wake.notify_one();
    }

    void shutdown() override
    {
        // First, so that nothing is handed to a worker once they are stopping.
        m_idle.stop();
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        for (auto &worker : m_workers)
            worker.join();
    }

private:
    void work()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(m_mutex);
                ++m_idleWorkers;
                m_wake.wait(lock, [this] { return !m_jobs.empty() || m_stopping; });
                --m_idleWorkers;
                if (m_jobs.empty())
                    return;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job();
        }
    }

    const std::size_t m_maxWorkers;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    std::vector<std::thread> m_workers;
    std::size_t m_idleWorkers = 0;
    bool m_stopping = false;
    tavro::IdleConnections m_idle;
};

namespace {

void describeAddress(const sockaddr_storage &address, std::string &ip, int &port)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    }
    ip = text;
}

// The body a request announces: its length, nullopt for a chunked one, and the largest
// number for a length that is not a number (nothing can be read after it).
std::optional<std::size_t> announcedBody(const httplib::Request &request)
{
    if (request.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos)
        return std::nullopt;
    const std::string text = request.get_header_value("Content-Length");
    if (text.empty())
        return 0;
    if (text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(std::stoull(text));
}

// One connection's socket with a read deadline per request and a write deadline per answer.
// What it receives passes through the request gate: a request's head is buffered whole
// before httplib reads it.
class ConnectionStream final : public httplib::Stream
{
public:
    ConnectionStream(socket_t sock, const std::atomic<socket_t> &listening,
                     const HttpLimits &limits)
        : m_sock(sock), m_listening(listening), m_limits(limits)
    {
        beginRequest();
    }

    // A new request begins, with whatever is pending from the connection as its start.
    void beginRequest()
    {
        m_gate.begin();
        m_idleSince = Clock::now();
        m_requestStart.reset();
        if (m_gate.hasPending())
            m_requestStart = m_idleSince;
    }

    // Takes in what has arrived of the request's head, without waiting. The whole request
    // must arrive within `requestArrival` of its first byte.
    tavro::HeadIntake takeInHead()
    {
        const tavro::HeadIntake intake = tavro::takeInHead(m_sock, m_gate);
        if (!m_requestStart && m_gate.hasPending())
            m_requestStart = Clock::now();
        if (intake == tavro::HeadIntake::Complete) {
            m_readDeadline = m_requestStart.value_or(Clock::now()) + m_limits.requestArrival;
            m_writeDeadline = m_readDeadline + m_limits.responseDelivery;
        }
        return intake;
    }

    // Until when the connection may wait for (the rest of) its next request's head.
    Clock::time_point waitUntil() const
    {
        return m_requestStart ? *m_requestStart + m_limits.requestArrival
                              : m_idleSince + m_limits.keepAliveIdle;
    }

    tavro::RequestGate &gate() { return m_gate; }

    bool is_readable() const override
    {
        return m_gate.hasPending() || wait(POLLIN, m_readDeadline);
    }
    bool is_writable() const override { return wait(POLLOUT, m_writeDeadline); }

    ssize_t read(char *ptr, size_t size) override
    {
        if (m_gate.broken())
            return -1;
        if (!m_gate.hasPending()) {
            if (!wait(POLLIN, m_readDeadline)) {
                m_gate.markBroken();
                return -1;
            }
            const ssize_t n = receive();
            if (n < 0)
                m_gate.markBroken();
            if (n <= 0)
                return n;
        }
        return m_gate.serve(ptr, size);
    }

    ssize_t write(const char *ptr, size_t size) override
    {
        if (!wait(POLLOUT, m_writeDeadline))
            return -1;
        for (;;) {
            const ssize_t n = ::send(m_sock, ptr, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            return n;
        }
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override
    {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getpeername(m_sock, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            describeAddress(address, ip, port);
    }

    void get_local_ip_and_port(std::string &ip, int &port) const override
    {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(m_sock, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            describeAddress(address, ip, port);
    }

    socket_t socket() const override { return m_sock; }

private:
    bool stopping() const { return m_listening.load() == INVALID_SOCKET; }

    bool wait(short events, Clock::time_point deadline) const
    {
        for (;;) {
            if (stopping())
                return false;
            const auto now = Clock::now();
            if (now >= deadline)
                return false;
            const auto slice = std::min<Clock::duration>(deadline - now, kWaitSlice);
            pollfd pfd{m_sock, events, 0};
            const int ready = ::poll(
                &pfd, 1,
                static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
            if (ready < 0 && errno != EINTR)
                return false;
            if (ready > 0)
                return (pfd.revents & (events | POLLHUP | POLLERR)) != 0;
        }
    }

    ssize_t receive()
    {
        char chunk[16 * 1024];
        for (;;) {
            const ssize_t n = ::recv(m_sock, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n > 0)
                m_gate.received(chunk, static_cast<std::size_t>(n));
            return n;
        }
    }

    socket_t m_sock;
    const std::atomic<socket_t> &m_listening;
    const HttpLimits &m_limits;
    Clock::time_point m_idleSince;
    std::optional<Clock::time_point> m_requestStart;
    Clock::time_point m_readDeadline = Clock::now();
    Clock::time_point m_writeDeadline = Clock::now();
    tavro::RequestGate m_gate;
};

} // namespace

HttpServer::HttpServer(HttpLimits limits) : m_limits(limits)
{
    new_task_queue = [this] {
        m_pool = new WorkerPool(m_limits.maxWorkers);
        return m_pool;
    };
}

int HttpServer::bindAndListen(const std::string &host, int port)
{
    const int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
    // Calling listen() again on a listening socket only changes its backlog.
    if (bound >= 0 && ::listen(svr_sock_, SOMAXCONN) != 0)
        return -1;
    return bound;
}

void HttpServer::setErrorHandler(HandlerWithResponse handler)
{
    set_error_handler(
        HandlerWithResponse([handler = std::move(handler)](const httplib::Request &request,
                                                           httplib::Response &response) {
            // The request is httplib's own non-const object, handed on as const; the ranges
            // are dropped for the same reason as in process_and_close_socket().
            const_cast<httplib::Request &>(request).ranges.clear();
            // httplib takes a body cut off at its limit for a malformed one.
            if (const auto *gate = tavro::RequestGate::current(); gate && gate->overLimit())
                response.status = 413;
            return handler(request, response);
        }));
}

std::size_t HttpServer::bodyLimit(const httplib::Request &request) const
{
    return m_limits.bodyLimit ? m_limits.bodyLimit(request) : payload_max_length_;
}

// One connection, served by a worker while it has a request and parked between requests.
struct HttpServer::Connection
{
    Connection(socket_t sock, const std::atomic<socket_t> &listening, const HttpLimits &limits)
        : stream(sock, listening, limits)
    {}

    ConnectionStream stream;
    std::size_t served = 0;
};

bool HttpServer::process_and_close_socket(socket_t sock)
{
    serve(std::make_shared<Connection>(sock, svr_sock_, m_limits));
    return true;
}

void HttpServer::serve(std::shared_ptr<Connection> connection)
{
    ConnectionStream &stream = connection->stream;
    tavro::RequestGate::current() = &stream.gate();
    const auto prepare = [this, &stream](httplib::Request &request) {
        request.ranges.clear();
        // Without a length or chunked framing a request has no body; httplib would read one
        // until the connection closes.
        if (!request.has_header("Content-Length") &&
            request.get_header_value("Transfer-Encoding").find("chunked") == std::string::npos)
            request.set_header("Content-Length", "0");
        stream.gate().headParsed(announcedBody(request), bodyLimit(request));
    };
    bool unread = false;
    for (;;) {
        const auto intake = stream.takeInHead();
        if (intake == tavro::HeadIntake::Waiting) {
            tavro::RequestGate::current() = nullptr;
            return park(std::move(connection));
        }
        if (intake == tavro::HeadIntake::Closed)
            break;
        bool closed = false;
        const bool last = ++connection->served >= keep_alive_max_count_;
        const bool served = process_request(stream, last, closed, prepare);
        unread = stream.gate().mustClose();
        if (!served || closed || unread)
            break;
        stream.beginRequest();
    }
    tavro::RequestGate::current() = nullptr;
    finish(*connection, unread);
}

void HttpServer::park(std::shared_ptr<Connection> connection)
{
    tavro::parkUntilHead(
        *m_pool, std::move(connection), [this](Connection &c) { finish(c, false); },
        [this](const std::shared_ptr<Connection> &c) { serve(c); });
}

void HttpServer::finish(Connection &connection, bool unread)
{
    const socket_t sock = connection.stream.socket();
    ::shutdown(sock, SHUT_WR);
    if (unread)
        tavro::drainBeforeClose(sock, kLingerOnClose, kWaitSlice,
                                [this] { return svr_sock_ != INVALID_SOCKET; });
    ::close(sock);
}

} // namespace tavro::cloud
