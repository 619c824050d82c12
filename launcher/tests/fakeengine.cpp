// A stand-in voice engine for the launcher's tests. What it does is chosen by the environment
// (which the launcher passes on), so its arguments stay free for the argument tests:
//   FAKE_ENGINE_MODE  echo (default) | exit:<code> | signal:<number> | nolf | big | bytes | sleep |
//   tree | orphan
//                     (tree: starts a sleeping child, then sleeps; orphan: the same, but exits)
//   FAKE_ENGINE_SHOW  comma-separated variable names that "echo" reports
//   FAKE_ENGINE_PIDFILE  where "sleep" and "tree" write their process id

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <shellapi.h>

#include "win32text.h"
#else
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
using lumen::narrow;
using lumen::wide;

std::vector<std::string> arguments(int, char **)
{
    int count = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> out;
    for (int i = 1; i < count; ++i)
        out.push_back(narrow(argv[i]));
    LocalFree(argv);
    return out;
}

std::optional<std::string> env(const std::string &name)
{
    const wchar_t *value = _wgetenv(wide(name).c_str());
    if (!value)
        return std::nullopt;
    return narrow(value);
}

long long currentPid()
{
    return GetCurrentProcessId();
}

bool stdinAtEnd()
{
    char c;
    DWORD n = 0;
    const HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    return !ReadFile(h, &c, 1, &n, nullptr) || n == 0;
}

