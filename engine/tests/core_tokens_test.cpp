// What the engine remembers of a token never outlives what the account service would
// say of it: its expiry, a sign-out, a deleted account. And a cancel or a deletion that
// is acknowledged wins over a job that is just writing its file. Against the engine as
// its own process.
#include "models_enginetest.h"

#include <gtest/gtest.h>

#include <sys/inotify.h>

using namespace enginetest;
using namespace modelstest;

namespace {

json body(const httplib::Result &r)
{
    return r ? json::parse(r->body, nullptr, false) : json();
}

int64_t secondsFromNow(int seconds)
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               (std::chrono::system_clock::now() + std::chrono::seconds(seconds))
                   .time_since_epoch())
        .count();
}

std::string longText(int sentences)
{
    std::string t;
    for (int i = 0; i < sentences; ++i)
        t += "Here is sentence number " + std::to_string(i + 1) + " of a long script. ";
    return t;
}

class Tokens : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_home = new TempDir("tokens");
        s_engine = new Engine(s_home->path(), fileSource(kPacks));
        ASSERT_TRUE(s_engine->install("tavro-turbo"));
    }
    static void TearDownTestSuite()
    {
        delete s_engine;
        delete s_home;
    }
    Engine &engine() { return *s_engine; }
    StandInAccounts &accounts() { return *s_engine->accounts; }
    httplib::Client &client() { return s_engine->stranger; }
    const fs::path &home() { return s_home->path(); }

    // A user of the service with a token of the service's shape.
    std::string user(const std::string &id, int expiresInSeconds = 3600)
    {
        const std::string token = jwtWith({{"sub", id},
                                           {"session_id", "session-" + id},
                                           {"exp", secondsFromNow(expiresInSeconds)}});
        accounts().addUser(token, id, id + "@example.com");
        return token;
    }
    // True when the engine takes the token for a generation.
    bool generates(const std::string &token)
    {
        auto s = postGenerate(engine().port, {{"text", "Hello."}, {"voice_id", "sky"}}, token);
        return !s.events.empty() && s.events.back().value("type", "") == "complete";
    }

    static TempDir *s_home;
    static Engine *s_engine;
};
TempDir *Tokens::s_home = nullptr;
Engine *Tokens::s_engine = nullptr;

// Watches a folder for a file whose name holds `part` being created.
class CreationWatch
{
public:
    CreationWatch(const fs::path &folder, std::string part) : m_part(std::move(part))
    {
        m_fd = ::inotify_init1(IN_CLOEXEC);
        ::inotify_add_watch(m_fd, folder.c_str(), IN_CREATE);
    }
    ~CreationWatch() { ::close(m_fd); }
    bool wait(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        alignas(inotify_event) char buf[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const auto n = ::read(m_fd, buf, sizeof buf);
            for (char *at = buf; n > 0 && at < buf + n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(at);
                if (e->len > 0 && std::string(e->name).find(m_part) != std::string::npos)
                    return true;
                at += sizeof(inotify_event) + e->len;
            }
        }
        return false;
    }

private:
    int m_fd = -1;
    std::string m_part;
};

} // namespace

TEST_F(Tokens, ARememberedCheckEndsWithTheTokensExpiry)
{
    const std::string token = user("user-brief", 3);
    ASSERT_EQ(client().Get("/profile", bearer(token))->status, 200);
    // The service would refuse it from now on; the engine asks again once it expires.
    accounts().refuse(token, 403, "bad_jwt");
    std::this_thread::sleep_for(std::chrono::milliseconds(3200));
    auto r = client().Get("/profile", bearer(token));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << r->body;
}

TEST_F(Tokens, ASignedOutTokenOrADeletedAccountStartsNoGeneration)
{
    const std::string out = user("user-out");
    const std::string gone = user("user-gone");
    for (const auto &t : {out, gone}) {
        ASSERT_EQ(client().Get("/profile", bearer(t))->status, 200); // remembered now
        ASSERT_TRUE(generates(t));
    }
    accounts().refuse(out, 403, "session_not_found");
    accounts().refuse(gone, 403, "user_not_found");
    for (const auto &t : {out, gone}) {
        auto s = postGenerate(engine().port, {{"text", "Again."}, {"voice_id", "sky"}}, t);
        ASSERT_EQ(s.events.size(), 1u) << s.body;
        EXPECT_EQ(s.events[0].value("error", "").rfind("AUTH_REQUIRED:", 0), 0u) << s.events[0];
        // What was remembered went with it.
        EXPECT_EQ(client().Get("/profile", bearer(t))->status, 401);
    }
}

