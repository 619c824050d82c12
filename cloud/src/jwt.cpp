/*
 * Issues and checks HS256 tokens. sign base64url-encodes a fixed header and the claims, then
 * appends an HMAC-SHA256 of both, keyed by the secret. verify takes a token apart in the reverse
 * order and stops at the first check that fails. It reports that check through Result, whose
 * failure stays Malformed for structural faults. describe turns a failure into a message.
 */
#include "jwt.h"

#include "crypto.h"
#include "jsondepth.h"

namespace tavro::cloud {

namespace {

// Tokens longer than this are refused before any decoding or hashing.
constexpr std::size_t kMaxTokenLength = 16 * 1024;

// Base64url-decodes one token part and parses it only if its nesting stays within the service
// limit. Parsing runs without exceptions, so bad base64, bad JSON or a non-object all give
// nullopt.
std::optional<nlohmann::json> decodeJsonObject(std::string_view part)
{
    const auto raw = crypto::base64UrlDecode(part);
    if (!raw || !nestingWithin(*raw))
        return std::nullopt;
    auto value = nlohmann::json::parse(*raw, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    return value;
}

} // namespace

Jwt::Jwt(std::string secret) : m_secret(std::move(secret)) {}

std::string Jwt::sign(const nlohmann::json &claims) const
{
    // Built once, since the header never changes.
    static const std::string kHeader = crypto::base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
    const std::string signingInput = kHeader + "." + crypto::base64UrlEncode(claims.dump());
    return signingInput + "." + crypto::base64UrlEncode(crypto::hmacSha256(m_secret, signingInput));
}

Jwt::Result Jwt::verify(std::string_view token, std::int64_t nowSeconds) const
{
    Result result;
    if (token.size() > kMaxTokenLength)
        return result;
    // Exactly two dots are allowed: for "h.p.s" firstDot is 1 and secondDot is 3. "h.p" has no
    // second dot and "h.p.s.x" has a third, so both stay Malformed.
    const auto firstDot = token.find('.');
    const auto secondDot =
        firstDot == std::string_view::npos ? firstDot : token.find('.', firstDot + 1);
    if (secondDot == std::string_view::npos || token.find('.', secondDot + 1) != token.npos)
        return result;

    const auto header = decodeJsonObject(token.substr(0, firstDot));
    if (!header)
        return result;
    // Only the one algorithm we sign with: never "none", never a key chosen by the token.
    const auto alg = header->find("alg");
    if (alg == header->end() || !alg->is_string() || *alg != "HS256") {
        result.failure = Failure::BadAlgorithm;
        return result;
    }

    // The signature covers the raw text of the first two parts, so the payload is decoded only
    // after the signature matches.
    const auto signature = crypto::base64UrlDecode(token.substr(secondDot + 1));
    const auto expected = crypto::hmacSha256(m_secret, token.substr(0, secondDot));
    if (!signature || !crypto::constantTimeEquals(*signature, expected)) {
        result.failure = Failure::BadSignature;
        return result;
    }

    auto claims = decodeJsonObject(token.substr(firstDot + 1, secondDot - firstDot - 1));
    if (!claims)
        return result;
    const auto exp = claims->find("exp");
    // exp must be an integer strictly later than now: with exp 1000 and now 1000 the token is
    // already Expired.
    if (exp == claims->end() || !exp->is_number_integer() ||
        exp->get<std::int64_t>() <= nowSeconds) {
        result.failure = Failure::Expired;
        return result;
    }
    const auto aud = claims->find("aud");
    if (aud == claims->end() || *aud != "authenticated") {
        result.failure = Failure::BadAudience;
        return result;
    }
    for (const char *name : {"sub", "session_id"}) {
        const auto claim = claims->find(name);
        if (claim == claims->end() || !claim->is_string() ||
            claim->get_ref<const std::string &>().empty()) {
            result.failure = Failure::BadClaims;
            return result;
        }
    }
    result.claims = std::move(claims);
    return result;
}

const char *Jwt::describe(Failure failure)
{
    switch (failure) {
    case Failure::Malformed:
        return "token is malformed";
    case Failure::BadAlgorithm:
        return "signing method is not allowed";
    case Failure::BadSignature:
        return "signature is invalid";
    case Failure::Expired:
        return "token has invalid claims: token is expired";
    case Failure::BadAudience:
        return "token has invalid claims: token has invalid audience";
    case Failure::BadClaims:
        return "token has invalid claims: sub and session_id must be strings";
    }
    // Reached only for a value outside the enumeration.
    return "token is invalid";
}

} // namespace tavro::cloud
