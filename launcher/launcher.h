#pragma once

// lumen-core: finds the voice engine next to itself, prepares its environment, starts it, relays
// its output line by line and ties the engine's lifetime to its own.
//
// launcher.cpp holds what every system shares; platform_posix.cpp and platform_win32.cpp hold
// the rest. Every text crossing these functions is UTF-8 (paths included); raw engine output is
// bytes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumen {

using Path = std::filesystem::path;

#ifdef _WIN32
inline constexpr std::string_view kEngineFileName = "lumen-core.exe";
#else
inline constexpr std::string_view kEngineFileName = "lumen-core";
#endif
inline constexpr std::string_view kLogFileName = "lumen-core-wrapper.log";
// The engine's pipes hold a lot and one read takes up to a quarter of that: a busy engine is not
// held up while the relay waits for a core, and the relay needs few system calls for much output.
// Neither delays a line: a read returns whatever has arrived.
inline constexpr std::size_t kPipeSize = 1 << 20;
inline constexpr std::size_t kRelayBufferSize = 1 << 18;

// ---- shared rules (launcher.cpp) ----

Path pathFromUtf8(std::string_view text);
std::string utf8(const Path &path);

std::vector<Path> engineCandidates(const Path &wrapperDir);
std::vector<Path> envFileCandidates(const Path &wrapperDir);

// ["a", "b\"c"]: the argument list as the start banner shows it.
std::string formatArgList(const std::vector<std::string> &args);
// "exit code: 3", or "exit code: 0xc0000005" when the code's highest bit is set.
std::string exitCodeText(std::uint32_t code);

bool isValidUtf8(std::string_view text);
// Trims Unicode white space at both ends; `text` must be valid UTF-8.
std::string_view trimWhiteSpace(std::string_view text);
// One line of an environment file: KEY=value, or nothing for a line to skip.
std::optional<std::pair<std::string, std::string>> parseEnvLine(std::string_view line);
// Every assignment of an environment file, in order, up to the first line that cannot be read.
std::vector<std::pair<std::string, std::string>> readEnvAssignments(std::istream &in);

// The wrapper log: every append opens the file anew so other processes can share it, and every
// failure is ignored. An empty path disables the log.
class WrapperLog
{
public:
    explicit WrapperLog(Path file) : m_file(std::move(file)) {}
    void append(std::string_view bytes) const;

private:
    Path m_file;
};

enum class StdStream { Out, Err };

// Relays a stream line by line to the launcher's own stream and the log, until the end of the
// stream or a read error; every line goes on whole, once its line feed has been read (a last line
// without one at the end). `read` returns the byte count, 0 at the end, or -1 with the error text
// filled in.
using ReadFn = std::function<std::ptrdiff_t(char *buffer, std::size_t size, std::string &error)>;
void relayStream(const ReadFn &read, StdStream target, const WrapperLog &log);

// ---- system layer (platform_*.cpp) ----

bool currentExecutable(Path &path, std::string &error);
std::vector<std::string> commandLineArguments(int argc, char **argv);
std::optional<std::string> environmentValue(const char *name);
bool setEnvironmentValue(const std::string &key, const std::string &value);
bool isRegularFile(const Path &path);
// Creates the log folder and its missing parents; failures are left to the appends.
void createLogFolder(const Path &folder);
void appendToFile(const Path &file, std::string_view bytes);
// Writes everything to the launcher's own stream; errors (a closed parent pipe) are ignored.
void writeStd(StdStream stream, std::string_view bytes);
// Makes the launcher's own termination end the engine; called first thing in main.
void installStopHandlers();

struct ExitStatus
{
    std::string text; // "exit code: 3"
    int code = 0;     // the launcher's own exit code
};

class PipeReader
{
public:
    explicit PipeReader(std::intptr_t handle) : m_handle(handle) {}
    ~PipeReader() { close(); }
    PipeReader(const PipeReader &) = delete;
    PipeReader &operator=(const PipeReader &) = delete;
    std::ptrdiff_t read(char *buffer, std::size_t size, std::string &error);
    void close();

private:
    std::intptr_t m_handle;
};

// The engine process and whatever binds its life to the launcher's (a job object on Windows,
// a process group and the parent-death signal elsewhere).
class EngineProcess
{
public:
    EngineProcess();
    ~EngineProcess();
    EngineProcess(const EngineProcess &) = delete;
    EngineProcess &operator=(const EngineProcess &) = delete;

    // Before start: sets up the binding; the line (if any) goes to the log.
    std::string prepareBinding();
    bool start(const Path &program, const std::vector<std::string> &args, const Path &workDir,
               std::string &error);
    // After start: puts the engine under the binding and lets it run; the line (if any) goes to
    // the log.
    std::string bind();
    // The engine's pipes, handed over once; null when there is none.
    std::unique_ptr<PipeReader> takeStdout();
    std::unique_ptr<PipeReader> takeStderr();
    // Waits for the engine to end, then ends what it left running (which would otherwise hold the
    // pipes open, and die with the launcher a moment later anyway).
    bool wait(ExitStatus &status, std::string &error);
    // Ends the engine (and what it started) at once; used on the launcher's failure paths.
    void terminate();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace lumen
