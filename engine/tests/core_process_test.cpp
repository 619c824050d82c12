// The engine as its own process: ready line, lifetime, the loopback-only guard,
// and the endpoints that need no speech model.
#include "enginetestsupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

using namespace enginetest;

namespace {

class EngineProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        accounts.addUser("token-alice", "user-alice", "alice@example.com");
        accounts.addUser("token-bob", "user-bob", "bob@example.com");
    }

    // Starts the engine against this test's home and account server and checks that it reported
    // ready. EXPECT_GT is used instead of ASSERT_GT because gtest's ASSERT macros cannot be used
    // in a function that returns a value. A failed start is therefore recorded, and the test
    // carries on with an engine that never reported ready.
    std::unique_ptr<EngineProcess> start(std::map<std::string, std::string> env = {})
    {
        EngineProcess::Options o;
        o.home = home.path();
        o.cloudUrl = accounts.url();
        o.env = std::move(env);
        auto engine = std::make_unique<EngineProcess>(o);
        EXPECT_GT(engine->waitReady(), 0);
        return engine;
    }

    // The 20-second read timeout leaves room for the 5.5-second account lookup delay in the
    // timeout test, so that test sees the engine's 504 rather than a client-side failure.
    httplib::Client client(const EngineProcess &e)
    {
        httplib::Client c("127.0.0.1", e.port());
        c.set_read_timeout(20, 0);
        return c;
    }

    // Each test gets a fresh home and account server from this fixture. A test that restarts the
    // engine inside itself reuses the same home, which is how persistence across a restart is
    // checked.
    TempDir home;
    StandInAccounts accounts;
};

// Parses without throwing: a failed request yields a null json and malformed text yields a
// discarded value. Non-const operator[] on the null result turns it into an object, so indexing it
// does not fail.
json body(const httplib::Result &r)
{
    return r ? json::parse(r->body, nullptr, false) : json();
}

} // namespace

TEST_F(EngineProcessTest, PrintsTheReadyLineAndServesOnThatPort)
{
    // Options are built by hand rather than through start() so the test can read the first output
    // line itself. No account server URL is set, since /status needs no account.
    EngineProcess::Options o;
    o.home = home.path();
    EngineProcess engine(o);
    auto line = engine.readLine();
    ASSERT_TRUE(line.has_value());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*line, m, std::regex(R"(EVENT:READY::\{"port": ([0-9]+)\})")))
        << *line;
    // The regex demands exactly `EVENT:READY::{"port": N}` with one space after the colon. The
    // captured digits are the port: a line ending `{"port": 41873}` gives 41873.
    const int port = std::stoi(m[1]);
    httplib::Client c("127.0.0.1", port);
    auto r = c.Get("/status");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(body(r)["status"], "idle");
    EXPECT_TRUE(body(r)["active_model"].is_null());
}

TEST_F(EngineProcessTest, StopsWithCodeZeroOnTerminationSignals)
{
    // A new engine is started per signal because the previous one has exited. An empty optional
    // would mean a time-out or death by signal, so only a clean exit with code 0 within 5 s
    // passes.
    for (int sig : {SIGTERM, SIGINT}) {
        auto engine = start();
        engine->signal(sig);
        EXPECT_EQ(engine->waitExit(std::chrono::seconds(5)), std::optional<int>(0)) << sig;
    }
}

TEST_F(EngineProcessTest, StopsWhenTheParentProcessIsGone)
{
    // The forked child only pauses, giving the engine a parent pid that the test can kill. The
    // child's branch exits and never returns into the test.
    const pid_t parent = ::fork();
    if (parent == 0) {
        ::pause();
        ::_exit(0);
    }
    EngineProcess::Options o;
    o.home = home.path();
    o.parentPid = parent;
    EngineProcess engine(o);
    ASSERT_GT(engine.waitReady(), 0);
    // Still running while the parent lives.
    EXPECT_FALSE(engine.waitExit(std::chrono::milliseconds(1200)).has_value());
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    // After SIGKILL and reaping, the engine must notice its parent is gone and exit with 0. The
    // 1200 ms quiet window before that shows it does not exit on its own.
    EXPECT_EQ(engine.waitExit(std::chrono::seconds(5)), std::optional<int>(0));
}

