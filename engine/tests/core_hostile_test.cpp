// The engine as a hostile local process or a careless user meets it: malformed,
// deep, oversized and forged requests over loopback, damaged records on disk, slow
// clients, and leftovers of a crash. The engine must answer each with a refusal
// that carries a detail, and keep serving.
#include "loopbackconnect.h"
#include "models_enginetest.h"
#include "wav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <netinet/in.h>
#include <sys/socket.h>

using namespace enginetest;
using namespace modelstest;

namespace {

struct RawResponse
{
    int status = 0; // 0: no answer (connection dropped or timed out)
    std::multimap<std::string, std::string> headers;
    std::string body; // everything after the first answer's head
    std::string raw;  // everything received

    std::string header(const std::string &name) const
    {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    json detail() const
    {
        const json j = json::parse(body, nullptr, false);
        return j.is_object() && j.contains("detail") ? j["detail"] : json();
    }
};

// Sends `request` as it is (the test controls every byte and header), optionally
// ends the sending side, and reads the answer until the server closes.
RawResponse rawRequest(int port, const std::string &request, bool endInput = false,
                       int timeoutMs = 20000)
{
    RawResponse out;
    out.raw = exchangeWithLoopback(port, request, endInput, timeoutMs);
    const std::string &raw = out.raw;
    const auto end = raw.find("\r\n\r\n");
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos)
        return out;
    out.status = std::stoi(raw.substr(9, 3));
    std::size_t pos = raw.find("\r\n") + 2;
    while (pos < end) {
        const auto eol = raw.find("\r\n", pos);
        const std::string line = raw.substr(pos, eol - pos);
        const auto colon = line.find(':');
        if (colon != std::string::npos)
            out.headers.emplace(line.substr(0, colon), line.substr(colon + 2));
        pos = eol + 2;
    }
    out.body = raw.substr(end + 4);
    return out;
}

std::string request(const std::string &method, const std::string &path,
                    const std::string &extraHeaders = {}, const std::string &body = {},
                    bool withLength = true)
{
    std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                    extraHeaders;
    if (withLength)
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
}

std::string jsonRequest(const std::string &method, const std::string &path, const std::string &body,
                        const std::string &extraHeaders = {})
{
    return request(method, path, "Content-Type: application/json\r\n" + extraHeaders, body);
}

// The same request sent by a signed-in user (alice), unless it names a token already.
std::string signedIn(const std::string &raw)
{
    const auto lineEnd = raw.find("\r\n");
    if (raw.find("Authorization:") != std::string::npos || lineEnd == std::string::npos)
        return raw;
    return raw.substr(0, lineEnd + 2) + "Authorization: Bearer token-alice\r\n" +
           raw.substr(lineEnd + 2);
}

std::string deepArray(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

std::string multipart(const std::vector<std::pair<std::string, std::string>> &fields,
                      const std::string &audio)
{
    std::string body;
    for (const auto &[k, v] : fields)
        body +=
            "--hostile\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    if (!audio.empty())
        body += "--hostile\r\nContent-Disposition: form-data; name=\"file\"; "
                "filename=\"a.wav\"\r\nContent-Type: audio/wav\r\n\r\n" +
                audio + "\r\n";
    return body + "--hostile--\r\n";
}

std::string multipartRequest(const std::string &path, const std::string &body)
{
    return request("POST", path, "Content-Type: multipart/form-data; boundary=hostile\r\n", body);
}

void writeText(const fs::path &p, const std::string &text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A cloned voice folder as the engine writes it, with `record` as its voice.json.
void writeVoice(const fs::path &home, const std::string &id, const json &record)
{
    const fs::path dir = home / "voices" / "cloned" / id;
    fs::create_directories(dir);
    std::vector<int16_t> samples(16000, 1000);
    writeWavAtomic(dir / "reference.wav", samples, 16000);
    writeText(dir / "voice.json", record.dump(1));
}

// A valid voice record, or one whose `key` holds `value` instead.
json goodVoice(const std::string &id, const std::string &key = {}, const json &value = {})
{
    json record{{"id", id},
                {"name", "Good"},
                {"language", "en"},
                {"gender", "female"},
                {"created_at", "2025-01-01T00:00:00.000Z"},
                {"syllables_per_second", 4.0},
                {"pitch_hz", 180.0},
                {"duration", 1.0}};
    if (!key.empty())
        record[key] = value;
    return record;
}

std::vector<std::string> namesIn(const fs::path &dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : fs::recursive_directory_iterator(dir, ec))
        names.push_back(fs::relative(e.path(), dir).string());
    return names;
}

class HostileEngine : public testing::Test
{
protected:
    void SetUp() override
    {
        accounts.addUser("token-alice", "user-alice", "alice@example.com");
        accounts.addUser("token-bob", "user-bob", "bob@example.com");
        accounts.addAnswer("token-numeric-id", json{{"id", 42}, {"email", "n@example.com"}});
        accounts.addAnswer("token-object-id", json{{"id", json{{"session_id", {{"a", 1}}}}}});
    }

    std::unique_ptr<EngineProcess> start()
    {
        EngineProcess::Options o;
        o.home = home.path();
        o.cloudUrl = accounts.url();
        o.env = {{"TAVRO_MODEL_SOURCE", fileSource(kPacks)}};
        auto engine = std::make_unique<EngineProcess>(o);
        EXPECT_GT(engine->waitReady(), 0);
        return engine;
    }

    // True while the engine answers a plain status request.
    static bool alive(const EngineProcess &e)
    {
        httplib::Client c("127.0.0.1", e.port());
        c.set_read_timeout(10, 0);
        auto r = c.Get("/status");
        return r && r->status == 200;
    }

    TempDir home{"hostile"};
    StandInAccounts accounts;
};

} // namespace

TEST_F(HostileEngine, RefusesHostileRequestsWithADetailAndKeepsServing)
{
    // A result as generation names it: only such names are served.
    const std::string take = "/audio/tavro_20250101_120000_0123456789abcdef0123456789abcdef.wav";
    writeText(home.path() / "outputs" / take.substr(7), std::string(1000, 'w'));
    const std::string audio = speechWav(home.path(), 3.0, 16000, 150.0, 0.0);
    writeVoice(home.path(), "clone_named", goodVoice("clone_named"));
    // A cloned voice whose reference was replaced by a link to a file outside the home.
    TempDir elsewhere("hostile-elsewhere");
    const std::string secret = "RIFF-not-the-engines-to-give";
    writeText(elsewhere.path() / "secret.wav", secret);
    writeVoice(home.path(), "clone_linked", goodVoice("clone_linked"));
    fs::remove(home.path() / "voices" / "cloned" / "clone_linked" / "reference.wav");
    fs::create_symlink(elsewhere.path() / "secret.wav",
                       home.path() / "voices" / "cloned" / "clone_linked" / "reference.wav");
    const fs::path refusedFolder = home.path() / "made-by-a-refused-request";
    auto engine = start();
    const int port = engine->port();

    std::string manyRanges = "bytes=";
    for (int i = 0; i < 400; ++i)
        manyRanges += std::to_string(i * 2) + "-" + std::to_string(i * 2) + ",";
    manyRanges.pop_back();
    // Long enough to exhaust a worker's stack in a backtracking match of the header.
    std::string hugeRange = "bytes=";
    while (hugeRange.size() < 60000)
        hugeRange += "0-0,";
    hugeRange.pop_back();
    // A keep-alive client's next request, sent right behind a malformed one.
    const std::string next = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const auto oneAnswerThenClose = [](const RawResponse &r) {
        EXPECT_EQ(countHttpAnswers(r.raw), 1) << r.raw.substr(0, 400);
    };

    struct Case
    {
        std::string name;
        std::string raw;
        int status;
        std::function<void(const RawResponse &)> check = nullptr;
        bool endInput = false;
    };
    const auto hasDetail = [](const RawResponse &r) {
        EXPECT_TRUE(r.detail().is_string() && !r.detail().get<std::string>().empty()) << r.body;
    };
    const std::string deep = deepArray(50000);
    const std::vector<Case> cases = {
        // Nesting that would exhaust the stack of a recursive walk.
        {"deep list for cleanup", jsonRequest("POST", "/tools/cleanup", deep), 400, hasDetail},
        {"deep value in generate",
         jsonRequest("POST", "/generate", R"({"voice_id":"sky","text":)" + deep + "}"), 400,
         hasDetail},
        {"deep value in config",
         jsonRequest("POST", "/config", R"({"play_sound_on_complete":)" + deep + "}"), 400,
         hasDetail},
        {"deep value in split preview",
         jsonRequest("POST", "/split-preview", R"({"text":)" + deep + "}"), 400, hasDetail},
        {"brackets inside a text are no nesting",
         jsonRequest("POST", "/split-preview", json{{"text", deep.substr(0, 5000)}}.dump()), 200},

        // Ranges: never more bytes than exist, never more than announced.
        {"range past the end", request("GET", take, "Range: bytes=100000000-\r\n"), 416,
         [](const RawResponse &r) {
             EXPECT_EQ(r.header("Content-Range"), "bytes */1000");
             EXPECT_TRUE(r.detail().is_string()) << r.body;
         }},
        {"range running over the end", request("GET", take, "Range: bytes=900-2000\r\n"), 206,
         [](const RawResponse &r) {
             EXPECT_EQ(r.header("Content-Range"), "bytes 900-999/1000");
             EXPECT_EQ(r.header("Content-Length"), "100");
             EXPECT_EQ(r.body.size(), 100u);
         }},
        {"overlapping ranges merge", request("GET", take, "Range: bytes=0-10, 5-20\r\n"), 206,
         [](const RawResponse &r) {
             EXPECT_EQ(r.header("Content-Range"), "bytes 0-20/1000");
             EXPECT_EQ(r.body.size(), 21u);
         }},
        // The servers' one reading of the header: up to sixteen ranges merge into one.
        {"ten touching ranges merge",
         request("GET", take, "Range: bytes=0-1,1-2,2-3,3-4,4-5,5-6,6-7,7-8,8-9,9-10\r\n"), 206,
         [](const RawResponse &r) {
             EXPECT_EQ(r.header("Content-Range"), "bytes 0-10/1000");
             EXPECT_EQ(r.body.size(), 11u);
         }},
        {"hundreds of ranges get the file once",
         request("GET", take, "Range: " + manyRanges + "\r\n"), 200,
         [](const RawResponse &r) {
             EXPECT_EQ(r.body.size(), 1000u);
             EXPECT_EQ(r.header("Content-Length"), "1000");
         }},
        {"a 60 KB range header is dropped, the file served whole",
         request("GET", take, "Range: " + hugeRange + "\r\n"), 200,
         [](const RawResponse &r) { EXPECT_EQ(r.body.size(), 1000u); }},
        {"a 60 KB range header on a JSON answer",
         request("GET", "/status", "Range: " + hugeRange + "\r\n"), 200},
        {"a range on a JSON answer is ignored", request("GET", "/status", "Range: bytes=0-1\r\n"),
         200,
         [](const RawResponse &r) {
             EXPECT_TRUE(json::parse(r.body, nullptr, false).is_object());
         }},

        // Answers the library makes itself carry a detail too.
        {"unknown route", request("GET", "/no/such/route"), 404, hasDetail},
        {"body over the limit",
         "POST /config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: 60000000\r\nConnection: close\r\n\r\n{",
         413, hasDetail, true},
        // JSON is refused past its own limit, not the upload limit, and before it is held:
        // by its announced length before any of it is read, and while a chunked one arrives.
        {"JSON body announced over 1 MiB",
         "POST /config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: 2000000\r\n\r\n{",
         413, hasDetail},
        {"chunked JSON body over 1 MiB",
         "POST /split-preview HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked\r\n\r\n180000\r\n" +
             std::string(0x180000, ' '),
         413, hasDetail},
        {"body of unknown type announced over 1 MiB",
         "POST /tools/cleanup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3000000\r\n\r\n", 413,
         hasDetail},

        // One malformed request, one answer: what follows it on the connection is not
        // taken for a request of its own.
        {"request line without a version", "GET /status\r\nHost: 127.0.0.1\r\n\r\n" + next, 400,
         oneAnswerThenClose},
        {"header line over 8 KB",
         "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(9000, 'a') +
             "\r\n\r\n" + next,
         400, oneAnswerThenClose},
        {"request line of spaces", "  \r\n\r\n" + next, 400, oneAnswerThenClose},

        {"malformed multipart",
         multipartRequest("/voices/clone", "--hostile\r\nContent-Disposition: form-data\r\n"), 400,
         hasDetail},
        {"model id that is not UTF-8", request("POST", "/models/%FF%FE/download"), 404, hasDetail},

        // What a web page or a confused proxy could send.
        {"empty Origin", request("GET", "/status", "Origin:\r\n"), 403, hasDetail},
        {"second Host after a local one", request("GET", "/status", "Host: evil.example\r\n"), 403,
         hasDetail},

        // Names that read differently from what they hold: direction overrides and
        // isolates, and characters that take no room.
        {"voice name with a direction override",
         multipartRequest("/voices/clone", multipart({{"name", "\u202egnp.exe"}}, audio)), 400,
         hasDetail},
        {"voice name with a zero-width space",
         multipartRequest("/voices/clone", multipart({{"name", "An\u200bna"}}, audio)), 400,
         hasDetail},
        {"voice name with a joiner that joins nothing",
         multipartRequest("/voices/clone", multipart({{"name", "\u200dAnna"}}, audio)), 400,
         hasDetail},
        {"voice name with a joiner before a space",
         multipartRequest("/voices/clone", multipart({{"name", "Anna\u200d Bell"}}, audio)), 400,
         hasDetail},
        {"voice name with a direction isolate",
         multipartRequest("/voices/clone", multipart({{"name", "\u2067Anna\u2069"}}, audio)), 400,
         hasDetail},
        {"voice renamed with a direction override",
         request("PATCH", "/voices/clone_named",
                 "Content-Type: multipart/form-data; boundary=hostile\r\n",
                 multipart({{"name", "\u202egnp.exe"}}, {})),
         400, hasDetail},
        {"display name with a direction override",
         jsonRequest("PUT", "/profile", json{{"display_name", "\u202eevil"}}.dump(),
                     "Authorization: Bearer token-alice\r\n"),
         400, hasDetail},
        {"display name with a NUL",
         jsonRequest("PUT", "/profile", json{{"display_name", std::string("A\0B", 3)}}.dump(),
                     "Authorization: Bearer token-alice\r\n"),
         400, hasDetail},
        {"display name with a byte order mark",
         jsonRequest("PUT", "/profile", json{{"display_name", "\ufeffAlice"}}.dump(),
                     "Authorization: Bearer token-alice\r\n"),
         400, hasDetail},
        {"preview linked outside the home", request("GET", "/voices/clone_linked/preview"), 404,
         [&secret](const RawResponse &r) { EXPECT_EQ(r.body.find(secret), std::string::npos); }},

        // Names that would garble a list or a terminal.
        {"voice name with an escape",
         multipartRequest("/voices/clone", multipart({{"name", "Bad\x1b[2Jname"}}, audio)), 400,
         hasDetail},
        {"voice name with a NUL",
         multipartRequest("/voices/clone", multipart({{"name", std::string("A\0B", 3)}}, audio)),
         400, hasDetail},

        // Output folders that generation could never write to.
        {"output folder that cannot be written",
         jsonRequest("POST", "/config", R"({"default_output_path": "/proc"})"), 400, hasDetail},
        {"relative output folder",
         jsonRequest("POST", "/config", R"({"configured_output_path": "outputs"})"), 400,
         hasDetail},
        // A refusal changes nothing, on disk neither.
        {"writable folder with a bad member",
         jsonRequest("POST", "/config",
                     json{{"default_output_path", refusedFolder.string()},
                          {"play_sound_on_complete", "yes"}}
                         .dump()),
         400, hasDetail},
        {"writable folder beside a relative one",
         jsonRequest("POST", "/config",
                     json{{"default_output_path", refusedFolder.string()},
                          {"configured_output_path", "outputs"}}
                         .dump()),
         400, hasDetail},

        // Tokens the account service vouches for, with an id that is no id.
        {"numeric user id",
         request("GET", "/profile", "Authorization: Bearer token-numeric-id\r\n"), 401, hasDetail},
        {"object user id", request("GET", "/profile", "Authorization: Bearer token-object-id\r\n"),
         401, hasDetail},

        // Bodiless commands sent without any length.
        {"cancel without a body or length", request("POST", "/cancel/nope", {}, {}, false), 404,
         hasDetail},
        {"cleanup without a body or length", request("POST", "/tools/cleanup", {}, {}, false), 200,
         [](const RawResponse &r) {
             EXPECT_EQ(json::parse(r.body, nullptr, false),
                       json::parse(R"({"deleted":[],"errors":[]})"));
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Signed in: what is refused here is refused for what it holds, not for want of a
        // token.
        const RawResponse r = rawRequest(port, signedIn(c.raw), c.endInput, 8000);
        EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
        if (c.check && r.status == c.status)
            c.check(r);
        ASSERT_TRUE(alive(*engine)) << "the engine stopped answering";
    }
    // Nothing a refused request carried was kept.
    httplib::Client client("127.0.0.1", port);
    const json config = json::parse(client.Get("/config")->body);
    EXPECT_EQ(config["play_sound_on_complete"], true);
    EXPECT_TRUE(config["configured_output_path"].is_null());
    EXPECT_FALSE(fs::exists(refusedFolder));
    std::vector<std::string> cloned;
    for (const auto &e : fs::directory_iterator(home.path() / "voices" / "cloned")) {
        const std::string name = e.path().filename().string();
        if (name != "clone_named" && name != "clone_linked")
            cloned.push_back(name);
    }
    EXPECT_EQ(cloned, std::vector<std::string>());
    EXPECT_EQ(json::parse(client.Get("/voices/clone_named", bearer("token-alice"))->body)["name"],
              "Good");
    const json profile =
        json::parse(client.Get("/profile", bearer("token-alice"))->body, nullptr, false);
    EXPECT_TRUE(profile["display_name"].is_null()) << profile;
}

TEST_F(HostileEngine, DamagedRecordsAreSetAsideOrFallBackPerField)
{
    const fs::path h = home.path();
    writeVoice(h, "clone_good", goodVoice("clone_good"));
    writeVoice(h, "clone_gender", goodVoice("clone_gender", "gender", 5));
    writeVoice(h, "clone_rate", goodVoice("clone_rate", "syllables_per_second", "fast"));
    writeVoice(h, "clone_language", goodVoice("clone_language", "language", nullptr));
    writeText(h / "config.json",
              R"({"play_sound_on_complete": "yes", "configured_output_path": 12})");
    writeText(h / "profiles.json", json{{"user-alice",
                                         {{"display_name", 5},
                                          {"preferred_language", "zh"},
                                          {"total_generations", "many"},
                                          {"total_duration_seconds", 12.5}}}}
                                       .dump());

    auto engine = start();
    httplib::Client c("127.0.0.1", engine->port());
    c.set_read_timeout(30, 0);

    auto voices = c.Get("/voices", bearer("token-alice"));
    ASSERT_TRUE(voices);
    ASSERT_EQ(voices->status, 200) << voices->body;
    std::vector<std::string> cloned;
    const json listed = json::parse(voices->body);
    for (const auto &v : listed["voices"])
        if (v["type"] == "cloned")
            cloned.push_back(v["id"]);
    EXPECT_EQ(cloned, std::vector<std::string>{"clone_good"});
    const auto aside = namesIn(h / "voices" / "set-aside");
    for (const char *bad : {"clone_gender", "clone_rate", "clone_language"}) {
        EXPECT_TRUE(std::any_of(aside.begin(), aside.end(), [&](const std::string &n) {
            return n.rfind(bad, 0) == 0;
        })) << bad;
    }

    auto config = c.Get("/config");
    ASSERT_TRUE(config);
    ASSERT_EQ(config->status, 200) << config->body;
    EXPECT_EQ(json::parse(config->body)["play_sound_on_complete"], true);
    EXPECT_TRUE(json::parse(config->body)["configured_output_path"].is_null());

    auto profile = c.Get("/profile", bearer("token-alice"));
    ASSERT_TRUE(profile);
    ASSERT_EQ(profile->status, 200) << profile->body;
    const json p = json::parse(profile->body);
    EXPECT_TRUE(p["display_name"].is_null());
    EXPECT_EQ(p["preferred_language"], "zh"); // the good members stay
    EXPECT_EQ(p["total_generations"], 0);
    EXPECT_EQ(p["total_duration_seconds"], 12.5);

    // A record damaged while the engine runs, reached through a generation stream,
    // ends that stream with an error, not the engine.
    ASSERT_EQ(c.Post("/models/tavro-turbo/download", "", "application/json")->status, 200);
    for (int i = 0; i < 600; ++i) {
        const json list = json::parse(c.Get("/models")->body);
        bool ready = false;
        for (const auto &m : list["models"])
            ready = ready || (m["id"] == "tavro-turbo" && m["status"] == "ready");
        if (ready)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto active = c.Put("/models/active", R"({"model_id": "tavro-turbo"})", "application/json");
    ASSERT_TRUE(active);
    ASSERT_EQ(active->status, 200) << active->body;
    writeVoice(h, "clone_late", goodVoice("clone_late", "gender", 7));
    const auto stream = postGenerate(
        engine->port(), json{{"text", "Hello there."}, {"voice_id", "clone_late"}}, "token-alice");
    ASSERT_FALSE(stream.events.empty()) << stream.body;
    EXPECT_FALSE(stream.events.back().value("error", "").empty()) << stream.events.back();
    EXPECT_TRUE(alive(*engine));
    EXPECT_FALSE(fs::exists(h / "voices" / "cloned" / "clone_late"));
}

TEST_F(HostileEngine, ForgetsAUsersProfileAndUsageOnRequest)
{
    {
        auto engine = start();
        httplib::Client c("127.0.0.1", engine->port());
        for (const char *token : {"token-alice", "token-bob"}) {
            auto r = c.Put("/profile", bearer(token), R"({"display_name": "Someone"})",
                           "application/json");
            ASSERT_TRUE(r);
            ASSERT_EQ(r->status, 200) << r->body;
        }
        auto refused = c.Delete("/profile");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401);
        auto forged = c.Delete("/profile", bearer("forged"));
        ASSERT_TRUE(forged);
        EXPECT_EQ(forged->status, 401);

        auto r = c.Delete("/profile", bearer("token-alice"));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(json::parse(r->body)["deleted"], true);
        // Asking again is harmless.
        r = c.Delete("/profile", bearer("token-alice"));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(json::parse(r->body)["deleted"], false);
    }
    EXPECT_EQ(readFile(home.path() / "profiles.json").find("user-alice"), std::string::npos);
    auto engine = start();
    httplib::Client c("127.0.0.1", engine->port());
    EXPECT_TRUE(
        json::parse(c.Get("/profile", bearer("token-alice"))->body)["display_name"].is_null());
    EXPECT_EQ(json::parse(c.Get("/profile", bearer("token-bob"))->body)["display_name"], "Someone");
}

TEST_F(HostileEngine, EveryFailedSaveAnswersTheSameStatus)
{
    const fs::path h = home.path();
    // As root nothing is read-only, so the stores' targets are made unwritable by
    // being folders (or files) where the engine needs the other. The records become
    // folders once the engine runs: found at start, they would be set aside.
    writeText(h / "voices" / "cloned", "not a folder");
    auto engine = start();
    for (const char *record : {"profiles.json", "config.json"}) {
        fs::remove_all(h / record);
        writeText(h / record / "keep", "x");
    }
    fs::remove_all(h / "tmp");
    writeText(h / "tmp", "not a folder");
    httplib::Client c("127.0.0.1", engine->port());
    c.set_read_timeout(30, 0);

    const std::string audio = speechWav(h, 3.0, 16000, 150.0, 0.0);
    struct Case
    {
        std::string name;
        httplib::Result result;
    };
    std::vector<Case> cases;
    cases.push_back({"profile", c.Put("/profile", bearer("token-alice"), R"({"display_name": "A"})",
                                      "application/json")});
    cases.push_back({"config", c.Post("/config", bearer("token-alice"),
                                      R"({"play_sound_on_complete": false})", "application/json")});
    cases.push_back(
        {"clone", c.Post("/voices/clone", bearer("token-alice"), multipart({{"name", "V"}}, audio),
                         "multipart/form-data; boundary=hostile")});
    cases.push_back({"trim", c.Post("/tools/trim?start=0&end=1", multipart({}, audio),
                                    "multipart/form-data; boundary=hostile")});
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(k.result);
        EXPECT_EQ(k.result->status, 507) << k.result->body;
        const json body = json::parse(k.result->body, nullptr, false);
        EXPECT_FALSE(body.value("detail", "").empty());
    }
}

TEST_F(HostileEngine, SlowClientsAreCutOffAndDoNotStallOthers)
{
    auto engine = start();
    const int port = engine->port();
    // Clients that send their headers a byte at a time, more of them than a fixed
    // pool of workers would hold.
    std::vector<int> slow;
    for (int i = 0; i < 40; ++i) {
        const int fd = connectToLoopback(port);
        ASSERT_GE(fd, 0);
        ::send(fd, "G", 1, MSG_NOSIGNAL);
        slow.push_back(fd);
    }
    std::atomic<bool> trickling{true};
    std::atomic<int> rounds{0};
    std::thread trickle([&] {
        const std::string rest = "ET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
        for (std::size_t i = 0; trickling; ++i) {
            for (int fd : slow)
                ::send(fd, i < rest.size() ? &rest[i] : "a", 1, MSG_NOSIGNAL);
            ++rounds;
            for (int k = 0; k < 10 && trickling; ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // Once every slow client has sent more than its first byte, they all hold a connection
    // with a head on its way.
    const auto trickleDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (rounds < 2 && std::chrono::steady_clock::now() < trickleDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(rounds.load(), 2) << "the slow clients never got going";
    // Others are still served while they trickle.
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(5, 0);
    auto status = c.Get("/status");
    EXPECT_TRUE(status && status->status == 200);
    auto cancel = c.Post("/cancel/nope", bearer("token-alice"), "", "");
    EXPECT_TRUE(cancel && cancel->status == 404);

    // And the trickling clients are cut off once their time to arrive is up.
    int closed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    std::vector<bool> done(slow.size(), false);
    while (closed < int(slow.size()) && std::chrono::steady_clock::now() < deadline) {
        for (std::size_t i = 0; i < slow.size(); ++i) {
            if (done[i])
                continue;
            // Readable means an answer (a refusal) or the end of the connection.
            pollfd p{slow[i], POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) {
                done[i] = true;
                ++closed;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    trickling = false;
    trickle.join();
    for (int fd : slow)
        ::close(fd);
    EXPECT_EQ(closed, int(slow.size()));
    EXPECT_TRUE(alive(*engine));
}

TEST_F(HostileEngine, NothingTemporarySurvivesAKillDuringWrites)
{
    const fs::path h = home.path();
    writeVoice(h, "clone_kept", goodVoice("clone_kept"));
    std::string lastAcknowledged;
    {
        auto engine = start();
        httplib::Client c("127.0.0.1", engine->port());
        std::atomic<bool> writing{true};
        std::mutex mutex;
        std::thread writer([&] {
            httplib::Client w("127.0.0.1", engine->port());
            for (int i = 0; writing; ++i) {
                const std::string name = "Name " + std::to_string(i);
                auto r = w.Put("/profile", bearer("token-alice"),
                               json{{"display_name", name}}.dump(), "application/json");
                if (!r || r->status != 200)
                    break;
                std::lock_guard lock(mutex);
                lastAcknowledged = name;
            }
        });
        // Killed once the writes are well under way: a few dozen acknowledged, so that one
        // is most likely in the middle of its write.
        const auto writesDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int acknowledged = 0;
             acknowledged < 30 && std::chrono::steady_clock::now() < writesDeadline;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::lock_guard lock(mutex);
            acknowledged = lastAcknowledged.empty() ? 0 : std::stoi(lastAcknowledged.substr(5)) + 1;
        }
        engine->signal(SIGKILL);
        writing = false;
        writer.join();
        engine->waitExit(std::chrono::seconds(5));
    }
    ASSERT_FALSE(lastAcknowledged.empty());

    // What a kill in the middle of each kind of write leaves behind.
    writeText(h / "profiles.json.tmp-4242-7", "{\"user-alice\": {\"display_na");
    writeText(h / "config.json.tmp-4242-8", "{");
    writeText(h / "voices" / "cloned" / "clone_unfinished" / "reference.wav.tmp-4242-9", "RIFF");
    writeText(h / "voices" / "cloned" / "clone_kept" / "voice.json.tmp-4242-10", "{");
    writeText(h / "voices" / "previews" / "tavro-turbo" / "sky.wav.tmp-4242-11", "RIFF");
    writeText(h / "tmp" / "trim_0123456789abcdef.wav", "RIFF");

    auto engine = start();
    httplib::Client c("127.0.0.1", engine->port());
    ASSERT_TRUE(alive(*engine));
    std::vector<std::string> leftovers;
    for (const auto &name : namesIn(h)) {
        if (name.find(".tmp-") != std::string::npos ||
            name.find("unfinished") != std::string::npos || name.rfind("tmp/", 0) == 0)
            leftovers.push_back(name);
    }
    EXPECT_EQ(leftovers, std::vector<std::string>());

    // The last acknowledged write is there (or a later one that was under way).
    const json profile = json::parse(c.Get("/profile", bearer("token-alice"))->body);
    const std::string shown = profile["display_name"];
    EXPECT_GE(std::stoi(shown.substr(5)), std::stoi(lastAcknowledged.substr(5)));
    const json voice = json::parse(c.Get("/voices/clone_kept", bearer("token-alice"))->body);
    EXPECT_EQ(voice["name"], "Good");
}
