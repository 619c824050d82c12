/*
 * Helpers for the HTTP handlers: parsing and answering JSON, reading typed members of a request
 * body, keeping file names inside a folder, serving a file with byte ranges, checking UTF-8 text,
 * and sizes for people to read. Most failures end in refuse(), which throws a Refusal that
 * answerRefusal later turns into a status and a JSON {"detail": ...} body. serveFile uses
 * resolveRange to pick between a whole and a partial answer, and safeChildPath uses isInsideFolder
 * to check a name that already exists on disk.
 */
#include "httputil.h"

#include "bearertoken.h"
#include "byterange.h"
#include "jsonbody.h"
#include "jsonnesting.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

using nlohmann::json;

bool jsonTooDeep(std::string_view text, int maxDepth)
{
    return !tavro::jsonNestingWithin(text, maxDepth);
}

// The depth check comes before parsing, so an over-deep text is never parsed at all. Both that
// case and malformed text give a discarded value instead of throwing, because parse is called with
// exceptions off.
json parseJsonText(std::string_view text)
{
    if (jsonTooDeep(text))
        return json(json::value_t::discarded);
    return json::parse(text, nullptr, false);
}

std::string dumpJson(const json &value, int indent)
{
    // error_handler_t::replace writes invalid UTF-8 inside strings as U+FFFD, so dumping a value
    // built from client bytes cannot throw.
    return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

void refuse(int status, std::string detail)
{
    // The code is left empty, so answerRefusal sends the detail with no prefix.
    throw Refusal{status, {}, std::move(detail)};
}

void answerRefusal(httplib::Response &res, const Refusal &refusal)
{
    res.status = refusal.status;
    // With a code "quota" and message "Too many jobs", the detail is "quota: Too many jobs".
    const std::string detail =
        refusal.code.empty() ? refusal.message : refusal.code + ": " + refusal.message;
    res.set_content(dumpJson(json{{"detail", detail}}), "application/json");
}

void sendJson(httplib::Response &res, const json &body, int status)
{
    res.status = status;
    res.set_content(dumpJson(body), "application/json");
}

namespace {

tavro::http::JsonBodyRules bodyRules(tavro::http::JsonBodyRules::Empty empty, bool objectOnly)
{
    return {.maxBytes = kMaxJsonBytes,
            .maxDepth = kMaxJsonDepth,
            .empty = empty,
            .objectOnly = objectOnly,
            .tooLarge = {413, {}, "Request body too large"},
            .tooDeep = {400, {}, "The JSON body is nested too deeply"},
            .malformed = {400, {}, "Malformed JSON body"},
            .notObject = {400, {}, "JSON body must be an object"}};
}

} // namespace

json jsonBody(const httplib::Request &req)
{
    // Built once on first use. An empty body reads as {}, and any value that is not an object is
    // refused with 400.
    static const auto rules = bodyRules(tavro::http::JsonBodyRules::Empty::BlankObject, true);
    return tavro::http::readJsonBody(req.body, rules);
}

json jsonValueBody(const httplib::Request &req)
{
    // Unlike jsonBody, an empty body counts as malformed, and any JSON value (array, number, ...)
    // is accepted.
    static const auto rules = bodyRules(tavro::http::JsonBodyRules::Empty::Malformed, false);
    return tavro::http::readJsonBody(req.body, rules);
}

namespace {

template <typename Check, typename Get>
void readTyped(const json &body, const char *key, const char *what, Check check, Get get)
{
    // A missing or null member leaves `out` as it was, so the caller's default stands. A member of
    // the wrong type is refused with, say, "'speed' must be a number".
    auto it = body.find(key);
    if (it == body.end() || it->is_null())
        return;
    if (!check(*it))
        refuse(400, std::string("'") + key + "' must be " + what);
    get(*it);
}

} // namespace

void readMember(const json &body, const char *key, std::string &out)
{
    readTyped(
        body, key, "a string", [](const json &v) { return v.is_string(); },
        [&](const json &v) { out = v.get<std::string>(); });
}

void readMember(const json &body, const char *key, double &out)
{
    readTyped(
        body, key, "a number", [](const json &v) { return v.is_number(); },
        [&](const json &v) { out = v.get<double>(); });
}

void readMember(const json &body, const char *key, bool &out)
{
    readTyped(
        body, key, "true or false", [](const json &v) { return v.is_boolean(); },
        [&](const json &v) { out = v.get<bool>(); });
}

bool isInsideFolder(const std::filesystem::path &folder, const std::filesystem::path &path)
{
    std::error_code ec;
    // weakly_canonical resolves symlinks and ".." through the part of the path that exists, so a
    // link that points out of the folder shows up as outside.
    const auto base = std::filesystem::weakly_canonical(folder, ec);
    if (ec)
        return false;
    const auto target = std::filesystem::weakly_canonical(path, ec);
    if (ec)
        return false;
    auto b = base.begin();
    auto t = target.begin();
    // Compares whole path elements, not characters: for folder /data/out, /data/outer/x fails at
    // "outer", while /data/out/a.wav passes.
    for (; b != base.end(); ++b, ++t) {
        if (t == target.end() || *b != *t)
            return false;
    }
    return t != target.end(); // strictly below the folder, not the folder itself
}

std::optional<std::filesystem::path> safeChildPath(const std::filesystem::path &folder,
                                                   const std::string &name)
{
    // 255 is the usual limit on the length of one file name.
    if (name.empty() || name == "." || name == ".." || name.size() > 255)
        return std::nullopt;
    // The set is built with an explicit length of 4 so that it really contains NUL; a plain
    // literal would stop at it.
    if (name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos)
        return std::nullopt;
    const std::filesystem::path child = folder / name;
    std::error_code ec;
    // symlink_status also notices a dangling link. When nothing exists at the name, it is returned
    // unchecked: it has no separators, so it can only name an entry directly in the folder.
    if (std::filesystem::symlink_status(child, ec).type() !=
            std::filesystem::file_type::not_found &&
        !ec) {
        if (!isInsideFolder(folder, child))
            return std::nullopt;
    }
    return child;
}

const httplib::MultipartFormData *formFile(const httplib::Request &req, const std::string &name)
{
    auto it = req.files.find(name);
    return it == req.files.end() ? nullptr : &it->second;
}

std::optional<std::string> formField(const httplib::Request &req, const std::string &name)
{
    // Gives the content of the multipart part with this name, whether it was sent as a file or as
    // a plain field.
    auto it = req.files.find(name);
    if (it == req.files.end())
        return std::nullopt;
    return it->second.content;
}

RangeAnswer resolveRange(const httplib::Request &req, std::uint64_t size, ByteRange &out)
{
    // Any If-Range header makes the answer the whole file, without its validator being compared.
    if (!req.has_header("Range") || req.has_header("If-Range"))
        return RangeAnswer::Whole;
    using Kind = tavro::http::ByteRangeAnswer::Kind;
    const auto answer = tavro::http::answerByteRange(req.get_header_value("Range"), size);
    switch (answer.kind) {
    case Kind::Unsatisfiable:
        return RangeAnswer::Unsatisfiable;
    case Kind::Span:
        // Even a span of the whole file is answered as one: a media player that asks for
        // "bytes=0-" learns from the 206 that it can seek.
        out = {answer.first, answer.last};
        return RangeAnswer::Partial;
    case Kind::Whole:
        break;
    }
    return RangeAnswer::Whole;
}

void serveFile(const httplib::Request &req, httplib::Response &res,
               const std::filesystem::path &file, const std::string &type)
{
    auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (!*in || ec || !std::filesystem::is_regular_file(file, ec))
        refuse(404, "File not found");
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("Cache-Control", "no-store");
    // Starts as the whole file. An empty file gets {0, 0}, which the length check below turns into
    // an empty body.
    ByteRange range{0, size == 0 ? 0 : size - 1};
    switch (resolveRange(req, size, range)) {
    case RangeAnswer::Unsatisfiable:
        // refuse throws, so this case never falls through into Partial.
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        refuse(416, "The requested range lies outside the file");
    case RangeAnswer::Partial:
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                            std::to_string(range.last) + "/" +
                                            std::to_string(size));
        break;
    case RangeAnswer::Whole:
        res.status = 200;
        break;
    }
    const std::uint64_t start = size == 0 ? 0 : range.first;
    // For "bytes=100-199" of a 1000-byte file, start is 100 and length is 100.
    const std::uint64_t length = size == 0 ? 0 : range.last - range.first + 1;
    if (length == 0) {
        res.set_content("", type);
        return;
    }
    res.set_content_provider(
        static_cast<std::size_t>(length), type,
        [in, start](std::size_t offset, std::size_t want, httplib::DataSink &sink) {
            // Each call may pick up where a previous read hit end of file, so the state is cleared
            // and the stream sought anew. With start 100 and offset 65536, reading resumes at byte
            // 65636, at most 64 KiB a call.
            char buf[64 * 1024];
            in->clear();
            in->seekg(static_cast<std::streamoff>(start + offset));
            in->read(buf, static_cast<std::streamsize>(std::min(want, sizeof buf)));
            const auto got = in->gcount();
            // A file cut short underneath ends the answer rather than padding it.
            return got > 0 && sink.write(buf, static_cast<std::size_t>(got));
        });
}