TEST_F(EngineProcessTest, RefusesBadArguments)
{
    // Each set replaces the default arguments entirely, so no --port 0 or --parent-pid is added.
    // Every case must end with exit code 2; 70000 lies above the largest TCP port, 65535.
    for (std::vector<std::string> args : {std::vector<std::string>{"--port", "abc"},
                                          {"--port", "70000"},
                                          {"--bogus"},
                                          {"--parent-pid", "-4"}}) {
        EngineProcess::Options o;
        o.home = home.path();
        o.args = args;
        EngineProcess engine(o);
        EXPECT_EQ(engine.waitExit(std::chrono::seconds(5)), std::optional<int>(2)) << args[0];
    }
}

TEST_F(EngineProcessTest, RefusesRequestsAWebPageCouldSend)
{
    auto engine = start();
    // Only no Host override or a localhost Host gets 200. Any other or empty Host gets 403, and so
    // does any Origin, even a loopback one or "null". The nip.example case starts with the
    // loopback address, so a prefix match alone must not pass.
    struct Case
    {
        httplib::Headers headers;
        int status;
    } cases[] = {
        {{}, 200},
        {{{"Host", "localhost:1234"}}, 200},
        {{{"Host", "evil.example"}}, 403},
        {{{"Host", "127.0.0.1.nip.example:80"}}, 403},
        {{{"Host", ""}}, 403},
        {{{"Origin", "http://127.0.0.1:3000"}}, 403},
        {{{"Origin", "null"}}, 403},
        {{{"Origin", "https://evil.example"}}, 403},
    };
    auto c = client(*engine);
    for (const auto &k : cases) {
        auto r = c.Get("/status", k.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status) << (k.headers.empty() ? "" : k.headers.begin()->second);
        if (k.status == 403) {
            EXPECT_FALSE(body(r).value("detail", "").empty());
        }
    }
    // Also for writes: a refused request changes nothing.
    auto r = c.Post("/config", {{"Origin", "https://evil.example"}},
                    R"({"play_sound_on_complete": false})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    // The refused POST tried to set the sound flag to false. Reading back its default, true, shows
    // the 403 came before any write.
    EXPECT_EQ(body(c.Get("/config"))["play_sound_on_complete"], true);
}

TEST_F(EngineProcessTest, ConfigIsValidatedAndSurvivesARestart)
{
    // The name holds a space so the path must survive JSON intact. The folder does not exist yet;
    // the accepted POST is expected to create it.
    const auto out = home.path() / "my outputs";
    {
        auto engine = start();
        auto c = client(*engine);
        c.set_default_headers(bearer("token-alice")); // changes take a signed-in account
        auto first = body(c.Get("/config"));
        EXPECT_EQ(first["play_sound_on_complete"], true);
        EXPECT_FALSE(first["default_output_path"].get<std::string>().empty());

        struct Bad
        {
            std::string body;
            int status;
        } bad[] = {
            {"{not json", 400},
            {"[1,2]", 400},
            {R"({"play_sound_on_complete": "yes"})", 400},
            {R"({"default_output_path": "relative/dir"})", 400},
            {R"({"configured_output_path": 12})", 400},
            {"{\"default_output_path\": \"" + std::string(2 * 1024 * 1024, 'a') + "\"}", 413},
        };
        // Malformed JSON, a non-object, wrong types and a relative path each give 400. The body of
        // over 2 MiB (2 × 1024 × 1024 bytes of 'a' plus framing) gives 413, and every refusal
        // carries a detail.
        for (const auto &b : bad) {
            auto r = c.Post("/config", b.body, "application/json");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, b.status) << b.body.substr(0, 60);
            EXPECT_FALSE(body(r).value("detail", "").empty());
        }
        auto r = c.Post(
            "/config",
            json{{"play_sound_on_complete", false}, {"default_output_path", out.string()}}.dump(),
            "application/json");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(body(r)["default_output_path"], out.string());
        EXPECT_EQ(body(r)["configured_output_path"], out.string());
        EXPECT_TRUE(fs::is_directory(out));
    }
    // The first engine was destroyed when its scope closed. A new one on the same home must read
    // back both changed settings.
    auto engine = start();
    auto c = client(*engine);
    c.set_default_headers(bearer("token-alice"));
    auto again = body(c.Get("/config"));
    EXPECT_EQ(again["play_sound_on_complete"], false);
    EXPECT_EQ(again["default_output_path"], out.string());
    // null goes back to the built-in folder
    auto reset = body(c.Post("/config", R"({"configured_output_path": null})", "application/json"));
    // A null override clears configured_output_path and moves default_output_path off the chosen
    // folder, while the unrelated sound flag keeps false.
    EXPECT_NE(reset["default_output_path"], out.string());
    EXPECT_TRUE(reset["configured_output_path"].is_null());
    EXPECT_EQ(reset["play_sound_on_complete"], false);
}

