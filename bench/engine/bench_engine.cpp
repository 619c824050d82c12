// Prints the reference engine's figures in one run:
//   exec to ready line (target < 150 ms), synthesis real-time factor with the
//   Flash pack on one core (target >= 100x), POST /generate to the first progress
//   event for one sentence, which comes once that chunk's audio is saved: the time to
//   the first audio a client can play (target < 50 ms), 200 concurrent /status requests,
//   and POST /generate to the complete event for scripts of 500, 2,000 and 5,000
//   characters beside the espeak-ng program speaking the same text in the same voice
//   (target: the engine within 1.1x of it at every length), and the first progress of the
//   last of four 2,000-character jobs started together (they run one after another).
#include "engineprocess.h"
#include "models/packarchive.h"
#include "synth.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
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

struct GenerationTimes
{
    double firstProgress = -1; // ms from sending /generate; -1 when it never came
    double complete = -1;
};

// Times one generation of `text` in the preset voice "sky" from sending /generate: to its
// first progress event, which names the file of its chunk's audio, and to its complete event.
GenerationTimes timeGeneration(int port, const std::string &text)
{
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(120, 0);
    httplib::Request req;
    req.method = "POST";
    req.path = "/generate";
    req.headers = {{"Authorization", "Bearer bench-token"}, {"Content-Type", "application/json"}};
    req.body =
        json{{"text", text}, {"voice_id", "sky"}, {"language", "en"}, {"stream", true}}.dump();
    GenerationTimes times;
    std::string buf;
    const auto start = Clock::now();
    req.content_receiver = [&](const char *data, std::size_t len, uint64_t, uint64_t) {
        buf.append(data, len);
        if (times.firstProgress < 0 && buf.find("\"progress\"") != std::string::npos)
            times.firstProgress = ms(Clock::now() - start);
        const bool done = buf.find("\"complete\"") != std::string::npos;
        if (done)
            times.complete = ms(Clock::now() - start);
        return !done && buf.find("\"error\"") == std::string::npos;
    };
    c.send(req);
    if (times.complete < 0)
        std::printf("  (no complete event: %s)\n", buf.substr(0, 200).c_str());
    return times;
}

double firstProgressMs(int port)
{
    return timeGeneration(port, "Hello, this is one sentence.").firstProgress;
}

// English prose of about `length` characters: sentences of everyday length, short and long
// (about 100 characters on average), with numbers, an abbreviation and a question, in
// paragraphs of five sentences, cut at a word.
std::string script(std::size_t length)
{
    static const char *sentences[] = {
        "The quick brown fox jumps over the lazy dog near the river bank.",
        "Speech synthesis turns written words into sound, one sentence at a time.",
        "On Tuesday, 14 March, the committee met to discuss the budget for the coming year.",
        "She asked whether the train would arrive on time, and nobody could answer her.",
        "Dr. Smith said the results were promising, but more work was needed first.",
        "A listener hears a voice that reads the script aloud, with pauses between sentences.",
        "Why would anyone leave the door open in the middle of winter?",
        "The museum opened its new wing last spring, and 3,500 visitors came to see it.",
        "After the storm, the village spent weeks repairing roofs, fences and the old bridge.",
        "When the last guests had finally gone home, long after midnight, the two of them sat "
        "in the quiet kitchen and talked about everything that had happened since the spring.",
        "The report, which ran to more than two hundred pages and took the better part of a "
        "year to write, recommended that the old harbour be dredged, the sea wall raised by a "
        "metre and the fish market moved inland.",
        "Nobody in the room expected the answer she gave, least of all her brother, who had "
        "spent the whole evening insisting that she would never agree to sell the house.",
    };
    std::string text;
    for (std::size_t i = 0; text.size() < length; ++i) {
        text += sentences[i % std::size(sentences)];
        text += i % 5 == 4 ? "\n" : " ";
    }
    text.resize(text.rfind(' ', length - 1));
    return text + ".";
}

// The full path of `program` on PATH; empty when it is not there.
std::string onPath(const std::string &program)
{
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    for (std::size_t from = 0; from <= dirs.size();) {
        const std::size_t to = std::min(dirs.find(':', from), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(from, to - from)) / program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
        from = to + 1;
    }
    return {};
}

// What a process spent: CPU time (user and system, in milliseconds) and the pages it had to
// be given (minor faults). On a shared machine these vary far less than wall time does.
struct Usage
{
    double cpuMs = 0, systemMs = 0;
    long faults = 0;
};

// So far, for all threads of a running process, from /proc (in clock ticks).
Usage usageOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return {};
    std::istringstream fields(line.substr(close + 2));
    std::string skip;
    long minflt = 0, utime = 0, stime = 0;
    for (int field = 3; field < 10; ++field)
        fields >> skip;
    fields >> minflt >> skip >> skip >> skip >> utime >> stime;
    const double tick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return {static_cast<double>(utime + stime) * tick, static_cast<double>(stime) * tick, minflt};
}

Usage operator-(const Usage &a, const Usage &b)
{
    return {a.cpuMs - b.cpuMs, a.systemMs - b.systemMs, a.faults - b.faults};
}

