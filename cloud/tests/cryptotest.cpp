/*
 * Unit-tests the crypto helpers and Jwt directly, without starting a service. Base64url must
 * round-trip random data of every length below 40 and reject other spellings. Jwt must accept only
 * tokens it signed itself, reporting a distinct Failure for each way a token can be wrong.
 * PasswordHasher must accept only the right password against an intact stored hash, which carries
 * its own salt and iteration count.
 */
#include "crypto.h"
#include "jwt.h"

#include <gtest/gtest.h>

#include <ctime>

using namespace tavro::cloud;
using nlohmann::json;

namespace {

const std::string kSecret = "a-test-signing-secret-of-enough-length-0123";

// Claims of a valid session expiring at exp, with iat set 60 seconds earlier.
json claimsFor(std::int64_t exp)
{
    return {{"sub", "user-1"}, {"aud", "authenticated"}, {"role", "authenticated"},
            {"exp", exp},      {"iat", exp - 60},        {"session_id", "s-1"}};
}

// Returns the index-th dot-separated part of a token. For "h.p.s", part 1 is "p" and part 2 is
// "s"; the last part runs to the end of the string.
std::string part(const std::string &token, int index)
{
    std::size_t start = 0;
    for (int i = 0; i < index; ++i)
        start = token.find('.', start) + 1;
    return token.substr(start, token.find('.', start) - start);
}

} // namespace

TEST(Base64Url, RoundTripsEveryLengthAndRefusesOtherSpellings)
{
    // Lengths 0 to 39 cover every remainder modulo 3, so encodings ending in zero, one and two
    // partial groups are all round-tripped.
    for (std::size_t length = 0; length < 40; ++length) {
        const std::string data = crypto::randomBytes(length);
        const auto decoded = crypto::base64UrlDecode(crypto::base64UrlEncode(data));
        ASSERT_TRUE(decoded.has_value()) << length;
        EXPECT_EQ(*decoded, data) << length;
    }
    // These must be rejected: the standard alphabet's '+' and '/', '=' padding, a five-character
    // string that leaves one stray character, "AB", whose second character leaves non-zero bits
    // after its single byte, and a space.
    for (const char *bad : {"ab+c", "ab/c", "YQ==", "abcde", "AB", "a b"})
        EXPECT_FALSE(crypto::base64UrlDecode(bad).has_value()) << bad;
}

TEST(Jwt, AcceptsItsOwnTokensAndRefusesForgeries)
{
    const Jwt jwt(kSecret);
    const std::int64_t now = std::time(nullptr);
    const std::string good = jwt.sign(claimsFor(now + 60));
    const auto verified = jwt.verify(good, now);
    ASSERT_TRUE(verified.claims.has_value());
    EXPECT_EQ((*verified.claims)["sub"], "user-1");

    const std::string header = part(good, 0);
    const std::string signature = part(good, 2);
    json elevated = claimsFor(now + 60);
    elevated["sub"] = "someone-else";
    const std::string forgedPayload = crypto::base64UrlEncode(elevated.dump());
    const std::string noneHeader = crypto::base64UrlEncode(R"({"alg":"none","typ":"JWT"})");
    const std::string hs512Header = crypto::base64UrlEncode(R"({"alg":"HS512","typ":"JWT"})");
    json otherAudience = claimsFor(now + 60);
    otherAudience["aud"] = "anon";
    json noExpiry = claimsFor(now + 60);
    noExpiry.erase("exp");

    // Each case must fail with its own Failure. A real header and signature around another payload
    // fails the signature check. Headers naming "none" or HS512 fail the algorithm check. Expiry
    // equal to now, or missing entirely, counts as Expired.
    const struct
    {
        const char *name;
        std::string token;
        Jwt::Failure failure;
    } cases[] = {
        {"other secret",
         Jwt("another-secret-of-enough-length-0123456789").sign(claimsFor(now + 60)),
         Jwt::Failure::BadSignature},
        {"payload swapped", header + "." + forgedPayload + "." + signature,
         Jwt::Failure::BadSignature},
        {"alg none", noneHeader + "." + forgedPayload + ".", Jwt::Failure::BadAlgorithm},
        {"alg HS512", hs512Header + "." + part(good, 1) + "." + signature,
         Jwt::Failure::BadAlgorithm},
        {"signature cut", header + "." + part(good, 1) + "." + signature.substr(0, 20),
         Jwt::Failure::BadSignature},
        {"past exp", jwt.sign(claimsFor(now - 1)), Jwt::Failure::Expired},
        {"exp now", jwt.sign(claimsFor(now)), Jwt::Failure::Expired},
        {"no exp", jwt.sign(noExpiry), Jwt::Failure::Expired},
        {"other audience", jwt.sign(otherAudience), Jwt::Failure::BadAudience},
        {"four parts", good + ".x", Jwt::Failure::Malformed},
        {"not a token", "garbage", Jwt::Failure::Malformed},
        {"oversized", std::string(20000, 'a') + "." + part(good, 1) + "." + signature,
         Jwt::Failure::Malformed},
    };
    for (const auto &c : cases) {
        // Every case is checked at the same now that the expiries were built from, so "exp now"
        // sits exactly on the boundary.
        const auto result = jwt.verify(c.token, now);
        EXPECT_FALSE(result.claims.has_value()) << c.name;
        EXPECT_EQ(result.failure, c.failure) << c.name;
    }
}

TEST(PasswordHasher, VerifiesOnlyTheRightPasswordAgainstAnIntactHash)
{
    const crypto::PasswordHasher hasher(crypto::PasswordHasher::kMinimumIterations);
    const std::string stored = hasher.hash("correct horse");
    EXPECT_TRUE(stored.starts_with("pbkdf2-sha256$1000$"));
    EXPECT_NE(stored, hasher.hash("correct horse")) << "each hash has its own salt";
    EXPECT_TRUE(hasher.verify("correct horse", stored));
    EXPECT_FALSE(hasher.verify("correct horsf", stored));
    EXPECT_FALSE(hasher.verify("", stored));

    std::string lowered = stored;
    // Rewrites the stored count from 1000 to 1 and leaves the salt and hash as they were.
    lowered.replace(lowered.find("$1000$"), 6, "$1$");
    EXPECT_FALSE(hasher.verify("correct horse", lowered)) << "iteration count below the minimum";
    EXPECT_FALSE(hasher.verify("correct horse", "plain"));
    EXPECT_FALSE(hasher.verify("correct horse", stored + "$extra"));
    // Constructing a hasher below the minimum count throws, just as verify refuses a stored count
    // below it.
    EXPECT_THROW(crypto::PasswordHasher(10), std::invalid_argument);

    // A hash made with another count still verifies: the count travels with it.
    EXPECT_TRUE(crypto::PasswordHasher(5000).verify("correct horse", stored));
}
