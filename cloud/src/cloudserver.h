#pragma once

#include "accountstore.h"
#include "crypto.h"
#include "httpserver.h"
#include "jwt.h"
#include "outbox.h"
#include "releasefeed.h"
#include "signinlimiter.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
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
};

// The account service: auth under /auth/v1, the "avatars" bucket under /storage/v1, the
// "delete-account" function under /functions/v1 and, when given a folder, a release feed under
// /releases, on 127.0.0.1 only.
class CloudServer
{
public:
    explicit CloudServer(ServerConfig config);
    ~CloudServer();
    CloudServer(const CloudServer &) = delete;
    CloudServer &operator=(const CloudServer &) = delete;

    // Creates a confirmed e-mail account unless the address is already taken.
    void seedUser(const std::string &email, const std::string &password);

    // Binds 127.0.0.1 (port 0: any free port) and answers the port, or -1.
    int bind(int port);
    // Serves until stop(); returns false when serving failed.
    bool run();
    void stop();

private:
    // Removes what writes cut short by a crash leave behind: temporary files, and blobs that
    // no object row refers to (written, but the row never committed).
    void cleanLeftovers();

    struct Caller
    {
        UserRecord user;
        std::string sessionId;
    };
    struct Refusal
    {
        int status = 401;
        std::string code;
        std::string message;
    };

    void routes();
    std::variant<Caller, Refusal> authenticate(const httplib::Request &request);
    nlohmann::json userJson(const UserRecord &user) const;
    // Signs the account in: nullopt when it is gone or, with `passwordHash`, when its password
    // is no longer the one that was checked.
    std::optional<nlohmann::json>
    newSession(const std::string &userId, const std::string &method,
               const std::optional<std::string> &passwordHash = std::nullopt);
    nlohmann::json sessionJson(const UserRecord &user, const std::string &sessionId,
                               const std::string &refreshToken, const std::string &method);
    void reached(std::string_view step) const;
    std::string baseUrl() const;
    std::string verifyLink(const std::string &token, const std::string &type,
                           const std::string &redirectTo) const;

    void signUp(const httplib::Request &request, httplib::Response &response);
    void token(const httplib::Request &request, httplib::Response &response);
    void passwordGrant(const nlohmann::json &body, httplib::Response &response);
    void refreshGrant(const nlohmann::json &body, httplib::Response &response);
    void getUser(const httplib::Request &request, httplib::Response &response);
    void updateUser(const httplib::Request &request, httplib::Response &response);
    void logout(const httplib::Request &request, httplib::Response &response);
    void recover(const httplib::Request &request, httplib::Response &response);
    void authorize(const httplib::Request &request, httplib::Response &response);
    void providerCallback(const httplib::Request &request, httplib::Response &response);
    void verify(const httplib::Request &request, httplib::Response &response);
    void uploadObject(const httplib::Request &request, httplib::Response &response, bool put);
    // `target` is "<bucket>/<name>"; `range` the Range header, empty for the whole object.
    void readPublicObject(const std::string &target, const std::string &range,
                          httplib::Response &response);
    void deleteAccount(const httplib::Request &request, httplib::Response &response);

    ServerConfig m_config;
    crypto::PasswordHasher m_hasher;
    Jwt m_jwt;
    AccountStore m_store;
    Outbox m_outbox;
    SignInLimiter m_limiter;
    std::unique_ptr<ReleaseFeed> m_releases;
    std::filesystem::path m_blobDir;
    HttpServer m_server;
    int m_port = -1;
};

} // namespace tavro::cloud
