#include "httpserver.h"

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

// Grows up to its bound as connections need workers; never shrinks, so a burst leaves idle
// threads (a few pages each) rather than churn.
class WorkerPool final : public httplib::TaskQueue
{
public:
    explicit WorkerPool(std::size_t maxWorkers) : m_maxWorkers(std::max<std::size_t>(1, maxWorkers))
    {}
    ~WorkerPool() override = default;

    void enqueue(std::function<void()> fn) override
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(fn));
        if (m_jobs.size() > m_idle && m_workers.size() < m_maxWorkers)
            m_workers.emplace_back([this] { work(); });
        else
            m_wake.notify_one();
    }

    void shutdown() override
    {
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
                ++m_idle;
                m_wake.wait(lock, [this] { return !m_jobs.empty() || m_stopping; });
                --m_idle;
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
    std::size_t m_idle = 0;
    bool m_stopping = false;
};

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
    ConnectionStream(socket_t sock, const std::atomic<socket_t> &listening)
        : m_sock(sock), m_listening(listening)
    {}

    // Waits for the next request to begin; false when the client went quiet or left, or the
    // server is stopping.
    bool awaitRequest(std::chrono::milliseconds idle)
    {
        return m_gate.hasPending() || wait(POLLIN, Clock::now() + idle);
    }

    void beginRequest(const HttpLimits &limits)
    {
        m_readDeadline = Clock::now() + limits.requestArrival;
        m_writeDeadline = m_readDeadline + limits.responseDelivery;
        m_gate.begin();
        // Gives up quietly (deadline, a closed connection, a head too long) and leaves what
        // follows to httplib's own checks.
        while (!m_gate.headBuffered() && wait(POLLIN, m_readDeadline) && receive() > 0) {
        }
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
    Clock::time_point m_readDeadline = Clock::now();
    Clock::time_point m_writeDeadline = Clock::now();
    tavro::RequestGate m_gate;
};

} // namespace

HttpServer::HttpServer(HttpLimits limits) : m_limits(limits)
{
    new_task_queue = [max = m_limits.maxWorkers] { return new WorkerPool(max); };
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

bool HttpServer::process_and_close_socket(socket_t sock)
{
    ConnectionStream stream(sock, svr_sock_);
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
    bool served = false;
    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
        if (!stream.awaitRequest(m_limits.keepAliveIdle))
            break;
        stream.beginRequest(m_limits);
        bool closed = false;
        served = process_request(stream, left == 1, closed, prepare);
        if (!served || closed || stream.gate().mustClose())
            break;
    }
    tavro::RequestGate::current() = nullptr;
    ::shutdown(sock, SHUT_WR);
    if (stream.gate().mustClose())
        tavro::drainBeforeClose(sock, kLingerOnClose, kWaitSlice,
                                [this] { return svr_sock_ != INVALID_SOCKET; });
    ::close(sock);
    return served;
}

} // namespace tavro::cloud
