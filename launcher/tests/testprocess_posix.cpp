/*
 * Starts a child with fork and execve, giving it the parent's environment with the requested
 * changes, /dev/null as standard input and two pipes as standard output and error. Process::Impl
 * holds the child's pid, the parent's read ends and whether the child was waited for. finish polls
 * both pipes until each ends or the deadline passes, then reaps the child and decodes its status.
 * The destructor kills and reaps a child that finish never reaped.
 */
#include "testprocess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves the declaration of environ to the program.
extern char **environ;

namespace testproc {

struct Process::Impl
{
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    // Set by finish after waitpid, so the destructor neither kills nor waits a second time.
    bool reaped = false;
};

Process::Process(const Path &program, const std::vector<std::string> &args, const EnvChanges &env)
    : d(std::make_unique<Impl>())
{
    std::vector<std::string> envStrings;
    // Drops every inherited entry whose name a change mentions; changes with a value are appended
    // below, so PATH=/usr/bin is skipped and PATH=/x added for a change PATH -> /x.
    for (char **e = environ; *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool changed = false;
        for (const auto &change : env)
            changed = changed || change.first == name;
        if (!changed)
            envStrings.push_back(entry);
    }
    for (const auto &[name, value] : env) {
        if (value)
            envStrings.push_back(name + "=" + *value);
    }
    // envp and argv point into envStrings and argStrings, which stay alive until execve.
    std::vector<char *> envp;
    for (std::string &s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string programText = program.string();
    std::vector<std::string> argStrings = args;
    std::vector<char *> argv{programText.data()};
    for (std::string &s : argStrings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    int out[2];
    int err[2];
    // O_CLOEXEC keeps the pipe ends out of the new program; dup2 clears the flag on the copies at
    // 1 and 2, so only those survive execve.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return;
    const pid_t pid = fork();
    if (pid == 0) {
        // With /dev/null as input, a program that reads sees end of file at once.
        const int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails; _exit skips atexit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    // Without closing its own write ends, the parent would keep the pipes open and never read end
    // of file.
    close(out[1]);
    close(err[1]);
    d->pid = pid;
    d->out = out[0];
    d->err = err[0];
}

Process::~Process()
{
    if (d->pid > 0 && !d->reaped) {
        ::kill(d->pid, SIGKILL);
        waitpid(d->pid, nullptr, 0);
    }
    if (d->out >= 0)
        close(d->out);
    if (d->err >= 0)
        close(d->err);
}

bool Process::started() const
{
    return d->pid > 0;
}

std::int64_t Process::pid() const
{
    return d->pid;
}

void Process::kill()
{
    ::kill(d->pid, SIGKILL);
}

void Process::closeStdout()
{
    if (d->out >= 0) {
        close(d->out);
        d->out = -1;
    }
}

Result Process::finish(int timeoutMs)
{
    Result result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    while (d->out >= 0 || d->err >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // On timeout the child is killed and reading stops; waitpid below still reaps it.
        if (left <= 0) {
            result.timedOut = true;
            ::kill(d->pid, SIGKILL);
            break;
        }
        // poll ignores a negative fd, so a closed stream takes no part.
        pollfd fds[2] = {{d->out, POLLIN, 0}, {d->err, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            int &fd = i == 0 ? d->out : d->err;
            if (fd < 0 || fds[i].revents == 0)
                continue;
            // Each ready stream gets one read per pass; a hang-up also sets revents and the read
            // then returns 0.
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // Closes on end of file or a real error; an interrupted read is retried on the
                // next pass.
                close(fd);
                fd = -1;
            }
        }
    }
    int status = 0;
    while (waitpid(d->pid, &status, 0) < 0 && errno == EINTR) {
    }
    d->reaped = true;
    // A killed child, including by the timeout's SIGKILL, keeps exitCode -1 and sets signal.
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

Result run(const Path &program, const std::vector<std::string> &args, const EnvChanges &env)
{
    Process process(program, args, env);
    return process.finish();
}

bool processGone(std::int64_t pid, int withinMs)
{
    // A killed orphan may stay a zombie where nothing reaps it; it is gone all the same.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(withinMs);
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string content;
        if (!stat || !std::getline(stat, content))
            return true;
        // The command name in parentheses may hold ')' itself, so the state is taken after the
        // last one: in "42 (a) b) S 1" rfind finds index 8 and paren + 2 is the S.
        const auto paren = content.rfind(')');
        if (paren != std::string::npos && paren + 2 < content.size()) {
            const char state = content[paren + 2];
            if (state == 'Z' || state == 'X')
                return true;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

Path selfDirectory()
{
    // Finds the running test binary, whatever the working folder.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

} // namespace testproc
