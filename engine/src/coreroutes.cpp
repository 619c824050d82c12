#include "coreroutes.h"

#include "context.h"
#include "generation.h"
#include "httputil.h"
#include "profile.h"
#include "textsplit.h"
#include "voices/voicestore.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <iostream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

using nlohmann::json;

namespace {

constexpr auto kStreamHeartbeat = std::chrono::milliseconds(1000);
// Each open event stream holds a connection thread; the application opens one at a
// time, so this only stops a flood from taking every thread.
constexpr int kMaxOpenStreams = 64;
std::atomic<int> g_openStreams{0};

// Counts an open event stream for as long as its response lives.
struct OpenStream
{
    OpenStream() { ++g_openStreams; }
    ~OpenStream() { --g_openStreams; }
    OpenStream(const OpenStream &) = delete;
    OpenStream &operator=(const OpenStream &) = delete;
};

bool writeEvent(httplib::DataSink &sink, const std::string &eventText)
{
    const std::string data = "data: " + eventText + "\n\n";
    return sink.write(data.data(), data.size());
}

bool writeEvent(httplib::DataSink &sink, const json &event)
{
    return writeEvent(sink, dumpJson(event));
}

json errorEvent(const std::string &message)
{
    return json{{"type", "error"}, {"error", message}};
}

// Text of an auth refusal as the event stream carries it.
std::string authError(const AuthResult &auth)
{
    switch (auth.status) {
    case AuthResult::Status::Timeout:
        return "NETWORK_TIMEOUT: Unable to verify account status, please check network";
    case AuthResult::Status::Unavailable:
        return "NETWORK_UNAVAILABLE: Unable to verify account status, please check network";
    default:
        return auth.detail();
    }
}

} // namespace

