#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::cloud {

// Sign-in tokens only ever go to the application's own scheme or to a loopback address:
// any other target would hand them to whoever owns it.
bool isAllowedRedirect(std::string_view url);

// Percent-encodes everything outside the unreserved set, for query and fragment values.
std::string urlEncode(std::string_view text);
std::string htmlEscape(std::string_view text);

using UrlParams = std::vector<std::pair<std::string, std::string>>;
std::string encodeParams(const UrlParams &params);

} // namespace tavro::cloud
