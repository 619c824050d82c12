#pragma once
// Helpers shared by the engine's tests: a temporary engine home, the engine
// started as its own process, a stand-in account service, and an event-stream
// reader.

#include "readyprocess.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace enginetest {

namespace fs = std::filesystem;
using nlohmann::json;

// A fresh folder under the system temporary folder, removed afterwards.
class TempDir
{
public:
    explicit TempDir(const std::string &tag = "engine")
    {
        static std::atomic<int> counter{0};
        m_path = fs::temp_directory_path() / ("tavro-" + tag + "-" + std::to_string(::getpid()) +
                                              "-" + std::to_string(counter++));
        fs::remove_all(m_path);
        fs::create_directories(m_path);
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const fs::path &path() const { return m_path; }

private:
    fs::path m_path;
};

// A stand-in for the cloud account service's user lookup: GET /auth/v1/user
// answers the user of a known bearer token, 401 otherwise; `delay` makes it slow.
class StandInAccounts
{
public:
    static constexpr const char *kAnonKey = "test-anon-key";

    StandInAccounts()
    {
        m_server.Get("/auth/v1/user", [this](const httplib::Request &req, httplib::Response &res) {
            const auto delay = m_delay.load();
            if (delay.count() > 0)
                std::this_thread::sleep_for(delay);
            ++m_lookups;
            if (req.get_header_value("apikey") != kAnonKey) {
                res.status = 401;
                res.set_content(R"({"message":"Invalid API key"})", "application/json");
                return;
            }
            const std::string auth = req.get_header_value("Authorization");
            std::lock_guard lock(m_mutex);
            const std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
            if (auto refused = m_refusals.find(token); refused != m_refusals.end()) {
                res.status = refused->second.first;
                res.set_content(json{{"code", refused->second.first},
                                     {"error_code", refused->second.second},
                                     {"msg", "refused"}}
                                    .dump(),
                                "application/json");
                return;
            }
            auto it = m_users.find(token);
            if (it == m_users.end()) {
                res.status = 401;
                res.set_content(R"({"message":"invalid JWT"})", "application/json");
                return;
            }
            res.set_content(it->second.dump(), "application/json");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~StandInAccounts()
    {
        m_delay = std::chrono::milliseconds(0);
        m_server.stop();
        m_thread.join();
    }

    void addUser(const std::string &token, const std::string &id, const std::string &email)
    {
        addAnswer(token, json{{"id", id}, {"email", email}});
    }
    // Answers `user` as it is for `token`: a service that vouches for a token with a
    // record of any shape.
    void addAnswer(const std::string &token, const json &user)
    {
        std::lock_guard lock(m_mutex);
        m_users[token] = user;
    }
    // From now on answers `status` with the hosted service's `error_code` for `token`:
    // 403 "user_not_found" for a genuine token of a deleted account, 403
    // "session_not_found" for one whose session was signed out.
    void refuse(const std::string &token, int status, const std::string &errorCode)
    {
        std::lock_guard lock(m_mutex);
        m_refusals[token] = {status, errorCode};
    }
    void setDelay(std::chrono::milliseconds d) { m_delay = d; }
    int lookups() const { return m_lookups.load(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::mutex m_mutex;
    std::map<std::string, json> m_users;
    std::map<std::string, std::pair<int, std::string>> m_refusals;
    std::atomic<std::chrono::milliseconds> m_delay{std::chrono::milliseconds(0)};
    std::atomic<int> m_lookups{0};
};

// The built engine as a child process with its own home folder.
class EngineProcess
{
public:
    struct Options
    {
        fs::path home;
        std::string cloudUrl;
        std::string anonKey = StandInAccounts::kAnonKey;
        pid_t parentPid = ::getpid();
        std::map<std::string, std::string> env; // extra variables (e.g. PATH, TAVRO_MODEL_SOURCE)
        std::vector<std::string> args;          // replaces the default arguments when not empty
    };

    explicit EngineProcess(Options o) : m_process(processOptions(std::move(o))) {}

    // Reads standard output until a line arrives or `timeout` passes.
    std::optional<std::string>
    readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        return m_process.readLine(timeout);
    }
    // Waits for the ready line and answers the port, or 0.
    int waitReady() { return m_process.waitReady(std::chrono::seconds(20)); }
    // Waits for the process to end; answers its exit code, or nullopt on time-out
    // or when it was killed by a signal.
    std::optional<int> waitExit(std::chrono::milliseconds timeout)
    {
        return m_process.waitExit(timeout);
    }
    void signal(int sig) { m_process.signal(sig); }
    void stop() { m_process.stop(); }
    int port() const { return m_process.port(); }
    pid_t pid() const { return m_process.pid(); }

private:
    static tavro::testing::ReadyProcess::Options processOptions(Options o)
    {
        tavro::testing::ReadyProcess::Options p;
        p.program = TAVRO_TEST_ENGINE_BIN;
        p.args = o.args.empty() ? std::vector<std::string>{"--port", "0", "--parent-pid",
                                                           std::to_string(o.parentPid)}
                                : o.args;
        for (const auto &[key, value] : o.env)
            p.env.emplace_back(key, value);
        p.env.emplace_back("TAVRO_ENGINE_HOME", o.home.string());
        p.env.emplace_back("TAVRO_CLOUD_URL", o.cloudUrl);
        p.env.emplace_back("TAVRO_CLOUD_ANON_KEY", o.anonKey);
        // The engine follows --parent-pid; a test that names another parent means it.
        p.endWithParent = false;
        return p;
    }

    tavro::testing::ReadyProcess m_process;
};

// One parsed server-sent event stream.
struct EventStream
{
    int status = 0;
    std::vector<json> events;
    std::string body; // the raw body when the answer was not a stream
};

// POSTs to /generate and reads events until the stream ends, or until `stopAfter`
// answers true for an event (the connection is then closed by the client).
inline EventStream postGenerate(int port, const json &body, const std::string &token,
                                std::function<bool(const json &)> stopAfter = nullptr)
{
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60, 0);
    EventStream out;
    std::string buffer;
    httplib::Request req;
    req.method = "POST";
    req.path = "/generate";
    req.body = body.dump();
    req.headers = {{"Content-Type", "application/json"}};
    if (!token.empty())
        req.headers.emplace("Authorization", "Bearer " + token);
    req.content_receiver = [&](const char *data, std::size_t len, uint64_t, uint64_t) {
        buffer.append(data, len);
        std::size_t sep;
        while ((sep = buffer.find("\n\n")) != std::string::npos) {
            const std::string piece = buffer.substr(0, sep);
            buffer.erase(0, sep + 2);
            if (piece.rfind("data: ", 0) != 0)
                continue;
            out.events.push_back(json::parse(piece.substr(6), nullptr, false));
            if (stopAfter && stopAfter(out.events.back()))
                return false;
        }
        return true;
    };
    auto res = client.send(req);
    if (res)
        out.status = res->status;
    if (out.events.empty())
        out.body = buffer;
    return out;
}

// Downloads `model` from the engine's model source and makes it active; false when
// either fails.
inline bool activateModel(int port, const std::string &model)
{
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(120, 0);
    auto d = c.Post(("/models/" + model + "/download").c_str());
    if (!d || d->status >= 300)
        return false;
    for (int i = 0; i < 600; ++i) {
        auto r = c.Get("/models");
        auto j = r ? json::parse(r->body, nullptr, false) : json();
        for (const auto &m : j.is_object() ? j["models"] : json::array()) {
            if (m.value("id", "") == model && m.value("status", "") == "ready") {
                auto a =
                    c.Put("/models/active", json{{"model_id", model}}.dump(), "application/json");
                return a && a->status == 200;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The samples of a mono 16-bit PCM WAV file; empty when it is anything else.
inline std::vector<short> pcmOf(const fs::path &file, int *rate = nullptr)
{
    SF_INFO info{};
    SNDFILE *f = sf_open(file.c_str(), SFM_READ, &info);
    if (!f)
        return {};
    std::vector<short> samples(static_cast<std::size_t>(info.frames));
    const bool whole = info.channels == 1 && info.format == (SF_FORMAT_WAV | SF_FORMAT_PCM_16) &&
                       sf_read_short(f, samples.data(), info.frames) == info.frames;
    sf_close(f);
    if (rate)
        *rate = info.samplerate;
    return whole ? samples : std::vector<short>();
}

inline httplib::Headers bearer(const std::string &token)
{
    return {{"Authorization", "Bearer " + token}};
}

// A token shaped as the account service's JSON Web Tokens, carrying `claims` (the
// signature is a stand-in: only the service checks it).
inline std::string jwtWith(const json &claims)
{
    static const char *alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const std::string payload = claims.dump();
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (unsigned char c : payload) {
        bits = (bits << 8) | c;
        count += 8;
        while (count >= 6) {
            count -= 6;
            out.push_back(alphabet[(bits >> count) & 63]);
        }
    }
    if (count > 0)
        out.push_back(alphabet[(bits << (6 - count)) & 63]);
    return "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9." + out + ".c2lnbmF0dXJl";
}

// A sound record of an unfinished job, as the engine writes one, for a home laid out by hand.
inline json jobRecord(const std::string &id)
{
    return json{{"version", 1},
                {"id", id},
                {"created_at", 1760000000},
                {"user_id", "user-alice"},
                {"voice_id", "sky"},
                {"language", ""},
                {"chunks", {"Hello there."}},
                {"delivery",
                 {{"speed", 1.0}, {"exaggeration", 0.5}, {"speaking_style", ""}, {"emotion", ""}}}};
}

} // namespace enginetest