void startSleepingChild(const std::string &pidFile)
{
    // Both values are set in this process's own environment, and the child inherits them because
    // the environment argument of CreateProcessW is null. This process's mode changes as well, but
    // main has already read it.
    SetEnvironmentVariableW(L"FAKE_ENGINE_MODE", L"sleep");
    SetEnvironmentVariableW(L"FAKE_ENGINE_PIDFILE", wide(pidFile).c_str());
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The path is quoted so that a folder name with spaces stays one argument.
    std::wstring commandLine = L"\"" + std::wstring(self) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Inheriting handles, the child holds the engine's output pipes like a forked child does.
    if (CreateProcessW(self, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                       nullptr, &si, &pi)) {
        // Both handles are closed at once, so this process never waits for the child, which keeps
        // running.
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
}
#else
// Skips argv[0], the program itself, as the Windows version does.
std::vector<std::string> arguments(int argc, char **argv)
{
    return std::vector<std::string>(argv + 1, argv + argc);
}

std::optional<std::string> env(const std::string &name)
{
    const char *value = std::getenv(name.c_str());
    if (!value)
        return std::nullopt;
    return std::string(value);
}

long long currentPid()
{
    return getpid();
}

// Only a zero-byte read, the end of input, reports "end".
bool stdinAtEnd()
{
    char c;
    return ::read(STDIN_FILENO, &c, 1) == 0;
}

void startSleepingChild(const std::string &pidFile)
{
    // The forked child switches itself to sleep mode and re-executes this same binary through
    // /proc/self/exe, while the parent returns at once. _exit(127) is reached only if execl fails,
    // and it skips the atexit handlers and stdio buffers copied from the parent.
    if (fork() == 0) {
        setenv("FAKE_ENGINE_MODE", "sleep", 1);
        setenv("FAKE_ENGINE_PIDFILE", pidFile.c_str(), 1);
        execl("/proc/self/exe", "lumen-core", static_cast<char *>(nullptr));
        _exit(127);
    }
}
#endif

// Flushing after every write sends each piece to the pipe at once, so the launcher sees output in
// the order written, even if this process is killed later.
void put(std::FILE *stream, const std::string &bytes)
{
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

void writePidFile(const std::string &path)
{
    // Written under another name first, so a reader never sees half a number.
    const std::string partial = path + ".part";
    // rename replaces an existing file of that name, so a pid file left from an earlier run is
    // overwritten rather than kept.
    std::ofstream(partial) << currentPid();
    std::filesystem::rename(partial, path);
}

} // namespace

int main(int argc, char **argv)
{
#ifdef _WIN32
    // Binary mode stops the C runtime from turning "\n" into "\r\n", so the tests can compare
    // exact bytes.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    // With the variable unset, the engine echoes.
    const std::string mode = env("FAKE_ENGINE_MODE").value_or("echo");

    if (mode == "echo") {
        for (const std::string &arg : arguments(argc, argv))
            put(stdout, "ARG=" + arg + "\n");
        const std::u8string cwd = std::filesystem::current_path().u8string();
        put(stdout, "CWD=" + std::string(cwd.begin(), cwd.end()) + "\n");
        const std::string show = env("FAKE_ENGINE_SHOW").value_or("");
        // Splits on commas: "A,B" yields A then B. With "A," the start moves to 2, the size, so a
        // trailing comma adds no empty name.
        std::size_t start = 0;
        while (start < show.size()) {
            std::size_t comma = show.find(',', start);
            if (comma == std::string::npos)
                comma = show.size();
            const std::string name = show.substr(start, comma - start);
            const auto value = env(name);
            put(stdout, "ENV:" + name + (value ? "=" + *value : " unset") + "\n");
            start = comma + 1;
        }
        put(stdout, std::string("STDIN=") + (stdinAtEnd() ? "end" : "data") + "\n");
        put(stderr, "engine stderr line\n");
        return 0;
    }
    // rfind at position 0 tests for the prefix, so "exit:3" exits with 3. stoul throws on a
    // non-number, which ends the program. On Windows, ExitProcess passes the full 32-bit value,
    // such as 3221225477.
    if (mode.rfind("exit:", 0) == 0) {
        put(stdout, "exiting\n");
        const auto code = static_cast<std::uint32_t>(std::stoul(mode.substr(5)));
#ifdef _WIN32
        ExitProcess(code);
#else
        return static_cast<int>(code);
#endif
    }
#ifndef _WIN32
    if (mode.rfind("signal:", 0) == 0) {
        put(stdout, "exiting\n");
        // Signal 9 cannot be caught, so it ends the process before raise returns.
        raise(std::stoi(mode.substr(7)));
    }
#endif
    if (mode == "nolf") {
        put(stdout, "first\nno line feed at the end");
        put(stderr, "error without line feed");
        return 0;
    }
    if (mode == "big") {
        // One mebibyte on each stream, written while the other stream is still open, so the
        // launcher must drain both streams as they arrive.
        put(stdout, std::string(1 << 20, 'x') + "\n");
        put(stderr, std::string(1 << 20, 'y') + "\n");
        put(stdout, "after\n");
        return 0;
    }
    if (mode == "bytes") {
        static const char kBytes[] = "\xff\xfe\x00\x80 \xc3\x28\r\n\x1b[0m\n";
        // The size minus one drops only the terminating zero and keeps the embedded zero byte,
        // which the C-string constructor would cut off.
        put(stdout, std::string(kBytes, sizeof kBytes - 1));
        put(stderr, "\xe9t\xe9\n");
        return 0;
    }
    if (mode == "sleep" || mode == "tree" || mode == "orphan") {
        // Without the variable, the pid file is "engine.pid" in the working directory.
        const std::string pidFile = env("FAKE_ENGINE_PIDFILE").value_or("engine.pid");
        if (mode != "sleep")
            startSleepingChild(pidFile + ".child");
        writePidFile(pidFile);
        if (mode == "orphan") {
            // Waits up to 1000 × 10 ms, about 10 s, for the child's pid file, so the child is
            // surely running and holding the inherited output pipes before this process exits.
            for (int i = 0; i < 1000 && !std::filesystem::exists(pidFile + ".child"); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            put(stdout, "leaving\n");
            return 0;
        }
        put(stdout, "sleeping\n");
        // Thirty seconds outlasts the tests, which end this process by killing it instead.
        std::this_thread::sleep_for(std::chrono::seconds(30));
        return 0;
    }
    put(stderr, "unknown FAKE_ENGINE_MODE " + mode + "\n");
    // Exit code 2 marks a mode that none of the branches above handled.
    return 2;
}
