#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

struct AuthResult
{
    enum class Status { Valid, Missing, Invalid, Timeout, Unavailable };
    Status status = Status::Missing;
    std::string userId;
    std::string email;

    bool ok() const { return status == Status::Valid; }
    // The text an error response carries ("AUTH_REQUIRED: ..." or "... NETWORK_TIMEOUT ...").
    std::string detail() const;
    // The HTTP status that fits a refusal.
    int httpStatus() const;
};

// Asks the cloud account service who a bearer token belongs to. Valid answers are
// cached briefly under a hash of the token; the token itself is never stored or logged.
class TokenVerifier
{
public:
    TokenVerifier(std::string cloudUrl, std::string anonKey,
                  std::chrono::milliseconds timeout = std::chrono::seconds(4),
                  std::chrono::seconds cacheFor = std::chrono::seconds(60));

    AuthResult verify(const std::string &token);
    // Drops the remembered answers for a user (whose account is gone).
    void forgetUser(const std::string &userId);
    void setTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }

private:
    std::string m_cloudUrl;
    std::string m_anonKey;
    std::chrono::milliseconds m_timeout;
    std::chrono::seconds m_cacheFor;

    struct Cached
    {
        AuthResult result;
        std::chrono::steady_clock::time_point expires;
    };
    std::mutex m_mutex;
    std::map<std::string, Cached> m_cache;
};
