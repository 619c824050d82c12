#pragma once

#include "jsonbody.h"
#include "refusal.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::cloud {

// Largest JSON body of the auth and function routes.
constexpr std::size_t kMaxAuthBody = 64 * 1024;
constexpr std::size_t kMaxMetadataBytes = 16 * 1024;
constexpr std::size_t kMinPasswordLength = 6;
constexpr std::size_t kMaxPasswordLength = 1024;

// How the auth and function routes take a JSON body: an object of at most kMaxAuthBody bytes
// (an empty body counts as {}); anything else is one refusal, "bad_json".
const tavro::http::JsonBodyRules &jsonBodyRules();

// A request's JSON object, or the refusal of it. Never throws.
tavro::Outcome<nlohmann::json> readJsonObject(std::string_view body);

// The member `name` when it is a string, else empty.
std::string stringField(const nlohmann::json &body, const char *name);

// Trimmed and lower-cased, or nullopt when it is not a plausible address.
std::optional<std::string> normaliseEmail(std::string email);

// The hosted service's message for a password it will not take, or empty.
std::string passwordProblem(const std::string &password);

// The metadata object under `name` ({} when absent or null), or nullopt when it is not an
// object or is too large.
std::optional<nlohmann::json> metadataField(const nlohmann::json &body, const char *name);

} // namespace tavro::cloud
