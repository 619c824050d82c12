// A soak of the real engine and the real local cloud service, both as processes on loopback:
//   500 generations (short and long texts, some cancelled after their first progress event,
//   some abandoned by a client that closes the stream there) and 2,000 account requests
//   (password sign-ins, token refreshes, user look-ups, sign-outs), interleaved so that every
//   stretch of 50 operations carries the same mix;
//   every 50 operations, the resident memory (VmRSS) and open descriptors of both processes;
//   afterwards, the engine's home and the service's folder searched for temporary files.
// Goals: growth under 5 % after warm-up (the sample after the first 50 operations against the
// last one) for each process and measure, no temporary file left, every operation answered
// as the contract says. The exit code is 1 when a goal is missed, 2 when the run could not
// be set up.
#include "engineprocess.h"
#include "readyprocess.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Each generation is one operation and each account request another, so the loop runs 500 + 2000 =
// 2500 operations in all.
constexpr int kGenerations = 500;
constexpr int kCloudRequests = 2000;
// Resources are read after every 50th operation; with 2500 operations that gives 51 samples,
// counting the one taken before the first operation.
constexpr int kSampleEvery = 50;
// The pass mark applies only to growth from the sample after the first 50 operations to the last
// one; other figures are printed but never decide a goal.
constexpr double kGrowthGoalPercent = 5.0;
// EngineProcess hands the engine this public key; the service must expect the same.
constexpr const char *kAnonKey = "bench-key";
// Every seeded account, the generating one and the churn ones alike, shares this password;
// sign-ins send it unchanged.
constexpr const char *kPassword = "soak-pass-1";
constexpr const char *kGeneratorAccount = "soak-generator@example.com";
// Churn sessions rotate over this many seeded accounts, moving to the next one after each full
// eight-step session.
constexpr int kChurnAccounts = 4;

// Turns a steady-clock duration into fractional seconds for timing and reporting.
double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Builds the login name of churn account n; main seeds the same names, so n must stay below
// kChurnAccounts to name an existing account.
std::string churnAccount(int n)
{
    return "soak-" + std::to_string(n) + "@example.com";
}

// The local cloud service started as the run script starts it: its own data folder,
// accounts seeded and confirmed, the ready line read from its standard output.
class CloudService
{
public:
    // Starting the process and waiting for its ready line both happen here, blocking for up to 30
    // seconds; the port and pid fields are only meaningful once the constructor returns.
    CloudService(const std::string &bin, const fs::path &data, const fs::path &log,
                 const std::vector<std::string> &accounts)
        : m_process(options(bin, data, log, accounts))
    {
        // main treats a non-positive port as a failed start, so the result of this wait is the
        // only start check.
        port = m_process.waitReady(std::chrono::seconds(30));
        pid = m_process.pid();
    }
    // Copies are removed because the object owns a running process through m_process.
    CloudService(const CloudService &) = delete;
    CloudService &operator=(const CloudService &) = delete;

    pid_t pid = -1;
    int port = 0;

private:
    static tavro::testing::ReadyProcess::Options options(const std::string &bin,
                                                         const fs::path &data, const fs::path &log,
                                                         const std::vector<std::string> &accounts)
    {
        tavro::testing::ReadyProcess::Options o;
        o.program = bin;
        // The service is asked for port 0 and given its own data folder; the port actually used is
        // whatever the ready line reports.
        o.args = {"--port", "0", "--data", data.string(), "--autoconfirm"};
        for (const auto &account : accounts) {
            o.args.push_back("--seed-user");
            // Each seeded account is passed as name, colon, shared password, one --seed-user pair
            // per account.
            o.args.push_back(account + ":" + kPassword);
        }
        // The service gets the same anon key that headers() sends in apikey, and any inherited JWT
        // secret variable is dropped from its environment.
        o.env = {{"TAVRO_CLOUD_ANON_KEY", kAnonKey}};
        o.unset = {"TAVRO_CLOUD_JWT_SECRET"};
        // Standard error goes to a log file inside the scratch folder, which main keeps when a
        // goal fails.
        o.stderrPath = log.string();
        return o;
    }

    tavro::testing::ReadyProcess m_process;
};

// ---- what /proc says about a process ----

long statusField(int pid, const char *field)
{
    // Reads /proc/<pid>/status line by line and parses the number after "Field:"; atol skips the
    // padding, so "VmRSS:   2048 kB" gives 2048.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = std::string(field) + ":";
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(prefix))
            return std::atol(line.c_str() + prefix.size());
    }
    // -1 means the field was absent or the status file could not be read, for example once the
    // process has exited.
    return -1;
}

// Counts the entries of /proc/<pid>/fd, one per open descriptor; any iteration error makes the
// result -1, not a partial count.
int openDescriptors(int pid)
{
    std::error_code ec;
    int n = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec))
        ++n;
    return ec ? -1 : n;
}

