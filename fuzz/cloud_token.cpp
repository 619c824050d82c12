// Access tokens the cloud service is shown: the raw text as a bearer token carries it, and,
// to reach the checks behind the signature, a header and claims of the input's choosing
// signed with the service's own secret.
#include "crypto.h"
#include "fuzzsupport.h"
#include "jwt.h"

#include <fuzzer/FuzzedDataProvider.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace tavro::cloud;
    static const std::string secret = "fuzz-secret-fuzz-secret-fuzz-secret";
    static const Jwt jwt(secret);
    constexpr std::int64_t now = 1700000000;
    FuzzedDataProvider in(data, size);
    std::string token;
    if (in.ConsumeBool()) {
        token = in.ConsumeRemainingBytesAsString();
    } else {
        const std::string header = in.ConsumeRandomLengthString(128);
        const std::string claims = in.ConsumeRemainingBytesAsString();
        const std::string signingInput =
            crypto::base64UrlEncode(header) + "." + crypto::base64UrlEncode(claims);
        token =
            signingInput + "." + crypto::base64UrlEncode(crypto::hmacSha256(secret, signingInput));
    }
    const auto result = jwt.verify(token, now);
    if (result.claims) {
        // What the callers then read without checking again.
        FUZZ_CHECK(result.claims->is_object());
        FUZZ_CHECK(result.claims->at("sub").is_string());
        FUZZ_CHECK(result.claims->at("session_id").is_string());
        FUZZ_CHECK(result.claims->at("exp").get<std::int64_t>() > now);
        // A token the service signs for those claims is taken again.
        FUZZ_CHECK(jwt.verify(jwt.sign(*result.claims), now).claims.has_value());
    } else {
        (void)Jwt::describe(result.failure);
    }
    (void)crypto::base64UrlDecode(token);
    return 0;
}