// Wall time of one run of `argv`, in milliseconds (-1 when it failed), and what it used.
double timeProgram(const std::vector<std::string> &argv, Usage &usage)
{
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage used
    {
    };
    if (pid < 0 || ::wait4(pid, &status, 0, &used) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return -1;
    const double wall = ms(Clock::now() - start);
    const auto msOf = [](const timeval &t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    usage = {msOf(used.ru_utime) + msOf(used.ru_stime), msOf(used.ru_stime), used.ru_minflt};
    return wall;
}

struct Spread
{
    double min = 0, median = 0, max = 0;
};

Spread spread(std::vector<double> v)
{
    if (v.empty())
        return {};
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

// The engine against the espeak-ng program on the same scripts: the time from POST /generate
// to the complete event (the token check, splitting, every chunk spoken and saved, the
// result written) against the program's wall time (start, loading the voice, speaking the
// whole text, writing its WAV file), in the same voice from the same data folder. The runs
// alternate, so a machine that slows down slows both.
void compareWithEspeak(int port, pid_t enginePid, const fs::path &home, const fs::path &scratch)
{
    const std::string espeak = onPath("espeak-ng");
    if (espeak.empty()) {
        std::printf("engine against espeak-ng: skipped, the espeak-ng program is not installed\n");
        return;
    }
    // The pack the engine speaks with, and the preset "sky" as the engine renders it with
    // the default delivery: en-us, variant f3, 175 words a minute, pitch 58, volume 100. The
    // program has no setting for the pitch range (55 in the engine, 50 in the program),
    // which changes the intonation but not the work.
    const fs::path data = home / "models" / "tavro-turbo";
    constexpr int kRuns = 7;
    std::printf("engine against espeak-ng (same text, voice en-us+f3, rate 175, pitch 58; "
                "%d runs each, alternating; target ratio <= 1.1):\n",
                kRuns);
    for (const std::size_t length : {500, 2000, 5000}) {
        const std::string text = script(length);
        const fs::path textFile = scratch / ("script-" + std::to_string(length) + ".txt");
        std::ofstream(textFile) << text;
        const std::vector<std::string> argv = {espeak, "--path=" + data.string(),
                                               "-v",   "en-us+f3",
                                               "-s",   "175",
                                               "-p",   "58",
                                               "-a",   "100",
                                               "-w",   (scratch / "espeak.wav").string(),
                                               "-f",   textFile.string()};
        std::vector<double> engineMs, programMs, ratios, firstAudioMs;
        std::vector<double> engineCpu, engineSystem, engineFaults, programCpu, programSystem,
            programFaults;
        for (int run = 0; run < kRuns; ++run) {
            const Usage before = usageOf(enginePid);
            const GenerationTimes times = timeGeneration(port, text);
            const double e = times.complete;
            const Usage engine = usageOf(enginePid) - before;
            Usage program;
            const double p = timeProgram(argv, program);
            if (e < 0 || p <= 0) {
                std::printf("  %zu characters: a run failed (engine %.1f ms, espeak-ng %.1f ms)\n",
                            text.size(), e, p);
                return;
            }
            engineMs.push_back(e);
            firstAudioMs.push_back(times.firstProgress);
            programMs.push_back(p);
            ratios.push_back(e / p);
            engineCpu.push_back(engine.cpuMs);
            engineSystem.push_back(engine.systemMs);
            engineFaults.push_back(static_cast<double>(engine.faults));
            programCpu.push_back(program.cpuMs);
            programSystem.push_back(program.systemMs);
            programFaults.push_back(static_cast<double>(program.faults));
        }
        const Spread en = spread(engineMs), pr = spread(programMs), ra = spread(ratios);
        std::printf("  %4zu characters: engine %.0f / %.0f / %.0f ms, espeak-ng %.0f / %.0f / %.0f "
                    "ms (min / median / max); ratio per run %.2f / %.2f / %.2f\n",
                    text.size(), en.min, en.median, en.max, pr.min, pr.median, pr.max, ra.min,
                    ra.median, ra.max);
        std::printf("        medians: engine CPU %.0f ms (system %.0f ms), %.0f page faults; "
                    "espeak-ng CPU %.0f ms (system %.0f ms), %.0f page faults\n",
                    spread(engineCpu).median, spread(engineSystem).median,
                    spread(engineFaults).median, spread(programCpu).median,
                    spread(programSystem).median, spread(programFaults).median);
        // The first chunk's audio is what the interface starts playing: flat in the length.
        const Spread first = spread(firstAudioMs);
        std::printf(
            "        first chunk's audio ready %.1f / %.1f / %.1f ms (min / median / max)\n",
            first.min, first.median, first.max);
    }
}

// Four 2,000-character jobs of one account started at once: eSpeak speaks one text at a time,
// so they run one after another and the last to start sees its first progress once the three
// before it are done.
void fourAtOnce(int port)
{
    const std::string text = script(2000);
    std::vector<double> last;
    for (int round = 0; round < 5; ++round) {
        std::vector<double> first(4, -1);
        std::vector<std::thread> threads;
        std::atomic<bool> go{false};
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&, i] {
                while (!go.load())
                    std::this_thread::yield();
                first[static_cast<std::size_t>(i)] = timeGeneration(port, text).firstProgress;
            });
        }
        go = true;
        for (auto &t : threads)
            t.join();
        if (std::find(first.begin(), first.end(), -1.0) == first.end())
            last.push_back(*std::max_element(first.begin(), first.end()));
    }
    const Spread s = spread(last);
    std::printf("four 2,000-character jobs at once, first progress of the last: %.0f / %.0f / "
                "%.0f ms (min / median / max over %zu rounds)\n",
                s.min, s.median, s.max, last.size());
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
        compareWithEspeak(engine.port, engine.pid, scratch / "main", scratch);
        fourAtOnce(engine.port);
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
