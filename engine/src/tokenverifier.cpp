/*
 * Works out who a bearer token belongs to by asking the cloud account service at
 * <base>/auth/v1/user, and remembers valid answers in a map keyed by the token's SHA-256 hex.
 * verify first prunes expired entries and serves a cached answer only for Check::Cached. Otherwise
 * it calls ask, then, under the same mutex, either remembers the result or, on Invalid, evicts
 * every entry the refusal touches. readTokenClaims supplies subject, session and expiry from the
 * unchecked payload, so remember can cap a lifetime and eviction can reach sibling tokens.
 */
#include "tokenverifier.h"

#include "refusal.h"

#include "httputil.h"
#include "models/sha256.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <string_view>

std::string AuthResult::detail() const
{
    switch (status) {
    case Status::Valid:
        return {};
    case Status::Missing:
        return "AUTH_REQUIRED: Sign in to generate speech";
    case Status::Invalid:
        return accountGone ? "AUTH_REQUIRED: This account no longer exists"
                           : "AUTH_REQUIRED: Your session has expired, please sign in again";
    case Status::Timeout:
        return "NETWORK_TIMEOUT: The account service did not answer in time";
    case Status::Unavailable:
        return "AUTH_REQUIRED: The account service is not configured or could not be reached";
    }
    return {};
}

int AuthResult::httpStatus() const
{
    switch (status) {
    case Status::Valid:
        return 200;
    case Status::Timeout:
        return 504;
    case Status::Unavailable:
        return 503;
    // Missing and Invalid both end up here, as 401.
    default:
        return 401;
    }
}

const AuthResult &AuthResult::orRefuse() const
{
    // Throwing lets a caller write verify(token).orRefuse() and go on with a result that is known
    // to be valid.
    if (!ok())
        throw tavro::Refusal{httpStatus(), {}, detail()};
    return *this;
}

TokenVerifier::TokenVerifier(std::string cloudUrl, std::string anonKey,
                             std::chrono::milliseconds timeout, std::chrono::seconds cacheFor)
    : m_cloudUrl(std::move(cloudUrl)), m_anonKey(std::move(anonKey)), m_timeout(timeout),
      m_cacheFor(cacheFor)
{
    while (!m_cloudUrl.empty() && m_cloudUrl.back() == '/')
        m_cloudUrl.pop_back();
}

namespace {

// Splits "scheme://host[:port][/base]" into the client origin and the base path.
bool splitUrl(const std::string &url, std::string &origin, std::string &basePath)
{
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos)
        return false;
    const std::string scheme = url.substr(0, schemeEnd);
    if (scheme != "http" && scheme != "https")
        return false;
    const auto pathStart = url.find('/', schemeEnd + 3);
    origin = url.substr(0, pathStart);
    basePath = pathStart == std::string::npos ? std::string() : url.substr(pathStart);
    return origin.size() > schemeEnd + 3;
}

} // namespace

namespace {

// Base64url (RFC 4648 section 5), padding optional; nullopt on any other character.
std::optional<std::string> decodeBase64Url(std::string_view text)
{
    // Padding carries no data, so it is dropped first; both alphabets are taken, '-' or '+' as 62
    // and '_' or '/' as 63.
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        int v = -1;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '-' || c == '+')
            v = 62;
        else if (c == '_' || c == '/')
            v = 63;
        if (v < 0)
            return std::nullopt;
        // Six bits go in per character and a byte comes out whenever eight are pending: "TWE"
        // yields 'M' after 12 bits and 'a' after 18, and the 2 bits left over are dropped.
        bits = (bits << 6) | uint32_t(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(char((bits >> count) & 0xff));
        }
    }
    return out;
}

} // namespace

std::optional<TokenClaims> readTokenClaims(const std::string &token)
{
    // Only the text between the first two dots, the payload, is decoded; a token with fewer than
    // two dots is refused.
    const auto first = token.find('.');
    const auto second = first == std::string::npos ? first : token.find('.', first + 1);
    // Tokens over 16384 bytes are refused before any decoding or parsing.
    if (second == std::string::npos || token.size() > 16384)
        return std::nullopt;
    const auto payload =
        decodeBase64Url(std::string_view(token).substr(first + 1, second - first - 1));
    if (!payload)
        return std::nullopt;
    const auto claims = parseJsonText(*payload);
    if (!claims.is_object())
        return std::nullopt;
    TokenClaims out;
    // A missing or non-string claim leaves its field empty rather than failing the whole read.
    if (auto sub = claims.find("sub"); sub != claims.end() && sub->is_string())
        out.subject = sub->get<std::string>();
    if (auto sid = claims.find("session_id"); sid != claims.end() && sid->is_string())
        out.sessionId = sid->get<std::string>();
    if (auto exp = claims.find("exp"); exp != claims.end() && exp->is_number()) {
        const double seconds = exp->get<double>();
        // Beyond any real expiry: read as "no end given" rather than overflowing.
        if (std::isfinite(seconds) && seconds > 0 && seconds < 1e11)
            out.expires = std::chrono::system_clock::time_point(
                std::chrono::seconds(static_cast<int64_t>(seconds)));
    }
    return out;
}

