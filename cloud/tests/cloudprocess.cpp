/*
 * Runs the server binary as a child process for the tests and exposes its port, anon key, mail
 * outbox and log. The constructor builds the command line from CloudProcessOptions, removes the
 * inherited key variables from the child's environment and waits for the process to report a port.
 * Unless a key is given, it then reads the anon key that the server wrote into its data folder.
 * The log and, by default, the data folder sit under a fresh temporary folder, which is deleted on
 * destruction or on a failed start. Mails are parsed from the .mail files in the outbox folder and
 * ordered by the numbers in their file names.
 */
#include "cloudprocess.h"

#include "readyprocess.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tavro::cloud::testing {

namespace fs = std::filesystem;
using tavro::testing::ReadyProcess;

namespace {

constexpr auto kReadyTimeout = std::chrono::seconds(30);

// A file that cannot be opened yields an empty string and no exception.
std::string readWhole(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

fs::path makeTemporaryFolder()
{
    // mkdtemp replaces the XXXXXX in place, so the buffer must be writable and the name is unique
    // at creation.
    std::string pattern = (fs::temp_directory_path() / "tavro-cloud-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create a temporary folder");
    return pattern;
}

} // namespace

std::string CloudProcess::binaryPath()
{
    // An empty variable counts as unset, so the built-in path is used.
    if (const char *overridden = std::getenv("TAVRO_CLOUD_BIN"); overridden && *overridden)
        return overridden;
    return TAVRO_CLOUD_TEST_BINARY;
}

CloudProcess::CloudProcess(CloudProcessOptions options)
    : m_root(makeTemporaryFolder()),
      m_dataDir(options.dataDir.empty() ? m_root / "data" : options.dataDir)
{
    ReadyProcess::Options start;
    start.program = binaryPath();
    // Port 0 lets the server pick a free port, which waitReady returns once the server is up.
    start.args = {"--port",
                  "0",
                  "--data",
                  m_dataDir.string(),
                  "--hash-iterations",
                  std::to_string(options.hashIterations)};
    if (options.autoconfirm)
        start.args.push_back("--autoconfirm");
    if (options.accessTtlSeconds > 0) {
        start.args.push_back("--access-ttl");
        start.args.push_back(std::to_string(options.accessTtlSeconds));
    }
    for (const auto &seed : options.seedUsers) {
        start.args.push_back("--seed-user");
        start.args.push_back(seed);
    }
    // Extra arguments come after all the generated ones.
    start.args.insert(start.args.end(), options.extraArguments.begin(),
                      options.extraArguments.end());
    // The test's own keys or none: never what the environment running the tests holds.
    start.unset = {"TAVRO_CLOUD_ANON_KEY", "TAVRO_CLOUD_JWT_SECRET"};
    // Entries have the form NAME=VALUE and are split at the first =, so A=b=c sets A to b=c, and
    // an entry without = sets an empty value.
    for (const auto &entry : options.extraEnvironment) {
        const auto equals = entry.find('=');
        start.env.emplace_back(entry.substr(0, equals),
                               equals == std::string::npos ? "" : entry.substr(equals + 1));
    }
    if (!options.anonKey.empty())
        start.env.emplace_back("TAVRO_CLOUD_ANON_KEY", options.anonKey);
    if (!options.jwtSecret.empty())
        start.env.emplace_back("TAVRO_CLOUD_JWT_SECRET", options.jwtSecret);
    start.stderrPath = (m_root / "server.log").string();

    m_process = std::make_unique<ReadyProcess>(std::move(start));
    m_port = m_process->waitReady(kReadyTimeout);
    // The log is read before the folder that holds it is removed, so the thrown message can
    // include it.
    if (m_port <= 0) {
        const std::string output = log();
        stop();
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
        throw std::runtime_error("tavro-cloud did not get ready: " + output);
    }
    m_anonKey = options.anonKey.empty() ? readWhole(m_dataDir / "anon_key") : options.anonKey;
    // The key file may end in a line break; abc followed by CR LF becomes abc.
    while (!m_anonKey.empty() && (m_anonKey.back() == '\n' || m_anonKey.back() == '\r'))
        m_anonKey.pop_back();
}

CloudProcess::~CloudProcess()
{
    stop();
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
}

void CloudProcess::stop()
{
    m_process->stop();
}

void CloudProcess::kill()
{
    // SIGKILL gives the server no chance to shut down, and the process is then waited on for up to
    // 10 s.
    m_process->signal(SIGKILL);
    m_process->waitExit(std::chrono::seconds(10));
}

int CloudProcess::pid() const
{
    return m_process->pid();
}

std::vector<Mail> CloudProcess::mails() const
{
    return readOutbox(m_dataDir);
}

// Reads the header lines of each .mail file up to the first empty line, keeping the To, Subject,
// Type and Link values. A missing outbox folder is reported through the error code and gives an
// empty list, with no exception.
std::vector<Mail> readOutbox(const fs::path &dataDir)
{
    std::vector<std::pair<std::pair<long long, long long>, Mail>> found;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(dataDir / "outbox", error)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".mail"))
            continue;
        Mail mail;
        std::istringstream lines(readWhole(entry.path()));
        std::string line;
        while (std::getline(lines, line) && !line.empty()) {
            if (line.starts_with("To: "))
                mail.to = line.substr(4);
            else if (line.starts_with("Subject: "))
                mail.subject = line.substr(9);
            else if (line.starts_with("Type: "))
                mail.type = line.substr(6);
            else if (line.starts_with("Link: "))
                mail.link = line.substr(6);
        }
        // The sort key is the leading number and the number after the first dash: 12-3.mail gives
        // (12, 3). Without a dash, npos + 1 wraps to 0 and the first number is read twice.
        const auto dash = name.find('-');
        found.push_back({{std::atoll(name.c_str()), std::atoll(name.c_str() + dash + 1)}, mail});
    }
    std::sort(found.begin(), found.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<Mail> out;
    for (auto &item : found)
        out.push_back(std::move(item.second));
    return out;
}

std::optional<Mail> CloudProcess::lastMailTo(const std::string &address) const
{
    const auto all = mails();
    // Mails are sorted oldest first, so searching from the end finds the most recent one.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (it->to == address)
            return *it;
    }
    return std::nullopt;
}

std::string CloudProcess::log() const
{
    return readWhole(m_root / "server.log");
}

} // namespace tavro::cloud::testing
