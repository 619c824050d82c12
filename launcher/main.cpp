/*
 * Starts the engine found beside the launcher, relays its output and exits with the engine's exit
 * code. Launcher::run keeps a fixed order: resolve the launcher's folder, create the log folder,
 * log a start banner, pick the first existing engine candidate, set the Python variables, load the
 * env file, then start and bind the engine and relay its stdout and stderr on two threads while
 * the main thread waits. Most failures return 1 through fail, which reports to both the log and
 * stderr.
 */
#include "launcher.h"
#include "logbase.h"

#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

using namespace lumen;

namespace {

struct Launcher
{
    // Initialized when Launcher is constructed, before run changes any environment variable, so
    // the log path comes from the inherited environment; an empty path makes every append a no-op.
    WrapperLog log{logFilePath()};
    EngineProcess engine;

    static Path logFilePath()
    {
        const Path dir = tavroLogDir(environmentValue);
        return dir.empty() ? Path() : dir / pathFromUtf8(kLogFileName);
    }

    // Only the log copy carries the Fatal error prefix; returning 1 lets callers end run with
    // return fail(...).
    int fail(const std::string &message)
    {
        log.append("[Wrapper] Fatal error: " + message + "\n");
        writeStd(StdStream::Err, "[Wrapper] " + message + "\n");
        return 1;
    }

    void loadEnvFile(const Path &wrapperDir)
    {
        // Only the first existing candidate is used: when it cannot be opened, later candidates
        // are not tried. Assignments apply in file order, so a repeated key keeps its last value.
        for (const Path &candidate : envFileCandidates(wrapperDir)) {
            if (!isRegularFile(candidate))
                continue;
            log.append("[Wrapper] Loading env from: " + utf8(candidate) + "\n");
            std::ifstream in(candidate, std::ios::binary);
            if (!in) {
                log.append("[Wrapper] Failed to open env file.\n");
                return;
            }
            for (const auto &[key, value] : readEnvAssignments(in))
                setEnvironmentValue(key, value);
            return;
        }
        log.append("[Wrapper] No env file found.\n");
    }

    int run(int argc, char **argv)
    {
        Path exe;
        std::string error;
        if (!currentExecutable(exe, error))
            return fail("current_exe failed: " + error);
        const Path wrapperDir = exe.parent_path();
        if (wrapperDir.empty())
            return fail("Could not resolve wrapper directory");

        // The folder must exist before the first append, or the start banner is lost; the
        // environment is still unchanged here, so this matches the member's path.
        if (const Path dir = logFilePath().parent_path(); !dir.empty())
            createLogFolder(dir);

        const std::vector<std::string> args = commandLineArguments(argc, argv);
        log.append("\n===== wrapper start =====\nWRAPPER_EXE=" + utf8(exe) +
                   "\nSCRIPT_DIR=" + utf8(wrapperDir) + "\nARGS=" + formatArgList(args) + "\n");

        std::optional<Path> found;
        for (const Path &candidate : engineCandidates(wrapperDir)) {
            const bool exists = isRegularFile(candidate);
            log.append(std::string("[Wrapper] Candidate exists=") + (exists ? "true" : "false") +
                       ": " + utf8(candidate) + "\n");
            if (exists) {
                found = candidate;
                break;
            }
        }
        if (!found) {
            return fail("Could not find " + std::string(kEngineFileName) +
                        ". Wrapper directory: " + utf8(wrapperDir));
        }
        std::error_code ec;
        Path enginePath = std::filesystem::canonical(*found, ec);
        if (ec)
            enginePath = *found;

        // Set before loading the env file, so a file assignment to the same key wins.
        setEnvironmentValue("PYTHONUNBUFFERED", "1");
        setEnvironmentValue("PYTHONUTF8", "1");
        setEnvironmentValue("PYTHONIOENCODING", "UTF-8");
        log.append("[Wrapper] REAL_BINARY=" + utf8(enginePath) + "\n");

        loadEnvFile(wrapperDir);

        const Path workDir = enginePath.parent_path();
        if (workDir.empty())
            return fail("Could not resolve engine directory: " + utf8(enginePath));
        log.append("[Wrapper] CHILD_CWD=" + utf8(workDir) + "\n");

        // prepareBinding, start and bind must run in this order: on Windows start leaves the
        // engine suspended and only bind resumes it.
        if (std::string line = engine.prepareBinding(); !line.empty())
            log.append(line + "\n");
        if (!engine.start(enginePath, args, workDir, error))
            return fail("Failed to start " + utf8(enginePath) + ": " + error);
        if (std::string line = engine.bind(); !line.empty())
            log.append(line + "\n");

        std::unique_ptr<PipeReader> out = engine.takeStdout();
        if (!out)
            return fail("Failed to capture child stdout");
        std::unique_ptr<PipeReader> err = engine.takeStderr();
        if (!err)
            return fail("Failed to capture child stderr");

        const auto relay = [this](PipeReader *pipe, StdStream target) {
            relayStream(
                [pipe](char *buffer, std::size_t size, std::string &readError) {
                    return pipe->read(buffer, size, readError);
                },
                target, log);
            pipe->close();
        };
        std::thread outThread;
        std::thread errThread;
        // Either constructor can throw; _Exit avoids destroying a joinable thread, which would
        // call std::terminate, and skips every destructor, so the engine is ended by hand first.
        try {
            outThread = std::thread(relay, out.get(), StdStream::Out);
            errThread = std::thread(relay, err.get(), StdStream::Err);
        } catch (const std::system_error &) {
            writeStd(StdStream::Err, "failed to spawn thread\n");
            engine.terminate();
            std::_Exit(1);
        }

        ExitStatus status;
        if (!engine.wait(status, error)) {
            fail("Failed while waiting for " + utf8(enginePath) + ": " + error);
            // The relays may never see the end of their pipes; leave without joining them.
            engine.terminate();
            std::_Exit(1);
        }
        // wait has already ended what the engine left running, so both pipes reach their end and
        // the joins return; the status line then lands after all relayed output.
        outThread.join();
        errThread.join();
        log.append("[Wrapper] Child exited with status: " + status.text + "\n");
        return status.code;
    }
};

} // namespace

int main(int argc, char **argv)
{
    installStopHandlers();
    Launcher launcher;
    return launcher.run(argc, argv);
}