// -1 in any field marks a value that was never read, or one that /proc would not give.
struct ProcessSample
{
    long rssKiB = -1;
    int fds = -1;
    int threads = -1;
};

// One row of the resource table: the operation count and elapsed seconds at which both processes
// were read.
struct Sample
{
    int ops = 0;
    double elapsed = 0;
    ProcessSample engine, cloud;
};

// Connections the run just closed can still be open on the server's side for a moment (the
// server has not yet read their end). The least count over half a second leaves them out;
// a descriptor that leaked stays in every reading.
Sample sample(int ops, double elapsed, int enginePid, int cloudPid)
{
    Sample s{ops, elapsed, {}, {}};
    // Both counts start high so that the first std::min takes the first reading; a failed reading
    // (-1) also wins the minimum.
    s.engine.fds = s.cloud.fds = 1 << 30;
    // Six readings with 100 ms between them cover the half second the comment above relies on.
    for (int i = 0; i < 6; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        s.engine.fds = std::min(s.engine.fds, openDescriptors(enginePid));
        s.cloud.fds = std::min(s.cloud.fds, openDescriptors(cloudPid));
    }
    // Memory and thread counts are read once, after the descriptor readings, and are not smoothed
    // the same way.
    s.engine.rssKiB = statusField(enginePid, "VmRSS");
    s.cloud.rssKiB = statusField(cloudPid, "VmRSS");
    s.engine.threads = static_cast<int>(statusField(enginePid, "Threads"));
    s.cloud.threads = static_cast<int>(statusField(cloudPid, "Threads"));
    return s;
}

// ---- the account service, one connection per request as a fresh client makes it ----

struct Session
{
    // access goes out as the bearer token on user and sign-out calls; refresh is what the
    // refresh_token grant consumes.
    std::string access, refresh;
};

// Every method builds its own httplib client, so each request opens and closes a separate loopback
// connection.
class Cloud
{
public:
    explicit Cloud(int port) : m_port(port) {}

    // On failure the result is empty and why holds the reason; why is left untouched on success.
    std::optional<Session> signIn(const std::string &email, std::string &why)
    {
        return grant("password", json{{"email", email}, {"password", kPassword}}, why);
    }
    // The refresh grant returns a whole new Session; callers replace their old one with it.
    std::optional<Session> refresh(const Session &s, std::string &why)
    {
        return grant("refresh_token", json{{"refresh_token", s.refresh}}, why);
    }
    bool user(const Session &s, std::string &why)
    {
        auto c = client();
        // The user look-up expects 200, while sign-out below expects 204, and expect() turns any
        // other status into a fault text.
        auto r = c.Get("/auth/v1/user", headers(s.access));
        return expect(r, 200, "user", why);
    }
    bool signOut(const Session &s, std::string &why)
    {
        auto c = client();
        // Sign-out is sent with scope=local and an empty JSON body.
        auto r = c.Post("/auth/v1/logout?scope=local", headers(s.access), "", "application/json");
        return expect(r, 204, "sign-out", why);
    }

private:
    // Connecting may take up to 5 s and each answer up to 30 s; a timeout shows up in expect() as
    // "no answer" with the httplib error name.
    httplib::Client client() const
    {
        httplib::Client c("127.0.0.1", m_port);
        c.set_connection_timeout(5, 0);
        c.set_read_timeout(30, 0);
        return c;
    }
    static httplib::Headers headers(const std::string &access)
    {
        httplib::Headers h{{"apikey", kAnonKey}};
        // Token grants pass an empty token, so they carry only the apikey header and no
        // Authorization.
        if (!access.empty())
            h.emplace("Authorization", "Bearer " + access);
        return h;
    }
    static bool expect(const httplib::Result &r, int status, const char *what, std::string &why)
    {
        if (r && r->status == status)
            return true;
        // The fault text keeps at most 120 characters of the body, which keeps the fault list
        // short.
        why = std::string(what) + ": " +
              (r ? "HTTP " + std::to_string(r->status) + " " + r->body.substr(0, 120)
                 : "no answer (" + httplib::to_string(r.error()) + ")");
        return false;
    }
    std::optional<Session> grant(const char *type, const json &body, std::string &why)
    {
        auto c = client();
        auto r = c.Post(std::string("/auth/v1/token?grant_type=") + type, headers(""), body.dump(),
                        "application/json");
        if (!expect(r, 200, type, why))
            return std::nullopt;
        // Parsing without exceptions yields a discarded value on bad JSON; it is not an object, so
        // it falls into the check below.
        const auto j = json::parse(r->body, nullptr, false);
        // Both tokens must be present and be strings before get<std::string>() is called on them.
        if (!j.is_object() || !j.contains("access_token") || !j.contains("refresh_token") ||
            !j["access_token"].is_string() || !j["refresh_token"].is_string()) {
            why = std::string(type) + ": no tokens in " + r->body.substr(0, 120);
            return std::nullopt;
        }
        return Session{j["access_token"].get<std::string>(), j["refresh_token"].get<std::string>()};
    }

