/*
 * Starts the service: parses the command line, prepares a private data folder and its two secrets,
 * and builds a ServerConfig from the options. It then runs a CloudServer until SIGINT or SIGTERM.
 * A watcher thread turns the signal flag into server.stop(), and the bound port is announced on
 * stdout before run() blocks. Usage errors exit with 2, other failures with 1.
 */
#include "cloudserver.h"
#include "options.h"
#include "privatefile.h"

#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

namespace {

// Written by the signal handler and read by the watcher thread; volatile sig_atomic_t is the type
// a handler may portably set.
volatile std::sig_atomic_t g_stopRequested = 0;

void onSignal(int)
{
    g_stopRequested = 1;
}

} // namespace

int main(int argc, char **argv)
{
    using namespace tavro::cloud;
    // argv[0] is skipped, so only the arguments reach the parser.
    const auto parsed = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.options) {
        std::cerr << "tavro-cloud: " << parsed.error << "\n" << usageText();
        return 2;
    }
    const Options &options = *parsed.options;
    if (options.help) {
        std::cout << usageText();
        return 0;
    }

    // Everything the service writes (database, keys, mails, objects) is its owner's alone.
    ::umask(077);
    try {
        makePrivateFolder(options.dataDir);
        const auto anonKey =
            loadOrCreateSecret("TAVRO_CLOUD_ANON_KEY", options.dataDir / "anon_key");
        const auto jwtSecret =
            loadOrCreateSecret("TAVRO_CLOUD_JWT_SECRET", options.dataDir / "jwt_secret");
        for (const auto &[secret, name] :
             {std::pair{&anonKey, "anon_key"}, std::pair{&jwtSecret, "jwt_secret"}}) {
            if (secret->generated)
                std::cerr << "tavro-cloud: no " << name << " kept yet; generated a new one\n";
        }
        const auto database = options.dataDir / "cloud.sqlite3";
        std::error_code sizeError;
        // The error_code overloads keep a missing or unreadable file from throwing. A zero-byte
        // database is only reported, not refused.
        if (std::filesystem::is_regular_file(database, sizeError) &&
            std::filesystem::file_size(database, sizeError) == 0 && !sizeError) {
            std::cerr << "tavro-cloud: " << database.string()
                      << " is empty (zero bytes); starting with no accounts\n";
        }
        if (jwtSecret.value.size() < 32) {
            std::cerr << "tavro-cloud: the token-signing secret must be at least 32 characters\n";
            return 2;
        }

        ServerConfig config;
        config.dataDir = options.dataDir;
        config.anonKey = anonKey.value;
        config.jwtSecret = jwtSecret.value;
        config.autoconfirm = options.autoconfirm;
        config.failDeleteAccount = options.failDeleteAccount;
        config.accessTtlSeconds = options.accessTtlSeconds;
        config.sessionTtlSeconds = options.sessionTtlSeconds;
        config.requestTimeoutSeconds = options.requestTimeoutSeconds;
        config.releasesDir = options.releasesDir;
        config.betaTesters = options.betaTesters;
        config.allowedRedirects = options.allowedRedirects;
        // The site address is allowed as a redirect target besides the listed ones.
        if (!options.siteUrl.empty())
            config.allowedRedirects.push_back(options.siteUrl);
        // Zero keeps the configuration's own default iteration count.
        if (options.hashIterations > 0)
            config.hashIterations = options.hashIterations;
        CloudServer server(config);
        for (const auto &[email, password] : options.seedUsers)
            server.seedUser(email, password);

        // A negative result means the port could not be bound.
        const int port = server.bind(options.port);
        if (port < 0) {
            std::cerr << "tavro-cloud: cannot listen on 127.0.0.1:" << options.port << "\n";
            return 1;
        }
        // The public key is not secret; printing it saves reading the file by hand.
        std::cerr << "tavro-cloud: public key (apikey): " << anonKey.value << "\n";

        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        // With SIGPIPE ignored, a write to a closed connection fails with an error instead of
        // ending the process.
        std::signal(SIGPIPE, SIG_IGN);
        // Signal handlers may not stop the server themselves; this watcher does.
        std::thread watcher([&server] {
            while (g_stopRequested == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            server.stop();
        });
        // Flushed at once so that whoever reads stdout sees the port before run() blocks.
        std::printf("EVENT:READY::{\"port\": %d}\n", port);
        std::fflush(stdout);
        const bool served = server.run();
        // Set here too so that the watcher also ends when run() returns without a signal;
        // otherwise join would wait forever.
        g_stopRequested = 1;
        watcher.join();
        return served ? 0 : 1;
    } catch (const std::exception &e) {
        std::cerr << "tavro-cloud: " << e.what() << "\n";
        return 1;
    }
}
