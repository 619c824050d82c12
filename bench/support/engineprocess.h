#pragma once

// The reference engine run as the application runs it (--port 0, its ready line on
// stdout), for the benchmarks that measure it from outside. POSIX only, like them.

#include "benchutil.h"
#include "readyprocess.h"

#include <chrono>
#include <filesystem>
#include <string>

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
        : m_process(options(bin, home, cloudUrl, modelSource))
    {
        port = m_process.waitReady(std::chrono::seconds(20));
        readyMs = m_process.readyMs();
        pid = m_process.pid();
    }
    EngineProcess(const EngineProcess &) = delete;
    EngineProcess &operator=(const EngineProcess &) = delete;

    bool running() { return m_process.running(); }

    // Peak resident memory in MiB, from /proc.
    double peakMiB() const
    {
        const long kib = peakResidentKiB(pid);
        return kib < 0 ? -1 : kib / 1024.0;
    }

private:
    static tavro::testing::ReadyProcess::Options options(const std::string &bin,
                                                         const std::filesystem::path &home,
                                                         const std::string &cloudUrl,
                                                         const std::string &modelSource)
    {
        tavro::testing::ReadyProcess::Options o;
        o.program = bin;
        o.args = {"--port", "0", "--parent-pid", std::to_string(::getpid())};
        o.env = {{"TAVRO_ENGINE_HOME", home.string()},
                 {"TAVRO_CLOUD_URL", cloudUrl},
                 {"TAVRO_CLOUD_ANON_KEY", "bench-key"}};
        if (!modelSource.empty())
            o.env.emplace_back("TAVRO_MODEL_SOURCE", modelSource);
        o.stderrPath = "/dev/null";
        return o;
    }

    tavro::testing::ReadyProcess m_process;
};
