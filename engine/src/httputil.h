#pragma once

#include "refusal.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Largest audio file the engine accepts in an upload.
inline constexpr std::size_t kMaxUploadBytes = 50u * 1024u * 1024u;
// A whole request may exceed the largest file by its form fields and part headers.
inline constexpr std::size_t kMaxRequestBytes = kMaxUploadBytes + 1024u * 1024u;
// Largest JSON body; anything bigger is refused before parsing.
inline constexpr std::size_t kMaxJsonBytes = 1u * 1024u * 1024u;

// Deepest nesting of arrays and objects accepted in any JSON text. Real requests
// and records nest two or three levels; the limit keeps the recursive parts of the
// JSON library (copying, comparing, writing) far from the end of the stack.
inline constexpr int kMaxJsonDepth = 32;

// Status for "the engine could not write its data" (read-only or full disk):
// one answer for every store, distinct from a refused request.
inline constexpr int kStatusNotSaved = 507;

// Refusing a request: route code throws it (refuse() does), code below the routes hands it
// back; the server answers it in one place (answerRefusal).
using tavro::Refusal;

// Refuses the request being served with `status` and the `detail` the answer carries.
[[noreturn]] void refuse(int status, std::string detail);
// The engine's answer to a refusal: {"detail": ...} with its status, the code (when there is
// one) before the words ("AUTH_REQUIRED: ..."), which is how the application tells kinds apart.
void answerRefusal(httplib::Response &res, const Refusal &refusal);

// True when `text` nests arrays/objects deeper than `maxDepth`. A linear scan of the
// raw text (strings skipped), so it is safe to run before any parser.
bool jsonTooDeep(std::string_view text, int maxDepth = kMaxJsonDepth);
// Parses JSON text that is not too deep; a discarded value when it is malformed or
// too deep. Never throws.
nlohmann::json parseJsonText(std::string_view text);
// JSON text of `value` that never throws: invalid UTF-8 is replaced.
std::string dumpJson(const nlohmann::json &value, int indent = -1);

// Answers `body` as JSON with status 200 (or `status`).
void sendJson(httplib::Response &res, const nlohmann::json &body, int status = 200);

// The request body as a JSON object, refused with 400 (malformed, too deeply nested, not an
// object) or 413 (too large). A body of nothing but blanks counts as an empty object.
nlohmann::json jsonBody(const httplib::Request &req);
// The same for a body of any JSON type (e.g. a list); an empty body is malformed.
nlohmann::json jsonValueBody(const httplib::Request &req);

// Reads an optional typed member, refused with 400 when it is present with the wrong type.
// `out` keeps its value when the member is missing or null.
void readMember(const nlohmann::json &body, const char *key, std::string &out);
void readMember(const nlohmann::json &body, const char *key, double &out);
void readMember(const nlohmann::json &body, const char *key, bool &out);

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

struct ByteRange
{
    std::uint64_t first = 0;
    std::uint64_t last = 0; // inclusive
};

enum class RangeAnswer { Whole, Partial, Unsatisfiable };

// Reads the request's "Range: bytes=a-b, c-, -n" against a file of `size` bytes through the
// servers' one reading of the header (tavro::http::answerByteRange); an If-Range the engine
// cannot check is answered with the whole file, as a server may always do. `out` is set only
// for Partial.
RangeAnswer resolveRange(const httplib::Request &req, std::uint64_t size, ByteRange &out);

// Serves a file from disk as `type`, streamed in blocks. A single byte range (or
// ranges that merge into one) is answered with 206; a range that lies wholly past
// the end with 416; a longer list of ranges, or ranges that stay apart, get the whole
// file with 200, which a client must accept. Answers 404 when the file cannot be read.
void serveFile(const httplib::Request &req, httplib::Response &res,
               const std::filesystem::path &file, const std::string &type);

// True when `text` holds an ASCII control character (NUL, ESC, DEL, ...) or is not
// valid UTF-8: such names show up garbled or act on the terminal that prints them.
bool hasControlOrInvalidText(std::string_view text);
// The same, and also characters that make a name read as something else: direction
// overrides, embeddings, isolates and marks ("\u202egnp.exe" shows as "exe.png"), and
// characters that take no room (zero-width spaces and joiners, the byte order mark), with
// which two names that look alike differ. For names people read: voices, display names.
bool hasUnshowableText(std::string_view text);

// The bearer token of the Authorization header, or empty.
std::string bearerToken(const httplib::Request &req);

// Human-readable size, e.g. "2.1 MB".
std::string humanSize(double bytes);