AuthResult TokenVerifier::verify(const std::string &token, Check check)
{
    // An empty token reaches neither the cache nor the service.
    if (token.empty())
        return {}; // Missing
    const std::string key = Sha256::hex(token);
    {
        std::lock_guard lock(m_mutex);
        const auto now = std::chrono::steady_clock::now();
        // Expired entries are pruned on every call, under the lock, even when check is Fresh;
        // Fresh only skips the hit.
        for (auto it = m_cache.begin(); it != m_cache.end();)
            it = it->second.expires <= now ? m_cache.erase(it) : std::next(it);
        if (auto it = m_cache.find(key); it != m_cache.end() && check == Check::Cached)
            return it->second.result;
    }
    const auto claims = readTokenClaims(token);
    // The service is asked outside the lock, so a slow answer does not hold up other callers.
    AuthResult result = ask(token);
    // Naming the deleted account needs the token's subject; without one, accountGone is cleared
    // and eviction reaches only this token and its session.
    if (result.accountGone) {
        if (claims && !claims->subject.empty())
            result.userId = claims->subject;
        else
            result.accountGone = false;
    }
    std::lock_guard lock(m_mutex);
    // Only Valid results are remembered; Timeout and Unavailable leave the cache as it was.
    if (result.ok()) {
        remember(key, result, claims);
    } else if (result.status == AuthResult::Status::Invalid) {
        // What the service refuses now, nothing remembered may still let through: not
        // this token, not the other tokens of its session (signed out), nor of its
        // account (deleted).
        for (auto it = m_cache.begin(); it != m_cache.end();) {
            // For example, a user_not_found answer for subject "u1" drops every entry whose userId
            // is "u1", and any refused token drops the entries stored under its session_id.
            const bool drop =
                it->first == key ||
                (result.accountGone && it->second.result.userId == result.userId) ||
                (claims && !claims->sessionId.empty() && it->second.sessionId == claims->sessionId);
            it = drop ? m_cache.erase(it) : std::next(it);
        }
    }
    return result;
}

void TokenVerifier::remember(const std::string &key, const AuthResult &result,
                             const std::optional<TokenClaims> &claims)
{
    auto lifetime = std::chrono::duration_cast<std::chrono::steady_clock::duration>(m_cacheFor);
    if (claims && claims->expires) {
        // Never past the token's own expiry: an expired token is refused at once.
        const auto left = *claims->expires - std::chrono::system_clock::now();
        // A token already past its exp is not remembered at all.
        if (left <= std::chrono::system_clock::duration::zero())
            return;
        // The wall-clock time left becomes a steady-clock span: a token with 20 s left is cached
        // for 20 s, not 60.
        lifetime = std::min(lifetime,
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
    }
    // An entry already stored under the same key is replaced, with a new expiry.
    m_cache[key] = Cached{result, claims ? claims->sessionId : std::string(),
                          std::chrono::steady_clock::now() + lifetime};
}

AuthResult TokenVerifier::ask(const std::string &token)
{
    AuthResult result;
    std::string origin, basePath;
    // A URL that is not http or https, or has no host, counts as the service not being configured.
    if (!splitUrl(m_cloudUrl, origin, basePath)) {
        result.status = AuthResult::Status::Unavailable;
        return result;
    }
    httplib::Client client(origin);
    // The timeout is split into whole seconds plus the rest in microseconds, as httplib's setters
    // take it: 2500 ms gives 2 s and 500000 µs.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(m_timeout);
    const auto usecs = std::chrono::duration_cast<std::chrono::microseconds>(m_timeout - secs);
    client.set_connection_timeout(secs.count(), usecs.count());
    client.set_read_timeout(secs.count(), usecs.count());
    client.set_write_timeout(secs.count(), usecs.count());
    httplib::Headers headers{{"apikey", m_anonKey}, {"Authorization", "Bearer " + token}};
    auto res = client.Get((basePath + "/auth/v1/user").c_str(), headers);
    if (!res) {
        const auto err = res.error();
        // Read, write and connection timeouts count as Timeout (504); every other transport error
        // counts as Unavailable (503).
        result.status = (err == httplib::Error::Read || err == httplib::Error::Write ||
                         err == httplib::Error::ConnectionTimeout)
                            ? AuthResult::Status::Timeout
                            : AuthResult::Status::Unavailable;
        std::cerr << "auth: account service unreachable (" << httplib::to_string(err) << ")\n";
        return result;
    }
    if (res->status == 401 || res->status == 403) {
        result.status = AuthResult::Status::Invalid;
        // The service checks a token's signature and expiry before it looks for the
        // account, so this answer vouches for the token and says its account is gone.
        const auto body = parseJsonText(res->body);
        // A body that is not a JSON object, or has another error_code, leaves accountGone false: a
        // plain bad or expired session.
        result.accountGone = body.is_object() && body.contains("error_code") &&
                             body["error_code"] == "user_not_found";
        return result;
    }
    // Any other status, such as 500, is put down to the service rather than the token.
    if (res->status != 200) {
        std::cerr << "auth: account service answered " << res->status << '\n';
        result.status = AuthResult::Status::Unavailable;
        return result;
    }
    const auto user = parseJsonText(res->body);
    // A 200 answer without a string id cannot name a user, so the token is treated as refused.
    if (!user.is_object() || !user.contains("id") || !user["id"].is_string()) {
        result.status = AuthResult::Status::Invalid;
        return result;
    }
    result.status = AuthResult::Status::Valid;
    result.userId = user["id"].get<std::string>();
    if (auto e = user.find("email"); e != user.end() && e->is_string())
        result.email = e->get<std::string>();
    return result;
}

void TokenVerifier::forgetUser(const std::string &userId)
{
    std::lock_guard lock(m_mutex);
    // Matches on userId across every entry, whatever its token or session.
    for (auto it = m_cache.begin(); it != m_cache.end();)
        it = it->second.result.userId == userId ? m_cache.erase(it) : std::next(it);
}
