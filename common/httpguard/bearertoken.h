#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace tavro {

// The token of an Authorization header's "Bearer" scheme (the scheme in any case), without
// trailing blanks; empty when the header holds no such token. Both servers read callers' tokens
// through this one reading.
inline std::string bearerToken(std::string_view header)
{
    constexpr std::string_view prefix = "Bearer ";
    if (header.size() <= prefix.size())
        return {};
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(header[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return {};
    }
    std::string token(header.substr(prefix.size()));
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
        token.pop_back();
    return token;
}

} // namespace tavro
