#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::cloud {

// HS256 JSON Web Tokens: the access tokens this service hands out and checks.
class Jwt
{
public:
    enum class Failure { Malformed, BadAlgorithm, BadSignature, Expired, BadAudience, BadClaims };

    struct Result
    {
        std::optional<nlohmann::json> claims;
        Failure failure = Failure::Malformed;
    };

    explicit Jwt(std::string secret);

    std::string sign(const nlohmann::json &claims) const;
    // Checks the header, the signature (in constant time), `exp` against now, `aud`, and that
    // `sub` and `session_id` are non-empty strings, so that callers may read them as such.
    Result verify(std::string_view token, std::int64_t nowSeconds) const;

    static const char *describe(Failure failure);

private:
    std::string m_secret;
};

} // namespace tavro::cloud
