#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <poll.h>
#include <sys/socket.h>

namespace tavro {

// What a server's connection lets through of one request on its way to the HTTP library, for
// the engine and the cloud service alike. Every received byte passes through it:
//  - the head (request line and headers) is buffered whole before the library reads any of
//    it, so that a Range header longer than kMaxRangeHeaderBytes can be dropped first: the
//    library matches Range against a backtracking regular expression whose stack use grows
//    with the header, megabytes for a few kilobytes, and a worker's stack stays resident once
//    touched. Servers that honour ranges serve the whole file without one.
//  - the body is counted against the limit the server sets for the request once its head is
//    parsed, so an oversized body without a length (chunked) is cut off as it arrives instead
//    of being held whole before any handler can refuse it.
//  - it knows when the connection cannot carry another request: a head the library could not
//    parse (the rest of a long line, or the headers after a request line without a version,
//    would be read as requests of their own and get answers of their own), or a body not read
//    to its end.
class RequestGate
{
public:
    // Heads longer than this are not buffered; they fail as they are read.
    static constexpr std::size_t kMaxHeadBytes = 64 * 1024;
    static constexpr std::size_t kMaxRangeHeaderBytes = 512;
    // Chunk sizes and line ends around a chunked body's payload.
    static constexpr std::size_t kChunkFramingAllowance = 64 * 1024;

    // A new request begins with whatever is still pending from the connection.
    void begin()
    {
        m_pending.erase(0, m_pos);
        m_pos = 0;
        m_headComplete = false;
        m_headLength = 0;
        m_scanned = 0;
        m_head.clear();
        m_served = 0;
        m_headParsed = false;
        m_bodyLimit = std::numeric_limits<std::size_t>::max();
        m_expectedBody = 0;
        m_overLimit = false;
        m_broken = false;
        m_late = false;
        scanHead();
    }

    // Bytes received from the client.
    void received(const char *data, std::size_t size)
    {
        m_pending.append(data, size);
        scanHead();
    }

    // Whether the head is complete, or past the length worth buffering.
    bool headBuffered() const { return m_headComplete || m_pending.size() - m_pos > kMaxHeadBytes; }
    bool hasPending() const { return m_pos < m_pending.size(); }

    // Hands up to `size` pending bytes to the library; -1 once the head is too long or the body
    // passes its limit (the connection is then closed after the answer).
    long serve(char *out, std::size_t size)
    {
        if (m_broken)
            return -1;
        std::size_t count = std::min(size, m_pending.size() - m_pos);
        if (!m_headComplete && m_served + count > kMaxHeadBytes)
            return fail();
        if (m_headComplete && m_served + count > m_headLength) {
            const std::size_t body = m_served + count - std::max(m_served, m_headLength);
            const std::size_t bodyBefore = m_served > m_headLength ? m_served - m_headLength : 0;
            if (bodyBefore + body > m_bodyLimit) {
                m_overLimit = true;
                return fail();
            }
        }
        std::memcpy(out, m_pending.data() + m_pos, count);
        m_pos += count;
        m_served += count;
        if (m_pos == m_pending.size()) {
            m_pending.clear();
            m_pos = 0;
        }
        return static_cast<long>(count);
    }

    // The library parsed the head: the body it announced (its length, or nullopt for a chunked
    // one) and the most the server takes of it.
    void headParsed(std::optional<std::size_t> announced, std::size_t limit)
    {
        m_headParsed = true;
        m_expectedBody = announced;
        m_bodyLimit = announced ? limit : limit + kChunkFramingAllowance;
    }

    // The head as received, less the dropped Range lines; empty until it is complete.
    const std::string &head() const { return m_head; }
    // The request's body passed the server's limit while it was read.
    bool overLimit() const { return m_overLimit; }
    bool broken() const { return m_broken; }
    // The reading failed for another reason (deadline, a closed connection).
    void markBroken() { m_broken = true; }
    // The request did not arrive in its time: the server answers 408, not 400.
    void markLate()
    {
        m_late = true;
        m_broken = true;
    }
    bool late() const { return m_late; }

    // Whether what follows on the connection is not known to be a request.
    bool mustClose() const
    {
        if (m_broken || !m_headParsed || !m_expectedBody)
            return true;
        const std::size_t body = m_served > m_headLength ? m_served - m_headLength : 0;
        return body < *m_expectedBody;
    }

    // The gate of the request this thread serves, for error handlers that see only the request:
    // a body cut off at its limit is answered 413, not as a malformed one. Each connection is
    // served on one thread from its first byte to its close.
    static const RequestGate *&current()
    {
        static thread_local const RequestGate *gate = nullptr;
        return gate;
    }

