// POSIX side of the launcher. The engine gets its own process group and, on Linux, the
// parent-death signal, so it dies with the launcher whatever ends the launcher (SIGKILL included);
// a stop request (SIGTERM, SIGINT, SIGHUP) ends the whole group, the engine's children too.

#include "launcher.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

extern char **environ;

namespace lumen {

namespace {

std::atomic<pid_t> g_engineGroup{0};
pid_t g_launcherPid = 0;

std::string errnoText(int code)
{
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

void onStopSignal(int sig)
{
    // A child between fork and exec inherits this handler; only the launcher ends the group.
    const pid_t group = g_engineGroup.load();
    if (group > 0 && getpid() == g_launcherPid)
        kill(-group, SIGKILL);
    // Die of the same signal, so the parent sees what happened.
    struct sigaction dfl
    {
    };
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

bool writeAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool currentExecutable(Path &path, std::string &error)
{
    std::error_code ec;
    path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        error = errnoText(ec.value());
        return false;
    }
    return true;
}

std::vector<std::string> commandLineArguments(int argc, char **argv)
{
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::optional<std::string> environmentValue(const char *name)
{
    const char *value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

bool setEnvironmentValue(const std::string &key, const std::string &value)
{
    return ::setenv(key.c_str(), value.c_str(), 1) == 0;
}

bool isRegularFile(const Path &path)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

void createLogFolder(const Path &folder)
{
    // Owner-only: the log records the engine's output and the arguments it was given.
    Path partial;
    for (const Path &part : folder) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return;
    }
}

void appendToFile(const Path &file, std::string_view bytes)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    writeAll(fd, bytes.data(), bytes.size());
    ::close(fd);
}

void writeStd(StdStream stream, std::string_view bytes)
{
    writeAll(stream == StdStream::Out ? STDOUT_FILENO : STDERR_FILENO, bytes.data(), bytes.size());
}

void installStopHandlers()
{
    g_launcherPid = getpid();
    // A parent that closed its end of our pipes must not kill the relay: writes just fail.
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction sa
    {
    };
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : kStopSignals)
        sigaction(sig, &sa, nullptr);
}

std::ptrdiff_t PipeReader::read(char *buffer, std::size_t size, std::string &error)
{
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(m_handle), buffer, size);
        if (n >= 0)
            return n;
        if (errno != EINTR) {
            error = errnoText(errno);
            return -1;
        }
    }
}

void PipeReader::close()
{
    if (m_handle >= 0) {
        ::close(static_cast<int>(m_handle));
        m_handle = -1;
    }
}

struct EngineProcess::Impl
{
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

EngineProcess::EngineProcess() : d(std::make_unique<Impl>()) {}

EngineProcess::~EngineProcess()
{
    // Like closing the job object on Windows: whatever the engine left running goes too.
    terminate();
    if (d->out >= 0)
        ::close(d->out);
    if (d->err >= 0)
        ::close(d->err);
}

std::string EngineProcess::prepareBinding()
{
    return {};
}

bool EngineProcess::start(const Path &program, const std::vector<std::string> &args,
                          const Path &workDir, std::string &error)
{
    // Everything the child needs is built before fork: after it only async-signal-safe calls.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);

    int outPipe[2];
    int errPipe[2];
    int execPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        error = errnoText(errno);
        return false;
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        error = errnoText(errno);
        ::close(outPipe[0]), ::close(outPipe[1]);
        return false;
    }
    if (::pipe2(execPipe, O_CLOEXEC) != 0) {
        error = errnoText(errno);
        ::close(outPipe[0]), ::close(outPipe[1]), ::close(errPipe[0]), ::close(errPipe[1]);
        return false;
    }
#ifdef F_SETPIPE_SZ
    // Best effort: the system may cap the size; the default works, only slower.
    ::fcntl(outPipe[0], F_SETPIPE_SZ, static_cast<int>(kPipeSize));
    ::fcntl(errPipe[0], F_SETPIPE_SZ, static_cast<int>(kPipeSize));
#endif
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const auto closeAll = [&] {
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], execPipe[0], execPipe[1]})
            ::close(fd);
        if (devNull >= 0)
            ::close(devNull);
    };
    if (devNull < 0) {
        error = errnoText(errno);
        closeAll();
        return false;
    }

    // Signals stay blocked across fork, so no stop handler runs before the group is known
    // here, nor in the child before its dispositions are reset.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t parent = getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
