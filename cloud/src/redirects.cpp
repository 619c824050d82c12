#include "redirects.h"

#include <algorithm>

namespace tavro::cloud {

namespace {

constexpr std::size_t kMaxRedirectLength = 2048;

bool isDigits(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isLoopbackAuthority(std::string_view authority)
{
    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return false;
        host = authority.substr(0, close + 1);
        const auto rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':'))
                return false;
            port = rest.substr(1);
            if (port.empty())
                return false;
        }
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (port.empty())
            return false;
    }
    if (!port.empty() && (!isDigits(port) || port.size() > 5 || std::stoi(std::string(port)) == 0 ||
                          std::stoi(std::string(port)) > 65535)) {
        return false;
    }
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

} // namespace

bool isAllowedRedirect(std::string_view url)
{
    if (url.empty() || url.size() > kMaxRedirectLength)
        return false;
    for (char c : url) {
        const auto u = static_cast<unsigned char>(c);
        // Controls, spaces, backslashes (read as "/" by browsers) and a fragment of its own
        // (the tokens' fragment goes there) are refused outright.
        if (u <= 0x20 || u >= 0x7f || c == '\\' || c == '#')
            return false;
    }
    constexpr std::string_view kAppScheme = "tavrospeech://";
    if (url.starts_with(kAppScheme))
        return url.size() > kAppScheme.size();
    constexpr std::string_view kHttp = "http://";
    if (!url.starts_with(kHttp))
        return false;
    const auto rest = url.substr(kHttp.size());
    const auto authority = rest.substr(0, rest.find_first_of("/?"));
    // "http://127.0.0.1@elsewhere/" names the host after the "@".
    if (authority.find('@') != std::string_view::npos)
        return false;
    return isLoopbackAuthority(authority);
}

std::string urlEncode(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0x0f];
        }
    }
    return out;
}

std::string htmlEscape(std::string_view text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string encodeParams(const UrlParams &params)
{
    std::string out;
    for (const auto &[key, value] : params) {
        if (!out.empty())
            out += '&';
        out += urlEncode(key) + "=" + urlEncode(value);
    }
    return out;
}

} // namespace tavro::cloud