TEST_F(EngineProcessTest, ProfileNeedsAValidTokenAndKeepsEachUsersChanges)
{
    {
        auto engine = start();
        auto c = client(*engine);
        // The three cases are no header, a token the account server answers 401 for, and a
        // non-Bearer scheme. The detail must start with "AUTH_REQUIRED:", which rfind at position
        // 0 checks.
        for (const auto &headers : {httplib::Headers{}, bearer("not-a-token"),
                                    httplib::Headers{{"Authorization", "Basic x"}}}) {
            auto r = c.Get("/profile", headers);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 401);
            EXPECT_EQ(body(r).value("detail", "").rfind("AUTH_REQUIRED:", 0), 0u);
        }
        auto fresh = body(c.Get("/profile", bearer("token-alice")));
        EXPECT_EQ(fresh["id"], "user-alice");
        EXPECT_EQ(fresh["total_generations"], 0);
        EXPECT_EQ(fresh["is_beta_tester"], false);

        auto r = c.Put(
            "/profile", bearer("token-alice"),
            R"({"display_name": "Alice", "preferred_language": "zh", "avatar_url": "https://x/a.png"})",
            "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
        // Counters and the beta flag are refused as client input. "fr" is refused where "zh" was
        // accepted, as are a non-string name and non-JSON text; each must give 400.
        for (const char *refused :
             {R"({"total_generations": 99})", R"({"is_beta_tester": true})",
              R"({"preferred_language": "fr"})", R"({"display_name": 5})", "nope"}) {
            auto rr = c.Put("/profile", bearer("token-alice"), refused, "application/json");
            ASSERT_TRUE(rr);
            EXPECT_EQ(rr->status, 400) << refused;
        }
        auto w = c.Put("/profile", R"({"display_name": "Mallory"})", "application/json");
        ASSERT_TRUE(w);
        EXPECT_EQ(w->status, 401);
    }
    // After a restart, alice's accepted fields persist and no refused one took effect, so the
    // count is still 0. Bob's record is separate, with a null display name.
    auto engine = start();
    auto c = client(*engine);
    auto alice = body(c.Get("/profile", bearer("token-alice")));
    EXPECT_EQ(alice["display_name"], "Alice");
    EXPECT_EQ(alice["preferred_language"], "zh");
    EXPECT_EQ(alice["total_generations"], 0);
    auto bob = body(c.Get("/profile", bearer("token-bob")));
    EXPECT_EQ(bob["id"], "user-bob");
    EXPECT_TRUE(bob["display_name"].is_null());
}

