#pragma once

#include "accountstore.h"
#include "crypto.h"
#include "jwt.h"
#include "outbox.h"
#include "refusal.h"
#include "releasefeed.h"
#include "signinlimiter.h"

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::cloud {

struct ServerConfig
{
    std::filesystem::path dataDir;
    std::string anonKey;
    std::string jwtSecret;
    bool autoconfirm = false;
    int accessTtlSeconds = 3600;
    // A session, and so every refresh token it hands out, ends this long after sign-in.
    int sessionTtlSeconds = 30 * 24 * 3600;
    // How long a request may take to arrive, line, headers and body.
    int requestTimeoutSeconds = 10;
    int hashIterations = crypto::PasswordHasher::kDefaultIterations;
    // A release feed served under /releases from this folder; empty: none.
    std::filesystem::path releasesDir;
    // Accounts (e-mail addresses) that the release feed gives the beta track.
    std::vector<std::string> betaTesters;
    // Where tokens may be sent besides the application's own scheme (--allow-redirect and the
    // site address).
    std::vector<std::string> allowedRedirects;
    // The delete-account function fails without deleting anything, so that a client's handling
    // of a failed deletion can be tried.
    bool failDeleteAccount = false;
    // Tests only: called with the request's step ("sign-in", "recover", "verify",
    // "update-user") once it knows the account, and has checked a password where it does, and
    // before it writes, so that a test can hold it there while another request changes the
    // account.
    std::function<void(std::string_view step)> beforeAccountWrite;
    // Milliseconds since the epoch: when tokens are issued and when they expire. Tests move it
    // to let a token expire without waiting for it.
    std::function<std::int64_t()> clock;
};

// A signed-in caller: the account of a valid access token and the session it belongs to.
struct Caller
{
    UserRecord user;
    std::string sessionId;
};

// What the routes work with. Built whole by composeCloud before any route is registered, so
// that no route meets a part that is not there yet.
struct CloudParts
{
    explicit CloudParts(ServerConfig configuration);
    CloudParts(const CloudParts &) = delete;
    CloudParts &operator=(const CloudParts &) = delete;

    ServerConfig config;
    crypto::PasswordHasher hasher;
    Jwt jwt;
    AccountStore store;
    Outbox outbox;
    SignInLimiter limiter;
    std::filesystem::path blobDir;
    // Only with a releases folder.
    std::unique_ptr<ReleaseFeed> releases;
    // Known once the server is bound; links in mails and tokens name it.
    std::atomic<int> port{-1};

    std::int64_t nowMillis() const;
    std::string baseUrl() const;
    // The caller of the request's bearer token, or the auth area's refusal of it.
    tavro::Outcome<Caller> authenticate(const httplib::Request &request);
    // The test hook of ServerConfig::beforeAccountWrite.
    void reached(std::string_view step) const;
};

// Makes the data folders, removes what interrupted writes left, and builds every part.
std::unique_ptr<CloudParts> composeCloud(ServerConfig config);

} // namespace tavro::cloud
