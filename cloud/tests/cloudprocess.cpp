#include "cloudprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace tavro::cloud::testing {

namespace fs = std::filesystem;

namespace {

constexpr auto kReadyTimeout = std::chrono::seconds(30);

std::string readWhole(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

fs::path makeTemporaryFolder()
{
    std::string pattern = (fs::temp_directory_path() / "tavro-cloud-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create a temporary folder");
    return pattern;
}

// Reads the child's stdout until the ready line; answers the port or -1.
int awaitReadyLine(int fd)
{
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    std::string buffer;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, 200);
        if (ready < 0 && errno != EINTR)
            return -1;
        if (ready <= 0)
            continue;
        char chunk[256];
        const auto n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return -1;
        buffer.append(chunk, static_cast<std::size_t>(n));
        const auto marker = buffer.find("EVENT:READY::");
        if (marker != std::string::npos && buffer.find('\n', marker) != std::string::npos) {
            const auto portAt = buffer.find("\"port\":", marker);
            if (portAt == std::string::npos)
                return -1;
            return std::atoi(buffer.c_str() + portAt + 7);
        }
    }
    return -1;
}

} // namespace

std::string CloudProcess::binaryPath()
{
    if (const char *overridden = std::getenv("TAVRO_CLOUD_BIN"); overridden && *overridden)
        return overridden;
    return TAVRO_CLOUD_TEST_BINARY;
}

CloudProcess::CloudProcess(CloudProcessOptions options)
    : m_root(makeTemporaryFolder()),
      m_dataDir(options.dataDir.empty() ? m_root / "data" : options.dataDir)
{
    const fs::path &data = m_dataDir;
    std::vector<std::string> args = {binaryPath(),
                                     "--port",
                                     "0",
                                     "--data",
                                     data.string(),
                                     "--hash-iterations",
                                     std::to_string(options.hashIterations)};
    if (options.autoconfirm)
        args.push_back("--autoconfirm");
    if (options.accessTtlSeconds > 0) {
        args.push_back("--access-ttl");
        args.push_back(std::to_string(options.accessTtlSeconds));
    }
    for (const auto &seed : options.seedUsers) {
        args.push_back("--seed-user");
        args.push_back(seed);
    }
    args.insert(args.end(), options.extraArguments.begin(), options.extraArguments.end());

    // The child's environment is built before fork(): only exec-safe calls happen after it.
    std::vector<std::string> replaced = {"TAVRO_CLOUD_ANON_KEY=", "TAVRO_CLOUD_JWT_SECRET="};
    for (const auto &entry : options.extraEnvironment)
        replaced.push_back(entry.substr(0, entry.find('=') + 1));
    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (std::none_of(replaced.begin(), replaced.end(),
                         [&](const std::string &name) { return text.starts_with(name); }))
            environment.emplace_back(text);
    }
    environment.insert(environment.end(), options.extraEnvironment.begin(),
                       options.extraEnvironment.end());
    if (!options.anonKey.empty())
        environment.push_back("TAVRO_CLOUD_ANON_KEY=" + options.anonKey);
    if (!options.jwtSecret.empty())
        environment.push_back("TAVRO_CLOUD_JWT_SECRET=" + options.jwtSecret);
    std::vector<char *> argv;
    for (auto &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (auto &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string logFile = (m_root / "server.log").string();

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot create a pipe");
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        throw std::runtime_error("cannot fork");
    }
    if (m_pid == 0) {
        // The service must not outlive a test run that crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(pipeFds[1], STDOUT_FILENO);
        const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0)
            ::dup2(log, STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    m_port = awaitReadyLine(pipeFds[0]);
    ::close(pipeFds[0]);
    if (m_port <= 0) {
        const std::string output = log();
        stop();
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
        throw std::runtime_error("tavro-cloud did not get ready: " + output);
    }
    m_anonKey = options.anonKey.empty() ? readWhole(data / "anon_key") : options.anonKey;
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
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_pid = -1;
}

void CloudProcess::kill()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

std::vector<Mail> CloudProcess::mails() const
{
    return readOutbox(m_dataDir);
}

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
