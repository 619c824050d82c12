// Black-box tests: the built launcher is copied into a temporary folder tree W and run against
// a fake engine placed at one of the places it searches.

#include "launcher.h"
#include "logbase.h"
#include "testprocess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <csignal>
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;
using lumen::pathFromUtf8;
using lumen::utf8;
using testproc::EnvChanges;
using testproc::Path;
using testproc::Result;

namespace {

#ifdef _WIN32
const std::string kExe = ".exe";
#else
const std::string kExe;
#endif
const std::string kEngineName = "lumen-core" + kExe;

// The launcher is built under the engine's own name. LAUNCHER_DIR_FROM_TESTS is a path relative to
// the test binary's folder.
Path launcherBinary()
{
    return testproc::selfDirectory() / LAUNCHER_DIR_FROM_TESTS / ("lumen-core" + kExe);
}

Path fakeEngineBinary()
{
    return testproc::selfDirectory() / ("launcher_fake_engine" + kExe);
}

std::string readFile(const Path &path)
{
    // Binary mode returns the bytes unchanged. A file that is missing leaves the result empty.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates the parent folders and replaces any existing content.
void writeFile(const Path &path, const std::string &content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// A fresh folder tree: <root>/a/b/c/app holds the launcher (W); the wrapper log goes to
// <root>/local through LOCALAPPDATA, so nothing is written to the real home.
class Tree
{
public:
    Tree()
    {
        // A steady-clock stamp plus a counter shared across the process keeps two trees made in
        // the same tick apart.
        static std::atomic<int> counter{0};
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        root = fs::temp_directory_path() /
               ("lumen-core-test-" + std::to_string(stamp) + "-" + std::to_string(++counter));
        fs::create_directories(root / "a" / "b" / "c" / "app");
        // Canonicalized after creation, so the paths built from root match the resolved paths the
        // launcher logs, even when the temporary folder is reached through a link.
        root = fs::canonical(root);
        w = root / "a" / "b" / "c" / "app";
        // copy_file fails when the target exists, which the freshly made folder rules out.
        fs::copy_file(launcherBinary(), w / kEngineName);
    }
    ~Tree()
    {
        // The error_code overload keeps a cleanup failure from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    Path launcher() const { return w / kEngineName; }
    Path logFile() const
    {
        return root / "local" / "TavroSpeech" / "Logs" / "lumen-core-wrapper.log";
    }
    std::string log() const { return readFile(logFile()); }

    // This default place is the third engine candidate, w/lumen-core-lib.
    Path putEngine() const { return putEngine(w / "lumen-core-lib" / kEngineName); }

    Path putEngine(const Path &at) const
    {
        fs::create_directories(at.parent_path());
        fs::copy_file(fakeEngineBinary(), at);
        return at;
    }

    // The fake engine in `mode` "tree" or "orphan" writes its and its child's process ids here.
    Path enginePidFile() const { return root / "engine.pid"; }
    Path childPidFile() const { return root / "engine.pid.child"; }

    std::unique_ptr<testproc::Process> startWithEngineChild(const std::string &mode) const
    {
        // Takes no arguments. The pid file path travels in the environment, which the launcher
        // hands on to the fake engine.
        return std::make_unique<testproc::Process>(
            launcher(), std::vector<std::string>{},
            withDefaults(
                {{"FAKE_ENGINE_MODE", mode}, {"FAKE_ENGINE_PIDFILE", utf8(enginePidFile())}}));
    }

    Result run(const std::vector<std::string> &args, EnvChanges env = {}) const
    {
        // finish waits for the launcher to end and collects its exit and both output streams.
        testproc::Process process(launcher(), args, withDefaults(std::move(env)));
        return process.finish();
    }

    EnvChanges withDefaults(EnvChanges env) const
    {
        // The defaults point every log location into the tree and unset the fake engine's
        // variables, so the outer environment cannot leak in. A nullopt value unsets the variable.
        // A given change replaces a default of the same name, for example {"FAKE_ENGINE_MODE",
        // "big"}, and any other change is appended, for example HOME.
        EnvChanges all = {{"LOCALAPPDATA", utf8(root / "local")},
                          {"APPDATA", std::nullopt},
                          {"XDG_STATE_HOME", utf8(root / "state")},
                          {"FAKE_ENGINE_MODE", std::nullopt},
                          {"FAKE_ENGINE_SHOW", std::nullopt}};
        for (auto &change : env) {
            bool replaced = false;
            for (auto &existing : all) {
                if (existing.first == change.first) {
                    existing.second = change.second;
                    replaced = true;
                }
            }
            if (!replaced)
                all.push_back(std::move(change));
        }
        return all;
    }

    // The engine places, in the order the launcher tries them.
    std::vector<Path> engineCandidates() const
    {
        const Path lib = Path("lumen-core-lib") / kEngineName;
        return {w / "resources" / lib, w / "resources" / "resources" / lib, w / lib,
                w / ".." / "resources" / lib, w / ".." / "resources" / "resources" / lib};
    }

    std::vector<Path> envCandidates() const
    {
        return {w / "resources" / ".env.production",
                w / "resources" / "resources" / ".env.production",
                w / ".env.production",
                w / ".." / "resources" / ".env.production",
                w / ".." / "resources" / "resources" / ".env.production",
                w / ".." / ".." / ".env.local",
                w / ".." / ".." / ".." / ".env.local"};
    }

    Path root;
    // root/a/b/c/app is deep enough that the ../.. and ../../.. candidates still lie inside root.
    Path w;
};

// "ENV:NAME=value" lines of the fake engine, as a lookup.
std::optional<std::string> reportedEnv(const std::string &out, const std::string &name)
{
    // The "=" stops "A" from matching "ENV:AB=". The leading newline, also prepended to out, lets
    // the first line match while ruling out matches in the middle of a line.
    const std::string set = "\nENV:" + name + "=";
    const std::size_t at = ("\n" + out).find(set);
    if (at == std::string::npos)
        return std::nullopt;
    // at indexes the prefixed copy, so subtracting one maps it back into out. For "ENV:A=1\n", the
    // pattern "\nENV:A=" has 7 characters and is found at 0, so start is 6, the "1", and the value
    // ends at the newline at 7. Without a final newline, npos takes the rest.
    const std::size_t start = at + set.size() - 1;
    return out.substr(start, out.find('\n', start) - start);
}

std::string statusLine(const std::string &status)
{
    // The launcher's last log line for every run that reaches the engine's end.
    return "[Wrapper] Child exited with status: " + status + "\n";
}

bool endsWith(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

TEST(LauncherTest, FindsTheEngineAtEachPlaceInOrder)
{
    // One fresh tree for each of the five engine places.
    for (std::size_t position = 0; position < 5; ++position) {
        SCOPED_TRACE("engine candidate " + std::to_string(position + 1));
        Tree tree;
        const std::vector<Path> candidates = tree.engineCandidates();
        tree.putEngine(candidates[position]);
        // A folder of the engine's name does not count as the engine.
        if (position > 0)
            fs::create_directories(candidates[position - 1]);

        const Result result = tree.run({});
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, 0) << result.err;

        std::string expected;
        // Every candidate up to the found one must be logged in order, directly after the ARGS
        // line. Only the last shows exists=true.
        for (std::size_t i = 0; i <= position; ++i) {
            expected += std::string("[Wrapper] Candidate exists=") +
                        (i == position ? "true" : "false") + ": " + utf8(candidates[i]) + "\n";
        }
        // The launcher logs the resolved path, without the ".." parts of the later candidates. The
        // engine's working directory is that path's folder.
        const Path real = fs::canonical(candidates[position]);
        expected += "[Wrapper] REAL_BINARY=" + utf8(real) + "\n";
        const std::string log = tree.log();
        EXPECT_TRUE(contains(log, "ARGS=[]\n" + expected)) << log;
        EXPECT_TRUE(contains(log, "[Wrapper] CHILD_CWD=" + utf8(real.parent_path()) + "\n")) << log;
        EXPECT_TRUE(contains(result.out, "CWD=" + utf8(real.parent_path()) + "\n")) << result.out;
    }
}

TEST(LauncherTest, PassesArgumentsUnchangedAndLogsTheStart)
{
    Tree tree;
    const Path engine = tree.putEngine();
    // Spaces, quotes, trailing backslashes, an empty string and UTF-8 must all survive the trip to
    // the engine unchanged. The literal is split so that "de" is not read as more hex digits of
    // the \xb8 escape.
    const std::vector<std::string> args = {"--port",
                                           "0",
                                           "--parent-pid",
                                           "4711",
                                           "with space",
                                           "quote\"inside",
                                           "back\\slash\\",
                                           "",
                                           "\xc3\xbcnic\xc3\xb8"
                                           "de"};
    const Result result = tree.run(args);
    ASSERT_FALSE(result.timedOut);
    ASSERT_EQ(result.exitCode, 0) << result.err;

    std::string expectedOut;
    for (const std::string &arg : args)
        expectedOut += "ARG=" + arg + "\n";
    // The engine sees end of input, so the launcher gives it no stdin data.
    expectedOut += "CWD=" + utf8(engine.parent_path()) + "\nSTDIN=end\n";
    EXPECT_EQ(result.out, expectedOut);
    EXPECT_EQ(result.err, "engine stderr line\n");

    const std::vector<Path> candidates = tree.engineCandidates();
    // The log head starts with a blank line. In the ARGS list each argument is quoted, with quotes
    // and backslashes escaped by a backslash.
    std::string head = "\n===== wrapper start =====\nWRAPPER_EXE=" + utf8(tree.launcher()) +
                       "\nSCRIPT_DIR=" + utf8(tree.w) +
                       "\nARGS=[\"--port\", \"0\", \"--parent-pid\", \"4711\", \"with space\", "
                       "\"quote\\\"inside\", \"back\\\\slash\\\\\", \"\", \"\xc3\xbcnic\xc3\xb8"
                       "de\"]\n";
    // The engine sits at the third candidate, so exactly three candidates are logged.
    for (std::size_t i = 0; i < 3; ++i) {
        head += std::string("[Wrapper] Candidate exists=") + (i == 2 ? "true" : "false") + ": " +
                utf8(candidates[i]) + "\n";
    }
    head += "[Wrapper] REAL_BINARY=" + utf8(engine) + "\n[Wrapper] No env file found.\n" +
            "[Wrapper] CHILD_CWD=" + utf8(engine.parent_path()) + "\n";
#ifdef _WIN32
    // The head stops in the middle of this line, so the rest of it is not compared.
    head += "[Wrapper] Windows job object created with kill-on-close.\n"
            "[Wrapper] Assigned child process ";
#endif
    const std::string log = tree.log();
    // A prefix comparison works because the tree's log file is new, so the head must open it.
    EXPECT_EQ(log.substr(0, head.size()), head);
    // The relayed lines follow, the two streams interleaved in arrival order.
    for (const std::string &arg : args)
        EXPECT_TRUE(contains(log, "\nARG=" + arg + "\n")) << arg;
    EXPECT_TRUE(contains(log, "\nengine stderr line\n"));
    EXPECT_TRUE(endsWith(log, "\n" + statusLine("exit code: 0"))) << log;
}

TEST(LauncherTest, EnvironmentFileRules)
{
    Tree tree;
    tree.putEngine();
    // This is the third environment candidate, and none of the earlier places exist.
    writeFile(tree.w / ".env.production", "# a comment\n"
                                          "KEY_QUOTED   =   \"a=b\"\n"
                                          "export KEY_EXPORT=1\n"
                                          "# KEY_COMMENTED=1\n"
                                          "KEY_EMPTY=\n"
                                          "KEY_SINGLE='single'\n"
                                          "KEY_DOUBLED=\"\"doubled\"\"\n"
                                          "KEY_INNER=it\"s\n"
                                          "KEY_MIXED=\"'both'\"\n"
                                          "KEY_TRAILING=value # not a comment\n"
                                          "KEY_REF=$HOME\\n\n"
                                          "  KEY_SPACED  =  spaced out  \r\n"
                                          "\tKEY_TAB\t=\ttab\t\n"
                                          "NO_EQUALS_SIGN\n"
                                          "=no key\n"
                                          "KEY_DUP=first\n"
                                          "KEY_DUP=second\n"
                                          "PYTHONUTF8=0\n"
                                          "INHERITED=from file\n"
                                          "BEFORE_BAD=1\n"
                                          "\xff\xfe not UTF-8\n"
                                          "AFTER_BAD=1\n");

    struct Case
    {
        const char *name;
        std::optional<std::string> value;
    };
    // A cases entry with nullopt expects "unset". "export KEY_EXPORT" shows that the prefix is not
    // stripped: the whole text before "=" becomes the name.
    const Case cases[] = {
        {"KEY_QUOTED", "a=b"},
        {"export KEY_EXPORT", "1"},
        {"KEY_EXPORT", std::nullopt},
        {"KEY_COMMENTED", std::nullopt},
        {"KEY_EMPTY", ""},
        {"KEY_SINGLE", "single"},
        {"KEY_DOUBLED", "doubled"},
        {"KEY_INNER", "it\"s"},
        {"KEY_MIXED", "both"},
        {"KEY_TRAILING", "value # not a comment"},
        {"KEY_REF", "$HOME\\n"},
        {"KEY_SPACED", "spaced out"},
        {"KEY_TAB", "tab"},
        {"NO_EQUALS_SIGN", std::nullopt},
        {"KEY_DUP", "second"},
        // The file wins over the fixed values and over what the launcher inherited.
        {"PYTHONUTF8", "0"},
        {"INHERITED", "from file"},
        // The fixed values replace inherited ones.
        {"PYTHONUNBUFFERED", "1"},
        {"PYTHONIOENCODING", "UTF-8"},
        // A line that is not UTF-8 ends the reading; what came before stays.
        {"BEFORE_BAD", "1"},
        {"AFTER_BAD", std::nullopt},
    };
    std::string show;
    for (const Case &c : cases)
        show += std::string(show.empty() ? "" : ",") + c.name;
    // The inherited values are set here so the test can see the file and the fixed values override
    // them.
    const Result result = tree.run({}, {{"FAKE_ENGINE_SHOW", show},
                                        {"INHERITED", "parent"},
                                        {"PYTHONUNBUFFERED", "0"},
                                        {"PYTHONIOENCODING", "latin-1"}});
    ASSERT_FALSE(result.timedOut);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Checks that a line for the name exists at all, as "=value" or " unset", before the value
        // lookup.
        ASSERT_TRUE(contains(result.out, "ENV:" + std::string(c.name)));
        EXPECT_EQ(reportedEnv(result.out, c.name), c.value) << result.out;
    }
    EXPECT_TRUE(contains(tree.log(),
                         "[Wrapper] Loading env from: " + utf8(tree.w / ".env.production") + "\n"));
}

TEST(LauncherTest, TakesTheFirstEnvironmentFileOnly)
{
    for (std::size_t position = 0; position < 7; ++position) {
        SCOPED_TRACE("environment file candidate " + std::to_string(position + 1));
        Tree tree;
        tree.putEngine();
        const std::vector<Path> candidates = tree.envCandidates();
        // Every later candidate exists too; a folder in the place before does not count.
        for (std::size_t i = position; i < candidates.size(); ++i)
            writeFile(candidates[i], "ENV_SOURCE=" + std::to_string(i + 1) + "\n");
        if (position > 0)
            fs::create_directories(candidates[position - 1]);

        const Result result = tree.run({}, {{"FAKE_ENGINE_SHOW", "ENV_SOURCE"}});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(reportedEnv(result.out, "ENV_SOURCE"), std::to_string(position + 1));
        // CHILD_CWD directly after the one loading line shows that no second file was read.
        EXPECT_TRUE(contains(tree.log(), "\n[Wrapper] Loading env from: " +
                                             utf8(candidates[position]) + "\n[Wrapper] CHILD_CWD="))
            << tree.log();
    }
}

TEST(LauncherTest, RelaysBytesExactly)
{
    // The same bytes the fake engine writes in its "bytes" mode.
    static const char kBytes[] = "\xff\xfe\x00\x80 \xc3\x28\r\n\x1b[0m\n";
    const std::string bigOut(1 << 20, 'x');
    const std::string bigErr(1 << 20, 'y');
    struct Case
    {
        const char *mode;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"nolf", "first\nno line feed at the end", "error without line feed"},
        {"big", bigOut + "\nafter\n", bigErr + "\n"},
        {"bytes", std::string(kBytes, sizeof kBytes - 1), "\xe9t\xe9\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        Tree tree;
        tree.putEngine();
        const Result result = tree.run({}, {{"FAKE_ENGINE_MODE", c.mode}});
        ASSERT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // EXPECT_TRUE on == is used instead of EXPECT_EQ, so a mismatch between the 1 MiB strings
        // prints only their sizes.
        EXPECT_TRUE(result.out == c.out) << "stdout differs, " << result.out.size() << " bytes";
        EXPECT_TRUE(result.err == c.err) << "stderr differs, " << result.err.size() << " bytes";
        // Each stream's lines reach the log whole, whatever the other stream does meanwhile.
        const std::string log = tree.log();
        const std::string status = statusLine("exit code: 0");
        // Every line, with its "\n" except perhaps the last, must appear unbroken in the log.
        for (const std::string *stream : {&c.out, &c.err}) {
            std::size_t start = 0;
            while (start < stream->size()) {
                std::size_t end = stream->find('\n', start);
                end = end == std::string::npos ? stream->size() : end + 1;
                const std::string line = stream->substr(start, end - start);
                EXPECT_TRUE(contains(log, line)) << "line at byte " << start;
                start = end;
            }
        }
        EXPECT_TRUE(endsWith(log, status));
    }
}

TEST(LauncherTest, ExitsWithTheEngineCode)
{
    struct Case
    {
        std::string mode;
        std::int64_t launcherCode;
        const char *status;
    };
    std::vector<Case> cases = {{"exit:3", 3, "exit code: 3"}, {"exit:0", 0, "exit code: 0"}};
#ifdef _WIN32
    // The launcher exits with the engine's full 32-bit code and logs it in hex.
    cases.push_back({"exit:3221225477", 0xC0000005u, "exit code: 0xc0000005"});
#else
    // A death by signal is passed on as the shell does it.
    cases.push_back({"signal:9", 128 + 9, "signal: 9"});
#endif
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        Tree tree;
        tree.putEngine();
        const Result result = tree.run({}, {{"FAKE_ENGINE_MODE", c.mode}});
        EXPECT_EQ(result.exitCode, c.launcherCode);
        EXPECT_EQ(result.out, "exiting\n");
        // The engine's output is logged right before the status line.
        EXPECT_TRUE(endsWith(tree.log(), "exiting\n" + statusLine(c.status))) << tree.log();
    }
}

TEST(LauncherTest, FailsWhenNoEngineIsFound)
{
    Tree tree;
    // Only places the launcher must not look at.
    tree.putEngine(tree.w / "lumen-core-lib" / "other" / kEngineName);
    tree.putEngine(tree.w / ".." / ".." / "resources" / "lumen-core-lib" / kEngineName);
    const Result result = tree.run({"--port", "0"});
    const std::string message =
        "Could not find " + kEngineName + ". Wrapper directory: " + utf8(tree.w);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "[Wrapper] " + message + "\n");
    EXPECT_TRUE(endsWith(tree.log(), "[Wrapper] Fatal error: " + message + "\n")) << tree.log();
}

TEST(LauncherTest, FailsWhenTheEngineCannotStart)
{
    Tree tree;
    const Path engine = tree.w / "lumen-core-lib" / kEngineName;
    tree.putEngine(engine);
    // Rewriting an existing file keeps its permissions, so starting the engine fails for its
    // content and not for permissions.
    writeFile(engine, "not a program\n"); // keeps the copied file's execute permission
    const Result result = tree.run({});
    const std::string prefix = "[Wrapper] Failed to start " + utf8(engine) + ": ";
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err.substr(0, prefix.size()), prefix) << result.err;
    // At least two characters beyond the prefix, which means a reason is present and not just the
    // line feed.
    EXPECT_GT(result.err.size(), prefix.size() + 1) << "the system's reason is missing";
    EXPECT_TRUE(contains(tree.log(), "[Wrapper] Fatal error: Failed to start "));
}