TEST_F(EngineProcessTest, AccountServiceTimeoutIsNotMistakenForASignOut)
{
    auto engine = start();
    // The delay is set after start so readiness is unaffected. The engine must answer 504 with
    // NETWORK_TIMEOUT rather than the 401 that would mean signed out.
    accounts.setDelay(std::chrono::milliseconds(5500));
    auto c = client(*engine);
    auto r = c.Get("/profile", bearer("token-alice"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 504);
    EXPECT_NE(body(r).value("detail", "").find("NETWORK_TIMEOUT"), std::string::npos);
}

TEST_F(EngineProcessTest, GenerateRefusesMissingAndInvalidTokensAsEvents)
{
    auto engine = start();
    const json request{{"text", "Hello there."}, {"voice_id", "sky"}, {"stream", true}};
    // An empty token sends no Authorization header, because postGenerate skips it. Auth failures
    // arrive as HTTP 200 carrying a single error event.
    for (const std::string token : {"", "forged-token"}) {
        auto s = postGenerate(engine->port(), request, token);
        EXPECT_EQ(s.status, 200);
        ASSERT_EQ(s.events.size(), 1u) << s.body;
        EXPECT_EQ(s.events[0].value("error", "").rfind("AUTH_REQUIRED:", 0), 0u) << s.events[0];
    }
    // A malformed body is refused before any stream starts.
    httplib::Client c("127.0.0.1", engine->port());
    auto r = c.Post("/generate", bearer("token-alice"), "{\"text\": ", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
}

TEST_F(EngineProcessTest, NamesFromRequestsNeverLeaveTheOutputFolder)
{
    // The setup holds a spaced-name file, a result named in job-id form, a secret file outside the
    // folder, a non-audio file, and a symlink from inside to the secret.
    const auto out = home.path() / "outputs";
    fs::create_directories(out);
    std::ofstream(out / "take one.wav") << "RIFF-ish";
    const std::string result = "tavro_20250101_120000_0123456789abcdef0123456789abcdef.wav";
    std::ofstream(out / result) << "RIFF-result";
    std::ofstream(home.path() / "secret.wav") << "secret";
    std::ofstream(out / "notes.txt") << "text";
    fs::create_symlink(home.path() / "secret.wav", out / "escape.wav");

    // PATH puts this script first. It writes its first argument to opened.txt, so the test sees
    // what the engine asked to open, and owner_all makes the script executable.
    const auto fakeBin = home.path() / "bin";
    fs::create_directories(fakeBin);
    const auto opened = home.path() / "opened.txt";
    {
        std::ofstream script(fakeBin / "xdg-open");
        script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened.string() << "'\n";
    }
    fs::permissions(fakeBin / "xdg-open", fs::perms::owner_all);
    auto engine = start({{"PATH", fakeBin.string() + ":/usr/bin:/bin"}});
    auto c = client(*engine);

    auto ok = c.Get(("/audio/" + result).c_str());
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "RIFF-result");
    EXPECT_EQ(ok->get_header_value("Content-Type"), "audio/wav");
    // Only results named after a whole job id are served: any other name can be guessed.
    for (const char *path :
         {"/audio/take%20one.wav", "/audio/..%2Fsecret.wav", "/audio/%2e%2e%2fsecret.wav",
          "/audio/../secret.wav", "/audio/escape.wav", "/audio/notes.txt", "/audio/missing.wav",
          "/audio/..", "/audio/%2Fetc%2Fpasswd"}) {
        // Encoded traversal, the symlink, a non-wav file, a missing file and other names must each
        // give 404 or 400, and never the secret's content.
        auto r = c.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_TRUE(r->status == 404 || r->status == 400) << path << " " << r->status;
        EXPECT_EQ(r->body.find("secret"), std::string::npos) << path;
    }

    struct Case
    {
        std::string path;
        int status;
    } cases[] = {
        {(home.path() / "secret.wav").string(), 403},
        {(out / ".." / "secret.wav").string(), 403},
        {(out / "escape.wav").string(), 403},
        {"/etc/passwd", 403},
        {"outputs/take one.wav", 403},
        {(out / "missing.wav").string(), 404},
        {"", 400},
    };
    // Paths outside the folder, including ".." through it, the symlink and relative paths, get
    // 403; a missing file inside gets 404 and an empty path 400. The opened file must stay absent,
    // showing the script never ran.
    for (const auto &k : cases) {
        auto r = c.Post("/open-folder", json{{"path", k.path}}.dump(), "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status) << k.path;
    }
    EXPECT_FALSE(fs::exists(opened));

    auto r = c.Post("/open-folder", json{{"path", (out / "take one.wav").string()}}.dump(),
                    "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    // The script's redirection creates the file before printf fills it.
    std::error_code ec;
    // Polls at most 250 × 20 ms = 5 s. The error_code overloads keep a missing file from throwing,
    // and the script is expected to receive the folder, not the file.
    for (int i = 0; i < 250 && (!fs::exists(opened, ec) || fs::file_size(opened, ec) == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(opened);
    std::string shown((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(fs::path(shown), out);
}

TEST_F(EngineProcessTest, SplitPreviewAndJobLookupsWithoutAModel)
{
    auto engine = start();
    auto c = client(*engine);
    // The text splits after "." and "!" and at the newline into three chunks. Empty text gives no
    // chunks, and a non-string text gives 400.
    auto split =
        body(c.Post("/split-preview",
                    R"({"text": "One sentence. Two sentences!\nThird", "voice_id": "default"})",
                    "application/json"));
    ASSERT_EQ(split["chunks"].size(), 3u);
    EXPECT_EQ(split["chunks"][0]["text"], "One sentence.");
    EXPECT_EQ(split["chunks"][2]["text"], "Third");
    EXPECT_TRUE(
        body(c.Post("/split-preview", R"({"text": ""})", "application/json"))["chunks"].empty());
    auto bad = c.Post("/split-preview", R"({"text": 3})", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);

    // An unknown job id is answered with a "job" key holding null rather than an error status.
    // Cancelling an unknown job, by contrast, gives 404.
    auto status = body(c.Get("/status?job_id=nope", bearer("token-alice")));
    EXPECT_TRUE(status.contains("job"));
    EXPECT_TRUE(status["job"].is_null());
    auto cancel = c.Post("/cancel/nope", bearer("token-alice"), "", "");
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->status, 404);
}
