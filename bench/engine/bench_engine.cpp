// Prints the reference engine's figures in one run:
//   exec to ready line (target < 150 ms), synthesis real-time factor with the
//   Flash pack on one core (target >= 100x), POST /generate to the first progress
//   event for one sentence (target < 50 ms), 200 concurrent /status requests.
#include "engineprocess.h"
#include "models/packarchive.h"
#include "synth.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Synthesis speed of the Flash pack on one core, in the process itself.
double realTimeFactor(const fs::path &scratch)
{
    const fs::path data = scratch / "flash";
    auto unpacked = extractPack(fs::path(TAVRO_BENCH_MODEL_SOURCE) / "tavro-turbo.tar", data);
    if (!unpacked.ok) {
        std::printf("  (Flash pack not available: %s)\n", unpacked.error.c_str());
        return 0;
    }
    Synth synth;
    if (!synth.loadPack(data)) {
        std::printf("  (Flash pack did not load)\n");
        return 0;
    }
    const std::string text =
        "The quick brown fox jumps over the lazy dog. Speech synthesis turns written words into "
        "sound, "
        "one sentence at a time, and the listener hears a voice that reads the script aloud.";
    synth.speak("Warm up.", SpeakParams{});
    double audio = 0, wall = 0;
    for (int i = 0; i < 10; ++i) {
        const auto t0 = Clock::now();
        const auto samples = synth.speak(text, SpeakParams{});
        wall += std::chrono::duration<double>(Clock::now() - t0).count();
        audio += static_cast<double>(samples.size()) / synth.sampleRate();
    }
    return wall > 0 ? audio / wall : 0;
}

bool activateFlash(int port)
{
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(300, 0);
    c.Post("/models/tavro-turbo/download");
    for (int i = 0; i < 600; ++i) {
        auto r = c.Get("/models");
        if (r) {
            auto j = json::parse(r->body, nullptr, false);
            if (j.is_object()) {
                for (const auto &m : j["models"]) {
                    if (m.value("id", "") == "tavro-turbo" && m.value("status", "") == "ready") {
                        auto a = c.Put("/models/active", R"({"model_id": "tavro-turbo"})",
                                       "application/json");
                        return a && a->status == 200;
                    }
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Milliseconds from sending /generate to the first progress event.
double firstProgressMs(int port)
{
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    httplib::Request req;
    req.method = "POST";
    req.path = "/generate";
    req.headers = {{"Authorization", "Bearer bench-token"}, {"Content-Type", "application/json"}};
    req.body = R"({"text": "Hello, this is one sentence.", "voice_id": "sky", "stream": true})";
    double at = -1;
    std::string buf;
    const auto start = Clock::now();
    req.content_receiver = [&](const char *data, std::size_t len, uint64_t, uint64_t) {
        buf.append(data, len);
        if (at < 0 && buf.find("\"progress\"") != std::string::npos)
            at = ms(Clock::now() - start);
        return buf.find("\"complete\"") == std::string::npos &&
               buf.find("\"error\"") == std::string::npos;
    };
    c.send(req);
    if (at < 0)
        std::printf("  (no progress event: %s)\n", buf.substr(0, 200).c_str());
    return at;
}

} // namespace

int main()
{
    const fs::path scratch =
        fs::temp_directory_path() / ("tavro-bench-engine-" + std::to_string(::getpid()));
    fs::create_directories(scratch);

    // A stand-in account service that knows one token.
    httplib::Server accounts;
    accounts.Get("/auth/v1/user", [](const httplib::Request &req, httplib::Response &res) {
        if (req.get_header_value("Authorization") != "Bearer bench-token") {
            res.status = 401;
            return;
        }
        res.set_content(R"({"id": "bench-user", "email": "bench@example.com"})",
                        "application/json");
    });
    const int accountsPort = accounts.bind_to_any_port("127.0.0.1");
    std::thread accountsThread([&] { accounts.listen_after_bind(); });
    const std::string cloudUrl = "http://127.0.0.1:" + std::to_string(accountsPort);

    std::printf("Reference engine benchmark\n");

    std::vector<double> ready;
    for (int i = 0; i < 10; ++i) {
        EngineProcess e(TAVRO_BENCH_ENGINE_BIN, scratch / ("start-" + std::to_string(i)), cloudUrl,
                        {});
        if (e.port > 0)
            ready.push_back(e.readyMs);
    }
    std::printf("exec to ready line:        median %.1f ms, worst %.1f ms over %zu starts (target "
                "< 150 ms)\n",
                median(ready), ready.empty() ? 0 : *std::max_element(ready.begin(), ready.end()),
                ready.size());

    {
        // One core, as on a busy machine: pin this thread while it synthesises.
        cpu_set_t all, one;
        sched_getaffinity(0, sizeof all, &all);
        CPU_ZERO(&one);
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &all)) {
                CPU_SET(c, &one);
                break;
            }
        }
        sched_setaffinity(0, sizeof one, &one);
        const double rtf = realTimeFactor(scratch);
        sched_setaffinity(0, sizeof all, &all);
        std::printf("synthesis, Flash pack:     %.0fx real time on one core (target >= 100x)\n",
                    rtf);
    }

    EngineProcess engine(TAVRO_BENCH_ENGINE_BIN, scratch / "main", cloudUrl, {});
    if (engine.port <= 0 || !activateFlash(engine.port)) {
        std::printf("could not start the engine with the Flash model active\n");
    } else {
        firstProgressMs(engine.port); // warm: token check and voice load
        std::vector<double> first;
        for (int i = 0; i < 20; ++i) {
            const double t = firstProgressMs(engine.port);
            if (t >= 0)
                first.push_back(t);
        }
        std::printf("POST /generate to first progress: median %.1f ms, worst %.1f ms over %zu runs "
                    "(target < 50 ms)\n",
                    median(first),
                    first.empty() ? 0 : *std::max_element(first.begin(), first.end()),
                    first.size());
    }

    if (engine.port > 0) {
        std::atomic<int> ok{0}, failed{0};
        std::vector<std::thread> threads;
        std::atomic<bool> go{false};
        for (int i = 0; i < 200; ++i) {
            threads.emplace_back([&] {
                while (!go.load())
                    std::this_thread::yield();
                httplib::Client c("127.0.0.1", engine.port);
                c.set_connection_timeout(10, 0);
                c.set_read_timeout(10, 0);
                auto r = c.Get("/status");
                (r && r->status == 200 ? ok : failed)++;
            });
        }
        const auto t0 = Clock::now();
        go = true;
        for (auto &t : threads)
            t.join();
        std::printf("200 concurrent GET /status: %d ok, %d failed, all answered in %.1f ms\n",
                    ok.load(), failed.load(), ms(Clock::now() - t0));
    }

    if (engine.port > 0) {
        // The application keeps its connection to the engine open between requests, so every
        // call after the first rides a connection that has already answered.
        httplib::Client kept("127.0.0.1", engine.port);
        kept.set_keep_alive(true);
        kept.Get("/status");
        const Stats reused = stats(timeEach(1000, [&] { kept.Get("/status"); }));
        const Stats fresh = stats(timeEach(200, [&] {
            httplib::Client once("127.0.0.1", engine.port);
            once.Get("/status");
        }));
        std::printf("GET /status on a kept-alive connection: p50 %.2f ms, p99 %.2f ms; on a new "
                    "connection each: p50 %.2f ms, p99 %.2f ms\n",
                    reused.p50, reused.p99, fresh.p50, fresh.p99);
    }

    accounts.stop();
    accountsThread.join();
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return 0;
}
