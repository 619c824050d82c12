#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

struct AuthResult
{
    enum class Status { Valid, Missing, Invalid, Timeout, Unavailable };
    Status status = Status::Missing;
    std::string userId;
    std::string email;
    // Invalid because the account service vouched for the token's signature and found
    // its account deleted; `userId` then names that account (the token's subject).
    bool accountGone = false;

    bool ok() const { return status == Status::Valid; }
    // The text an error response carries ("AUTH_REQUIRED: ..." or "... NETWORK_TIMEOUT ...").
    std::string detail() const;
    // The HTTP status that fits a refusal.
    int httpStatus() const;
    // This result when the token is valid; otherwise the request is refused with its status
    // and detail.
    const AuthResult &orRefuse() const;
};

// The claims of a JSON Web Token, read without checking its signature (only the
// account service can): for facts about a token the service has just vouched for.
// nullopt when the token is not a JWT with a JSON object as its payload.
struct TokenClaims
{
    std::string subject;
    std::string sessionId;
    std::optional<std::chrono::system_clock::time_point> expires;
};
std::optional<TokenClaims> readTokenClaims(const std::string &token);

// Asks the cloud account service who a bearer token belongs to. Valid answers are
// cached briefly under a hash of the token, never past the token's own expiry; the
// token itself is never stored or logged.
class TokenVerifier
{
public:
    // Cached: an answer remembered for the token may serve. Fresh: the account service
    // is asked in any case (before an act that cannot be undone, such as starting a
    // counted generation), so a sign-out or a deleted account shows at once.
    enum class Check { Cached, Fresh };

    TokenVerifier(std::string cloudUrl, std::string anonKey,
                  std::chrono::milliseconds timeout = std::chrono::seconds(4),
                  std::chrono::seconds cacheFor = std::chrono::seconds(60));

    AuthResult verify(const std::string &token, Check check = Check::Cached);
    // Drops the remembered answers for a user (whose account is gone).
    void forgetUser(const std::string &userId);
    void setTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }

private:
    AuthResult ask(const std::string &token);
    void remember(const std::string &key, const AuthResult &result,
                  const std::optional<TokenClaims> &claims);

    std::string m_cloudUrl;
    std::string m_anonKey;
    std::chrono::milliseconds m_timeout;
    std::chrono::seconds m_cacheFor;

    struct Cached
    {
        AuthResult result;
        std::string sessionId;
        std::chrono::steady_clock::time_point expires;
    };
    std::mutex m_mutex;
    std::map<std::string, Cached> m_cache;
};
