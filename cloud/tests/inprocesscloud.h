/*
 * Runs the cloud service inside the test process so that tests can reach its configuration: a
 * private temporary folder holds the data, caller adjustments go into the ServerConfig, and the
 * server then runs on its own thread until destruction. The constructor binds the port before the
 * thread starts, so port() is ready as soon as the object exists. The destructor stops, joins and
 * frees the server in that order, then deletes the folder.
 */
#pragma once

#include "cloudserver.h"
#include "privatefile.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace tavro::cloud::testing {

// The service in this process, for tests that reach into it through its configuration: hold a
// request at a step through the server's own hook, or move its clock.
class InProcessCloud
{
public:
    static constexpr const char *kAnonKey = "in-process-test-anon-key";

    // adjust runs after every default is set, so it can override any of them, such as installing a
    // beforeAccountWrite hook.
    explicit InProcessCloud(const std::function<void(ServerConfig &)> &adjust = {})
    {
        namespace fs = std::filesystem;
        std::string pattern = (fs::temp_directory_path() / "tavro-cloud-inprocess-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, which is why it writes through pattern.data();
        // POSIX creates the folder with owner-only access.
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot create a temporary folder");
        m_root = pattern;
        ServerConfig config;
        config.dataDir = m_root / "data";
        makePrivateFolder(config.dataDir);
        config.anonKey = kAnonKey;
        config.jwtSecret = "in-process-test-secret-0123456789-abcdefgh";
        config.autoconfirm = true;
        config.hashIterations = crypto::PasswordHasher::kMinimumIterations;
        if (adjust)
            adjust(config);
        m_server = std::make_unique<CloudServer>(config);
        // Any value of zero or below counts as failure, and otherwise the returned number is what
        // port() reports.
        m_port = m_server->bind(0);
        if (m_port <= 0)
            throw std::runtime_error("cannot bind 127.0.0.1");
        m_thread = std::thread([this] { m_server->run(); });
    }

    ~InProcessCloud()
    {
        // Join waits for the thread running m_server->run(), and reset follows the join so the
        // server is never destroyed while that thread still uses it.
        m_server->stop();
        m_thread.join();
        m_server.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

    InProcessCloud(const InProcessCloud &) = delete;
    InProcessCloud &operator=(const InProcessCloud &) = delete;

    int port() const { return m_port; }
    std::filesystem::path dataDir() const { return m_root / "data"; }

private:
    std::filesystem::path m_root;
    std::unique_ptr<CloudServer> m_server;
    std::thread m_thread;
    // Stays -1 only while construction is still in progress.
    int m_port = -1;
};

} // namespace tavro::cloud::testing
