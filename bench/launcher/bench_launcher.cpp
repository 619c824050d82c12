// Measures, in one run, what the launcher costs on the engine's output path:
//  - throughput: engine -> pipe -> launcher -> pipe -> reader, against the same chain with
//    `cat` in the launcher's place (target: at least half of cat's throughput);
//  - latency: time from the engine writing a line to the reader getting it through the
//    launcher, against the engine's pipe read directly (target: under 1 ms added at the 99th
//    percentile).
// The program is its own engine: copied to where the launcher looks, it produces the output.
//
// Usage: bench_launcher [megabytes per throughput run, default 64]

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

// Passed to posix_spawnp so that children inherit this process's environment, including the
// LOCALAPPDATA value set in main.
extern char **environ;

namespace fs = std::filesystem;

namespace {

// The engine stamps each line with this clock and the reader subtracts the stamp from its own
// reading of the same system-wide monotonic clock, so the two processes' values can be compared.
std::int64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Loops over partial writes and retries on EINTR. Any other error exits with status 1, which reap
// in the parent then reports as a failed child.
void writeAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::exit(1);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Engine role: `total` bytes of lines `lineLength` long, in large writes.
int produce(std::size_t total, std::size_t lineLength)
{
    std::string line(lineLength - 1, 'a');
    line += '\n';
    std::string block;
    // The block holds whole lines until it reaches at least 64 KiB. With 80-byte lines that is 820
    // lines, or 65,600 bytes.
    while (block.size() < 65536)
        block += line;
    std::size_t left = total;
    while (left > 0) {
        // The last write may cut the block short, so exactly `total` bytes go out even when they
        // are not a whole number of lines.
        const std::size_t n = std::min(left, block.size());
        writeAll(STDOUT_FILENO, block.data(), n);
        left -= n;
    }
    return 0;
}

// Engine role: `count` lines each carrying the time it was written, `gapUs` apart.
int tick(int count, int gapUs)
{
    for (int i = 0; i < count; ++i) {
        char line[64];
        // Each line reads "T <nanoseconds>\n", and latencies parses the number starting at offset
        // 2.
        const int n =
            std::snprintf(line, sizeof line, "T %lld\n", static_cast<long long>(monotonicNs()));
        writeAll(STDOUT_FILENO, line, static_cast<std::size_t>(n));
        // The gap keeps lines apart, so each sample measures one line's delay rather than its wait
        // behind a burst.
        usleep(static_cast<useconds_t>(gapUs));
    }
    return 0;
}

// Starts `argv` with stdin from `in` (or /dev/null) and stdout into a new pipe, returned in
// `out`; stderr is kept.
pid_t spawn(const std::vector<std::string> &args, int in, int &out)
{
    int p[2];
    if (pipe(p) != 0)
        std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A negative `in` means the child reads /dev/null.
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, p[1], STDOUT_FILENO);
    // The child closes the read end, so only the parent holds it.
    posix_spawn_file_actions_addclose(&actions, p[0]);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The p variant searches PATH, which is what lets the bare name "cat" run.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end. Otherwise the reader would never see end of file after the
    // child exits.
    close(p[1]);
    out = p[0];
    return pid;
}

// Blocks until the child ends and exits the benchmark if the child was killed by a signal or
// exited nonzero.
void reap(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "child %d failed\n", static_cast<int>(pid));
        std::exit(1);
    }
}

std::size_t drain(int fd)
{
    // One static 64 KiB buffer is reused by every call; its contents are discarded and only the
    // byte count is kept.
    static char buffer[1 << 16];
    std::size_t total = 0;
    ssize_t n;
    // Reads until end of file or an error other than EINTR. An EINTR pass adds nothing to the
    // total.
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        total += n > 0 ? static_cast<std::size_t>(n) : 0;
    close(fd);
    return total;
}

struct Setup
{
    fs::path root;
    fs::path launcher;
    fs::path engine;
    fs::path logFile;
};