TEST_F(Tokens, AProfileIsDeletedAfterTheAccountAndStaysDeleted)
{
    // The account service deletes the account first; the engine still learns whose data
    // to delete from the token the application holds: here a refreshed one the engine
    // never saw, so nothing it remembered can answer for it.
    const std::string token = user("user-leaving");
    ASSERT_TRUE(generates(token));
    ASSERT_EQ(body(client().Get("/profile", bearer(token)))["total_generations"], 1);
    const std::string refreshed = jwtWith({{"sub", "user-leaving"},
                                           {"session_id", "session-user-leaving"},
                                           {"exp", secondsFromNow(7200)}});
    accounts().refuse(token, 403, "user_not_found");
    accounts().refuse(refreshed, 403, "user_not_found");
    auto r = client().Delete("/profile", bearer(refreshed));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(body(r), json({{"deleted", true}, {"id", "user-leaving"}}));
    EXPECT_EQ(readFile(home() / "profiles.json").find("user-leaving"), std::string::npos);

    // Only a token the service vouches for deletes anything: one it cannot verify does
    // not, even when it names the same account.
    const std::string other = user("user-staying");
    ASSERT_EQ(
        client()
            .Put("/profile", bearer(other), R"({"display_name": "Stays"})", "application/json")
            ->status,
        200);
    const std::string forged = jwtWith({{"sub", "user-staying"}, {"exp", secondsFromNow(60)}});
    accounts().refuse(forged, 403, "bad_jwt");
    EXPECT_EQ(client().Delete("/profile", bearer(forged))->status, 401);
    EXPECT_EQ(body(client().Get("/profile", bearer(other)))["display_name"], "Stays");
}

// A cancel, or the deletion of the user's data, that lands while the job's file is
// being written is acknowledged; then it must win: no file, nothing counted, no profile
// brought back.
TEST_F(Tokens, AnAcknowledgedCancelOrDeletionWinsOverTheWrite)
{
    const fs::path outputs =
        json::parse(client().Get("/config")->body)["default_output_path"].get<std::string>();
    fs::create_directories(outputs);
    int exercised = 0;
    for (int attempt = 0; attempt < 6 && exercised < 2; ++attempt) {
        const bool deletion = attempt % 2 == 1;
        SCOPED_TRACE(deletion ? "profile deleted" : "job cancelled");
        const std::string id = "user-racing-" + std::to_string(attempt);
        const std::string token = user(id);
        CreationWatch watch(outputs, ".wav.tmp-");
        // Long enough that its file takes a while to write.
        auto started =
            postGenerate(engine().port, {{"text", longText(260)}, {"voice_id", "sky"}}, token,
                         [](const json &e) { return e.value("type", "") == "start"; });
        ASSERT_EQ(started.events.size(), 1u) << started.body;
        const std::string job = started.events[0]["job_id"];
        ASSERT_TRUE(watch.wait(std::chrono::seconds(120))) << "the job never wrote its file";
        auto answer = deletion ? client().Delete("/profile", bearer(token))
                               : client().Post("/cancel/" + job, bearer(token), "", "");
        ASSERT_TRUE(answer);
        // Settled: its file is in place, or gone with its temporary name.
        bool settled = false;
        for (int i = 0; i < 600 && !settled; ++i) {
            settled = true;
            for (const auto &e : fs::directory_iterator(outputs)) {
                const std::string n = e.path().filename().string();
                settled = settled && n.find(".wav.tmp-") == std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        bool fileKept = false;
        for (const auto &e : fs::directory_iterator(outputs))
            fileKept = fileKept || e.path().filename().string().find(job) != std::string::npos;
        const json profile = body(client().Get("/profile", bearer(token)));
        if (deletion) {
            ASSERT_EQ(answer->status, 200) << answer->body;
            // Whether the job had kept its file or not, it brings no profile back.
            EXPECT_EQ(profile["total_generations"], 0) << profile;
            EXPECT_EQ(readFile(home() / "profiles.json").find(id), std::string::npos);
            exercised += !fileKept; // the deletion cancelled the job while it wrote
            continue;
        }
        if (answer->status != 200) {
            // Too late: the job had kept its result, and says so.
            EXPECT_EQ(answer->status, 409) << answer->body;
            continue;
        }
        ++exercised;
        EXPECT_FALSE(fileKept) << "an acknowledged cancel left the job's file";
        EXPECT_EQ(profile["total_generations"], 0) << profile;
        EXPECT_EQ(body(client().Get("/status?job_id=" + job, bearer(token)))["job"]["error"],
                  "Generation cancelled");
    }
    EXPECT_GE(exercised, 1) << "no cancel landed while a file was written";
    std::cerr << exercised << " acknowledged while a file was written\n";
}
