#pragma once

// A program started for a test or a benchmark the way the application starts its engine: its
// standard output on a pipe, read until the ready line ("EVENT:READY::{"port": N}") tells
// where it listens. Plain C++ over POSIX, header only, so that the engine's and the cloud
// service's tests, the interface's tests and the benchmarks share one.

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace tavro::testing {

class ReadyProcess
{
public:
    struct Options
    {
        std::string program;
        std::vector<std::string> args;
        // Set over the parent's environment; `unset` names are removed from it.
        std::vector<std::pair<std::string, std::string>> env;
        std::vector<std::string> unset;
        // Where standard error goes: a file (created, truncated), "" for the parent's.
        std::string stderrPath;
        // Ends with a SIGTERM when the parent dies, so a crashed run leaves nothing behind.
        bool endWithParent = true;
    };

    // Starts the program; pid() is not positive when it could not be started.
    explicit ReadyProcess(Options options)
    {
        // Everything the child needs is built before fork(): only exec-safe calls follow it.
        std::vector<std::string> args{options.program};
        args.insert(args.end(), options.args.begin(), options.args.end());
        std::vector<std::string> environment;
        for (char **entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text(*entry);
            const std::string_view name = text.substr(0, text.find('='));
            bool replaced = false;
            for (const auto &[key, value] : options.env)
                replaced = replaced || name == key;
            for (const auto &key : options.unset)
                replaced = replaced || name == key;
            if (!replaced)
                environment.emplace_back(text);
        }
        for (const auto &[key, value] : options.env)
            environment.push_back(key + "=" + value);
        std::vector<char *> argv;
        for (auto &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<char *> envp;
        for (auto &entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);

        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        const pid_t parent = ::getpid();
        m_started = std::chrono::steady_clock::now();
        m_pid = ::fork();
        if (m_pid == 0) {
            if (options.endWithParent) {
                ::prctl(PR_SET_PDEATHSIG, SIGTERM);
                if (::getppid() != parent)
                    ::_exit(127);
            }
            ::dup2(out[1], STDOUT_FILENO);
            if (!options.stderrPath.empty()) {
                const int err =
                    ::open(options.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (err >= 0)
                    ::dup2(err, STDERR_FILENO);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        if (m_pid < 0)
            ::close(out[0]);
        else
            m_stdout = out[0];
    }

    ~ReadyProcess()
    {
        stop();
        if (m_stdout >= 0)
            ::close(m_stdout);
    }
    ReadyProcess(const ReadyProcess &) = delete;
    ReadyProcess &operator=(const ReadyProcess &) = delete;

    pid_t pid() const { return m_pid; }
    int port() const { return m_port; }
    // Start to ready line, in milliseconds; 0 before it came.
    double readyMs() const { return m_readyMs; }
    // Everything read from standard output so far.
    const std::string &output() const { return m_output; }

    // Reads standard output until a line arrives or `timeout` passes; nullopt then, or once
    // the program closed its output.
    std::optional<std::string>
    readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (const auto nl = m_pending.find('\n'); nl != std::string::npos) {
                std::string line = m_pending.substr(0, nl);
                m_pending.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || m_stdout < 0)
                return std::nullopt;
            pollfd p{m_stdout, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready <= 0)
                continue;
            char buf[4096];
            const auto n = ::read(m_stdout, buf, sizeof buf);
            if (n <= 0)
                return std::nullopt;
            m_output.append(buf, static_cast<std::size_t>(n));
            m_pending.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Waits for the ready line and answers the port it names; 0 when none comes within
    // `timeout`, the program ends first, or the line names no port.
    int waitReady(std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        constexpr std::string_view kPrefix = "EVENT:READY::";
        while (const auto line = readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
                   deadline - std::chrono::steady_clock::now()))) {
            const auto at = line->find(kPrefix);
            if (at == std::string::npos)
                continue;
            m_readyMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                                  m_started)
                            .count();
            const auto key = line->find("\"port\"", at);
            const auto colon = key == std::string::npos ? key : line->find(':', key);
            m_port = colon == std::string::npos ? 0 : std::atoi(line->c_str() + colon + 1);
            return m_port;
        }
        return 0;
    }

    bool running()
    {
        if (m_pid <= 0)
            return false;
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) != m_pid)
            return true;
        m_pid = -1;
        m_exitCode = WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
        return false;
    }

    // Waits for the program to end; answers its exit code, or nullopt on time-out or when a
    // signal ended it.
    std::optional<int> waitExit(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (running()) {
            if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return m_exitCode;
    }

    void signal(int sig)
    {
        if (m_pid > 0)
            ::kill(m_pid, sig);
    }

    // SIGTERM, and SIGKILL when the program is still there after `grace`.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(10))
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        if (running() && !waitExit(grace) && m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    int m_stdout = -1;
    int m_port = 0;
    double m_readyMs = 0;
    std::optional<int> m_exitCode;
    std::chrono::steady_clock::time_point m_started;
    std::string m_output;
    std::string m_pending;
};

} // namespace tavro::testing
