// Measures how the local cloud service (the real tavro-cloud binary) holds up under hostile
// local clients:
//  - latency of a cheap request (GET /auth/v1/settings) and of a token check (GET
//    /auth/v1/user, what the engine calls per request), each on a new connection, first with
//    no other client and then with 64 slow clients trickling their headers; goal: p99 < 50 ms;
//  - the service's peak resident memory (VmHWM) after a replay of the hostile cases: deeply
//    nested JSON, forged tokens, hundreds of ranges on a 5 MiB avatar, oversized bodies,
//    concurrent wrong passwords, uploads racing account deletion, bursts of concurrent
//    requests; goal: under 100 MB.
//
// Usage: bench_cloud_hostile [requests per latency run, default 400]
// Exits 1 when a goal is missed. Run it on a Release build.

#include "benchutil.h"
#include "cloudprocess.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace tavro::cloud::testing;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

constexpr int kSlowClients = 64;
constexpr double kP99GoalMs = 50.0;
constexpr long kMemoryGoalKiB = 100 * 1000 * 1000 / 1024; // 100 MB

// Clients that send one byte of a request every 500 ms, for as long as they are kept.
class SlowClients
{
public:
    SlowClients(int port, const std::string &key, int count)
        : m_request("GET /auth/v1/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " +
                    std::string(200, 'p') + "\r\napikey: " + key + "\r\n\r\n")
    {
        for (int i = 0; i < count; ++i)
            m_sockets.push_back(connectToLoopback(port));
        m_thread = std::thread([this] {
            for (std::size_t next = 0; !m_done && next < m_request.size(); ++next) {
                for (const int fd : m_sockets)
                    ::send(fd, &m_request[next], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                for (int i = 0; i < 5 && !m_done; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        // Let every connection reach the service and take its place.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    ~SlowClients()
    {
        m_done = true;
        m_thread.join();
        for (const int fd : m_sockets)
            ::close(fd);
    }

private:
    std::string m_request;
    std::vector<int> m_sockets;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

std::vector<double> timeRequests(int port, int count, const httplib::Headers &headers,
                                 const char *path)
{
    std::vector<double> samples;
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        httplib::Client client("127.0.0.1", port); // a new connection, as a first call makes
        client.set_read_timeout(10);
        const auto start = Clock::now();
        const auto result = client.Get(path, headers);
        samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!result || result->status != 200)
            ++failures;
    }
    if (failures > 0)
        std::printf("  %d of %d requests to %s failed\n", failures, count, path);
    return samples;
}

void parallel(int count, const std::function<void(int)> &work)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back(work, i);
    for (auto &thread : threads)
        thread.join();
}

json signUp(httplib::Client &client, const httplib::Headers &headers, const std::string &email)
{
    const auto result = client.Post("/auth/v1/signup", headers,
                                    json({{"email", email}, {"password", "hostile-pass-1"}}).dump(),
                                    "application/json");
    if (!result || result->status != 200) {
        std::fprintf(stderr, "sign-up of %s failed\n", email.c_str());
        std::exit(2);
    }
    return json::parse(result->body);
}

// Each hostile case of the test suite, repeated and in parallel where it costs memory.
void replayHostileSuite(const CloudProcess &cloud)
{
    const auto phase = [&](const char *name) {
        std::printf("  after %-34s VmHWM %6.1f MiB\n", name, peakResidentKiB(cloud.pid()) / 1024.0);
    };
    const int port = cloud.port();
    const httplib::Headers keyed{{"apikey", cloud.anonKey()}};
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30);
    const json session = signUp(client, keyed, "owner@example.com");
    const std::string uid = session["user"]["id"];
    auto bearer = keyed;
    bearer.emplace("Authorization", "Bearer " + session["access_token"].get<std::string>());

    const std::string avatar(5 * 1024 * 1024, 'a');
    client.Put(("/storage/v1/object/avatars/" + uid + "/big.png").c_str(), bearer, avatar,
               "image/png");
    phase("a 5 MiB avatar upload");

    const std::string deep = R"({"email":"deep@example.com","password":"deep-pass-1","data":)" +
                             std::string(20000, '[') + std::string(20000, ']') + "}";
    std::string manyRanges = "bytes=0-0";
    for (int i = 1; i < 700; ++i)
        manyRanges.append(",")
            .append(std::to_string(i * 7))
            .append("-")
            .append(std::to_string(i * 7 + 3));

    parallel(16, [&](int) {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(60);
        for (int i = 0; i < 10; ++i) {
            c.Post("/auth/v1/signup", keyed, deep, "application/json");
            c.Put("/auth/v1/user", bearer, deep, "application/json");
            c.Get(("/storage/v1/object/public/avatars/" + uid + "/big.png").c_str(),
                  {{"Range", manyRanges}});
            c.Get(("/storage/v1/object/public/avatars/" + uid + "/big.png").c_str(),
                  {{"Range", "bytes=100000000-"}});
            c.Get("/auth/v1/user",
                  {{"apikey", cloud.anonKey()}, {"Authorization", "Bearer e30.eyJzdWIiOjQyfQ.x"}});
        }
    });
    phase("deep JSON, ranges, forged tokens");
    parallel(8, [&](int) {
        httplib::Client c("127.0.0.1", port);
        c.Post("/auth/v1/signup", keyed, std::string(7 * 1024 * 1024, 'x'), "application/json");
    });
    phase("oversized bodies");
    parallel(40, [&](int i) {
        httplib::Client c("127.0.0.1", port);
        c.Post("/auth/v1/token?grant_type=password", keyed,
               json({{"email", "owner@example.com"}, {"password", "guess-" + std::to_string(i)}})
                   .dump(),
               "application/json");
    });
    phase("concurrent wrong passwords");
    for (int round = 0; round < 4; ++round) {
        const json racer = signUp(client, keyed, "racer" + std::to_string(round) + "@example.com");
        auto racerBearer = keyed;
        racerBearer.emplace("Authorization", "Bearer " + racer["access_token"].get<std::string>());
        const std::string folder = racer["user"]["id"].get<std::string>() + "/";
        std::thread deleter([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            httplib::Client c("127.0.0.1", port);
            c.Post("/functions/v1/delete-account", racerBearer, "{}", "application/json");
        });
        parallel(4, [&](int t) {
            httplib::Client c("127.0.0.1", port);
            for (int k = 0; k < 50; ++k) {
                const auto r = c.Post(("/storage/v1/object/avatars/" + folder + std::to_string(t) +
                                       "-" + std::to_string(k) + ".png")
                                          .c_str(),
                                      racerBearer, std::string(1024 * 1024, 'r'), "image/png");
                if (!r || r->status != 200)
                    break;
            }
        });
        deleter.join();
    }
    phase("uploads racing deletion");
    parallel(200, [&](int) {
        httplib::Client c("127.0.0.1", port);
        c.Get("/auth/v1/user", bearer);
    });
    phase("200 concurrent token checks");
}

} // namespace

int main(int argc, char **argv)
{
    const int requests = argc > 1 ? std::max(50, std::atoi(argv[1])) : 400;
    CloudProcessOptions options;
    // Long enough that the slow clients stay connected through a whole latency run.
    options.extraArguments = {"--request-timeout", "120"};
    CloudProcess cloud(options);
    const int port = cloud.port();
    const httplib::Headers keyed{{"apikey", cloud.anonKey()}};
    httplib::Client client("127.0.0.1", port);
    const json session = signUp(client, keyed, "bench@example.com");
    auto bearer = keyed;
    bearer.emplace("Authorization", "Bearer " + session["access_token"].get<std::string>());

    bool met = true;
    const auto report = [&](const char *what, const std::vector<double> &samples, bool goal) {
        const auto s = stats(samples);
        std::printf(
            "%-44s p50 %6.2f ms  p99 %6.2f ms  max %7.2f ms%s\n", what, s.p50, s.p99, s.max,
            goal ? (s.p99 < kP99GoalMs ? "  (goal < 50 ms: met)" : "  (goal < 50 ms: MISSED)")
                 : "");
        if (goal && s.p99 >= kP99GoalMs)
            met = false;
    };
    std::printf("%d requests each, every one on a new connection\n", requests);
    report("settings, no other client", timeRequests(port, requests, keyed, "/auth/v1/settings"),
           false);
    report("token check, no other client", timeRequests(port, requests, bearer, "/auth/v1/user"),
           false);
    {
        SlowClients slow(port, cloud.anonKey(), kSlowClients);
        report("settings, 64 slow clients connected",
               timeRequests(port, requests, keyed, "/auth/v1/settings"), true);
        report("token check, 64 slow clients connected",
               timeRequests(port, requests, bearer, "/auth/v1/user"), true);
    }

    const auto replayStart = Clock::now();
    {
        SlowClients slow(port, cloud.anonKey(), kSlowClients);
        replayHostileSuite(cloud);
    }
    const long peak = peakResidentKiB(cloud.pid());
    const bool memoryMet = peak > 0 && peak < kMemoryGoalKiB;
    std::printf("hostile replay: %.1f s; peak resident memory (VmHWM) %.1f MiB (goal < 100 MB: "
                "%s)\n",
                std::chrono::duration<double>(Clock::now() - replayStart).count(), peak / 1024.0,
                memoryMet ? "met" : "MISSED");
    const auto after = httplib::Client("127.0.0.1", port).Get("/auth/v1/user", bearer);
    std::printf("service still answering after the replay: %s\n",
                after && after->status == 200 ? "yes" : "NO");
    return met && memoryMet && after && after->status == 200 ? 0 : 1;
}
