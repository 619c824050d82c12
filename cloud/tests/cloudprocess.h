#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro::testing {
class ReadyProcess;
}

namespace tavro::cloud::testing {

struct CloudProcessOptions
{
    bool autoconfirm = true;
    std::vector<std::string> seedUsers; // "EMAIL:PASSWORD"
    int accessTtlSeconds = 0;           // 0: the service's default
    // Tests only: a low count keeps sign-ins quick under sanitizers.
    int hashIterations = 1000;
    std::string anonKey;   // empty: the service generates one (read back from its folder)
    std::string jwtSecret; // empty: the service generates one
    // The service's DIR; empty: a new temporary one, removed afterwards. A given folder is
    // kept, so that a second process can start on what the first left.
    std::filesystem::path dataDir;
    // Further command-line options, e.g. {"--session-ttl", "2"}.
    std::vector<std::string> extraArguments;
    // "NAME=value" entries that replace or add to the environment the service inherits.
    std::vector<std::string> extraEnvironment;
};

struct Mail
{
    std::string to;
    std::string subject;
    std::string type;
    std::string link;
};

// Every mail in the outbox of the service's DIR, oldest first.
std::vector<Mail> readOutbox(const std::filesystem::path &dataDir);

// One tavro-cloud process on 127.0.0.1 with its own temporary data folder, started by the
// constructor (which throws std::runtime_error when it does not get ready) and stopped,
// with the folder removed, by the destructor. The service is also ended when the thread that
// constructed this object exits, so construct it on a thread that outlives its use.
class CloudProcess
{
public:
    explicit CloudProcess(CloudProcessOptions options = {});
    ~CloudProcess();
    CloudProcess(const CloudProcess &) = delete;
    CloudProcess &operator=(const CloudProcess &) = delete;

    int port() const { return m_port; }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    const std::string &anonKey() const { return m_anonKey; }
    // The service's DIR.
    const std::filesystem::path &dataDir() const { return m_dataDir; }

    // Every mail in the outbox, oldest first.
    std::vector<Mail> mails() const;
    std::optional<Mail> lastMailTo(const std::string &address) const;
    // The service's stderr so far.
    std::string log() const;

    void stop();
    // Ends the service with SIGKILL, as a crash or power cut would, and reaps it.
    void kill();
    int pid() const;

    static std::string binaryPath();

private:
    std::filesystem::path m_root; // temporary: the service's log, and DIR unless given
    std::filesystem::path m_dataDir;
    std::string m_anonKey;
    std::unique_ptr<tavro::testing::ReadyProcess> m_process;
    int m_port = -1;
};

} // namespace tavro::cloud::testing
