#include "httpserver.h"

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
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavro::cloud {

namespace {

using Clock = std::chrono::steady_clock;

// Waits are cut into slices so that a stopping server is noticed promptly.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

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

// A Range header longer than this is dropped before httplib sees it: httplib matches Range
// against a backtracking regular expression whose stack use grows with the header, megabytes
// for a few kilobytes, and a worker's stack stays resident once touched. The handlers serve
// at most 16 ranges, which fit well within it; without the header they serve the whole object.
constexpr std::size_t kMaxRangeHeader = 512;
// The head of a request is buffered whole up to this size; httplib refuses longer ones.
constexpr std::size_t kMaxBufferedHead = 64 * 1024;

bool isRangeHeader(std::string_view line)
{
    constexpr std::string_view kName = "range:";
    if (line.size() < kName.size())
        return false;
    for (std::size_t i = 0; i < kName.size(); ++i) {
        const char c = line[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kName[i])
            return false;
    }
    return true;
}

// One connection's socket with a read deadline per request and a write deadline per answer.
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
        return m_pos < m_pending.size() || wait(POLLIN, Clock::now() + idle);
    }

    void beginRequest(const HttpLimits &limits)
    {
        m_readDeadline = Clock::now() + limits.requestArrival;
        m_writeDeadline = m_readDeadline + limits.responseDelivery;
        bufferHead();
    }

    bool is_readable() const override
    {
        return m_pos < m_pending.size() || wait(POLLIN, m_readDeadline);
    }
    bool is_writable() const override { return wait(POLLOUT, m_writeDeadline); }

    ssize_t read(char *ptr, size_t size) override
    {
        if (m_pos < m_pending.size()) {
            const std::size_t count = std::min(size, m_pending.size() - m_pos);
            std::memcpy(ptr, m_pending.data() + m_pos, count);
            m_pos += count;
            if (m_pos == m_pending.size()) {
                m_pending.clear();
                m_pos = 0;
            }
            return static_cast<ssize_t>(count);
        }
        if (!wait(POLLIN, m_readDeadline))
            return -1;
        return receive(ptr, size);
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

    ssize_t receive(char *ptr, std::size_t size)
    {
        for (;;) {
            const ssize_t n = ::recv(m_sock, ptr, size, 0);
            if (n < 0 && errno == EINTR)
                continue;
            return n;
        }
    }

    // Reads the request line and headers ahead of httplib, dropping an overlong Range header.
    // Gives up quietly (deadline, a closed connection, a head too long) and leaves what
    // follows to httplib's own checks.
    void bufferHead()
    {
        std::size_t line = m_pos;
        for (;;) {
            for (auto newline = m_pending.find('\n', line); newline != std::string::npos;
                 newline = m_pending.find('\n', line)) {
                const std::string_view text(m_pending.data() + line, newline - line);
                if (text.empty() || text == "\r")
                    return;
                if (line != m_pos && text.size() > kMaxRangeHeader && isRangeHeader(text)) {
                    m_pending.erase(line, text.size() + 1);
                    continue;
                }
                line = newline + 1;
            }
            if (m_pending.size() - m_pos > kMaxBufferedHead || !wait(POLLIN, m_readDeadline))
                return;
            char chunk[4096];
            const ssize_t n = receive(chunk, sizeof chunk);
            if (n <= 0)
                return;
            m_pending.append(chunk, static_cast<std::size_t>(n));
        }
    }

    socket_t m_sock;
    const std::atomic<socket_t> &m_listening;
    Clock::time_point m_readDeadline = Clock::now();
    Clock::time_point m_writeDeadline = Clock::now();
    // Received but not yet read by httplib: the buffered head and whatever came with it.
    std::string m_pending;
    std::size_t m_pos = 0;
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
            return handler(request, response);
        }));
}

bool HttpServer::process_and_close_socket(socket_t sock)
{
    ConnectionStream stream(sock, svr_sock_);
    const auto leaveRangesToHandlers = [](httplib::Request &request) { request.ranges.clear(); };
    bool served = false;
    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
        if (!stream.awaitRequest(m_limits.keepAliveIdle))
            break;
        stream.beginRequest(m_limits);
        bool closed = false;
        served = process_request(stream, left == 1, closed, leaveRangesToHandlers);
        if (!served || closed)
            break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
}

} // namespace tavro::cloud
