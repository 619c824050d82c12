#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace tavro::cloud {

class WorkerPool;

struct HttpLimits
{
    // From the first byte awaited to the last byte of the body, however slowly it trickles.
    std::chrono::milliseconds requestArrival{std::chrono::seconds(10)};
    // From the end of the request to the last byte of the answer.
    std::chrono::milliseconds responseDelivery{std::chrono::seconds(30)};
    // How long an open connection may wait for its next request; it holds no worker meanwhile.
    std::chrono::milliseconds keepAliveIdle{std::chrono::seconds(5)};
    // Connections served at once; a connection past this waits for a free worker.
    std::size_t maxWorkers = 128;
    // The most a request's body may hold, decided once its head is read; a body announced
    // past it should be refused before routing, and one that arrives past it (chunked) is cut
    // off and answered 413. Empty: the payload limit for every request.
    std::function<std::size_t(const httplib::Request &)> bodyLimit;
};

// httplib's server, hardened against callers that hold connections open:
//  - each connection reads through a stream with deadlines, so a client trickling its headers
//    a byte at a time loses the connection when `requestArrival` has passed (httplib's own
//    time-out restarts with every byte);
//  - workers are started as connections need them, up to `maxWorkers`, instead of a fixed
//    handful that a few slow clients can occupy, and a connection holds one only while it
//    has a whole request head to serve: between requests (and while its head trickles in)
//    it waits on one thread shared by all of them;
//  - a stop ends waiting connections at once rather than after their time-outs.
//  - a request's head is buffered whole before httplib reads it, over-long Range headers
//    dropped (see RequestGate), and bodies are counted against bodyLimit as they arrive;
//  - a connection closes after a request httplib could not parse, or whose body was not read
//    to its end: what follows on it is no request of its own.
// It also never applies a Range header: handlers that serve ranges read the header themselves,
// because httplib applies ranges to every answer, errors included, and trusts their numbers.
class HttpServer : public httplib::Server
{
public:
    explicit HttpServer(HttpLimits limits = {});

    // Binds `host` (port 0: any free port) and answers the port, or -1. httplib listens with a
    // backlog of 5, so a burst of callers (the engine's token checks, say) overflows it and
    // some connections fail; here the backlog is the system's maximum.
    int bindAndListen(const std::string &host, int port);

    // Use instead of set_error_handler. httplib answers a Range header it cannot parse (a
    // number past 64 bits, say) with 416 before routing, and would still cut the error answer
    // to whatever part of the header it had parsed; here nothing is cut, and the handler may
    // replace the 416 with the answer the request deserves without a Range.
    void setErrorHandler(HandlerWithResponse handler);

    std::size_t bodyLimit(const httplib::Request &request) const;

private:
    struct Connection;

    bool process_and_close_socket(socket_t sock) override;
    // Serves the requests whose heads have arrived, then parks or closes.
    void serve(std::shared_ptr<Connection> connection);
    // Waits, without a worker, for the connection's next request head.
    void park(std::shared_ptr<Connection> connection);
    // Closes; after a request whose input was not read to its end, reads and drops the rest
    // for a moment first.
    void finish(Connection &connection, bool unread);

    HttpLimits m_limits;
    // Made by httplib as it starts listening, gone when it stops.
    WorkerPool *m_pool = nullptr;
};

} // namespace tavro::cloud
