/*
 * Registers the HTTP endpoints for listing, reading, cloning, editing and deleting voices, serving
 * their previews, and trimming, serving and deleting temporary audio clips. The voice endpoints
 * only work out who the caller is from the bearer token and pass the work to the VoiceStore held
 * by the context. They send its result with value(). Every handler relies on refuse() not
 * returning, so the code after a refuse call may assume the check passed. The trim tools work
 * directly on the context's temporary folder: /tools/trim writes a clip there, /tools/temp serves
 * it back and /tools/cleanup deletes named clips. The handlers capture ctx by reference, so the
 * context must outlive the server.
 */
#include "voices/voiceroutes.h"

#include "context.h"
#include "httputil.h"
#include "securerandom.h"
#include "voices/audio.h"
#include "voices/trimmedclips.h"
#include "voices/voicestore.h"
#include "wav.h"

#include <httplib.h>

#include <stdexcept>

#include <cmath>
#include <fstream>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Every upload route calls this before it looks up any form fields or files.
void requireMultipart(const httplib::Request &req)
{
    if (!req.is_multipart_form_data())
        refuse(400, "Expected a multipart form upload");
}

// Returns the query parameter as a finite double. It returns nullopt when the parameter is absent,
// empty or longer than 32 characters, when strtod does not consume all of it, or when the value is
// infinite or NaN.
std::optional<double> queryNumber(const httplib::Request &req, const char *key)
{
    if (!req.has_param(key))
        return std::nullopt;
    const std::string text = req.get_param_value(key);
    if (text.empty() || text.size() > 32)
        return std::nullopt;
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Trailing text such as "2.5s" leaves end short of the string's end and is refused; "inf" and
    // "nan" parse, but isfinite refuses them.
    if (end != text.c_str() + text.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// No upload of at most 50 MiB lasts longer, in any format libsndfile reads; bounding the
// times keeps start x rate far inside 64 bits, where a huge start would wrap to the clip's
// beginning.
constexpr double kLongestClipSeconds = 24 * 3600;

// A random name with the trim_ prefix, so trims that run at the same time write to separate files.
std::string tempName()
{
    return "trim_" + secureRandomHex(8) + ".wav";
}

} // namespace

void registerVoiceRoutes(httplib::Server &server, EngineContext &ctx)
{
    // Fails at registration rather than at the first request, because every voice handler
    // dereferences the raw pointer taken below.
    if (!ctx.voices)
        throw std::logic_error("the voice routes need the composed voice store");
    // The handlers capture only this raw pointer: ctx keeps ownership and must keep the store
    // alive while the server runs.
    VoiceStore *voices = ctx.voices.get();

    // Cloned voices are their account's: the caller is the user of a verified token, or
    // nobody (empty) without one. Reading lets a caller without an account see the
    // presets; changing anything takes one.
    auto caller = [&ctx](const httplib::Request &req) {
        // A missing or unverified token yields the empty user id, which the store treats as
        // nobody: it owns no cloned voice, so only presets are visible.
        const AuthResult auth = ctx.verifier.verify(bearerToken(req));
        return auth.ok() ? auth.userId : std::string();
    };
    auto signedIn = [&ctx](const httplib::Request &req) {
        // orRefuse makes a failed verification end the request, so the handlers that use signedIn
        // never run their body for an anonymous caller.
        return ctx.verifier.verify(bearerToken(req)).orRefuse().userId;
    };

    // The list always holds the offered presets; cloned voices appear only for their signed-in
    // owner.
    server.Get("/voices", [voices, caller](const httplib::Request &req, httplib::Response &res) {
        sendJson(res, voices->listJson(caller(req)));
    });

    // req.matches[1] is the captured id, and [^/]+ keeps it to a single path segment.
    server.Get(R"(/voices/([^/]+))",
               [voices, caller](const httplib::Request &req, httplib::Response &res) {
                   if (auto v = voices->voiceJson(req.matches[1], caller(req)))
                       return sendJson(res, *v);
                   refuse(404, "Voice not found");
               });

    // The media player asks without a token: a cloned voice's preview address carries
    // its preview key, which only its owner is shown.
    server.Get(R"(/voices/([^/]+)/preview)",
               [voices, caller](const httplib::Request &req, httplib::Response &res) {
                   const std::string key = req.get_param_value("key");
                   // When a key is given, the token is ignored and the key alone must match.
                   // Without a key, a signed-in owner can still fetch the preview. Presets need
                   // neither.
                   const std::string user = key.empty() ? caller(req) : std::string();
                   if (auto file = voices->previewFile(req.matches[1], user, key))
                       return serveFile(req, res, *file, "audio/wav");
                   refuse(404, "No preview for this voice");
               });

    server.Post("/voices/clone",
                [voices, signedIn](const httplib::Request &req, httplib::Response &res) {
                    // Authentication comes before any check of the body, so an anonymous caller
                    // gets the auth refusal and not a 400.
                    const std::string owner = signedIn(req);
                    requireMultipart(req);
                    const auto *file = formFile(req, "file");
                    if (!file || file->content.empty())
                        refuse(400, "An audio file is required");
                    // Missing fields are passed as empty strings: create refuses an empty name but
                    // accepts an empty language or gender.
                    sendJson(res, voices
                                      ->create(formField(req, "name").value_or(""), file->content,
                                               formField(req, "language").value_or(""),
                                               formField(req, "gender").value_or(""), owner)
                                      .value());
                });

    server.Patch(R"(/voices/([^/]+))",
                 [voices, signedIn](const httplib::Request &req, httplib::Response &res) {
                     const std::string user = signedIn(req);
                     requireMultipart(req);
                     VoiceStore::Changes changes;
                     // An absent field stays nullopt and leaves that property unchanged. A present
                     // but empty language or gender passes the store's check and clears the
                     // property; an empty name is refused.
                     changes.name = formField(req, "name");
                     changes.language = formField(req, "language");
                     changes.gender = formField(req, "gender");
                     // A file part is new audio: an empty one is refused as clone refuses
                     // it, rather than taken for "no change".
                     if (const auto *file = formFile(req, "file")) {
                         if (file->content.empty())
                             refuse(400, "An audio file is required");
                         changes.audio = file->content;
                     }
                     sendJson(res, voices->update(req.matches[1], changes, user).value());
                 });

    server.Delete(R"(/voices/([^/]+))",
                  [voices, signedIn](const httplib::Request &req, httplib::Response &res) {
                      // Presets get a 403. A voice that is missing or belongs to someone else gets
                      // the same 404.
                      sendJson(res, voices->remove(req.matches[1], signedIn(req)).value());
                  });

    // Decodes only the chosen span of an uploaded file, saves it as 16-bit WAV in the temporary
    // folder and returns the path to fetch it from and its decoded length.
    server.Post("/tools/trim", [&ctx](const httplib::Request &req, httplib::Response &res) {
        requireMultipart(req);
        const auto start = queryNumber(req, "start");
        const auto end = queryNumber(req, "end");
        if (!start || !end)
            refuse(400, "'start' and 'end' must be numbers of seconds");
        // For example, start=2 with end=2 is refused, while start=0 with end=0.5 passes.
        if (*start < 0 || *end <= *start)
            refuse(400, "'end' must be greater than 'start', and 'start' at least 0");
        // By this point 0 ≤ start < end, so bounding end also bounds start.
        if (*end > kLongestClipSeconds)
            refuse(400, "'start' and 'end' must lie within 24 hours");
        const auto *file = formFile(req, "file");
        if (!file || file->content.empty())
            refuse(400, "An audio file is required");
        // The size is checked before decoding, so an oversized upload is refused without being
        // read.
        if (file->content.size() > kMaxUploadBytes)
            refuse(413, "Audio file is larger than 50 MB");
        // Only the chosen part is decoded, and no more of it than a voice can use.
        std::string error;
        // decodeAudio takes an offset and a length in seconds: start=1.5 with end=4 decodes 2.5 s
        // from 1.5 s.
        const auto cut = decodeAudio(file->content, &error, *start, *end - *start);
        if (!cut)
            refuse(400, error);
        std::error_code ec;
        // The error is ignored here; if the folder is missing, the write below fails and reports
        // it.
        fs::create_directories(ctx.tempDir(), ec);
        const std::string name = tempName();
        if (!writeWavAtomic(ctx.tempDir() / name, toPcm16(cut->samples), cut->sampleRate))
            refuse(kStatusNotSaved, "Could not write the trimmed audio");
        // Pruning runs only after the new clip has been written under its name.
        pruneTrimmedClips(ctx.tempDir(), name);
        // The returned path is the one the GET /tools/temp route below serves.
        sendJson(res, {{"audio_path", "/tools/temp/" + name}, {"duration", cut->duration()}});
    });

    server.Get(R"(/tools/temp/([^/]+))",
               [&ctx](const httplib::Request &req, httplib::Response &res) {
                   // A name that safeChildPath refuses, and anything that is not a regular file,
                   // gets a 404.
                   const auto file = safeChildPath(ctx.tempDir(), req.matches[1]);
                   std::error_code ec;
                   if (!file || !fs::is_regular_file(*file, ec))
                       refuse(404, "Audio not found");
                   serveFile(req, res, *file, "audio/wav");
               });

    server.Post("/tools/cleanup", [&ctx](const httplib::Request &req, httplib::Response &res) {
        // No body at all asks to delete nothing.
        const bool empty = req.body.find_first_not_of(" \t\r\n") == std::string::npos;
        const json names = empty ? json::array() : jsonValueBody(req);
        if (!names.is_array())
            refuse(400, "Expected a JSON array of file names");
        json deleted = json::array();
        json errors = json::array();
        // Each entry is handled on its own: a bad one is added to errors and the rest still run,
        // so one response can list both deletions and errors.
        for (const auto &n : names) {
            if (!n.is_string()) {
                errors.push_back("Not a file name: " + dumpJson(n));
                continue;
            }
            const std::string name = n.get<std::string>();
            const auto file = safeChildPath(ctx.tempDir(), name);
            std::error_code ec;
            if (!file) {
                errors.push_back("Refused: " + name);
            } else if (!fs::is_regular_file(fs::symlink_status(*file, ec))) {
                errors.push_back("Not found: " + name);
            } else if (!fs::remove(*file, ec) || ec) {
                errors.push_back("Could not delete: " + name);
            } else {
                deleted.push_back(name);
            }
        }
        // The two arrays together account for every entry, in the order given.
        sendJson(res, {{"deleted", deleted}, {"errors", errors}});
    });
}