namespace {

bool isInvisibleOrDirectional(std::uint32_t cp)
{
    // Zero-width and bidirectional formatting characters, among others: they change how text shows
    // or hide characters, so text meant to be shown refuses them.
    return cp == 0x061C || cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF;
}

// The zero-width joiner and non-joiner are part of how many names are written (emoji
// sequences, Persian, Indic scripts); between two visible characters they hide nothing.
bool isJoiner(std::uint32_t cp)
{
    return cp == 0x200C || cp == 0x200D;
}

bool scanText(std::string_view text, bool refuseInvisible)
{
    std::size_t i = 0;
    bool afterVisible = false; // the last character shows (a joiner may follow it)
    bool joinerOpen = false;   // a joiner waits for the visible character it joins
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f)
            return true;
        if (c < 0x80) {
            // A joiner followed by a space joins nothing visible.
            if (refuseInvisible && joinerOpen && c == 0x20)
                return true;
            afterVisible = c != 0x20;
            joinerOpen = false;
            ++i;
            continue;
        }
        int extra = 0;
        std::uint32_t cp = 0;
        if ((c & 0xe0) == 0xc0) {
            extra = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return true;
        }
        // The sequence would run past the end: a three-byte lead found two bytes before the end is
        // refused here.
        if (i + static_cast<std::size_t>(extra) >= text.size())
            return true;
        for (int k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((cc & 0xc0) != 0x80)
                return true;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Refuses overlong forms: C0 80 decodes to 0, which is below the 0x80 that two-byte
        // sequences must reach.
        const std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < minimum[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return true;
        // C1 controls (U+0080-U+009F) include the 8-bit escape introducers.
        if (cp >= 0x80 && cp <= 0x9f)
            return true;
        if (refuseInvisible && isJoiner(cp)) {
            if (!afterVisible || joinerOpen)
                return true;
            joinerOpen = true;
            afterVisible = false;
        } else if (refuseInvisible && isInvisibleOrDirectional(cp)) {
            return true;
        } else {
            afterVisible = true;
            joinerOpen = false;
        }
        i += static_cast<std::size_t>(extra) + 1;
    }
    // A joiner at the very end has nothing to join.
    return refuseInvisible && joinerOpen;
}

} // namespace

bool hasControlOrInvalidText(std::string_view text)
{
    return scanText(text, false);
}

bool hasUnshowableText(std::string_view text)
{
    return scanText(text, true);
}

std::string bearerToken(const httplib::Request &req)
{
    return tavro::bearerToken(req.get_header_value("Authorization"));
}

std::string humanSize(double bytes)
{
    static const char *units[] = {"B", "KB", "MB", "GB", "TB"};
    int u = 0;
    // Stops at TB however large the value. 1536 gives "1.5 KB", and 1000 gives "1000 B" because
    // bytes are shown without decimals.
    while (bytes >= 1024.0 && u < 4) {
        bytes /= 1024.0;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
    return buf;
}