std::string readGenerateRequest(const json &body, EngineContext &ctx, GenerateOptions &out)
{
    auto text = body.find("text");
    if (text == body.end() || !text->is_string())
        return "'text' is required";
    if (text->get_ref<const std::string &>().size() > kMaxTextBytes)
        return "The text is too long";
    auto voice = body.find("voice_id");
    if (voice == body.end() || !voice->is_string() || voice->get_ref<const std::string &>().empty())
        return "'voice_id' is required";
    out.voiceId = voice->get<std::string>();

    if (auto custom = body.find("custom_chunks"); custom != body.end() && !custom->is_null()) {
        if (!custom->is_array())
            return "'custom_chunks' must be a list of texts";
        std::size_t total = 0;
        for (const auto &c : *custom) {
            if (!c.is_string())
                return "'custom_chunks' must be a list of texts";
            // The caller's chunks are spoken as given: they replace the splitter.
            const std::string &chunk = c.get_ref<const std::string &>();
            total += chunk.size();
            if (std::string trimmed = trimSpaces(chunk); !trimmed.empty())
                out.chunks.push_back(std::move(trimmed));
        }
        if (total > kMaxTextBytes)
            return "The text is too long";
    } else {
        out.chunks = splitText(text->get<std::string>());
    }
    if (out.chunks.empty())
        return "There is no text to speak";

    auto number = [&](const char *key, double &value, double lo, double hi) -> std::string {
        auto it = body.find(key);
        if (it == body.end() || it->is_null())
            return {};
        if (!it->is_number())
            return std::string("'") + key + "' must be a number";
        value = std::clamp(it->get<double>(), lo, hi);
        return {};
    };
    if (auto e = number("speed", out.delivery.speed, 0.5, 2.0); !e.empty())
        return e;
    if (auto e = number("exaggeration", out.delivery.exaggeration, 0.0, 1.0); !e.empty())
        return e;
    auto tag = [&](const char *key, std::string &value,
                   bool (*known)(const std::string &)) -> std::string {
        auto it = body.find(key);
        if (it == body.end() || it->is_null())
            return {};
        if (!it->is_string())
            return std::string("'") + key + "' must be a text";
        std::string v = it->get<std::string>();
        std::transform(v.begin(), v.end(), v.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (!v.empty() && v.front() != '[')
            v = "[" + v + "]";
        if (known(v))
            value = v; // "general" and unknown directions leave the voice as it is
        return {};
    };
    if (auto e = tag("speaking_style", out.delivery.speakingStyle, isKnownSpeakingStyle);
        !e.empty())
        return e;
    if (auto e = tag("emotion", out.delivery.emotion, isKnownEmotion); !e.empty())
        return e;

    if (auto lang = body.find("language"); lang != body.end() && !lang->is_null()) {
        if (!lang->is_string())
            return "'language' must be a language code";
        std::string code = lang->get<std::string>();
        std::transform(code.begin(), code.end(), code.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (code != "auto" && !code.empty()) {
            const auto supported = ctx.supportedLanguages();
            if (!supported.empty() &&
                std::find(supported.begin(), supported.end(), code) == supported.end())
                return "The active model does not speak '" + code + "'";
            out.language = code;
        }
    }
    if (ctx.modelStatus() != "ready" || !ctx.synth.isLoaded())
        return "No speech model is ready. Download and activate a model first.";
    // Another account's cloned voice is not found either.
    const auto params = ctx.voiceParams(out.voiceId, out.language, out.userId);
    if (!params)
        return "Voice not found: " + out.voiceId;
    // A text that surely makes more audio than a job may is refused before it runs; what
    // the estimate misses is stopped while it is spoken.
    const double least = leastSpeechSeconds(out.chunks, applyDelivery(*params, out.delivery).rate);
    if (least > ctx.maxAudioSeconds)
        return textTooLongForAudio(least, ctx.maxAudioSeconds);
    return {};
}

namespace {

// Streams a job's events from `from` on until its final event, the server
// stopping, or the client going away. The job itself runs on regardless.
bool streamJob(const std::shared_ptr<Job> &job, std::size_t from, JobManager &jobs,
               httplib::DataSink &sink)
{
    std::size_t next = from;
    while (!jobs.stopping()) {
        std::vector<std::string> events;
        const bool done = job->eventsFrom(next, events, kStreamHeartbeat);
        for (const auto &e : events) {
            if (!writeEvent(sink, e))
                return false;
        }
        if (done && events.empty()) {
            sink.done();
            return true;
        }
        if (events.empty()) {
            // A comment line: ignored by readers, and finds a closed connection.
            static const std::string ping = ": keep-alive\n\n";
            if (!sink.write(ping.data(), ping.size()))
                return false;
        }
    }
    writeEvent(sink, errorEvent("The engine is shutting down"));
    sink.done();
    return true;
}

// The body of one /generate event stream: the token check, then a new or resumed job.
bool produceStream(const json &request, std::string &token, EngineContext &ctx, JobManager &jobs,
                   httplib::DataSink &sink)
{
    auto fail = [&](const std::string &message) {
        writeEvent(sink, errorEvent(message));
        sink.done();
        return true;
    };
    // Asked afresh: a token signed out or of a deleted account starts nothing, even
    // while an earlier answer for it is remembered.
    const auto checkedAt = std::chrono::steady_clock::now();
    const AuthResult auth = ctx.verifier.verify(token, TokenVerifier::Check::Fresh);
    token.clear();
    if (!auth.ok())
        return fail(authError(auth));

    if (auto resume = request.find("resume_job_id");
        resume != request.end() && !resume->is_null()) {
        auto job = resume->is_string() ? jobs.find(resume->get<std::string>()) : nullptr;
        if (!job || job->userId() != auth.userId)
            return fail("Job not found");
        if (!writeEvent(sink, job->startEvent()))
            return false;
        return streamJob(job, job->resumeIndex(), jobs, sink);
    }

    GenerateOptions options;
    options.userId = auth.userId;
    options.authorizedAt = checkedAt;
    if (auto error = readGenerateRequest(request, ctx, options); !error.empty())
        return fail(error);
    std::string refusal;
    auto job = jobs.submit(std::move(options), refusal);
    if (!job)
        return fail(refusal);
    return streamJob(job, 0, jobs, sink);
}

void handleGenerate(const httplib::Request &req, httplib::Response &res, EngineContext &ctx,
                    JobManager &jobs)
{
    json body = jsonBody(req);
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Accel-Buffering", "no");
    // Headers go out at once; the token check and the job follow inside the stream,
    // so a slow account service shows as an error event, not a stalled request.
    if (g_openStreams.load() >= kMaxOpenStreams)
        refuse(503, "Too many open generation streams");
    // A full queue refuses a new job before its token is checked (the bound of each
    // account is checked after it, inside the stream); a resumed one is no new job.
    if (auto resume = body.find("resume_job_id"); resume == body.end() || resume->is_null())
        tavro::refuseIf(jobs.queueRefusal());
    auto request = std::make_shared<json>(std::move(body));
    auto token = std::make_shared<std::string>(bearerToken(req));
    auto open = std::make_shared<OpenStream>();
    res.set_chunked_content_provider(
        "text/event-stream",
        [&ctx, &jobs, request, token, open](std::size_t, httplib::DataSink &sink) {
            // The library does not catch what a provider throws, and an exception
            // escaping here ends the process: any failure becomes an error event.
            try {
                return produceStream(*request, *token, ctx, jobs, sink);
            } catch (const std::exception &e) {
                std::cerr << "generation: stream failed: " << e.what() << '\n';
            } catch (...) {
                std::cerr << "generation: stream failed\n";
            }
            writeEvent(sink, errorEvent("Generation failed"));
            sink.done();
            return true;
        });
}

// Shows `folder` in the system file manager without waiting for it.
bool openInFileManager(const std::filesystem::path &folder)
{
    const std::string arg = folder.string();
    char *argv[] = {const_cast<char *>("xdg-open"), const_cast<char *>(arg.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0)
        return false;
    std::thread([pid] {
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
    return true;
}

bool sameFolder(const std::filesystem::path &a, const std::filesystem::path &b)
{
    std::error_code ec1, ec2;
    const auto ca = std::filesystem::weakly_canonical(a, ec1);
    const auto cb = std::filesystem::weakly_canonical(b, ec2);
    return !ec1 && !ec2 && ca == cb;
}

// True when a file can be created in `folder`: the only sure test, as permissions,
// read-only mounts and full disks all show only when a write is tried.
bool folderAcceptsFiles(const std::filesystem::path &folder)
{
    const auto probe = folder / (".tavro-write-test-" + newJobId().substr(0, 12));
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    std::error_code ec;
    std::filesystem::remove(probe, ec);
    return true;
}

// Only absolute folders that exist (or can be made) and can be written become the
// output folder: generation would otherwise fail only after synthesis. Nothing is
// created until the whole request is known to be taken: a refused one leaves no
// folder behind.
std::string checkOutputFolder(const json &patch, const ConfigStore &config)
{
    std::vector<std::filesystem::path> folders;
    for (const char *key : {"default_output_path", "configured_output_path"}) {
        auto it = patch.find(key);
        if (it == patch.end() || !it->is_string() || it->get_ref<const std::string &>().empty())
            continue;
        const std::string &text = it->get_ref<const std::string &>();
        if (hasControlOrInvalidText(text))
            return std::string("'") + key + "' holds characters a folder name cannot have";
        folders.emplace_back(text);
    }
    if (auto refused = config.check(patch))
        return refused->message;
    for (const auto &p : folders) {
        // The nearest folder that exists must take files before anything is made in it.
        std::error_code ec;
        std::filesystem::path existing = p;
        while (!std::filesystem::exists(existing, ec) && existing.has_relative_path())
            existing = existing.parent_path();
        if (!std::filesystem::is_directory(existing, ec))
            return "The output folder cannot be created: " + p.string();
        if (!folderAcceptsFiles(existing))
            return "The output folder cannot be written to: " + p.string();
        std::filesystem::create_directories(p, ec);
        if (!std::filesystem::is_directory(p, ec))
            return "The output folder cannot be created: " + p.string();
        if (!folderAcceptsFiles(p))
            return "The output folder cannot be written to: " + p.string();
    }
    return {};
}

} // namespace

void registerCoreRoutes(httplib::Server &http, EngineContext &ctx, JobManager &jobs,
                        ProfileStore &profiles)
{
    // The caller's account; refused (401 without a valid token) otherwise.
    auto signedIn = [&](const httplib::Request &req) {
        return ctx.verifier.verify(bearerToken(req)).orRefuse();
    };
    // A job is its starter's: to anyone else it does not exist.
    auto ownJob = [&](const std::string &id, const AuthResult &auth) -> std::shared_ptr<Job> {
        auto job = jobs.find(id);
        return job && job->userId() == auth.userId ? job : nullptr;
    };

    http.Get("/status", [&, signedIn, ownJob](const httplib::Request &req, httplib::Response &res) {
        if (req.has_param("job_id")) {
            auto job = ownJob(req.get_param_value("job_id"), signedIn(req));
            sendJson(res, json{{"job", job ? job->statusJson() : json(nullptr)}});
            return;
        }
        const std::string active = ctx.activeModelId();
        sendJson(res, json{{"status", ctx.modelStatus()},
                           {"active_model", active.empty() ? json(nullptr) : json(active)}});
    });

    http.Post("/generate", [&](const httplib::Request &req, httplib::Response &res) {
        handleGenerate(req, res, ctx, jobs);
    });

    http.Post(R"(/cancel/([^/]+))",
              [&, signedIn, ownJob](const httplib::Request &req, httplib::Response &res) {
                  const std::string id = req.matches[1];
                  if (!ownJob(id, signedIn(req)))
                      refuse(404, "Job not found");
                  switch (jobs.cancel(id)) {
                  case JobManager::CancelResult::NotFound:
                      refuse(404, "Job not found");
                  case JobManager::CancelResult::AlreadyFinished:
                      refuse(409, "The job has already finished");
                  case JobManager::CancelResult::Cancelled:
                      return sendJson(res, json{{"cancelled", true}, {"job_id", id}});
                  }
              });

    http.Post("/split-preview", [&](const httplib::Request &req, httplib::Response &res) {
        std::string text;
        readMember(jsonBody(req), "text", text);
        if (text.size() > kMaxTextBytes)
            refuse(413, "The text is too long");
        json chunks = json::array();
        for (auto &c : splitText(text))
            chunks.push_back(json{{"text", std::move(c)}});
        sendJson(res, json{{"chunks", std::move(chunks)}});
    });

    http.Get(R"(/audio/([^/]+))", [&](const httplib::Request &req, httplib::Response &res) {
        const std::string name = req.matches[1];
        std::error_code ec;
        // The audio of a job's chunks, from the chunk folder alone: its names carry the
        // whole job id too, and it is kept only as long as its job.
        if (isChunkAudioName(name)) {
            const auto path = safeChildPath(ctx.chunksDir(), name);
            if (!path || !std::filesystem::is_regular_file(*path, ec))
                refuse(404, "Audio file not found");
            return serveFile(req, res, *path, "audio/wav");
        }
        // The media player asks without a token: only a name that carries a whole job id,
        // which only the job's owner was told, is served. Other files of the folder, and
        // the results of earlier engines (named after eight digits), are not.
        if (!isUnguessableResultName(name))
            refuse(404, "Audio file not found");
        auto path = safeChildPath(ctx.config.outputPath(), name);
        if (!(path && std::filesystem::is_regular_file(*path, ec))) {
            for (const auto &folder : ctx.config.usedOutputFolders()) {
                path = safeChildPath(folder, name);
                if (path && std::filesystem::is_regular_file(*path, ec))
                    break;
            }
        }
        if (!path || !std::filesystem::is_regular_file(*path, ec))
            refuse(404, "Audio file not found");
        serveFile(req, res, *path, "audio/wav");
    });

    http.Post("/open-folder", [&](const httplib::Request &req, httplib::Response &res) {
        std::string path;
        readMember(jsonBody(req), "path", path);
        if (path.empty())
            refuse(400, "'path' is required");
        const std::filesystem::path target(path);
        const auto folder = ctx.config.outputPath();
        bool allowed =
            target.is_absolute() && (sameFolder(folder, target) || isInsideFolder(folder, target));
        if (!allowed && target.is_absolute() && isGeneratedFileName(target.filename().string())) {
            // A result saved in an earlier output folder.
            for (const auto &used : ctx.config.usedOutputFolders()) {
                if (isInsideFolder(used, target) && sameFolder(used, target.parent_path()))
                    allowed = true;
            }
        }
        if (!allowed)
            refuse(403, "Only files in the output folder can be shown");
        std::error_code ec;
        if (!std::filesystem::exists(target, ec))
            refuse(404, "File not found");
        const auto show = std::filesystem::is_directory(target, ec) ? target : target.parent_path();
        if (!openInFileManager(show))
            refuse(500, "Could not open the file manager");
        sendJson(res, json{{"success", true}, {"folder", show.string()}});
    });

    http.Get("/config", [&](const httplib::Request &, httplib::Response &res) {
        sendJson(res, ctx.config.toJson());
    });
    // Reading the settings is open (the title bar and the generate page read them before
    // anyone signs in); changing them takes a signed-in account.
    http.Post("/config", [&, signedIn](const httplib::Request &req, httplib::Response &res) {
        signedIn(req);
        const json body = jsonBody(req);
        if (auto error = checkOutputFolder(body, ctx.config); !error.empty())
            refuse(400, error);
        tavro::refuseIf(ctx.config.update(body));
        sendJson(res, ctx.config.toJson());
    });

    http.Get("/profile", [&, signedIn](const httplib::Request &req, httplib::Response &res) {
        sendJson(res, profiles.get(signedIn(req).userId));
    });
    http.Put("/profile", [&, signedIn](const httplib::Request &req, httplib::Response &res) {
        const std::string user = signedIn(req).userId;
        tavro::refuseIf(profiles.update(user, jsonBody(req)));
        sendJson(res, profiles.get(user));
    });
    // With the account's deletion: its profile, its usage totals, its jobs and its cloned
    // voices go. The token is checked afresh; a genuine token whose account the service
    // has already deleted (it vouches for the signature, then answers "user_not_found")
    // still deletes that account's data, whichever of the two the application does first.
    http.Delete("/profile", [&](const httplib::Request &req, httplib::Response &res) {
        const AuthResult auth = ctx.verifier.verify(bearerToken(req), TokenVerifier::Check::Fresh);
        if (!auth.ok() && !auth.accountGone)
            refuse(auth.httpStatus(), auth.detail());
        const std::string &user = auth.userId;
        // Jobs first: once none of them can count a generation, the profile cannot come
        // back after it is forgotten.
        jobs.forgetUser(user);
        bool existed = false;
        tavro::refuseIf(profiles.forget(user, existed));
        if (ctx.voices)
            existed = ctx.voices->forgetOwner(user) || existed;
        ctx.verifier.forgetUser(user);
        sendJson(res, json{{"deleted", existed}, {"id", user}});
    });
}
