#include "redirects.h"

#include <algorithm>

namespace tavro::cloud {

namespace {

constexpr std::size_t kMaxRedirectLength = 2048;

// Characters no address here needs: controls, spaces, backslashes (read as "/" by browsers)
// and a fragment of its own (the tokens' fragment goes there).
bool hasForbiddenCharacter(std::string_view url)
{
    return std::any_of(url.begin(), url.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u >= 0x7f || c == '\\' || c == '#';
    });
}

// Whether `url` lies under the allowed address `entry`: the same scheme and authority, and a
// path that is the entry's or continues it past a "/" or "?". Compared as text, so
// "http://127.0.0.1:5173@evil/" or ":51734" never pass for ":5173".
bool isUnder(std::string_view url, std::string_view entry)
{
    if (!url.starts_with(entry))
        return false;
    if (url.size() == entry.size() || entry.ends_with('/'))
        return true;
    const char next = url[entry.size()];
    return next == '/' || next == '?';
}

} // namespace

bool isValidRedirectEntry(std::string_view url)
{
    if (url.size() > kMaxRedirectLength || hasForbiddenCharacter(url))
        return false;
    std::string_view rest;
    if (url.starts_with("http://"))
        rest = url.substr(7);
    else if (url.starts_with("https://"))
        rest = url.substr(8);
    else
        return false;
    const auto authority = rest.substr(0, rest.find_first_of("/?"));
    return !authority.empty() && authority.find('@') == std::string_view::npos &&
           !authority.starts_with(':');
}

bool isAllowedRedirect(std::string_view url, const std::vector<std::string> &allowed)
{
    if (url.empty() || url.size() > kMaxRedirectLength || hasForbiddenCharacter(url))
        return false;
    constexpr std::string_view kAppScheme = "tavrospeech://";
    if (url.starts_with(kAppScheme))
        return url.size() > kAppScheme.size();
    return std::any_of(allowed.begin(), allowed.end(), [url](const std::string &entry) {
        return isValidRedirectEntry(entry) && isUnder(url, entry);
    });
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
