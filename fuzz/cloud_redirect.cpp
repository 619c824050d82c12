// Where the cloud service sends sign-in tokens: the redirect_to of a sign-up, magic link or
// recovery request against the allowed addresses, and the addresses given to allow.
#include "fuzzsupport.h"
#include "redirects.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    using namespace tavro::cloud;
    static const std::vector<std::string> allowed = {"http://127.0.0.1:3000/auth",
                                                     "https://app.example.test/"};
    const std::string_view url = fuzz::text(data, size);
    if (isAllowedRedirect(url, allowed)) {
        // Tokens go only to the application's scheme or under an allowed address.
        bool underAllowed = url.starts_with("tavrospeech:");
        for (const auto &prefix : allowed)
            underAllowed = underAllowed ||
                           url.starts_with(std::string_view(prefix).substr(0, prefix.find('/', 8)));
        FUZZ_CHECK(underAllowed);
    }
    if (isValidRedirectEntry(url))
        FUZZ_CHECK(url.starts_with("http://") || url.starts_with("https://"));
    const std::string encoded = urlEncode(url);
    FUZZ_CHECK(encoded.find_first_of("&#=?/ ") == std::string::npos);
    const std::string escaped = htmlEscape(url);
    FUZZ_CHECK(escaped.find_first_of("<>\"") == std::string::npos);
    (void)encodeParams({{std::string(url), std::string(url)}});
    return 0;
}
