// The engine under strangers' load: connections held open between requests and bodies sent
// slower than promised. The engine runs as its own process; the strangers are raw sockets on
// loopback.
#include "enginetestsupport.h"
#include "loopbackconnect.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

using namespace enginetest;

namespace {

class EngineUnderLoad : public testing::Test
{
protected:
    void SetUp() override
    {
        accounts.addUser("token-alice", "user-alice", "alice@example.com");
        EngineProcess::Options o;
        o.home = home.path();
        o.cloudUrl = accounts.url();
        engine = std::make_unique<EngineProcess>(o);
        port = engine->waitReady();
        ASSERT_GT(port, 0);
    }

    TempDir home{"flood"};
    StandInAccounts accounts;
    std::unique_ptr<EngineProcess> engine;
    int port = 0;
};

} // namespace

TEST_F(EngineUnderLoad, ConnectionsIdleBetweenRequestsLeaveWorkersForEveryoneElse)
{
    // More keep-alive connections than the engine has worker threads (256), each asking for
    // the status just often enough never to reach the idle time.
    constexpr int kWorkers = 256;
    constexpr int kStrangers = 300;
    KeepAliveFlood flood(port, "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", kStrangers,
                         std::chrono::seconds(3));
    ASSERT_TRUE(flood.waitAnswered(kWorkers, std::chrono::seconds(10))) << flood.answered();

    // The application's own requests are answered meanwhile.
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);
    const auto status = c.Get("/status");
    ASSERT_TRUE(status) << "a new client's status request went unanswered";
    EXPECT_EQ(status->status, 200);
    const auto cancel = c.Post("/cancel/nope", bearer("token-alice"), "", "");
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->status, 404);
    // And every stranger is served too, not only as many as there are threads.
    EXPECT_TRUE(flood.waitAnswered(kStrangers, std::chrono::seconds(10))) << flood.answered();
}

TEST_F(EngineUnderLoad, ABodySlowerThanThePromisedRateIsCutOff)
{
    const std::string text = std::string(4096 - 12, 'a');
    const std::string body = R"({"text": ")" + text + R"("})";
    ASSERT_EQ(body.size(), 4096u);
    const std::string head = "POST /split-preview HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: application/json\r\nContent-Length: 4096\r\n\r\n";
    struct Case
    {
        std::string name;
        std::chrono::milliseconds pauseFirst;
        std::size_t piece; // bytes sent every 200 ms
        int status;
        bool wholeBodySent;
    };
    // The slow sender would finish in about 8 s, inside any deadline that grows with the
    // announced length alone; at 500 bytes/s it is far below 1 MiB/s.
    const std::vector<Case> cases = {
        {"a short pause, then the body at once", std::chrono::milliseconds(1000), body.size(), 200,
         true},
        {"a body trickled at 500 bytes/s", std::chrono::milliseconds(0), 100, 408, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const int fd = connectToLoopback(port);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
        std::this_thread::sleep_for(k.pauseFirst);
        std::size_t sent = 0;
        std::string received;
        while (true) {
            if (sent < body.size()) {
                const std::size_t n = std::min(k.piece, body.size() - sent);
                if (::send(fd, body.data() + sent, n, MSG_NOSIGNAL) != ssize_t(n))
                    break;
                sent += n;
            }
            // Waits for the next piece's turn, or for an answer.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, sent < body.size() ? 200 : 10000) <= 0) {
                if (sent < body.size())
                    continue;
                break;
            }
            char buffer[4096];
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            received.append(buffer, std::size_t(n));
            if (received.find("\r\n\r\n") != std::string::npos)
                break;
        }
        ::close(fd);
        ASSERT_GE(received.size(), 12u) << "no answer";
        EXPECT_EQ(std::stoi(received.substr(9, 3)), k.status) << received;
        EXPECT_EQ(sent == body.size(), k.wholeBodySent) << sent << " bytes sent";
    }
    httplib::Client c("127.0.0.1", port);
    EXPECT_EQ(c.Get("/status")->status, 200);
}
