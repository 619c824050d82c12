#pragma once

// The reference engine run as the application runs it (--port 0, its ready line on
// stdout), for the benchmarks that measure it from outside. POSIX only, like them.

#include "benchutil.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

struct EngineProcess
{
    pid_t pid = -1;
    int port = 0;
    double readyMs = 0; // exec to the ready line

    // The engine's data lives in home; tokens are checked at cloudUrl; models come from
    // modelSource (empty: the engine's default, the packs beside it). No port when the ready
    // line does not come within 20 s.
    EngineProcess(const std::string &bin, const std::filesystem::path &home,
                  const std::string &cloudUrl, const std::string &modelSource)
    {
        int out[2];
        if (::pipe(out) != 0)
            return;
        const auto start = std::chrono::steady_clock::now();
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, STDERR_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::setenv("TAVRO_ENGINE_HOME", home.c_str(), 1);
            ::setenv("TAVRO_CLOUD_URL", cloudUrl.c_str(), 1);
            ::setenv("TAVRO_CLOUD_ANON_KEY", "bench-key", 1);
            if (!modelSource.empty())
                ::setenv("TAVRO_MODEL_SOURCE", modelSource.c_str(), 1);
            const std::string parent = std::to_string(::getppid());
            ::execl(bin.c_str(), bin.c_str(), "--port", "0", "--parent-pid", parent.c_str(),
                    static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string buf;
        char chunk[512];
        while (buf.find('\n') == std::string::npos) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0)
                break;
            const auto n = ::read(out[0], chunk, sizeof chunk);
            if (n <= 0)
                break;
            buf.append(chunk, static_cast<std::size_t>(n));
        }
        readyMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        ::close(out[0]);
        const auto at = buf.find("::");
        if (at != std::string::npos) {
            const auto j =
                nlohmann::json::parse(buf.substr(at + 2, buf.find('\n') - at - 2), nullptr, false);
            port = j.is_object() ? j.value("port", 0) : 0;
        }
    }
    ~EngineProcess()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    EngineProcess(const EngineProcess &) = delete;
    EngineProcess &operator=(const EngineProcess &) = delete;

    bool running() const { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }

    // Peak resident memory in MiB, from /proc.
    double peakMiB() const
    {
        const long kib = peakResidentKiB(pid);
        return kib < 0 ? -1 : kib / 1024.0;
    }
};
