// A user's data belongs to the user's account: jobs, their status, their cancellation and
// their audio; cloned voices; the settings' changes. Another local process without the
// user's token reads and changes none of it. Against the engine as its own process.
#include "models_enginetest.h"
#include "wav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

using namespace enginetest;
using namespace modelstest;

namespace {

constexpr const char *kAlice = Engine::kOwnerToken; // the engine's `client` asks as alice
constexpr const char *kBob = "token-bob";

// The refused status reply is searched for "sentence number", so any leak of the job's text would
// show.
std::string longText(int sentences)
{
    std::string t;
    for (int i = 0; i < sentences; ++i)
        t += "This is sentence number " + std::to_string(i + 1) + " of a rather long script. ";
    return t;
}

// A failed request gives null json, and a body that is not JSON gives the parser's discarded
// value.
json body(const httplib::Result &r)
{
    return r ? json::parse(r->body, nullptr, false) : json();
}

// Builds the multipart body by hand, with a name field and a WAV file part. Each delimiter is "--"
// followed by the boundary named in kFormType, so the two must change together.
std::string cloneForm(const std::string &name, const std::string &audio)
{
    const std::string dash = "--tavro-test-boundary";
    return dash + "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n" + name + "\r\n" +
           dash +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"speech.wav\"\r\n"
           "Content-Type: audio/wav\r\n\r\n" +
           audio + "\r\n" + dash + "--\r\n";
}
// The boundary here must match the one written by cloneForm and the rename body.
constexpr const char *kFormType = "multipart/form-data; boundary=tavro-test-boundary";

// All tests in the suite share one engine and one home, with the model installed once and the
// second account added before any test runs.
class Ownership : public testing::Test
{
protected:
    // A failed install assertion here ends set-up with the model missing for every test.
    static void SetUpTestSuite()
    {
        s_home = new TempDir("ownership");
        s_engine = new Engine(s_home->path(), fileSource(kPacks));
        s_engine->accounts->addUser(kBob, "user-bob", "bob@example.com");
        ASSERT_TRUE(s_engine->install("tavro-turbo"));
    }
    static void TearDownTestSuite()
    {
        delete s_engine;
        delete s_home;
    }
    // alice() sends the owner token; stranger() sends no token unless headers are given per
    // request.
    Engine &engine() { return *s_engine; }
    const fs::path &home() { return s_home->path(); }
    httplib::Client &alice() { return s_engine->client; }
    httplib::Client &stranger() { return s_engine->stranger; }

    // Created in SetUpTestSuite and deleted in TearDownTestSuite.
    static TempDir *s_home;
    static Engine *s_engine;
};
TempDir *Ownership::s_home = nullptr;
Engine *Ownership::s_engine = nullptr;

} // namespace

// Starts a job as the owner, then checks status and cancel from a caller without a token and from
// another account, and audio fetching by name.
TEST_F(Ownership, AJobItsStatusItsCancelAndItsAudioAreItsStartersAlone)
{
    const int port = engine().port;
    const std::string text = longText(30);
    // Stops reading at the start event, so the job keeps running while the others probe it.
    auto started = postGenerate(port, {{"text", text}, {"voice_id", "sky"}}, kAlice,
                                [](const json &e) { return e.value("type", "") == "start"; });
    ASSERT_EQ(started.events.size(), 1u) << started.body;
    const std::string id = started.events[0]["job_id"];
    const std::string statusPath = "/status?job_id=" + id;

    // Without a token: refused, and nothing of the job is told.
    auto peek = stranger().Get(statusPath);
    // Without a token the answer is 401, and the body must not contain the job's text.
    ASSERT_TRUE(peek);
    EXPECT_EQ(peek->status, 401);
    EXPECT_EQ(peek->body.find("sentence number"), std::string::npos) << peek->body;
    // Another account: the job does not exist.
    EXPECT_TRUE(body(stranger().Get(statusPath, bearer(kBob)))["job"].is_null());
    // With no token a cancel is refused with 401. From the other account it gets 404, the same
    // answer as for an id that does not exist.
    auto cancel = stranger().Post("/cancel/" + id, httplib::Headers{}, "", "");
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->status, 401);
    cancel = stranger().Post("/cancel/" + id, bearer(kBob), "", "");
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->status, 404);

    // Its owner follows it to the end: nobody else stopped it.
    json job;
    // Waits up to 1200 × 50 ms for an end state. The job must complete, which shows that the
    // refused cancels did nothing.
    for (int i = 0; i < 1200; ++i) {
        job = body(alice().Get(statusPath))["job"];
        if (job.is_object() && (job["status"] == "complete" || job["status"] == "failed"))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(job.value("status", ""), "complete") << job;
    const fs::path result = job["result"]["audio_path"].get<std::string>();

    // The media player asks for the audio without a token, by a name that cannot be
    // guessed; names that can be guessed are not served, whatever the folder holds.
    const std::string name = result.filename().string();
    // The served name is a date, a time and 32 lowercase hex digits.
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(tavro_\d{8}_\d{6}_[0-9a-f]{32}\.wav)")))
        << name;
    auto audio = stranger().Get("/audio/" + name);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->status, 200);
    // Places copies of the real result under an older short-id name and under an arbitrary name.
    // Both must get 404 even for the owner.
    const fs::path folder = result.parent_path();
    fs::copy_file(result, folder / "tavro_20250101_120000_0123abcd.wav");
    fs::copy_file(result, folder / "interview.wav");
    for (const char *guessable : {"tavro_20250101_120000_0123abcd.wav", "interview.wav"}) {
        auto r = stranger().Get(std::string("/audio/") + guessable);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404) << guessable;
        r = alice().Get(std::string("/audio/") + guessable);
        EXPECT_EQ(r->status, 404) << guessable;
    }
}

