#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// A fresh TCP connection to 127.0.0.1:port, for tests and benchmarks that play a raw client
// (slow, half-sent or abandoned requests); -1 when nothing listens.
inline int connectToLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `request` byte for byte on a fresh connection, optionally ends the sending side, and
// answers everything the server sent until it closed the connection (or `timeoutMs` passed):
// for tests that must see exactly what went over the wire, answers after the first included.
inline std::string exchangeWithLoopback(int port, std::string_view request, bool endInput = false,
                                        int timeoutMs = 20000)
{
    std::string received;
    const int fd = connectToLoopback(port);
    if (fd < 0)
        return received;
    std::size_t sent = 0;
    while (sent < request.size()) {
        const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    if (endInput)
        ::shutdown(fd, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buffer[65536];
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return received;
}

// How many answers a server sent in `received`: status lines at the start or after a blank
// line ending the previous answer's head, without looking into bodies.
inline int countHttpAnswers(std::string_view received)
{
    int answers = 0;
    std::size_t at = 0;
    while (at < received.size() && received.substr(at).starts_with("HTTP/1.1 ")) {
        ++answers;
        const auto headEnd = received.find("\r\n\r\n", at);
        if (headEnd == std::string_view::npos)
            break;
        std::size_t length = 0;
        const auto head = received.substr(at, headEnd - at);
        for (std::size_t line = head.find("\r\n"); line != std::string_view::npos;
             line = head.find("\r\n", line + 2)) {
            const auto text = head.substr(line + 2, head.find("\r\n", line + 2) - line - 2);
            constexpr std::string_view kLength = "content-length:";
            if (text.size() > kLength.size()) {
                std::string name(text.substr(0, kLength.size()));
                for (auto &c : name)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (name == kLength)
                    length = std::strtoull(std::string(text.substr(kLength.size())).c_str(),
                                           nullptr, 10);
            }
        }
        at = headEnd + 4 + length;
    }
    return answers;
}

// Strangers holding keep-alive connections open: `count` connections that each send `request`
// at once and again every `interval` (less than a server's idle time keeps them open), reading
// and dropping the answers; one the server closes is opened again. For tests and benchmarks
// of a server's workers under such a flood.
class KeepAliveFlood
{
public:
    KeepAliveFlood(int port, std::string request, int count, std::chrono::milliseconds interval)
        : m_port(port), m_request(std::move(request)), m_interval(interval)
    {
        for (int i = 0; i < count; ++i)
            m_connections.push_back({open(), false});
        m_thread = std::thread([this] { run(); });
    }
    ~KeepAliveFlood()
    {
        m_stop = true;
        m_thread.join();
        for (const auto &c : m_connections)
            if (c.fd >= 0)
                ::close(c.fd);
    }
    KeepAliveFlood(const KeepAliveFlood &) = delete;
    KeepAliveFlood &operator=(const KeepAliveFlood &) = delete;

    // How many of the connections have had an answer so far.
    int answered() const { return m_answered.load(); }

    // Waits until at least `n` connections have had an answer, or `timeout` passed.
    bool waitAnswered(int n, std::chrono::milliseconds timeout) const
    {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (answered() < n) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    struct Connection
    {
        int fd;
        bool answered;
    };

    int open()
    {
        const int fd = connectToLoopback(m_port);
        if (fd >= 0)
            ::send(fd, m_request.data(), m_request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return fd;
    }

    void run()
    {
        auto nextRound = std::chrono::steady_clock::now() + m_interval;
        std::vector<pollfd> polled;
        while (!m_stop) {
            polled.clear();
            for (const auto &c : m_connections)
                polled.push_back({c.fd, POLLIN, 0});
            ::poll(polled.data(), polled.size(), 20);
            for (std::size_t i = 0; i < polled.size(); ++i) {
                auto &c = m_connections[i];
                if (c.fd < 0 || !(polled[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char buffer[16 * 1024];
                const auto n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0 && !c.answered) {
                    c.answered = true;
                    ++m_answered;
                } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    ::close(c.fd);
                    c.fd = open();
                }
            }
            if (std::chrono::steady_clock::now() < nextRound)
                continue;
            nextRound += m_interval;
            for (auto &c : m_connections) {
                if (c.fd < 0)
                    c.fd = open();
                else
                    ::send(c.fd, m_request.data(), m_request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        }
    }

    const int m_port;
    const std::string m_request;
    const std::chrono::milliseconds m_interval;
    std::vector<Connection> m_connections;
    std::atomic<int> m_answered{0};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
