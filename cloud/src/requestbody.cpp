#include "requestbody.h"

#include "jsondepth.h"

#include <algorithm>

namespace tavro::cloud {

using nlohmann::json;

namespace {

bool isEmailCharacter(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f &&
           std::string_view("\"(),:;<>@[\\]").find(c) == std::string_view::npos;
}

} // namespace

const tavro::http::JsonBodyRules &jsonBodyRules()
{
    static const tavro::Refusal malformed{400, "bad_json", "Could not parse request body as JSON"};
    static const tavro::http::JsonBodyRules rules{
        .maxBytes = kMaxAuthBody,
        .maxDepth = kMaxJsonDepth,
        .empty = tavro::http::JsonBodyRules::Empty::Object,
        .objectOnly = true,
        .tooLarge = {413, "request_too_large", "Request body is too large"},
        .tooDeep = malformed,
        .malformed = malformed,
        .notObject = malformed};
    return rules;
}

tavro::Outcome<json> readJsonObject(std::string_view body)
{
    return tavro::http::parseJsonBody(body, jsonBodyRules());
}

std::string stringField(const json &body, const char *name)
{
    const auto it = body.find(name);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> normaliseEmail(std::string email)
{
    const auto first = email.find_first_not_of(" \t");
    const auto last = email.find_last_not_of(" \t");
    if (first == std::string::npos)
        return std::nullopt;
    email = email.substr(first, last - first + 1);
    std::transform(email.begin(), email.end(), email.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    const auto at = email.find('@');
    if (email.size() > 255 || at == std::string::npos || at == 0 || at > 64 ||
        email.find('@', at + 1) != std::string::npos) {
        return std::nullopt;
    }
    const std::string local = email.substr(0, at);
    const std::string domain = email.substr(at + 1);
    if (!std::all_of(local.begin(), local.end(), isEmailCharacter))
        return std::nullopt;
    if (domain.empty() || domain.find('.') == std::string::npos || domain.front() == '.' ||
        domain.back() == '.' || domain.front() == '-' || domain.find("..") != std::string::npos) {
        return std::nullopt;
    }
    const bool domainCharacters = std::all_of(domain.begin(), domain.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
    return domainCharacters ? std::optional(email) : std::nullopt;
}

std::string passwordProblem(const std::string &password)
{
    if (password.size() < kMinPasswordLength)
        return "Password should be at least " + std::to_string(kMinPasswordLength) + " characters.";
    if (password.size() > kMaxPasswordLength)
        return "Password cannot be longer than " + std::to_string(kMaxPasswordLength) +
               " characters.";
    return {};
}

std::optional<json> metadataField(const json &body, const char *name)
{
    const auto it = body.find(name);
    if (it == body.end() || it->is_null())
        return json::object();
    if (!it->is_object() || it->dump().size() > kMaxMetadataBytes)
        return std::nullopt;
    return *it;
}

} // namespace tavro::cloud
