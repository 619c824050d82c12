// Measures what the local cloud service costs its callers, in one run on one machine:
//  - password sign-in latency at the default PBKDF2 count (deliberately slow) and at the
//    test count, to show what the hash costs;
//  - bearer-token checks (GET /auth/v1/user, what the engine calls per request): latency
//    percentiles with one caller and throughput with several;
//  - refresh-token rotation latency;
//  - avatar upload and public read of a 256 KiB object.
//
// Usage: bench_cloud [token checks per caller, default 2000]

#include "benchutil.h"
#include "cloudserver.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace tavro::cloud;
using Clock = std::chrono::steady_clock;

namespace {

struct Running
{
    fs::path dir;
    std::unique_ptr<CloudServer> server;
    std::thread thread;
    int port = -1;
    std::string key;

    explicit Running(int iterations)
    {
        std::string pattern = (fs::temp_directory_path() / "bench-cloud-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::exit(1);
        dir = pattern;
        ServerConfig config;
        config.dataDir = dir;
        config.anonKey = crypto::randomToken();
        config.jwtSecret = crypto::randomToken();
        config.hashIterations = iterations;
        key = config.anonKey;
        server = std::make_unique<CloudServer>(config);
        server->seedUser("bench@example.com", "bench-pass-1");
        port = server->bind(0);
        thread = std::thread([this] { server->run(); });
        // Give the listener a moment before the first measured request.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ~Running()
    {
        server->stop();
        thread.join();
        server.reset();
        fs::remove_all(dir);
    }
};

void require(const httplib::Result &result, int status, const char *what)
{
    if (!result || result->status != status) {
        std::fprintf(stderr, "%s failed: %d\n", what, result ? result->status : -1);
        std::exit(1);
    }
}

nlohmann::json signIn(httplib::Client &client, const httplib::Headers &headers)
{
    const auto result = client.Post("/auth/v1/token?grant_type=password", headers,
                                    R"({"email":"bench@example.com","password":"bench-pass-1"})",
                                    "application/json");
    require(result, 200, "sign-in");
    return nlohmann::json::parse(result->body);
}

} // namespace

int main(int argc, char **argv)
{
    const int checks = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;

    for (const int iterations : {crypto::PasswordHasher::kDefaultIterations, 1000}) {
        Running cloud(iterations);
        httplib::Client client("127.0.0.1", cloud.port);
        const httplib::Headers headers{{"apikey", cloud.key}};
        const auto s = stats(timeEach(10, [&] { signIn(client, headers); }));
        std::printf("password sign-in, %d PBKDF2 rounds: p50 %.1f ms, max %.1f ms\n", iterations,
                    s.p50, s.max);
    }

    Running cloud(1000);
    httplib::Client client("127.0.0.1", cloud.port);
    httplib::Headers headers{{"apikey", cloud.key}};
    auto session = signIn(client, headers);
    httplib::Headers bearer = headers;
    bearer.emplace("Authorization", "Bearer " + session["access_token"].get<std::string>());

    const auto single = stats(timeEach(
        checks, [&] { require(client.Get("/auth/v1/user", bearer), 200, "token check"); }));
    std::printf(
        "token check (GET /auth/v1/user), 1 caller: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
        single.p50, single.p99, single.max);

    {
        // A client that keeps its connection, as the engine's token checks and the
        // application's requests do.
        httplib::Client kept("127.0.0.1", cloud.port);
        kept.set_keep_alive(true);
        require(kept.Get("/auth/v1/user", bearer), 200, "token check");
        const auto reused = stats(timeEach(
            checks, [&] { require(kept.Get("/auth/v1/user", bearer), 200, "token check"); }));
        std::printf("token check on a kept-alive connection: p50 %.3f ms, p99 %.3f ms\n",
                    reused.p50, reused.p99);
    }

    for (const int callers : {2, 4}) {
        const auto start = Clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < callers; ++t) {
            threads.emplace_back([&] {
                httplib::Client own("127.0.0.1", cloud.port);
                for (int i = 0; i < checks; ++i)
                    require(own.Get("/auth/v1/user", bearer), 200, "token check");
            });
        }
        for (auto &thread : threads)
            thread.join();
        const double seconds = millisSince(start) / 1000.0;
        std::printf("token check, %d callers: %.0f requests/s\n", callers,
                    callers * checks / seconds);
    }

    std::string refresh = session["refresh_token"];
    const auto rotation = stats(timeEach(200, [&] {
        const auto result =
            client.Post("/auth/v1/token?grant_type=refresh_token", headers,
                        nlohmann::json{{"refresh_token", refresh}}.dump(), "application/json");
        require(result, 200, "refresh");
        refresh = nlohmann::json::parse(result->body)["refresh_token"];
    }));
    std::printf("refresh rotation: p50 %.3f ms, p99 %.3f ms\n", rotation.p50, rotation.p99);

    session = signIn(client, headers);
    bearer = headers;
    bearer.emplace("Authorization", "Bearer " + session["access_token"].get<std::string>());
    bearer.emplace("x-upsert", "true");
    const std::string path =
        "/storage/v1/object/avatars/" + session["user"]["id"].get<std::string>() + "/avatar.webp";
    const std::string image(256 * 1024, 'w');
    const auto upload = stats(timeEach(100, [&] {
        require(client.Post(path.c_str(), bearer, image, "image/webp"), 200, "upload");
    }));
    const std::string publicPath = "/storage/v1/object/public/avatars/" +
                                   session["user"]["id"].get<std::string>() + "/avatar.webp";
    const auto read =
        stats(timeEach(200, [&] { require(client.Get(publicPath.c_str()), 200, "public read"); }));
    std::printf("avatar upload 256 KiB: p50 %.2f ms, p99 %.2f ms\n", upload.p50, upload.p99);
    std::printf("avatar public read 256 KiB: p50 %.2f ms, p99 %.2f ms\n", read.p50, read.p99);
    return 0;
}