TEST_F(Ownership, SettingsChangeOnlyForASignedInAccount)
{
    // /config can be read without a token. Its answer must be the same before and after the
    // refused changes.
    const json before = body(stranger().Get("/config"));
    ASSERT_TRUE(before.is_object());
    const fs::path elsewhere = home() / "chosen-by-a-stranger";
    const std::string change =
        json{{"default_output_path", elsewhere.string()}, {"play_sound_on_complete", false}}.dump();
    // Both a missing token and an unknown one must get 401, and the folder named in the change
    // must never be created.
    for (const auto &headers : {httplib::Headers{}, bearer("token-unknown")}) {
        auto r = stranger().Post("/config", headers, change, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401) << r->body;
    }
    EXPECT_EQ(body(stranger().Get("/config")), before);
    EXPECT_FALSE(fs::exists(elsewhere));

    auto r =
        alice().Post("/config", json{{"play_sound_on_complete", false}}.dump(), "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    // Sets the value back to true after the test changed it.
    r = alice().Post("/config", json{{"play_sound_on_complete", true}}.dump(), "application/json");
    EXPECT_EQ(r->status, 200) << r->body;
}

TEST_F(Ownership, ACloneIsItsAccountsToListHearEditDeleteAndSpeakWith)
{
    const std::string audio = speechWav(home(), 3.0, 16000, 140.0, 0.0);
    // Cloning without a token is refused with 401.
    auto refused = stranger().Post("/voices/clone", cloneForm("Nobody's", audio), kFormType);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);

    auto made = alice().Post("/voices/clone", cloneForm("Alice's own", audio), kFormType);
    ASSERT_TRUE(made);
    ASSERT_EQ(made->status, 200) << made->body;
    const json voice = body(made);
    const std::string id = voice["id"];
    const std::string preview = voice["preview_url"];

    // Reports whether the clone's id appears in GET /voices for the given client and headers.
    auto listed = [&](httplib::Client &c, const httplib::Headers &h) {
        bool found = false;
        const json list = body(c.Get("/voices", h));
        for (const auto &v : list["voices"])
            found = found || v["id"] == id;
        return found;
    };
    // Only the owner's list shows the clone.
    EXPECT_TRUE(listed(alice(), {}));
    EXPECT_FALSE(listed(stranger(), {}));
    EXPECT_FALSE(listed(stranger(), bearer(kBob)));

    // Read, heard, renamed, deleted: by its owner only. To others it does not exist.
    EXPECT_EQ(stranger().Get("/voices/" + id)->status, 404);
    // For the other account reads give 404. For a caller without a token, reads give 404 while
    // rename and delete give 401.
    EXPECT_EQ(stranger().Get("/voices/" + id, bearer(kBob))->status, 404);
    EXPECT_EQ(stranger().Get("/voices/" + id + "/preview")->status, 404);
    EXPECT_EQ(stranger().Get("/voices/" + id + "/preview", bearer(kBob))->status, 404);
    // A guessed all-zero key does not open the preview.
    EXPECT_EQ(stranger().Get("/voices/" + id + "/preview?key=" + std::string(32, '0'))->status,
              404);
    const std::string rename = "--tavro-test-boundary\r\nContent-Disposition: form-data; "
                               "name=\"name\"\r\n\r\nStolen\r\n--tavro-test-boundary--\r\n";
    EXPECT_EQ(stranger().Patch("/voices/" + id, rename, kFormType)->status, 401);
    EXPECT_EQ(stranger().Patch("/voices/" + id, bearer(kBob), rename, kFormType)->status, 404);
    EXPECT_EQ(stranger().Delete("/voices/" + id)->status, 401);
    EXPECT_EQ(stranger().Delete("/voices/" + id, bearer(kBob))->status, 404);
    EXPECT_EQ(body(alice().Get("/voices/" + id))["name"], "Alice's own");

    // The media player plays the preview by the address the owner was given, with no
    // token.
    ASSERT_EQ(preview.rfind("/voices/" + id + "/preview?key=", 0), 0u) << preview;
    // The preview address the owner was given, with its key, works without a token and returns
    // RIFF data.
    auto heard = stranger().Get(preview);
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->status, 200);
    EXPECT_EQ(heard->body.substr(0, 4), "RIFF");

    // Another account cannot speak with it.
    const json request{{"text", "Whose voice is this?"}, {"voice_id", id}, {"mode", "clone"}};
    // The other account gets a single error event, worded as for a voice that does not exist.
    auto bobs = postGenerate(engine().port, request, kBob);
    ASSERT_EQ(bobs.events.size(), 1u) << bobs.body;
    EXPECT_EQ(bobs.events[0].value("error", ""), "Voice not found: " + id);
    // The owner can generate with the clone through to the complete event.
    auto alices = postGenerate(engine().port, request, kAlice);
    ASSERT_FALSE(alices.events.empty());
    EXPECT_EQ(alices.events.back().value("type", ""), "complete") << alices.events.back();

    // Once the owner deletes it, the clone is gone from the owner's list as well.
    EXPECT_EQ(alice().Delete("/voices/" + id)->status, 200);
    EXPECT_FALSE(listed(alice(), {}));
}