    int m_port;
};

// ---- generations ----

enum class Kind { Short, Long, Cancelled, Abandoned };

// Gives the label used in counts, latency rows and fault texts; "?" is returned only for a value
// outside the four enumerators.
const char *kindName(Kind k)
{
    switch (k) {
    case Kind::Short:
        return "short";
    case Kind::Long:
        return "long";
    case Kind::Cancelled:
        return "cancelled";
    case Kind::Abandoned:
        return "abandoned";
    }
    return "?";
}

// Of every ten generations: five short, two long, two cancelled, one abandoned mid-stream.
// The cancelled and abandoned ones are long, so that they are still running when the
// client acts on their first progress event.
Kind kindOf(int generation)
{
    // A generation picks its kind by its number modulo 10, so generation 13 gets index 3,
    // Cancelled; over 500 that makes 250 short, 100 long, 100 cancelled and 50 abandoned.
    static constexpr Kind kCycle[10] = {Kind::Short, Kind::Long,      Kind::Short, Kind::Cancelled,
                                        Kind::Short, Kind::Abandoned, Kind::Short, Kind::Long,
                                        Kind::Short, Kind::Cancelled};
    return kCycle[generation % 10];
}

// Short generations fall on even numbers, so generation % 5 runs 0, 2, 4, 1, 3 over generations 0,
// 2, 4, 6, 8, and all five texts are used in turn.
const std::vector<std::string> kShortTexts = {
    "Welcome back. Your order has shipped.",
    "The meeting starts at ten o'clock tomorrow.",
    "Please hold the line, an agent will be with you shortly.",
    "Thank you for listening to this short announcement.",
    "Turn left at the next corner, then continue straight ahead.",
};

// The same long text serves long, cancelled and abandoned generations, so their only difference is
// what the client does on the first progress event.
const std::string kLongText =
    "The harbour was quiet in the early morning. Fishing boats rocked gently against the "
    "pier, and the gulls waited on the posts for the first catch of the day. An old man "
    "walked along the quay with a bucket of bait, greeting everyone he passed. Further out, "
    "a ferry sounded its horn as it left for the islands. The café on the corner opened its "
    "shutters, and the smell of fresh bread drifted across the square. Children on their way "
    "to school stopped to watch a crane lift crates onto a cargo ship. By nine o'clock the "
    "market stalls were full of fish, fruit and flowers. Tourists arrived on the first bus, "
    "cameras ready, asking for directions to the lighthouse. The lighthouse keeper, who had "
    "lived there for forty years, told them the same stories he told every summer. By noon "
    "the sun was high, and the whole town seemed to slow down for lunch.";

// ok decides whether main records a fault; when it is false, why holds the message.
struct GenerationResult
{
    bool ok = false;
    bool cancelBeatenByEnd = false; // the job had finished when the cancel arrived
    std::string why;
    // Wall time of the whole call, including the status polling for an abandoned job.
    double seconds = 0;
    double audioSeconds = 0; // the duration the engine gave for a completed result
};

// Every finished result is removed once checked, so that the run's disk use stays small;
// only whole results (".wav" at the end) are touched, never a temporary name.
bool takeResult(const fs::path &outputs, const std::string &jobId)
{
    // found needs a whole result whose name contains the job id and which is larger than 44 bytes;
    // an empty jobId matches every name.
    bool found = false;
    std::error_code ec;
    std::vector<fs::path> results;
    for (fs::directory_iterator it(outputs, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with("tavro_") || !name.ends_with(".wav"))
            continue;
        std::error_code sizeError;
        if (name.find(jobId) != std::string::npos && it->file_size(sizeError) > 44)
            found = true;
        // Every whole result seen is queued for removal, whether or not it belongs to this job.
        results.push_back(it->path());
    }
    for (const auto &file : results)
        fs::remove(file, ec);
    return found;
}

class Engine
{
public:
    // outputs is the engine's result folder, which takeResult scans and empties.
    Engine(int port, fs::path outputs) : m_port(port), m_outputs(std::move(outputs)) {}

