// Prints how the reference engine holds up under hostile load, in one run:
//   /status latency alone, with 64 slow clients trickling their headers, and with
//   40 open generation streams on top (target: p99 < 50 ms);
//   the engine's peak resident memory (VmHWM) after a replay of hostile requests:
//   deep JSON, hundreds of ranges, oversized bodies, a ten-minute 192 kHz upload
//   to clone and to trim (target: < 100 MB).
// An engine binary given as the first argument is measured instead of the built one,
// to compare two builds on the same machine.
#include "benchutil.h"
#include "engineprocess.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// A result as generation names it (after a whole job id): the only audio the engine serves.
constexpr const char *kTakePath =
    "/audio/tavro_20250101_120000_0123456789abcdef0123456789abcdef.wav";

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Clients that send a request's headers a byte every half second and reconnect
// when the engine cuts them off.
class SlowClients
{
public:
    SlowClients(int port, int count) : m_port(port), m_fds(std::size_t(count), -1)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~SlowClients()
    {
        m_running = false;
        m_thread.join();
        for (int fd : m_fds)
            if (fd >= 0)
                ::close(fd);
    }
    int reconnects() const { return m_reconnects.load(); }

private:
    void run()
    {
        const std::string text = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        std::vector<std::size_t> sent(m_fds.size(), 0);
        while (m_running) {
            for (std::size_t i = 0; i < m_fds.size(); ++i) {
                if (m_fds[i] < 0) {
                    m_fds[i] = connectToLoopback(m_port);
                    sent[i] = 0;
                    continue;
                }
                const char c = sent[i] < text.size() ? text[sent[i]] : 'a';
                ++sent[i];
                pollfd p{m_fds[i], POLLIN, 0};
                if (::poll(&p, 1, 0) > 0 || ::send(m_fds[i], &c, 1, MSG_NOSIGNAL) != 1) {
                    ::close(m_fds[i]);
                    m_fds[i] = -1;
                    ++m_reconnects;
                }
            }
            for (int k = 0; k < 10 && m_running; ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    int m_port;
    std::vector<int> m_fds;
    std::atomic<bool> m_running{true};
    std::atomic<int> m_reconnects{0};
    std::thread m_thread;
};

// Generation streams kept open: the account service answers their token checks
// slowly, and each one that ends is opened again.
class OpenStreams
{
public:
    OpenStreams(int port, int count)
    {
        for (int i = 0; i < count; ++i)
            m_threads.emplace_back([this, port] {
                while (m_running) {
                    httplib::Client c("127.0.0.1", port);
                    c.set_read_timeout(30, 0);
                    c.Post("/generate", {{"Authorization", "Bearer slow-token"}},
                           R"({"text": "Hello.", "voice_id": "sky"})", "application/json");
                }
            });
    }
    ~OpenStreams()
    {
        m_running = false;
        for (auto &t : m_threads)
            t.join();
    }

private:
    std::atomic<bool> m_running{true};
    std::vector<std::thread> m_threads;
};

struct Latency
{
    double p50 = 0, p99 = 0, max = 0;
    int failed = 0;
};

// `count` requests one after another, each on its own connection as a poll does.
Latency measure(int port, const std::string &path, bool post, int count)
{
    std::vector<double> times;
    Latency out;
    for (int i = 0; i < count; ++i) {
        httplib::Client c("127.0.0.1", port);
        c.set_connection_timeout(5, 0);
        c.set_read_timeout(5, 0);
        const auto t0 = Clock::now();
        auto r = post ? c.Post(path.c_str()) : c.Get(path.c_str());
        const double t = ms(Clock::now() - t0);
        times.push_back(t);
        // An engine that stalls would take minutes to measure; a few time-outs say it.
        if (!r && ++out.failed >= 5)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::sort(times.begin(), times.end());
    out.p50 = times[times.size() / 2];
    out.p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    out.max = times.back();
    return out;
}

void report(const char *what, const Latency &l)
{
    std::printf("  %-46s p50 %7.2f ms  p99 %7.2f ms  max %8.2f ms  failed %d\n", what, l.p50, l.p99,
                l.max, l.failed);
}

constexpr double kPi = 3.14159265358979323846;

// A long, mostly silent recording at a high rate: small compressed, huge decoded.
std::string longRecording(const fs::path &dir)
{
    const int rate = 192000;
    const std::size_t frames = std::size_t(rate) * 570; // 9.5 minutes
    const fs::path file = dir / "long.flac";
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(file.c_str(), SFM_WRITE, &info);
    if (!f)
        return {};
    std::vector<float> block(static_cast<std::size_t>(rate));
    for (std::size_t done = 0; done < frames; done += block.size()) {
        const double second = double(done) / rate;
        for (std::size_t i = 0; i < block.size(); ++i) {
            const double t = double(done + i) / rate;
            // Ten seconds of a voiced, syllable-like tone, then near silence.
            block[i] = second < 10 ? float(0.3 * (0.5 + 0.5 * std::sin(2 * kPi * 4 * t)) *
                                           std::sin(2 * kPi * 150 * t))
                                   : 0.0f;
        }
        sf_writef_float(f, block.data(), sf_count_t(block.size()));
    }
    sf_close(f);
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string multipart(const std::string &name, const std::string &audio)
{
    std::string body;
    if (!name.empty())
        body += "--bench\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n" + name + "\r\n";
    body += "--bench\r\nContent-Disposition: form-data; name=\"file\"; filename=\"long.flac\"\r\n"
            "Content-Type: audio/flac\r\n\r\n" +
            audio + "\r\n--bench--\r\n";
    return body;
}

// Replays the hostile requests; answers how many got no answer at all.
int hostileReplay(int port, const std::string &recording)
{
    int unanswered = 0;
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(120, 0);
    auto count = [&](const httplib::Result &r) {
        if (!r)
            ++unanswered;
    };
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    for (int i = 0; i < 10; ++i) {
        count(c.Post("/tools/cleanup", deep, "application/json"));
        count(c.Post("/generate", R"({"voice_id":"sky","text":)" + deep + "}", "application/json"));
    }
    std::string ranges = "bytes=";
    for (int i = 0; i < 2000; ++i)
        ranges += std::to_string(i % 500) + "-" + std::to_string(1'000'000 + i) + ",";
    ranges.pop_back();
    for (int i = 0; i < 10; ++i) {
        count(c.Get(kTakePath, {{"Range", ranges}}));
        count(c.Get(kTakePath, {{"Range", "bytes=100000000-"}}));
    }
    const std::string big(60u * 1024u * 1024u, 'x');
    count(c.Post("/config", big, "application/json"));
    for (const char *path : {"/voices/clone", "/tools/trim?start=1&end=600"}) {
        const auto t0 = Clock::now();
        auto r = c.Post(path, multipart("Long", recording), "multipart/form-data; boundary=bench");
        std::printf("  %-26s %s after %.1f s\n", path,
                    r ? ("HTTP " + std::to_string(r->status)).c_str() : "no answer",
                    ms(Clock::now() - t0) / 1000.0);
        count(r);
    }
    return unanswered;
}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string bin = argc > 1 ? argv[1] : TAVRO_BENCH_ENGINE_BIN;
    const fs::path scratch =
        fs::temp_directory_path() / ("tavro-bench-hostile-" + std::to_string(::getpid()));
    fs::create_directories(scratch / "home" / "outputs");
    {
        std::ofstream take(scratch / "home" / "outputs" / (kTakePath + 7), std::ios::binary);
        take << std::string(2u * 1024u * 1024u, 'w');
    }

    // A stand-in account service: "bench-token" at once, "slow-token" after 3 s.
    httplib::Server accounts;
    accounts.new_task_queue = [] { return new httplib::ThreadPool(64); };
    accounts.Get("/auth/v1/user", [](const httplib::Request &req, httplib::Response &res) {
        const std::string auth = req.get_header_value("Authorization");
        if (auth == "Bearer slow-token")
            std::this_thread::sleep_for(std::chrono::seconds(3));
        if (auth != "Bearer bench-token" && auth != "Bearer slow-token") {
            res.status = 401;
            return;
        }
        res.set_content(R"({"id": "bench-user"})", "application/json");
    });
    const int accountsPort = accounts.bind_to_any_port("127.0.0.1");
    std::thread accountsThread([&] { accounts.listen_after_bind(); });

    std::printf("engine under hostile load (%s)\n", bin.c_str());
    const std::string recording = longRecording(scratch);
    std::printf("  upload: %.1f MB FLAC, 9.5 min at 192 kHz\n", recording.size() / 1e6);
    {
        EngineProcess engine(bin, scratch / "home",
                             "http://127.0.0.1:" + std::to_string(accountsPort),
                             TAVRO_BENCH_MODEL_SOURCE);
        if (engine.port <= 0) {
            std::printf("  engine did not start\n");
            return 1;
        }
        report("/status, nothing else", measure(engine.port, "/status", false, 200));
        {
            SlowClients slow(engine.port, 64);
            std::this_thread::sleep_for(std::chrono::seconds(2));
            report("/status, 64 slow clients (target p99 < 50)",
                   measure(engine.port, "/status", false, 300));
            {
                OpenStreams streams(engine.port, 40);
                std::this_thread::sleep_for(std::chrono::seconds(1));
                report("/status, + 40 open /generate streams",
                       measure(engine.port, "/status", false, 300));
                report("/cancel, + 40 open /generate streams",
                       measure(engine.port, "/cancel/none", true, 100));
            }
            std::printf("  slow clients cut off and reconnected: %d\n", slow.reconnects());
        }
        const int unanswered = hostileReplay(engine.port, recording);
        std::printf("  hostile replay: %d request(s) without an answer, engine %s\n", unanswered,
                    engine.running() ? "running" : "GONE");
        std::printf("  peak resident memory (VmHWM): %.1f MiB (target < 100)\n", engine.peakMiB());
    }
    accounts.stop();
    accountsThread.join();
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return 0;
}