// CPU time used by reaped children so far: on a busy machine a steadier figure than wall time.
double childCpuSeconds()
{
    // RUSAGE_CHILDREN counts only children that have ended and been waited for. A Clock taken
    // before spawning and read after reap therefore covers that run's reaped children.
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Rate
{
    double megabytesPerSecond = 0;
    double cpuMsPerMiB = 0;
};

struct Clock
{
    // Both readings are taken when the Clock is constructed, just before its run starts.
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    double cpu = childCpuSeconds();
};

Rate rateSince(const Clock &start, std::size_t got, std::size_t expected)
{
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start.wall).count();
    // A short or long relay is fatal, so a rate is never reported for incomplete data.
    if (got != expected) {
        std::fprintf(stderr, "relayed %zu bytes of %zu\n", got, expected);
        std::exit(1);
    }
    // Throughput is in decimal MB per second, while CPU is per MiB. For example, 64 MiB in 0.5 s
    // gives about 134 MB/s.
    const double mib = static_cast<double>(got) / (1 << 20);
    return {static_cast<double>(got) / seconds / 1e6,
            (childCpuSeconds() - start.cpu) * 1000.0 / mib};
}

Rate throughputViaCat(const Setup &s, std::size_t total, std::size_t lineLength)
{
    const Clock start;
    int engineOut = -1;
    const pid_t engine =
        spawn({s.engine.string(), "--produce", std::to_string(total), std::to_string(lineLength)},
              -1, engineOut);
    int catOut = -1;
    const pid_t cat = spawn({"cat"}, engineOut, catOut);
    // Once cat holds the engine's read end, the parent closes its own copy, leaving cat as the
    // only reader.
    close(engineOut);
    const std::size_t got = drain(catOut);
    reap(engine);
    reap(cat);
    return rateSince(start, got, total);
}

Rate throughputViaLauncher(const Setup &s, std::size_t total, std::size_t lineLength)
{
    // Each launcher run starts without a log file from the previous run.
    fs::remove(s.logFile);
    const Clock start;
    int out = -1;
    const pid_t launcher =
        spawn({s.launcher.string(), "--produce", std::to_string(total), std::to_string(lineLength)},
              -1, out);
    const std::size_t got = drain(out);
    reap(launcher);
    return rateSince(start, got, total);
}

// Per-line delay in microseconds, read as lines arrive.
std::vector<double> latencies(const std::vector<std::string> &args)
{
    int out = -1;
    const pid_t pid = spawn(args, -1, out);
    std::vector<double> result;
    std::string pending;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        // The arrival time is taken once per read, so every line delivered by the same read shares
        // it.
        const std::int64_t now = monotonicNs();
        // Reached only after an EINTR, which carries no data.
        if (n <= 0)
            continue;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t lf;
        while ((lf = pending.find('\n')) != std::string::npos) {
            // Skips "T " and parses the stamp; for example, "T 123456\n" yields 123456.
            const long long sent = std::atoll(pending.c_str() + 2);
            // Converts nanoseconds to microseconds. Any incomplete trailing line stays in
            // `pending` until the next read.
            result.push_back(static_cast<double>(now - sent) / 1000.0);
            pending.erase(0, lf + 1);
        }
    }
    close(out);
    reap(pid);
    // Sorted so that percentile can index directly.
    std::sort(result.begin(), result.end());
    return result;
}

double percentile(const std::vector<double> &sorted, double p)
{
    if (sorted.empty())
        return 0;
    // Rounds the rank down: with 2,000 samples p99 picks index floor(0.99 × 1999) = 1979, and p100
    // picks the last, the maximum.
    const auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1));
    return sorted[i];
}

} // namespace