    // Streams one generation over server-sent events and acts on the first progress event
    // according to kind; it returns only after the stream ends and, for abandoned jobs, after the
    // job itself ends.
    GenerationResult generate(Kind kind, const std::string &text, const std::string &token)
    {
        const auto t0 = Clock::now();
        GenerationResult out;
        httplib::Client c("127.0.0.1", m_port);
        c.set_connection_timeout(5, 0);
        // The read timeout of 120 s must cover the quietest gap between events of a long
        // generation.
        c.set_read_timeout(120, 0);
        httplib::Request req;
        req.method = "POST";
        req.path = "/generate";
        req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
        req.body = json{{"text", text}, {"voice_id", "sky"}}.dump();

        // buf carries partial event data from one chunk to the next; jobId comes from the start
        // event and is needed for cancel, status polling and takeResult.
        std::string buf, jobId, error;
        bool sawProgress = false, complete = false, closedByUs = false;
        int cancelStatus = 0;
        req.content_receiver = [&](const char *data, std::size_t len, uint64_t, uint64_t) {
            // Carriage returns are dropped so that events framed with CRLF also end in a plain
            // "\n\n".
            for (std::size_t i = 0; i < len; ++i) {
                if (data[i] != '\r')
                    buf.push_back(data[i]);
            }
            // Each complete event ends at a blank line; whatever follows the last one stays in buf
            // until the next chunk completes it.
            for (auto end = buf.find("\n\n"); end != std::string::npos; end = buf.find("\n\n")) {
                const std::string block = buf.substr(0, end);
                buf.erase(0, end + 2);
                if (!block.starts_with("data: "))
                    continue; // a keep-alive comment
                // substr(6) skips "data: "; a payload that is not a JSON object is skipped.
                const auto e = json::parse(block.substr(6), nullptr, false);
                if (!e.is_object())
                    continue;
                const std::string type = e.value("type", "");
                if (type == "start") {
                    jobId = e.value("job_id", "");
                } else if (type == "progress" && !sawProgress) {
                    sawProgress = true;
                    if (kind == Kind::Abandoned) {
                        closedByUs = true;
                        // Returning false from the receiver stops the transfer and closes the
                        // connection; httplib then reports Error::Canceled, which the checks below
                        // expect.
                        return false;
                    }
                    // The cancel goes out on a second connection while this stream is still open;
                    // the receiver blocks until /cancel answers, and the stream's later events
                    // tell how the job ended.
                    if (kind == Kind::Cancelled)
                        cancelStatus = cancel(jobId, token);
                } else if (type == "complete") {
                    complete = true;
                    out.audioSeconds = e.value("duration", 0.0);
                } else if (e.contains("error") && e["error"].is_string()) {
                    error = e["error"].get<std::string>();
                }
            }
            return true;
        };
        // send blocks until the stream ends, whether on its own, by timeout or because the
        // receiver returned false.
        auto r = c.send(req);

        if (kind == Kind::Abandoned) {
            if (!closedByUs) {
                out.why = "abandoned: no progress event before the stream ended" +
                          (error.empty() ? std::string() : " (" + error + ")");
            } else {
                // The job goes on without its client; the next one would queue behind it,
                // so wait for its end as the application's status poll would.
                const std::string status = awaitEnd(jobId, token, out.audioSeconds);
                // The file check comes only after a "complete" status, so a failed job is reported
                // by its status and not as a missing file.
                if (status == "complete" && !takeResult(m_outputs, jobId))
                    out.why = "abandoned: complete, but its file is missing";
                else if (status != "complete")
                    out.why = "abandoned: the job ended as '" + status + "'";
                else
                    out.ok = true;
            }
        } else if (!r && r.error() != httplib::Error::Canceled && !complete && error.empty()) {
            out.why = std::string(kindName(kind)) + ": stream failed (" +
                      httplib::to_string(r.error()) + ")";
        } else if (r && r->status != 200) {
            out.why = std::string(kindName(kind)) + ": HTTP " + std::to_string(r->status);
        } else if (kind == Kind::Cancelled) {
            // A cancel counts only when /cancel answered 200 and the stream then carried exactly
            // the "Generation cancelled" error.
            if (cancelStatus == 200 && error == "Generation cancelled") {
                out.ok = true;
            } else if (cancelStatus == 409 && complete) {
                // Too short to catch: counted, not a fault of the engine.
                out.ok = takeResult(m_outputs, jobId);
                // This case is counted in main apart from the faults, so a job that ends before
                // its cancel still passes when its result file exists.
                out.cancelBeatenByEnd = true;
                if (!out.ok)
                    out.why = "cancelled too late: complete, but its file is missing";
            } else {
                out.why = "cancelled: /cancel answered " + std::to_string(cancelStatus) +
                          ", stream ended with '" + (complete ? "complete" : error) + "'";
            }
        } else if (!complete) {
            // A stream that ended with 200 but without a complete event is a fault; its error text
            // is used when one arrived.
            out.why = std::string(kindName(kind)) + ": " + (error.empty() ? "no end" : error);
        } else if (!takeResult(m_outputs, jobId)) {
            out.why = std::string(kindName(kind)) + ": complete, but its file is missing";
        } else {
            out.ok = true;
        }
        out.seconds = seconds(Clock::now() - t0);
        return out;
    }

