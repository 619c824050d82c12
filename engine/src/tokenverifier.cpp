#include "tokenverifier.h"

#include "httputil.h"
#include "models/sha256.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <iostream>

std::string AuthResult::detail() const
{
    switch (status) {
    case Status::Valid:
        return {};
    case Status::Missing:
        return "AUTH_REQUIRED: Sign in to generate speech";
    case Status::Invalid:
        return "AUTH_REQUIRED: Your session has expired, please sign in again";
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
    default:
        return 401;
    }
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

AuthResult TokenVerifier::verify(const std::string &token)
{
    AuthResult result;
    if (token.empty())
        return result; // Missing
    const std::string key = Sha256::hex(token);
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_cache.begin(); it != m_cache.end();)
            it = it->second.expires <= now ? m_cache.erase(it) : std::next(it);
        if (auto it = m_cache.find(key); it != m_cache.end())
            return it->second.result;
    }

    std::string origin, basePath;
    if (!splitUrl(m_cloudUrl, origin, basePath)) {
        result.status = AuthResult::Status::Unavailable;
        return result;
    }
    httplib::Client client(origin);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(m_timeout);
    const auto usecs = std::chrono::duration_cast<std::chrono::microseconds>(m_timeout - secs);
    client.set_connection_timeout(secs.count(), usecs.count());
    client.set_read_timeout(secs.count(), usecs.count());
    client.set_write_timeout(secs.count(), usecs.count());
    httplib::Headers headers{{"apikey", m_anonKey}, {"Authorization", "Bearer " + token}};
    auto res = client.Get((basePath + "/auth/v1/user").c_str(), headers);
    if (!res) {
        const auto err = res.error();
        result.status = (err == httplib::Error::Read || err == httplib::Error::Write ||
                         err == httplib::Error::ConnectionTimeout)
                            ? AuthResult::Status::Timeout
                            : AuthResult::Status::Unavailable;
        std::cerr << "auth: account service unreachable (" << httplib::to_string(err) << ")\n";
        return result;
    }
    if (res->status == 401 || res->status == 403) {
        result.status = AuthResult::Status::Invalid;
        return result;
    }
    if (res->status != 200) {
        std::cerr << "auth: account service answered " << res->status << '\n';
        result.status = AuthResult::Status::Unavailable;
        return result;
    }
    const auto user = parseJsonText(res->body);
    if (!user.is_object() || !user.contains("id") || !user["id"].is_string()) {
        result.status = AuthResult::Status::Invalid;
        return result;
    }
    result.status = AuthResult::Status::Valid;
    result.userId = user["id"].get<std::string>();
    if (auto e = user.find("email"); e != user.end() && e->is_string())
        result.email = e->get<std::string>();
    std::lock_guard lock(m_mutex);
    m_cache[key] = Cached{result, now + m_cacheFor};
    return result;
}

void TokenVerifier::forgetUser(const std::string &userId)
{
    std::lock_guard lock(m_mutex);
    for (auto it = m_cache.begin(); it != m_cache.end();)
        it = it->second.result.userId == userId ? m_cache.erase(it) : std::next(it);
}