int main(int argc, char **argv)
{
    // The same binary plays the engine when started with --produce or --tick, then returns before
    // any benchmarking.
    if (argc >= 4 && std::strcmp(argv[1], "--produce") == 0)
        return produce(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10));
    if (argc >= 4 && std::strcmp(argv[1], "--tick") == 0)
        return tick(std::atoi(argv[2]), std::atoi(argv[3]));

    const std::size_t megabytes = argc >= 2 ? std::strtoull(argv[1], nullptr, 10) : 64;
    // The count is taken as MiB: the default 64 becomes 67,108,864 bytes.
    const std::size_t total = megabytes << 20;

    Setup s;
    // The process id in the name keeps concurrent runs in separate trees.
    s.root = fs::temp_directory_path() / ("bench-launcher-" + std::to_string(getpid()));
    const fs::path w = s.root / "app";
    fs::create_directories(w / "lumen-core-lib");
    s.launcher = w / "lumen-core";
    s.engine = w / "lumen-core-lib" / "lumen-core";
    fs::copy_file(LAUNCHER_PATH, s.launcher);
    // /proc/self/exe resolves to this program, which is copied as the engine.
    fs::copy_file(fs::read_symlink("/proc/self/exe"), s.engine);
    // The launcher's log (which receives every relayed byte too) stays in the temporary tree.
    setenv("LOCALAPPDATA", (s.root / "local").c_str(), 1);
    // The path under that LOCALAPPDATA where the launcher's log is expected; it is deleted before
    // each launcher throughput run.
    s.logFile = s.root / "local" / "TavroSpeech" / "Logs" / "lumen-core-wrapper.log";

    const int rounds = 5;
    std::printf("launcher relay benchmark, %zu MiB per throughput run, best of %d\n", megabytes,
                rounds);
    std::printf("%-10s %10s %13s %7s %16s %16s\n", "line bytes", "cat MB/s", "launcher MB/s",
                "ratio", "cat CPU ms/MiB", "launcher CPU ms/MiB");
    bool throughputOk = true;
    for (std::size_t lineLength : {80, 1024, 8192}) {
        // CPU starts high so the first round's value replaces it. Each figure keeps its best over
        // the rounds, the highest rate and the lowest CPU, which may come from different rounds.
        Rate cat{0, 1e9};
        Rate launcher{0, 1e9};
        for (int round = 0; round < rounds; ++round) {
            const Rate c = throughputViaCat(s, total, lineLength);
            const Rate l = throughputViaLauncher(s, total, lineLength);
            cat = {std::max(cat.megabytesPerSecond, c.megabytesPerSecond),
                   std::min(cat.cpuMsPerMiB, c.cpuMsPerMiB)};
            launcher = {std::max(launcher.megabytesPerSecond, l.megabytesPerSecond),
                        std::min(launcher.cpuMsPerMiB, l.cpuMsPerMiB)};
        }
        const double ratio = launcher.megabytesPerSecond / cat.megabytesPerSecond;
        std::printf("%-10zu %10.0f %13.0f %7.2f %16.2f %16.2f\n", lineLength,
                    cat.megabytesPerSecond, launcher.megabytesPerSecond, ratio, cat.cpuMsPerMiB,
                    launcher.cpuMsPerMiB);
        // The throughput target is met only if all three line lengths reach at least half of cat's
        // rate.
        throughputOk = throughputOk && ratio >= 0.5;
    }
    std::printf("(both chains include the producing engine; the launcher also writes every byte "
                "to its log)\n");

    const int lines = 2000;
    const int gapUs = 500;
    // The direct run starts the engine copy alone, and the relayed run starts the launcher with
    // the same arguments. Their difference is what the launcher adds.
    const std::vector<double> direct =
        latencies({s.engine.string(), "--tick", std::to_string(lines), std::to_string(gapUs)});
    const std::vector<double> relayed =
        latencies({s.launcher.string(), "--tick", std::to_string(lines), std::to_string(gapUs)});
    std::printf("\nline latency over %d lines, %d us apart (microseconds)\n", lines, gapUs);
    std::printf("%-10s %10s %10s %10s\n", "", "p50", "p99", "max");
    std::printf("%-10s %10.1f %10.1f %10.1f\n", "direct", percentile(direct, 50),
                percentile(direct, 99), percentile(direct, 100));
    std::printf("%-10s %10.1f %10.1f %10.1f\n", "launcher", percentile(relayed, 50),
                percentile(relayed, 99), percentile(relayed, 100));
    // This is the difference of the two p99 values, not the p99 of per-line differences.
    const double added = percentile(relayed, 99) - percentile(direct, 99);
    std::printf("added at p99: %.1f us\n", added);

    std::printf("\nthroughput target (>= half of cat): %s\n", throughputOk ? "met" : "MISSED");
    std::printf("latency target (< 1 ms added at p99): %s\n", added < 1000 ? "met" : "MISSED");

    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing at exit.
    fs::remove_all(s.root, ec);
    return 0;
}
