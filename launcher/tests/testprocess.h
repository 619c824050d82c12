#pragma once

// Runs a program with changed environment and captured standard streams, for black-box tests
// (testprocess_posix.cpp, testprocess_win32.cpp).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testproc {

using Path = std::filesystem::path;
// name -> value, or nothing to remove the variable.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct Result
{
    std::string out;
    std::string err;
    std::int64_t exitCode = -1; // -1 when the process did not exit normally
    int signal = 0;             // the signal that ended it (POSIX)
    bool timedOut = false;
};

class Process
{
public:
    Process(const Path &program, const std::vector<std::string> &args, const EnvChanges &env);
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    bool started() const;
    std::int64_t pid() const;
    void kill();        // SIGKILL; TerminateProcess on Windows
    void closeStdout(); // as a parent that stops reading does
    // Reads both streams to their end and waits; kills the process after `timeoutMs`.
    Result finish(int timeoutMs = 30000);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

Result run(const Path &program, const std::vector<std::string> &args, const EnvChanges &env);

// True once the process is gone (or a zombie nobody reaps) within `withinMs`.
bool processGone(std::int64_t pid, int withinMs);

Path selfDirectory();

} // namespace testproc