#ifdef __linux__
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The launcher may have died before the line above; then nobody would send the signal.
        if (::getppid() != parent)
            ::_exit(127);
#endif
        int code = 0;
        if (::dup2(devNull, STDIN_FILENO) < 0 || ::dup2(outPipe[1], STDOUT_FILENO) < 0 ||
            ::dup2(errPipe[1], STDERR_FILENO) < 0 || ::chdir(workDir.c_str()) != 0) {
            code = errno;
        } else {
            struct sigaction dfl
            {
            };
            dfl.sa_handler = SIG_DFL;
            sigemptyset(&dfl.sa_mask);
            ::sigaction(SIGPIPE, &dfl, nullptr);
            for (int sig : kStopSignals)
                ::sigaction(sig, &dfl, nullptr);
            sigset_t none;
            sigemptyset(&none);
            pthread_sigmask(SIG_SETMASK, &none, nullptr);
            ::execve(argv[0], argv.data(), environ);
            code = errno;
        }
        while (::write(execPipe[1], &code, sizeof code) < 0 && errno == EINTR) {
        }
        ::_exit(127);
    }
    const int forkErrno = errno;
    if (pid > 0) {
        ::setpgid(pid, pid); // also here, so the group exists whichever side runs first
        g_engineGroup.store(pid);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    if (pid < 0) {
        error = errnoText(forkErrno);
        closeAll();
        return false;
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ::close(execPipe[1]);
    ::close(devNull);

    int childErrno = 0;
    ssize_t n;
    do {
        n = ::read(execPipe[0], &childErrno, sizeof childErrno);
    } while (n < 0 && errno == EINTR);
    ::close(execPipe[0]);
    if (n == static_cast<ssize_t>(sizeof childErrno)) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        g_engineGroup.store(0);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        error = errnoText(childErrno);
        return false;
    }
    d->pid = pid;
    d->out = outPipe[0];
    d->err = errPipe[0];
    return true;
}

std::string EngineProcess::bind()
{
    return {};
}

std::unique_ptr<PipeReader> EngineProcess::takeStdout()
{
    if (d->out < 0)
        return nullptr;
    return std::make_unique<PipeReader>(std::exchange(d->out, -1));
}

std::unique_ptr<PipeReader> EngineProcess::takeStderr()
{
    if (d->err < 0)
        return nullptr;
    return std::make_unique<PipeReader>(std::exchange(d->err, -1));
}

bool EngineProcess::wait(ExitStatus &status, std::string &error)
{
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(d->pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) {
            error = errnoText(errno);
            return false;
        }
    }
    // Whatever the engine left running would keep its pipes open, and the relays with them;
    // it would die with the launcher a moment later anyway. The unreaped engine still holds
    // its pid, so the group cannot name a stranger yet.
    terminate();
    int raw = 0;
    pid_t r;
    while ((r = ::waitpid(d->pid, &raw, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) {
        error = errnoText(errno);
        return false;
    }
    if (WIFEXITED(raw)) {
        status.code = WEXITSTATUS(raw);
        status.text = exitCodeText(static_cast<std::uint32_t>(status.code));
    } else {
        // Shell convention for a death by signal.
        const int sig = WTERMSIG(raw);
        status.code = 128 + sig;
        status.text = "signal: " + std::to_string(sig);
    }
    return true;
}

void EngineProcess::terminate()
{
    const pid_t group = g_engineGroup.exchange(0);
    if (group <= 0)
        return;
    // Only called while the engine is unreaped: its pid still names the group, never a stranger.
    ::kill(-group, SIGKILL);
}

} // namespace lumen