    // Requests the download once, ignoring its answer, then polls /models every 100 ms, up to 1200
    // times, until the model is ready (then activates it) or failed.
    bool activateModel(const std::string &id)
    {
        httplib::Client c("127.0.0.1", m_port);
        c.set_read_timeout(300, 0);
        c.Post("/models/" + id + "/download");
        for (int i = 0; i < 1200; ++i) {
            auto r = c.Get("/models");
            // A missing answer or an unparsable body leaves a null json, which fails the object
            // check, so that round simply waits and polls again.
            const auto j = r ? json::parse(r->body, nullptr, false) : json();
            if (j.is_object() && j.contains("models") && j["models"].is_array()) {
                for (const auto &m : j["models"]) {
                    if (m.value("id", "") != id)
                        continue;
                    if (m.value("status", "") == "failed") {
                        std::printf("  %s: %s\n", id.c_str(), m.value("error", "failed").c_str());
                        return false;
                    }
                    if (m.value("status", "") == "ready") {
                        auto a = c.Put("/models/active", json{{"model_id", id}}.dump(),
                                       "application/json");
                        // Activation counts only if the PUT answers 200.
                        return a && a->status == 200;
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

private:
    // Returns the HTTP status of /cancel, or 0 when no answer came; generate() compares it with
    // 200 and 409.
    int cancel(const std::string &jobId, const std::string &token)
    {
        httplib::Client c("127.0.0.1", m_port);
        c.set_read_timeout(30, 0);
        auto r = c.Post("/cancel/" + jobId, {{"Authorization", "Bearer " + token}}, "",
                        "application/json");
        return r ? r->status : 0;
    }

    // The job's final status ("complete" or "failed"), or what the wait ended on.
    std::string awaitEnd(const std::string &jobId, const std::string &token, double &duration)
    {
        // Polls /status on a fresh connection every 20 ms for at most 120 s; last keeps the most
        // recent status or HTTP error, so a timeout says what the job was stuck on.
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        std::string last = "no answer";
        while (Clock::now() < deadline) {
            httplib::Client c("127.0.0.1", m_port);
            c.set_read_timeout(10, 0);
            auto r = c.Get("/status?job_id=" + jobId, {{"Authorization", "Bearer " + token}});
            const auto j = r ? json::parse(r->body, nullptr, false) : json();
            if (j.is_object() && j.contains("job") && j["job"].is_object()) {
                last = j["job"].value("status", "?");
                // duration is written whenever the job carries a result object, so the caller's
                // audioSeconds reflects the latest poll.
                const auto &result = j["job"].value("result", json());
                if (result.is_object())
                    duration = result.value("duration", 0.0);
                // Only these two statuses end the wait; any other status keeps the loop polling.
                if (last == "complete" || last == "failed")
                    return last;
            } else if (r) {
                last = "HTTP " + std::to_string(r->status) + " " + r->body.substr(0, 80);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "still '" + last + "' after 120 s";
    }

    int m_port;
    fs::path m_outputs;
};

// ---- what a run may leave behind ----

// Names the engine gives to what is not yet whole: "<name>.tmp-<pid>-<n>" while a file is
// written (results, records, configuration), "<id>.tar.part" while a pack downloads,
// "<id>.unpacking" while it unpacks; anything in tmp/ is scratch (trimmed clips, which this
// run never makes), and a record in jobs/ is an unfinished job, of which there are none
// once every job has ended.
std::vector<std::string> engineLeftovers(const fs::path &home)
{
    // Walks the whole engine home; top is the first path component below home, so "tmp/x" has top
    // "tmp" and a file at the root has its own name as top.
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator
             it(home, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
        const fs::path rel = it->path().lexically_relative(home);
        const std::string name = it->path().filename().string();
        const std::string top = rel.begin() != rel.end() ? rel.begin()->string() : "";
        std::error_code kindError;
        const bool isDir = it->is_directory(kindError);
        // Directories under tmp/ and jobs/ are not reported themselves; only files are, and under
        // jobs/ only ".json" records.
        if (name.find(".tmp-") != std::string::npos || name.ends_with(".part") ||
            name.ends_with(".unpacking") || (top == "tmp" && !isDir) ||
            (top == "jobs" && !isDir && name.ends_with(".json")))
            found.push_back(rel.string());
    }
    return found;
}

// The service writes every file to "<name>.tmp-<random>" first.
std::vector<std::string> cloudLeftovers(const fs::path &data)
{
    // Unlike the engine scan, any name containing ".tmp-" counts, at any depth and whatever its
    // kind.
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().find(".tmp-") != std::string::npos)
            found.push_back(it->path().lexically_relative(data).string());
    }
    return found;
}

// ---- reporting ----

struct Goal
{
    // what names the goal, figure is the text printed beside PASS or FAIL, and pass decides the
    // exit code.
    std::string what;
    std::string figure;
    bool pass;
};

double growthPercent(double from, double to)
{
    // Relative growth in percent: 100 to 104 gives 4.0; from a zero or negative start any rise
    // counts as 100 and anything else as 0.
    return from > 0 ? (to - from) * 100.0 / from : (to > from ? 100.0 : 0.0);
}

// /proc reports kibibytes, so 51200 becomes 50.00 MiB.
double mib(long kib)
{
    return kib / 1024.0;
}

// Seconds are stored as milliseconds; print omits a row that never got a value and takes p50, p99
// and max from stats().
struct Latencies
{
    std::vector<double> values;
    void add(double s) { values.push_back(s * 1000.0); }
    void print(const char *what) const
    {
        if (values.empty())
            return;
        const Stats s = stats(values);
        std::printf("  %-26s %5zu   p50 %8.1f ms   p99 %8.1f ms   max %8.1f ms\n", what,
                    values.size(), s.p50, s.p99, s.max);
    }
};

} // namespace

int main()
{
    // Line buffering makes each table row appear as soon as it is printed, even when output goes
    // to a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The process id in the folder name keeps concurrent runs from sharing a scratch folder.
    const fs::path scratch =
        fs::temp_directory_path() / ("tavro-bench-soak-" + std::to_string(::getpid()));
    const fs::path home = scratch / "engine-home";
    const fs::path cloudData = scratch / "cloud-data";
    fs::create_directories(home);

    std::printf("Soak: %d generations and %d account requests against the real engine and "
                "account service\n",
                kGenerations, kCloudRequests);

    // The generating account is seeded together with the churn accounts so that every sign-in
    // below has an account to use.
    std::vector<std::string> accounts = {kGeneratorAccount};
    for (int i = 0; i < kChurnAccounts; ++i)
        accounts.push_back(churnAccount(i));
    auto cloudService = std::make_unique<CloudService>(TAVRO_BENCH_CLOUD_BIN, cloudData,
                                                       scratch / "cloud.log", accounts);
    // Exit code 2 marks a run that could not be set up, as opposed to a run that missed a goal.
    if (cloudService->port <= 0) {
        std::printf("the account service did not start (log in %s)\n", scratch.c_str());
        return 2;
    }
    const std::string cloudUrl = "http://127.0.0.1:" + std::to_string(cloudService->port);
    auto engineProcess =
        std::make_unique<EngineProcess>(TAVRO_BENCH_ENGINE_BIN, home, cloudUrl, std::string());
    if (engineProcess->port <= 0) {
        std::printf("the engine did not start\n");
        return 2;
    }
    Engine engine(engineProcess->port, home / "outputs");
    Cloud cloud(cloudService->port);
    // Generation needs an active model, so the download and activation wait finishes before any
    // operation is timed.
    if (!engine.activateModel("tavro-turbo")) {
        std::printf("the engine did not download and activate tavro-turbo\n");
        return 2;
    }
    std::string why;
    // This session makes every generation; it is refreshed every 40 account requests but never
    // signed out.
    auto generator = cloud.signIn(kGeneratorAccount, why);
    if (!generator) {
        std::printf("the generating account could not sign in: %s\n", why.c_str());
        return 2;
    }
    const int enginePid = engineProcess->pid;
    const int cloudPid = cloudService->pid;
    std::printf("engine pid %d on port %d, account service pid %d on port %d\n\n", enginePid,
                engineProcess->port, cloudPid, cloudService->port);

    // One generation, then four account requests: every 50 operations carry ten
    // generations (in the same mix of kinds) and forty account requests.
    const int totalOps = kGenerations + kCloudRequests;
    std::vector<Sample> samples;
    std::map<std::string, int> counts;
    std::vector<std::string> faults;
    Latencies shortTimes, longTimes, cancelTimes, abandonTimes, signInTimes, refreshTimes,
        userTimes, signOutTimes;
    std::optional<Session> churn;
    // churnStep counts churn-session steps only, cloudOp all account requests, and generation
    // selects the kind of the next generation.
    int churnStep = 0, generation = 0, cloudOp = 0;
    double audioMade = 0;

    // Every fault is counted, but only the first 20 messages are kept for printing.
    auto fault = [&](const std::string &what, int op) {
        counts["faults"]++;
        if (faults.size() < 20)
            faults.push_back("op " + std::to_string(op) + ": " + what);
    };

    std::printf("%6s %8s   %-28s   %-28s\n", "ops", "elapsed", "engine: RSS MiB  fds  threads",
                "cloud: RSS MiB  fds  threads");
    auto printSample = [](const Sample &s) {
        std::printf("%6d %7.1fs   %14.2f %4d %8d   %13.2f %4d %8d\n", s.ops, s.elapsed,
                    mib(s.engine.rssKiB), s.engine.fds, s.engine.threads, mib(s.cloud.rssKiB),
                    s.cloud.fds, s.cloud.threads);
    };
    const auto start = Clock::now();
    // The sample at operation 0 stays at index 0; the warm-up sample used by the goals is index 1,
    // taken after operation 50.
    samples.push_back(sample(0, 0, enginePid, cloudPid));
    printSample(samples.back());

    for (int op = 1; op <= totalOps; ++op) {
        // Operations 1, 6, 11 and so on are generations, and the four in between are account
        // requests: 2500 / 5 = 500 generations and 2000 requests.
        if (op % 5 == 1) {
            const Kind kind = kindOf(generation);
            const std::string text = kind == Kind::Short
                                         ? kShortTexts[std::size_t(generation) % kShortTexts.size()]
                                         : kLongText;
            const auto r = engine.generate(kind, text, generator->access);
            counts[std::string("generation, ") + kindName(kind)]++;
            // A job that did not report a duration adds nothing, so the total covers only audio
            // that was reported.
            audioMade += r.audioSeconds;
            if (r.cancelBeatenByEnd)
                counts["cancel came after the end"]++;
            if (!r.ok)
                fault(r.why, op);
            (kind == Kind::Short       ? shortTimes
             : kind == Kind::Long      ? longTimes
             : kind == Kind::Cancelled ? cancelTimes
                                       : abandonTimes)
                .add(r.seconds);
            ++generation;
        } else {
            const auto t0 = Clock::now();
            // Every 40th account request refreshes the generator session: 2000 / 40 = 50 such
            // refreshes, leaving 1950 requests to the churn sessions.
            if (cloudOp % 40 == 39) {
                // The generating client keeps its session alive as the application does.
                auto next = cloud.refresh(*generator, why);
                counts["account, refresh"]++;
                // A failed refresh keeps the old session, so later generations go on with the
                // previous access token.
                if (next)
                    generator = next;
                else
                    fault("generator " + why, op);
                refreshTimes.add(seconds(Clock::now() - t0));
            } else {
                // A client's session: sign in, look itself up, refresh now and then, sign out.
                const int step = churnStep % 8;
                bool ok = true;
                // An empty session, from a failed sign-in or refresh, forces a sign-in at whatever
                // step comes next, so none of the other branches dereferences an empty optional.
                if (step == 0 || !churn) {
                    churn = cloud.signIn(churnAccount((churnStep / 8) % kChurnAccounts), why);
                    ok = churn.has_value();
                    counts["account, sign-in"]++;
                    signInTimes.add(seconds(Clock::now() - t0));
                } else if (step == 2 || step == 4 || step == 5) {
                    // A failed refresh empties churn, so the following request signs in again
                    // instead of using a stale token.
                    churn = cloud.refresh(*churn, why);
                    ok = churn.has_value();
                    counts["account, refresh"]++;
                    refreshTimes.add(seconds(Clock::now() - t0));
                } else if (step == 7) {
                    ok = cloud.signOut(*churn, why);
                    // The session is dropped even when sign-out fails, so the next step signs in
                    // afresh.
                    churn.reset();
                    counts["account, sign-out"]++;
                    signOutTimes.add(seconds(Clock::now() - t0));
                } else {
                    ok = cloud.user(*churn, why);
                    counts["account, user"]++;
                    userTimes.add(seconds(Clock::now() - t0));
                }
                if (!ok)
                    fault(why, op);
                ++churnStep;
            }
            ++cloudOp;
        }
        if (op % kSampleEvery == 0) {
            // elapsed counts from before the first operation, so it includes the roughly
            // half-second pauses spent in each sample.
            samples.push_back(sample(op, seconds(Clock::now() - start), enginePid, cloudPid));
            printSample(samples.back());
        }
        // Checked after every operation; a non-zero answer from the non-blocking waitpid counts as
        // the account service being gone, and the break leaves the run incomplete.
        if (!engineProcess->running() || ::waitpid(cloudPid, nullptr, WNOHANG) != 0) {
            fault(engineProcess->running() ? "the account service is gone" : "the engine is gone",
                  op);
            break;
        }
    }
    const double elapsed = seconds(Clock::now() - start);

    // Every job has ended (each one was awaited); give the worker a moment to finish removing
    // what a cancelled job was writing, then look while the engine still runs (its start
    // would remove what a run left), and again once it has stopped.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Scanning while the engine runs catches leftovers that its own start would otherwise remove.
    const auto leftRunning = engineLeftovers(home);
    engineProcess.reset();
    const auto leftStopped = engineLeftovers(home);
    // The service is stopped before its folder is scanned, so only files that survived its
    // shutdown are reported.
    cloudService.reset();
    const auto cloudLeft = cloudLeftovers(cloudData);

    std::printf("\noperations in %.1f s (%.0f s of audio made):\n", elapsed, audioMade);
    // std::map prints the counters in alphabetical order of their labels.
    for (const auto &[what, n] : counts)
        std::printf("  %-28s %5d\n", what.c_str(), n);
    std::printf("latency:\n");
    shortTimes.print("generation, short");
    longTimes.print("generation, long");
    cancelTimes.print("generation, cancelled");
    abandonTimes.print("generation, abandoned");
    signInTimes.print("account, sign-in");
    refreshTimes.print("account, refresh");
    userTimes.print("account, user");
    signOutTimes.print("account, sign-out");
    for (const auto &f : faults)
        std::printf("  FAULT %s\n", f.c_str());

    std::vector<Goal> goals;
    // A run that broke off early has a last sample below totalOps; at least three samples make
    // warm, mid and last available.
    const bool complete = samples.size() >= 3 && samples.back().ops == totalOps;
    if (complete) {
        const Sample &warm = samples[1];
        const Sample &last = samples.back();
        // With 51 samples, index 25 is the sample after operation 1250, which starts the
        // second-half figure.
        const Sample &mid = samples[samples.size() / 2];
        std::printf("\ngrowth after warm-up (after %d operations -> after %d), goal under %.0f "
                    "%%; the second half (after %d -> after %d) and the first sample from which "
                    "a measure stays within 1 %% of its last value tell growth that levels off "
                    "from growth that goes on:\n",
                    warm.ops, last.ops, kGrowthGoalPercent, mid.ops, last.ops);
        // Captureless lambdas decay to the function pointer value takes, one per measure.
        auto measure = [&](const char *what, double (*value)(const Sample &), const char *unit) {
            const double from = value(warm), to = value(last);
            const double g = growthPercent(from, to);
            // Walks back from the last sample while the earlier one stays within 1 % of the last
            // value, never below index 1; values 40, 50, 50.2, 50.1 stop at the sample holding 50.
            std::size_t settled = samples.size() - 1;
            while (settled > 1 && std::abs(growthPercent(to, value(samples[settled - 1]))) <= 1.0)
                --settled;
            // MiB figures are printed with two decimals, descriptor counts as whole numbers.
            const int decimals = *unit ? 2 : 0;
            char figure[200];
            std::snprintf(figure, sizeof figure,
                          "%.*f -> %.*f%s (%+.1f %%; second half %+.1f %%; within 1 %% of the "
                          "last from op %d)",
                          decimals, from, decimals, to, unit, g, growthPercent(value(mid), to),
                          samples[settled].ops);
            // Only the warm-up-to-last growth decides pass; the second-half and settling figures
            // only help tell a plateau from steady growth.
            goals.push_back({what, figure, g < kGrowthGoalPercent});
        };
        measure(
            "engine RSS", [](const Sample &s) { return mib(s.engine.rssKiB); }, " MiB");
        measure(
            "engine open fds", [](const Sample &s) { return double(s.engine.fds); }, "");
        measure(
            "cloud RSS", [](const Sample &s) { return mib(s.cloud.rssKiB); }, " MiB");
        measure(
            "cloud open fds", [](const Sample &s) { return double(s.cloud.fds); }, "");
    } else {
        // An early stop skips the growth goals and fails the run with this single goal.
        goals.push_back({"run to the end", "stopped early", false});
    }
    // Shows the count and at most the first ten relative paths, or "none".
    auto listLeft = [](const std::vector<std::string> &left) {
        std::string s = left.empty() ? "none" : std::to_string(left.size()) + ":";
        for (std::size_t i = 0; i < left.size() && i < 10; ++i)
            s += " " + left[i];
        return s;
    };
    goals.push_back({"engine home, temporary files (engine running)", listLeft(leftRunning),
                     leftRunning.empty()});
    goals.push_back({"engine home, temporary files (engine stopped)", listLeft(leftStopped),
                     leftStopped.empty()});
    goals.push_back(
        {"cloud data, temporary files (service stopped)", listLeft(cloudLeft), cloudLeft.empty()});
    // counts["faults"] inserts a zero when no fault happened, after the counter table has already
    // been printed.
    goals.push_back({"operations answered as the contract says",
                     std::to_string(counts["faults"]) + " fault(s)", counts["faults"] == 0});

    bool allPass = true;
    for (const auto &g : goals) {
        std::printf("  %-48s %-4s  %s\n", g.what.c_str(), g.pass ? "PASS" : "FAIL",
                    g.figure.c_str());
        allPass = allPass && g.pass;
    }

    // The summary uses the operations actually made, which fall short of the planned counts when
    // the loop broke off.
    std::printf("\nSummary: soak of %d generations (%d short, %d long, %d cancelled mid-way, %d "
                "abandoned after the first progress event) and %d account requests (%d sign-ins, "
                "%d refreshes) in %.0f s, %.0f s of audio made. ",
                generation, counts["generation, short"], counts["generation, long"],
                counts["generation, cancelled"], counts["generation, abandoned"], cloudOp,
                counts["account, sign-in"], counts["account, refresh"], elapsed, audioMade);
    for (const auto &g : goals)
        std::printf("%s: %s %s. ", g.what.c_str(), g.figure.c_str(), g.pass ? "PASS" : "FAIL");
    std::printf("Overall: %s.\n", allPass ? "PASS" : "FAIL");

    std::error_code ec;
    // Scratch files are kept after a failure so that the engine home, service data and log can be
    // inspected.
    if (allPass)
        fs::remove_all(scratch, ec);
    else
        std::printf("(engine home, service data and its log kept in %s)\n", scratch.c_str());
    // 0 when every goal passed, 1 otherwise; setup failures have already returned 2.
    return allPass ? 0 : 1;
}