    // Whether `line` is a header named `lowerName` (given in lower case).
    static bool isHeader(std::string_view line, std::string_view lowerName)
    {
        if (line.size() <= lowerName.size() || line[lowerName.size()] != ':')
            return false;
        for (std::size_t i = 0; i < lowerName.size(); ++i) {
            const char c = line[i];
            if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lowerName[i])
                return false;
        }
        return true;
    }

private:
    long fail()
    {
        m_broken = true;
        return -1;
    }

    // Looks at the complete lines of the head not yet looked at. A head served before it was
    // complete (too long to buffer) is not looked at again: it fails as it is read.
    void scanHead()
    {
        while (!m_headComplete && m_served == 0) {
            const std::size_t start = m_pos + m_scanned;
            const auto newline = m_pending.find('\n', start);
            if (newline == std::string::npos)
                return;
            const std::string_view line(m_pending.data() + start, newline - start);
            if (line.empty() || line == "\r") {
                m_headComplete = true;
                m_headLength = newline + 1 - m_pos;
                m_head.assign(m_pending, m_pos, m_headLength);
                return;
            }
            if (m_scanned > 0 && line.size() > kMaxRangeHeaderBytes && isHeader(line, "range")) {
                m_pending.erase(start, line.size() + 1);
                continue;
            }
            m_scanned = newline + 1 - m_pos;
        }
    }

    std::string m_pending;
    std::size_t m_pos = 0;     // start of what the library has not read yet
    std::size_t m_scanned = 0; // head bytes looked at, from m_pos at begin()
    bool m_headComplete = false;
    std::size_t m_headLength = 0;
    std::string m_head;
    std::size_t m_served = 0; // bytes of this request handed to the library
    bool m_headParsed = false;
    std::size_t m_bodyLimit = std::numeric_limits<std::size_t>::max();
    std::optional<std::size_t> m_expectedBody = 0;
    bool m_overLimit = false;
    bool m_broken = false;
    bool m_late = false;
};

// Where a connection stands after taking in what has arrived of its next request's head.
enum class HeadIntake {
    Complete, // the head is buffered (or too long to be): a worker can serve it
    Waiting,  // nothing more has arrived yet
    Closed,   // the peer closed or reset the connection before the head was whole
};

// Receives what has arrived for `gate` without waiting, up to the end of the request's head.
inline HeadIntake takeInHead(int sock, RequestGate &gate)
{
    char buffer[16 * 1024];
    while (!gate.headBuffered()) {
        const ssize_t n = ::recv(sock, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            gate.received(buffer, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return HeadIntake::Waiting;
        } else {
            return HeadIntake::Closed;
        }
    }
    return HeadIntake::Complete;
}

// Parks a connection, without a worker, until its next request's head has arrived whole,
// then hands it to serve on one of the pool's workers; a connection that closed or whose
// time ran out goes to finish. Pool: idle() with park(socket, until, wake(bool ready)) and
// enqueue(task); the connection's stream: socket(), waitUntil() and takeInHead().
template <typename Pool, typename Connection, typename Finish, typename Serve>
void parkUntilHead(Pool &pool, std::shared_ptr<Connection> connection, Finish finish, Serve serve)
{
    const auto sock = connection->stream.socket();
    const auto until = connection->stream.waitUntil();
    pool.idle().park(
        sock, until,
        [&pool, connection = std::move(connection), finish, serve](bool ready) mutable {
            if (!ready)
                return finish(*connection);
            switch (connection->stream.takeInHead()) {
            case HeadIntake::Waiting:
                return parkUntilHead(pool, std::move(connection), finish, serve);
            case HeadIntake::Closed:
                return finish(*connection);
            case HeadIntake::Complete:
                pool.enqueue([serve, connection] { serve(connection); });
                return;
            }
        });
}

// After a refusal that left input unread: closing at once would reset the connection and a
// client still sending would lose the answer, so the rest is read and dropped for a while
// (the write side is already shut). stillServing() ends it early when the server stops.
template <typename StillServing>
void drainBeforeClose(int sock, std::chrono::milliseconds linger, std::chrono::milliseconds slice,
                      StillServing stillServing)
{
    const auto until = std::chrono::steady_clock::now() + linger;
    char sink[16 * 1024];
    while (stillServing() && std::chrono::steady_clock::now() < until) {
        pollfd pfd{sock, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(slice.count())) > 0 &&
            ::recv(sock, sink, sizeof sink, 0) <= 0)
            break;
    }
}

} // namespace tavro
