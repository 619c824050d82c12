// The whole road of one generation against the built engine process: a model
// pack downloaded from the build's model source and activated, a user signed in
// at the local cloud account service, audio streamed, saved, served and counted.
#include "enginetestsupport.h"

#include <gtest/gtest.h>

#if TAVRO_TEST_HAVE_CLOUD
#include "cloudprocess.h"
#endif

using namespace enginetest;

namespace {

// Shared by both tests, so each account service goes through the same checks. It activates the
// pack, streams one generation with the first token, and expects the second token to be refused.
void generateAndCheck(EngineProcess &engine, const std::string &token,
                      const std::string &otherToken)
{
    ASSERT_TRUE(activateModel(engine.port(), "tavro-turbo"));
    httplib::Client c("127.0.0.1", engine.port());
    // Status reports "ready" only once the pack has been activated.
    EXPECT_EQ(json::parse(c.Get("/status")->body)["status"], "ready");

    auto s = postGenerate(engine.port(),
                          {{"text", "Hello from the engine. [chuckle] It works."},
                           {"voice_id", "sky"},
                           {"mode", "default"},
                           {"exaggeration", 0.7},
                           {"emotion", "[happy]"},
                           {"stream", true}},
                          token);
    // The minimum is 4: start, one progress event for each of the two chunks the text splits into,
    // and complete.
    ASSERT_GE(s.events.size(), 4u) << s.body;
    EXPECT_EQ(s.events[0]["type"], "start");
    EXPECT_EQ(s.events[1]["type"], "progress");
    EXPECT_EQ(s.events[1]["total_chunks"], 2);
    const json &done = s.events.back();
    ASSERT_EQ(done.value("type", ""), "complete") << done;
    // audio_path is the full path on disk; only its file name is used in the /audio route.
    const fs::path file = done["audio_path"].get<std::string>();
    auto audio = c.Get(("/audio/" + file.filename().string()).c_str());
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->status, 200);
    // The served body has the same byte count as the saved file.
    EXPECT_EQ(audio->body.size(), fs::file_size(file));

    auto profile = json::parse(c.Get("/profile", bearer(token))->body);
    // The home is fresh, so this generation is the account's first.
    EXPECT_EQ(profile["total_generations"], 1);
    EXPECT_NEAR(profile["total_duration_seconds"].get<double>(), done["duration"].get<double>(),
                1e-6);

    auto refused = postGenerate(engine.port(), {{"text", "Hi."}, {"voice_id", "sky"}}, otherToken);
    ASSERT_EQ(refused.events.size(), 1u);
    // The refusal is a single event whose error begins with "AUTH_REQUIRED:".
    EXPECT_EQ(refused.events[0].value("error", "").rfind("AUTH_REQUIRED:", 0), 0u);
}

} // namespace

TEST(EndToEnd, GenerateWithAnActivatedPackAndTheStandInAccounts)
{
    TempDir home;
    StandInAccounts accounts;
    accounts.addUser("token-e2e", "user-e2e", "e2e@example.com");
    EngineProcess::Options o;
    o.home = home.path();
    o.cloudUrl = accounts.url();
    EngineProcess engine(o);
    ASSERT_GT(engine.waitReady(), 0);
    generateAndCheck(engine, "token-e2e", "expired-token");
}

#if TAVRO_TEST_HAVE_CLOUD
TEST(EndToEnd, GenerateWithTheLocalCloudService)
{
    using namespace tavro::cloud::testing;
    CloudProcessOptions options;
    // Each seed entry is written as "email:password".
    options.seedUsers = {"speaker@example.com:speaker-pass-1"};
    CloudProcess cloud(options);

    httplib::Client auth("127.0.0.1", cloud.port());
    // A password sign-in sending the anon key as the apikey header. The access_token in the reply
    // then serves as the bearer token.
    auto signIn = auth.Post("/auth/v1/token?grant_type=password", {{"apikey", cloud.anonKey()}},
                            R"({"email": "speaker@example.com", "password": "speaker-pass-1"})",
                            "application/json");
    ASSERT_TRUE(signIn);
    ASSERT_EQ(signIn->status, 200) << signIn->body;
    const std::string token = json::parse(signIn->body)["access_token"];

    TempDir home;
    EngineProcess::Options o;
    o.home = home.path();
    o.cloudUrl = cloud.baseUrl();
    o.anonKey = cloud.anonKey();
    EngineProcess engine(o);
    ASSERT_GT(engine.waitReady(), 0);
    // Appending "x" yields a token the service never issued.
    generateAndCheck(engine, token, token + "x");
}
#endif