// Writes a cloned voice in the older layout, with no owner, and checks that the first account to
// list the voices becomes its owner.
TEST_F(Ownership, AVoiceClonedBeforeOwnersIsAdoptedByTheFirstSignedInUser)
{
    // As an engine before owners wrote it: no owner, no preview key.
    const std::string id = "clone_0000aaaa1111";
    // Written directly to disk, so the engine first meets this voice when a request comes in.
    const fs::path dir = home() / "voices" / "cloned" / id;
    fs::create_directories(dir);
    writeWavAtomic(dir / "reference.wav", std::vector<int16_t>(16000, 1000), 16000);
    std::ofstream(dir / "voice.json") << json{
        {"id", id},
        {"name", "From before"},
        {"created_at", "2025-01-01T00:00:00.000Z"},
        {"syllables_per_second", 4.0},
        {"duration", 1.0}}.dump();
    auto has = [&](httplib::Client &c, const httplib::Headers &h) {
        bool found = false;
        const json list = body(c.Get("/voices", h));
        for (const auto &v : list["voices"])
            found = found || v["id"] == id;
        return found;
    };
    // Order matters: a caller without an account neither adopts the voice nor sees it, so kBob's
    // listing below is the first one with an account.
    EXPECT_FALSE(has(stranger(), {})); // never to a caller without an account
    EXPECT_EQ(stranger().Get("/voices/" + id + "/preview")->status, 404);
    // After this listing the voice is no longer visible to the owner token, and its delete gets
    // 404.
    EXPECT_TRUE(has(stranger(), bearer(kBob))); // bob reaches it first: it is his now
    EXPECT_FALSE(has(alice(), {}));
    EXPECT_EQ(alice().Delete("/voices/" + id)->status, 404);
    // The adoption is saved to voice.json as kBob's user id.
    const json record = json::parse(readFile(dir / "voice.json"));
    EXPECT_EQ(record["owner"], "user-bob");
    EXPECT_EQ(stranger().Delete("/voices/" + id, bearer(kBob))->status, 200);
}