TEST(LauncherTest, KeepsRelayingToTheLogWhenTheParentStopsReading)
{
    Tree tree;
    tree.putEngine();
    testproc::Process process(tree.launcher(), {"--first", "--second"},
                              tree.withDefaults({{"FAKE_ENGINE_MODE", "big"}}));
    // The reading end is closed before the engine's big output arrives. The launcher must not die
    // from it, hence signal 0, and must still log everything.
    process.closeStdout();
    const Result result = process.finish();
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitCode, 0);
    const std::string log = tree.log();
    EXPECT_TRUE(contains(log, "\nafter\n"));
    EXPECT_TRUE(endsWith(log, statusLine("exit code: 0")));
}

namespace {

// Polls 1000 × 10 ms, about 10 s, and returns 0 if no positive number appears.
std::int64_t waitForPidFile(const Path &file)
{
    // Under Wine the file was seen to exist a moment before its number could be read back, so
    // wait for the number itself.
    for (int i = 0; i < 1000; ++i) {
        std::int64_t pid = 0;
        if (std::ifstream in(file); in >> pid && pid > 0)
            return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

void killStray(std::int64_t pid)
{
#ifdef _WIN32
    (void)pid;
#else
    // Sends SIGKILL so no sleeping grandchild outlives the test if the launcher left it behind. On
    // Windows nothing is done.
    if (pid > 0)
        ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}

} // namespace

TEST(LauncherTest, EngineDiesWithTheKilledLauncher)
{
    Tree tree;
    tree.putEngine();
    // "tree" starts the engine and a sleeping grandchild, and both write their pids.
    const auto launcher = tree.startWithEngineChild("tree");
    ASSERT_TRUE(launcher->started());
    const std::int64_t engine = waitForPidFile(tree.enginePidFile());
    const std::int64_t grandchild = waitForPidFile(tree.childPidFile());
    ASSERT_GT(engine, 0);
    ASSERT_GT(grandchild, 0);

    launcher->kill();
    // Waits up to 10 s for the killed launcher to be reaped.
    launcher->finish(10000);
    EXPECT_TRUE(testproc::processGone(engine, 1000));
#ifdef _WIN32
    // The job holds what the engine started, too.
    EXPECT_TRUE(testproc::processGone(grandchild, 1000));
#endif
    killStray(grandchild);
}

TEST(LauncherTest, EndsWhenTheEngineExitsLeavingAChildBehind)
{
    // The child holds the engine's output pipes; the launcher must not wait for it.
    Tree tree;
    tree.putEngine();
    // Twenty seconds covers the orphan engine's wait of up to 10 s for its child.
    const Result result = tree.startWithEngineChild("orphan")->finish(20000);
    const std::int64_t grandchild = waitForPidFile(tree.childPidFile());
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(contains(result.out, "leaving\n")) << result.out;
    EXPECT_TRUE(endsWith(tree.log(), "\n" + statusLine("exit code: 0"))) << tree.log();
    ASSERT_GT(grandchild, 0);
    // The grandchild, sleeping for 30 s, must have been ended by the launcher.
    EXPECT_TRUE(testproc::processGone(grandchild, 1000));
    killStray(grandchild);
}

#ifndef _WIN32
TEST(LauncherTest, StopRequestEndsTheEngineAndWhatItStarted)
{
    // For each stop signal, the launcher must end the engine and the grandchild and then die from
    // that same signal.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        Tree tree;
        tree.putEngine();
        const auto launcher = tree.startWithEngineChild("tree");
        const std::int64_t engine = waitForPidFile(tree.enginePidFile());
        const std::int64_t grandchild = waitForPidFile(tree.childPidFile());
        ASSERT_GT(engine, 0);
        ASSERT_GT(grandchild, 0);

        ::kill(static_cast<pid_t>(launcher->pid()), sig);
        const Result result = launcher->finish(10000);
        EXPECT_EQ(result.signal, sig);
        EXPECT_TRUE(testproc::processGone(engine, 1000));
        EXPECT_TRUE(testproc::processGone(grandchild, 1000));
        killStray(grandchild);
    }
}

TEST(LauncherTest, LogGoesToThePrivateStateFolderWithoutAppData)
{
    Tree tree;
    tree.putEngine();
    struct Case
    {
        EnvChanges env;
        Path logDir;
    };
    // Without LOCALAPPDATA the order is APPDATA, then XDG_STATE_HOME, then HOME/.local/state. The
    // third case keeps the default XDG_STATE_HOME, showing that APPDATA wins over it.
    const Case cases[] = {
        {{{"LOCALAPPDATA", std::nullopt}, {"XDG_STATE_HOME", utf8(tree.root / "state")}},
         tree.root / "state" / "TavroSpeech" / "Logs"},
        {{{"LOCALAPPDATA", std::nullopt},
          {"XDG_STATE_HOME", std::nullopt},
          {"HOME", utf8(tree.root / "home")}},
         tree.root / "home" / ".local" / "state" / "TavroSpeech" / "Logs"},
        {{{"LOCALAPPDATA", std::nullopt}, {"APPDATA", utf8(tree.root / "roaming")}},
         tree.root / "roaming" / "TavroSpeech" / "Logs"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(utf8(c.logDir));
        const Result result = tree.run({}, c.env);
        EXPECT_EQ(result.exitCode, 0);
        const Path file = c.logDir / "lumen-core-wrapper.log";
        EXPECT_TRUE(endsWith(readFile(file), statusLine("exit code: 0")));
        struct stat st
        {
        };
        ASSERT_EQ(::stat(c.logDir.c_str(), &st), 0);
        // The log folder is private to the user, 0700, and the log file 0600.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // Every case unsets LOCALAPPDATA, so the tree's default log file is never made.
    EXPECT_FALSE(fs::exists(tree.logFile()));
}
#endif

TEST(LogBaseTest, ChoosesTheBaseFolder)
{
    using Env = std::map<std::string, std::string>;
    struct Case
    {
        Env env;
        Path expected;
    };
    // An empty value counts as unset. On Windows, with neither app-data variable set, the base is
    // the temporary folder. Elsewhere, XDG_STATE_HOME is used only if it is absolute, and
    // otherwise HOME/.local/state.
    std::vector<Case> cases = {
        {{{"LOCALAPPDATA", "/l"}, {"APPDATA", "/a"}, {"XDG_STATE_HOME", "/s"}}, "/l"},
        {{{"APPDATA", "/a"}, {"XDG_STATE_HOME", "/s"}}, "/a"},
        {{{"LOCALAPPDATA", ""}, {"APPDATA", "/a"}}, "/a"},
#ifdef _WIN32
        {{{"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}}, fs::temp_directory_path()},
#else
        {{{"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}}, "/s"},
        {{{"XDG_STATE_HOME", "relative"}, {"HOME", "/h"}}, "/h/.local/state"},
        {{{"XDG_STATE_HOME", ""}, {"HOME", "/h"}}, "/h/.local/state"},
#endif
    };
    for (const Case &c : cases) {
        // Stands in for the environment lookup, so tavroLogBase reads only this case's map.
        const auto getenv = [&c](const char *name) -> std::optional<std::string> {
            const auto it = c.env.find(name);
            if (it == c.env.end())
                return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(tavroLogBase(getenv), c.expected);
        EXPECT_EQ(tavroLogDir(getenv), c.expected / "TavroSpeech" / "Logs");
    }
}
