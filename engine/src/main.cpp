// lumen-core: the reference voice engine. Prints its ready line on stdout, logs on
// stderr, and lives as long as the process that started it.
#include "context.h"
#include "server.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace {

std::filesystem::path defaultHome()
{
    if (const char *home = std::getenv("TAVRO_ENGINE_HOME"); home && *home)
        return home;
    std::filesystem::path base;
    if (const char *xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        base = xdg;
    else if (const char *h = std::getenv("HOME"); h && *h)
        base = std::filesystem::path(h) / ".local" / "share";
    else
        base = std::filesystem::temp_directory_path();
    return base / "TavroSpeech" / "engine";
}

std::string env(const char *name)
{
    const char *v = std::getenv(name);
    return v ? v : "";
}

// A process that is gone or a zombie waiting to be reaped counts as dead.
bool processAlive(pid_t pid)
{
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return true; // no /proc: trust kill()
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

bool parseInt(const char *s, long &out)
{
    char *end = nullptr;
    errno = 0;
    out = std::strtol(s, &end, 10);
    return errno == 0 && end != s && *end == '\0';
}

void usage()
{
    std::cerr << "usage: lumen-core [--port N] [--parent-pid PID]\n";
}

} // namespace

int main(int argc, char **argv)
{
    long port = 0;
    long parentPid = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--port" || arg == "--parent-pid") && i + 1 < argc) {
            long value = 0;
            if (!parseInt(argv[++i], value) || value < 0) {
                usage();
                return 2;
            }
            (arg == "--port" ? port : parentPid) = value;
        } else if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else {
            std::cerr << "lumen-core: unknown argument " << arg << '\n';
            usage();
            return 2;
        }
    }
    if (port > 65535) {
        usage();
        return 2;
    }

    // Termination signals are taken by one thread with sigwait; every thread
    // started from here on inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    const std::filesystem::path home = defaultHome();
    std::error_code ec;
    std::filesystem::create_directories(home, ec);
    if (ec) {
        std::cerr << "lumen-core: cannot create the data folder " << home << ": " << ec.message()
                  << '\n';
        return 1;
    }

    EngineContext ctx(home, env("TAVRO_CLOUD_URL"), env("TAVRO_CLOUD_ANON_KEY"));
    // A host with less room for audio may lower the bound of a generation; never raise it.
    if (const std::string minutes = env("TAVRO_MAX_AUDIO_MINUTES"); !minutes.empty()) {
        char *end = nullptr;
        const long m = std::strtol(minutes.c_str(), &end, 10);
        if (*end == '\0' && m >= 1 && m <= static_cast<long>(kMaxAudioSeconds / 60))
            ctx.maxAudioSeconds = static_cast<double>(m) * 60.0;
        else
            std::cerr << "lumen-core: TAVRO_MAX_AUDIO_MINUTES must be a whole number from 1 to "
                      << static_cast<long>(kMaxAudioSeconds / 60) << "; ignored\n";
    }
    EngineServer server(ctx);
    const int bound = server.bind(static_cast<int>(port));
    if (bound <= 0) {
        std::cerr << "lumen-core: cannot listen on 127.0.0.1:" << port << '\n';
        return 1;
    }

    // A stop may be asked for before the server loop has started, when the
    // library would ignore it, so the stopping thread repeats it until the loop
    // has ended.
    std::atomic<bool> stopping{false};
    std::atomic<bool> finished{false};
    auto stopServer = [&] {
        while (!finished.load()) {
            server.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    std::thread signalWatch([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        if (finished.load())
            return;
        if (!stopping.exchange(true))
            std::cerr << "lumen-core: stopping on signal " << sig << '\n';
        stopServer();
    });
    std::thread parentWatch;
    if (parentPid > 0) {
        parentWatch = std::thread([&] {
            while (!stopping.load()) {
                if (!processAlive(static_cast<pid_t>(parentPid))) {
                    if (!stopping.exchange(true)) {
                        std::cerr << "lumen-core: parent process " << parentPid
                                  << " is gone, stopping\n";
                        stopServer();
                    }
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        });
    }

    std::cout << "EVENT:READY::{\"port\": " << bound << "}" << std::endl;
    std::cerr << "lumen-core: listening on 127.0.0.1:" << bound << ", data in " << home << '\n';

    server.run();
    finished = true;
    stopping = true;
    server.stop(); // also when the loop ended on its own: stops the jobs
    // Wake the signal thread if it is still waiting.
    pthread_kill(signalWatch.native_handle(), SIGTERM);
    signalWatch.join();
    if (parentWatch.joinable())
        parentWatch.join();
    std::cerr << "lumen-core: stopped\n";
    return 0;
}
