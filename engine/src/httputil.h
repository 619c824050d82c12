#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

// Largest audio file the engine accepts in an upload.
inline constexpr std::size_t kMaxUploadBytes = 50u * 1024u * 1024u;
// A whole request may exceed the largest file by its form fields and part headers.
inline constexpr std::size_t kMaxRequestBytes = kMaxUploadBytes + 1024u * 1024u;
// Largest JSON body; anything bigger is refused before parsing.
inline constexpr std::size_t kMaxJsonBytes = 1u * 1024u * 1024u;

// Answers {"detail": detail} with `status`.
void sendDetail(httplib::Response &res, int status, const std::string &detail);
// Answers `body` as JSON with status 200 (or `status`).
void sendJson(httplib::Response &res, const nlohmann::json &body, int status = 200);

// Parses the request body as a JSON object. On failure answers 400 (malformed, not
// an object) or 413 (too large) and returns nullopt; the caller just returns.
// An empty body counts as an empty object.
std::optional<nlohmann::json> parseJsonBody(const httplib::Request &req, httplib::Response &res);

// Reads an optional typed member; answers 400 and returns false when it is present
// with the wrong type. `out` keeps its value when the member is missing or null.
bool readMember(const nlohmann::json &body, const char *key, std::string &out,
                httplib::Response &res);
bool readMember(const nlohmann::json &body, const char *key, double &out, httplib::Response &res);
bool readMember(const nlohmann::json &body, const char *key, bool &out, httplib::Response &res);

// The one guard for names that come from requests: answers folder/name only when
// `name` is a single plain path component (no separators, no "..", not absolute,
// no NUL) and, if it exists, does not resolve (through links) outside `folder`.
std::optional<std::filesystem::path> safeChildPath(const std::filesystem::path &folder,
                                                   const std::string &name);

// True when `path` resolves (through links) to somewhere inside `folder`.
bool isInsideFolder(const std::filesystem::path &folder, const std::filesystem::path &path);

// Multipart access: the named file part, or nullptr when missing.
const httplib::MultipartFormData *formFile(const httplib::Request &req, const std::string &name);
// The named text field of a multipart form, or nullopt.
std::optional<std::string> formField(const httplib::Request &req, const std::string &name);

// The bearer token of the Authorization header, or empty.
std::string bearerToken(const httplib::Request &req);

// Human-readable size, e.g. "2.1 MB".
std::string humanSize(double bytes);
