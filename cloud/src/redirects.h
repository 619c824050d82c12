#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::cloud {

// Sign-in tokens only ever go to the application's own scheme or under one of the addresses
// in `allowed`: any other target would hand them to whoever owns it, and on loopback that is
// any local process that binds the port first.
bool isAllowedRedirect(std::string_view url, const std::vector<std::string> &allowed);

// Whether `url` may be given as an allowed address: http:// or https://, with a host, without
// user info, a fragment or characters a browser reads differently.
bool isValidRedirectEntry(std::string_view url);

// Percent-encodes everything outside the unreserved set, for query and fragment values.
std::string urlEncode(std::string_view text);
std::string htmlEscape(std::string_view text);

using UrlParams = std::vector<std::pair<std::string, std::string>>;
std::string encodeParams(const UrlParams &params);

} // namespace tavro::cloud
