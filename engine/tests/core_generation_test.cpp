// Generation over loopback against an engine server running in this process, on
// the system's eSpeak NG data, with the model hooks set to a ready model.
#include "context.h"
#include "enginetestsupport.h"
#include "generation.h"
#include "server.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <fstream>

using namespace enginetest;

namespace {

class GenerationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        accounts.addUser("token-alice", "user-alice", "alice@example.com");
        accounts.addUser("token-bob", "user-bob", "bob@example.com");
        ctx =
            std::make_unique<EngineContext>(home.path(), accounts.url(), StandInAccounts::kAnonKey);
        // The eSpeak NG data is loaded as the synthesizer's pack; every test here speaks through
        // it.
        ASSERT_TRUE(ctx->synth.loadPack(TAVRO_TEST_ESPEAK_DATA));
        server = std::make_unique<EngineServer>(*ctx);
        // The model half installs its hooks while the server is built; these
        // stand for a ready model with two voices.
        ctx->modelStatus = [this] { return modelState; };
        ctx->activeModelId = [] { return std::string("tavro-multilingual"); };
        ctx->supportedLanguages = [] { return std::vector<std::string>{"en", "de", "fr"}; };
        // Only "sky" and "deep" are known; any other id returns nullopt, which the refusal test
        // expects as "Voice not found: <id>". An empty language falls back to "en", and the pitch
        // (20 for deep, 60 for sky) keeps the two voices apart.
        ctx->voiceParams = [](const std::string &id, const std::string &language,
                              const std::string &) -> std::optional<SpeakParams> {
            if (id != "sky" && id != "deep")
                return std::nullopt;
            SpeakParams p;
            p.voice = language.empty() ? "en" : language;
            p.pitch = id == "deep" ? 20 : 60;
            return p;
        };
        // Binding port 0 lets the system pick a free port. The run thread starts only after the
        // hooks above are in place.
        port = server->bind(0);
        ASSERT_GT(port, 0);
        thread = std::thread([this] { server->run(); });
    }
    void TearDown() override
    {
        // Stopped before its thread is joined. The server is then destroyed explicitly while ctx,
        // which it was built on, still exists.
        server->stop();
        thread.join();
        server.reset();
    }

    // Each sentence ends in ". ", and the tests count one chunk per sentence: longText(40) is
    // expected to finish at chunk 40 and longText(10) to have a total of 10.
    static std::string longText(int sentences)
    {
        std::string t;
        for (int i = 0; i < sentences; ++i)
            t += "This is sentence number " + std::to_string(i + 1) + " of a rather long script. ";
        return t;
    }

    static bool isProgress(const json &e) { return e.value("type", "") == "progress"; }

    // A job's status, as its owner (alice, unless told otherwise) asks for it.
    json status(const std::string &jobId, const std::string &token = "token-alice")
    {
        httplib::Client c("127.0.0.1", port);
        auto r = c.Get(("/status?job_id=" + jobId).c_str(), bearer(token));
        // Parsing without exceptions turns a bad body into a discarded value, and no answer gives
        // null. In neither case is s["job"] an object.
        return r ? json::parse(r->body, nullptr, false) : json();
    }

    // Polls up to 600 times, 50 ms apart, for about 30 s. It returns the job once it is complete
    // or failed, or null json if neither happens in time.
    json waitFinished(const std::string &jobId)
    {
        for (int i = 0; i < 600; ++i) {
            auto s = status(jobId);
            const std::string st = s["job"].is_object() ? s["job"].value("status", "") : "";
            if (st == "complete" || st == "failed")
                return s["job"];
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return json();
    }

    TempDir home;
    StandInAccounts accounts;
    std::unique_ptr<EngineContext> ctx;
    std::unique_ptr<EngineServer> server;
    std::thread thread;
    int port = 0;
    std::string modelState = "ready";
};

// Reads only the header. A file that cannot be opened gives 0 frames and leaves *rate unchanged.
std::size_t wavFrames(const std::string &path, int *rate = nullptr)
{
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f)
        return 0;
    sf_close(f);
    if (rate)
        *rate = info.samplerate;
    return static_cast<std::size_t>(info.frames);
}

// The last event's duration, or 0 if there are no events or the field is absent.
double durationOf(const EventStream &s)
{
    return s.events.empty() ? 0.0 : s.events.back().value("duration", 0.0);
}

} // namespace

TEST_F(GenerationTest, StreamsProgressPerChunkAndSavesTheAudio)
{
    // Expected to split at sentence ends, with each sound tag staying with the sentence after it;
    // the second line is one sentence, so it stays whole.
    const std::string text =
        "Hello there. [laugh] That was funny!\nA new paragraph [sigh] ends here.";
    auto s = postGenerate(
        port,
        {{"text", text}, {"voice_id", "sky"}, {"mode", "default"}, {"speed", 1}, {"stream", true}},
        "token-alice");
    ASSERT_EQ(s.status, 200);
    // Five events: start, one progress per chunk for three chunks, and complete.
    ASSERT_EQ(s.events.size(), 5u) << s.body;
    EXPECT_EQ(s.events[0]["type"], "start");
    const std::string jobId = s.events[0]["job_id"];
    EXPECT_FALSE(jobId.empty());
    const char *chunks[] = {"Hello there.", "[laugh] That was funny!",
                            "A new paragraph [sigh] ends here."};
    for (int i = 0; i < 3; ++i) {
        const auto &e = s.events[static_cast<std::size_t>(i) + 1];
        EXPECT_EQ(e["type"], "progress");
        // chunk_index counts from 1.
        EXPECT_EQ(e["chunk_index"], i + 1);
        EXPECT_EQ(e["total_chunks"], 3);
        EXPECT_EQ(e["text"], chunks[i]);
        EXPECT_EQ(e["language"], "en");
    }
    const json &done = s.events[4];
    ASSERT_EQ(done["type"], "complete") << done;
    const std::string path = done["audio_path"];
    // The result is saved directly in the configured output folder.
    EXPECT_EQ(fs::path(path).parent_path(), ctx->config.outputPath());
    // Named after the whole job id: a name cut to a few digits could be guessed.
    EXPECT_NE(fs::path(path).filename().string().find("_" + jobId + ".wav"), std::string::npos)
        << path;
    int rate = 0;
    const std::size_t frames = wavFrames(path, &rate);
    ASSERT_GT(rate, 0);
    // The reported duration must match the saved file's frames divided by its rate, e.g. 48000
    // frames at 24000 Hz give 2.0 s.
    EXPECT_NEAR(done["duration"].get<double>(), static_cast<double>(frames) / rate, 1e-6);
    EXPECT_GT(done["duration"].get<double>(), 2.0);

    // Served under its file name, byte for byte.
    httplib::Client c("127.0.0.1", port);
    auto audio = c.Get(("/audio/" + fs::path(path).filename().string()).c_str());
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->status, 200);
    EXPECT_EQ(audio->body.size(), fs::file_size(path));
    EXPECT_EQ(audio->body.substr(0, 4), "RIFF");

    auto job = status(jobId)["job"];
    EXPECT_EQ(job["status"], "complete");
    EXPECT_EQ(job["result"]["audio_path"], path);
    // progress.current ends at the chunk count, 3.
    EXPECT_EQ(job["progress"]["current"], 3);

    // The generation counts for the user who asked, and only for them.
    auto alice = json::parse(c.Get("/profile", bearer("token-alice"))->body);
    EXPECT_EQ(alice["total_generations"], 1);
    EXPECT_NEAR(alice["total_duration_seconds"].get<double>(), done["duration"].get<double>(),
                1e-6);
    // token-bob's profile still shows 0 generations.
    EXPECT_EQ(json::parse(c.Get("/profile", bearer("token-bob"))->body)["total_generations"], 0);
    // A request without the stream field still yields events ending in complete.
    auto again = postGenerate(port, {{"text", "Once more."}, {"voice_id", "deep"}}, "token-alice");
    ASSERT_EQ(again.events.back()["type"], "complete");
    alice = json::parse(c.Get("/profile", bearer("token-alice"))->body);
    EXPECT_EQ(alice["total_generations"], 2);
    // The profile's total is the sum of both generations' durations.
    EXPECT_NEAR(alice["total_duration_seconds"].get<double>(), durationOf(s) + durationOf(again),
                1e-6);
    // Each generation asks the account service afresh; the reads in between are answered
    // from what was remembered.
    EXPECT_EQ(accounts.lookups(), 3); // alice's two generations, bob's profile
}

TEST_F(GenerationTest, EachProgressCarriesItsChunksAudioAndTheChunksMakeTheResult)
{
    // Sound tags and delivery settings go through the same processing as the result.
    const std::string text =
        "Hello there. [laugh] That was funny!\nA new paragraph [sigh] ends here.";
    httplib::Client c("127.0.0.1", port);
    std::vector<fs::path> paths;
    std::vector<std::string> bodies; // as fetched the moment each event arrived
    // The callback runs as each event arrives. It returns false to keep reading; the later tests
    // return true to close the stream early.
    auto s = postGenerate(port, {{"text", text}, {"voice_id", "deep"}, {"speed", 1.3}},
                          "token-alice", [&](const json &e) {
                              if (isProgress(e) && e.contains("chunk_audio_path")) {
                                  paths.emplace_back(e["chunk_audio_path"].get<std::string>());
                                  auto r = c.Get("/audio/" + paths.back().filename().string());
                                  bodies.push_back(r && r->status == 200 ? r->body : "");
                              }
                              return false;
                          });
    ASSERT_EQ(s.events.back().value("type", ""), "complete") << s.events.back();
    const std::string jobId = s.events.front()["job_id"];
    // Each of the three progress events must name its chunk's audio file.
    ASSERT_EQ(paths.size(), 3u) << "a progress event without its chunk's audio";
    std::vector<short> joined;
    int rate = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_TRUE(paths[i].is_absolute());
        // Chunk files are named chunk_<full job id>_<index>.wav, with the index counting from 1.
        EXPECT_EQ(paths[i].filename(), "chunk_" + jobId + "_" + std::to_string(i + 1) + ".wav");
        ASSERT_FALSE(bodies[i].empty()) << "not served when its event came";
        const fs::path fetched = home.path() / ("fetched-" + std::to_string(i) + ".wav");
        std::ofstream(fetched, std::ios::binary) << bodies[i];
        // pcmOf returns the samples and sets the rate; an empty result means the file is not a
        // mono 16-bit WAV.
        const auto samples = pcmOf(fetched, &rate);
        EXPECT_FALSE(samples.empty()) << "not a mono 16-bit WAV";
        joined.insert(joined.end(), samples.begin(), samples.end());
    }
    int resultRate = 0;
    const auto result = pcmOf(s.events.back()["audio_path"].get<std::string>(), &resultRate);
    EXPECT_EQ(rate, resultRate);
    ASSERT_FALSE(result.empty());
    // The chunks' samples, joined in order, must equal the result exactly, so the result holds
    // only the chunks' audio.
    EXPECT_TRUE(joined == result) << joined.size() << " samples in the chunks, " << result.size()
                                  << " in the result";

    // Only the chunk names a job was told, and only from the chunk folder.
    const std::string other = newJobId();
    fs::create_directories(ctx->config.outputPath());
    // The decoys below copy real chunk audio, so only their names and places differ from a served
    // file.
    fs::copy_file(paths[0], ctx->config.outputPath() / ("chunk_" + other + "_1.wav"));
    fs::copy_file(paths[0], ctx->chunksDir() / ("tavro_20250101_120000_" + other + ".wav"));
    fs::copy_file(paths[0], ctx->chunksDir() / "notes.wav");
    fs::copy_file(paths[0], ctx->chunksDir() / ("chunk_" + jobId + "_1.wav.tmp-1-2"));
    std::string upper = jobId;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Each name must give 404, whether it is planted, wrongly formed or past the job's last chunk.
    const std::string names[] = {
        "chunk_" + jobId + "_4.wav",               // past its last chunk
        "chunk_" + other + "_1.wav",               // another job's, in the output folder
        "chunk_" + jobId.substr(0, 31) + "_1.wav", // a digit short
        "chunk_" + jobId.substr(0, 8) + "_1.wav",
        "chunk_" + upper + "_1.wav",
        "chunk_" + jobId + "_01.wav",
        "chunk_" + jobId + "_1.wav.tmp-1-2",
        "tavro_20250101_120000_" + other + ".wav", // a result's name, in the chunk folder
        "notes.wav",
    };
    for (const auto &name : names) {
        auto r = c.Get("/audio/" + name);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404) << name;
    }
}

TEST_F(GenerationTest, AClosedStreamLeavesTheJobRunningAndCanBeResumed)
{
    // 40 sentences, so 40 chunks.
    const json request{{"text", longText(40)}, {"voice_id", "sky"}};
    // Close the connection as soon as the first chunk starts.
    auto first =
        postGenerate(port, request, "token-alice", [](const json &e) { return isProgress(e); });
    ASSERT_GE(first.events.size(), 2u);
    const std::string jobId = first.events[0]["job_id"];
    // The index of the first progress event, seen just before the stream closed. The resumed
    // stream may not report anything earlier.
    const int seen = first.events.back()["chunk_index"];

    // Someone else cannot pick the job up.
    auto stranger = postGenerate(
        port, {{"text", "RESUMING"}, {"voice_id", "sky"}, {"resume_job_id", jobId}}, "token-bob");
    ASSERT_EQ(stranger.events.size(), 1u);
    // Another account gets the same answer as for a missing job, so it cannot tell that the job
    // exists.
    EXPECT_EQ(stranger.events[0]["error"], "Job not found");

    // The text "RESUMING" is not what is spoken; the job finishes its own 40 chunks, as last == 40
    // checks.
    auto resumed = postGenerate(
        port, {{"text", "RESUMING"}, {"voice_id", "sky"}, {"resume_job_id", jobId}}, "token-alice");
    ASSERT_GE(resumed.events.size(), 2u);
    EXPECT_EQ(resumed.events.front()["type"], "start");
    EXPECT_EQ(resumed.events.front()["job_id"], jobId);
    int last = seen;
    for (const auto &e : resumed.events) {
        if (isProgress(e)) {
            // Equal indexes are allowed, since a chunk already reported may be reported again.
            EXPECT_GE(e["chunk_index"].get<int>(), last); // never goes back
            last = e["chunk_index"];
        }
    }
    EXPECT_EQ(last, 40);
    ASSERT_EQ(resumed.events.back()["type"], "complete") << resumed.events.back();
    EXPECT_TRUE(fs::exists(resumed.events.back()["audio_path"].get<std::string>()));

    // Without anyone listening, a job still finishes, and its status says so.
    auto orphan = postGenerate(port, {{"text", longText(10)}, {"voice_id", "sky"}}, "token-alice",
                               [](const json &e) { return e.value("type", "") == "start"; });
    ASSERT_EQ(orphan.events.size(), 1u);
    auto job = waitFinished(orphan.events[0]["job_id"]);
    ASSERT_EQ(job.value("status", ""), "complete") << job;
    EXPECT_TRUE(fs::exists(job["result"]["audio_path"].get<std::string>()));
    // progress.total is the 10 sentences of the text.
    EXPECT_EQ(job["progress"]["total"], 10);
}

TEST_F(GenerationTest, AccountsTakeTurnsAndEachAccountsJobsRunInOrder)
{
    // Each job is started and left: its stream closes at the start event, the job runs on.
    auto start = [&](const std::string &token, int sentences) {
        auto s = postGenerate(port, {{"text", longText(sentences)}, {"voice_id", "sky"}}, token,
                              [](const json &e) { return e.value("type", "") == "start"; });
        // An empty string stands for a job that sent no start event.
        return s.events.empty() ? std::string() : s.events[0].value("job_id", "");
    };
    auto statusOf = [&](const std::string &id, const std::string &token = "token-alice") {
        return status(id, token)["job"].value("status", "");
    };
    std::vector<std::string> alice;
    // Three long jobs of 30 chunks each for token-alice, then a short one of 2 chunks for
    // token-bob.
    for (int i = 0; i < 3; ++i)
        alice.push_back(start("token-alice", 30));
    const std::string bob = start("token-bob", 2);
    ASSERT_FALSE(bob.empty());

    std::string bobStatus;
    // Up to 1200 polls, 25 ms apart, for about 30 s.
    for (int i = 0; i < 1200 && bobStatus != "complete"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        bobStatus = statusOf(bob, "token-bob");
    }
    ASSERT_EQ(bobStatus, "complete");
    // bob's job, queued after all of alice's, waited for one of them, not for her queue.
    EXPECT_EQ(statusOf(alice[2]), "pending");

    // alice's own jobs keep the order she started them in.
    EXPECT_EQ(waitFinished(alice[1]).value("status", ""), "complete");
    // Once alice[1] has finished, alice[2] still has not: her jobs run one after another in the
    // order she started them.
    EXPECT_NE(statusOf(alice[2]), "complete");
    EXPECT_EQ(waitFinished(alice[2]).value("status", ""), "complete");
}

TEST_F(GenerationTest, CancelEndsTheJobWithoutLeavingAFile)
{
    std::string jobId;
    std::thread canceller;
    // 150 sentences give the cancel time to land long before the end. The cancel is sent from its
    // own thread while this stream keeps being read.
    auto s = postGenerate(
        port, {{"text", longText(150)}, {"voice_id", "sky"}}, "token-alice", [&](const json &e) {
            if (e.value("type", "") == "start")
                jobId = e["job_id"];
            if (isProgress(e) && e["chunk_index"] == 2) {
                // The id is copied into the lambda at the moment chunk 2 is reported.
                canceller = std::thread([&, id = jobId] {
                    httplib::Client c("127.0.0.1", port);
                    auto r = c.Post(("/cancel/" + id).c_str(), bearer("token-alice"), "", "");
                    EXPECT_TRUE(r && r->status == 200);
                });
            }
            return false;
        });
    // The cancelling thread is joined before anything is checked.
    canceller.join();
    ASSERT_FALSE(s.events.empty());
    EXPECT_EQ(s.events.back().value("error", ""), "Generation cancelled");
    // Fewer than 150 events shows the job stopped before all its chunks were spoken.
    EXPECT_LT(s.events.size(), 150u);
    auto job = status(jobId)["job"];
    EXPECT_EQ(job["status"], "failed");
    EXPECT_EQ(job["error"], "Generation cancelled");
    // The file being written is removed by the job's worker once it sees the cancel, which
    // can come a moment after the answer; the audio of the chunks it made goes with it.
    const auto out = ctx->config.outputPath();
    // Waits up to 200 times 25 ms, about 5 s, for the worker to remove the partial file.
    for (int i = 0; i < 200 && fs::exists(out) && !fs::is_empty(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out));
    EXPECT_TRUE(fs::is_empty(ctx->chunksDir()));
    // A cancelled job is not taken up again at the next start.
    EXPECT_FALSE(fs::exists(ctx->jobsDir() / (jobId + ".json")));

    httplib::Client c("127.0.0.1", port);
    auto again = c.Post(("/cancel/" + jobId).c_str(), bearer("token-alice"), "", "");
    ASSERT_TRUE(again);
    // A second cancel of a job that has already ended answers 409.
    EXPECT_EQ(again->status, 409);
}

TEST_F(GenerationTest, RequestsThatCannotBeSpokenAreRefusedAsErrorEvents)
{
    // Each request must be answered by a single event carrying exactly this error text.
    struct Case
    {
        json request;
        std::string error;
    } cases[] = {
        {{{"voice_id", "sky"}}, "'text' is required"},
        {{{"text", " \n "}, {"voice_id", "sky"}}, "There is no text to speak"},
        // Spaces of other scripts and widths are as empty as ASCII ones.
        {{{"text", "\u3000\u3000\u3000\n\u3000"}, {"voice_id", "sky"}},
         "There is no text to speak"},
        {{{"text", "\u00a0 \u2003\u202f\u205f\u2028\u2029\u1680\ufeff\u0085"}, {"voice_id", "sky"}},
         "There is no text to speak"},
        {{{"text", "Hi."}, {"voice_id", "sky"}, {"custom_chunks", {"\u3000\u00a0", "\u2002"}}},
         "There is no text to speak"},
        {{{"text", "Hi."}}, "'voice_id' is required"},
        {{{"text", "Hi."}, {"voice_id", "nobody"}}, "Voice not found: nobody"},
        {{{"text", "Hi."}, {"voice_id", "sky"}, {"language", "ja"}},
         "The active model does not speak 'ja'"},
        {{{"text", "Hi."}, {"voice_id", "sky"}, {"exaggeration", "lots"}},
         "'exaggeration' must be a number"},
        {{{"text", "Hi."}, {"voice_id", "sky"}, {"custom_chunks", "one"}},
         "'custom_chunks' must be a list of texts"},
        {{{"text", std::string(20001, 'a')}, {"voice_id", "sky"}}, "The text is too long"},
    };
    for (const auto &c : cases) {
        auto s = postGenerate(port, c.request, "token-alice");
        ASSERT_EQ(s.events.size(), 1u) << c.request.dump().substr(0, 80);
        EXPECT_EQ(s.events[0].value("error", ""), c.error);
    }
    // The modelStatus hook reads this member, so from here on the model no longer counts as ready.
    modelState = "loading";
    auto s = postGenerate(port, {{"text", "Hi."}, {"voice_id", "sky"}}, "token-alice");
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_NE(s.events[0].value("error", "").find("No speech model is ready"), std::string::npos);
    // No refused request may leave an audio file in the output folder.
    EXPECT_TRUE(!fs::exists(ctx->config.outputPath()) || fs::is_empty(ctx->config.outputPath()));
}

TEST_F(GenerationTest, LanguageComesFromTheRequestOrFromEachChunk)
{
    // One English line and one German line; the language is detected per chunk when the request
    // names none.
    const std::string text =
        "The weather is nice today.\nDas ist nicht gut, und ich bin sehr müde.";
    auto detected = postGenerate(port, {{"text", text}, {"voice_id", "sky"}}, "token-alice");
    std::vector<std::string> languages;
    for (const auto &e : detected.events) {
        if (isProgress(e))
            languages.push_back(e["language"]);
    }
    EXPECT_EQ(languages, (std::vector<std::string>{"en", "de"}));

    // The requested "FR" is lowercased to "fr" and applied to every chunk.
    auto forced = postGenerate(port, {{"text", text}, {"voice_id", "sky"}, {"language", "FR"}},
                               "token-alice");
    languages.clear();
    for (const auto &e : forced.events) {
        if (isProgress(e))
            languages.push_back(e["language"]);
    }
    EXPECT_EQ(languages, (std::vector<std::string>{"fr", "fr"}));
    EXPECT_EQ(forced.events.back()["type"], "complete");
}

TEST_F(GenerationTest, DeliverySettingsChangeTheAudio)
{
    const std::string text =
        "We are going to the market this afternoon, and then we will come home.";
    // update merges the extra fields over the base request, so an extra "text" replaces it. The
    // lambda returns the final event's duration.
    auto make = [&](json extra) {
        json req{{"text", text}, {"voice_id", "sky"}};
        req.update(extra);
        auto s = postGenerate(port, req, "token-alice");
        EXPECT_EQ(s.events.back().value("type", ""), "complete") << s.events.back();
        return durationOf(s);
    };
    const double neutral = make(json::object());
    // "general" values and an exaggeration of 0.5 must stay within 2% of the neutral duration.
    EXPECT_NEAR(
        make({{"speaking_style", "general"}, {"emotion", "general"}, {"exaggeration", 0.5}}),
        neutral, neutral * 0.02);
    EXPECT_GT(make({{"speaking_style", "[narration]"}}), neutral * 1.05);
    EXPECT_GT(make({{"emotion", "[crying]"}}), neutral * 1.1);
    EXPECT_LT(make({{"emotion", "[angry]"}}), neutral * 0.95);
    // Speed 1.5 must shorten the audio to under 0.8 of the neutral duration.
    EXPECT_LT(make({{"speed", 1.5}}), neutral * 0.8);
    // A sound tag adds its sound.
    EXPECT_GT(make({{"text", text + " [cough]"}}), neutral + 0.2);
}

TEST_F(GenerationTest, AnAccountServiceThatDoesNotAnswerGivesANetworkTimeout)
{
    // The verifier gives up after 300 ms, while the accounts answer only after 1500 ms, so the
    // token check times out.
    ctx->verifier.setTimeout(std::chrono::milliseconds(300));
    accounts.setDelay(std::chrono::milliseconds(1500));
    auto s = postGenerate(port, {{"text", "Hi."}, {"voice_id", "sky"}}, "token-alice");
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_EQ(s.events[0].value("error", "").rfind("NETWORK_TIMEOUT", 0), 0u) << s.events[0];
}

TEST_F(GenerationTest, CustomChunksAreSpokenAsGiven)
{
    // With custom_chunks given, "ignored" is not spoken. The chunks are trimmed and the blank one
    // is dropped, which leaves 2.
    auto s = postGenerate(port,
                          {{"text", "ignored"},
                           {"voice_id", "sky"},
                           {"custom_chunks", {"One. Two. Three.", "  Four  ", " "}}},
                          "token-alice");
    std::vector<std::string> spoken;
    for (const auto &e : s.events) {
        if (isProgress(e)) {
            spoken.push_back(e["text"]);
            EXPECT_EQ(e["total_chunks"], 2);
        }
    }
    EXPECT_EQ(spoken, (std::vector<std::string>{"One. Two. Three.", "Four"}));
    EXPECT_EQ(s.events.back()["type"], "complete") << s.events.back();
}

// Jobs are submitted straight to the server's job list, with no HTTP round trip.
TEST_F(GenerationTest, FinishedJobsBeyondTheLimitGoOldestFirst)
{
    // Jobs for a voice that does not exist fail at once: finished jobs, quickly. The first
    // two are spoken, and the audio of their chunks goes with them.
    std::vector<std::string> ids;
    // 205 finished jobs. The five oldest being gone leaves 200 kept.
    for (int i = 0; i < 205; ++i) {
        GenerateOptions o;
        o.chunks = {"Hi.", "Bye."};
        o.voiceId = i < 2 ? "sky" : "nobody";
        o.userId = "user-alice";
        std::string refusal;
        auto job = server->jobs().submit(o, refusal);
        ASSERT_TRUE(job) << refusal;
        // Waits up to 10000 polls of 1 ms, about 10 s, for each job to finish.
        for (int k = 0; k < 10000 && !job->finished(); ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(job->finished());
        if (i < 2) {
            ASSERT_TRUE(job->completed());
            // While the job is still kept, the audio of its second chunk exists.
            EXPECT_TRUE(fs::exists(ctx->chunksDir() / chunkAudioFileName(job->id(), 2)));
        }
        ids.push_back(job->id());
    }
    std::vector<std::size_t> gone;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!server->jobs().find(ids[i]))
            gone.push_back(i);
    }
    EXPECT_EQ(gone, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    // The chunk folder is empty once the two spoken jobs are dropped.
    EXPECT_TRUE(fs::is_empty(ctx->chunksDir()));
}

TEST_F(GenerationTest, ResultsStayReachableInEarlierOutputFolders)
{
    const fs::path first = home.path() / "first";
    const fs::path second = home.path() / "second";
    httplib::Client c("127.0.0.1", port);
    // Every request from this client carries token-alice.
    c.set_default_headers(bearer("token-alice"));
    auto setFolder = [&](const fs::path &folder) {
        auto r = c.Post("/config", json{{"default_output_path", folder.string()}}.dump(),
                        "application/json");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
    };
    setFolder(first);
    auto s = postGenerate(port, {{"text", "Kept."}, {"voice_id", "sky"}}, "token-alice");
    ASSERT_EQ(s.events.back()["type"], "complete") << s.events.back();
    const fs::path result = s.events.back()["audio_path"].get<std::string>();
    ASSERT_EQ(result.parent_path(), first);
    // A file in the old folder that no job produced; it must be neither served nor opened.
    std::ofstream(first / "notes.wav") << "not a result";
    setFolder(second);

    const fs::path fakeBin = home.path() / "bin";
    fs::create_directories(fakeBin);
    std::ofstream(fakeBin / "xdg-open") << "#!/bin/sh\nexit 0\n";
    fs::permissions(fakeBin / "xdg-open", fs::perms::owner_all);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (fakeBin.string() + ":" + path).c_str(), 1);

    auto audio = c.Get(("/audio/" + result.filename().string()).c_str());
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->status, 200);
    EXPECT_EQ(audio->body.size(), fs::file_size(result));
    auto other = c.Get("/audio/notes.wav");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404);
    struct Case
    {
        fs::path path;
        int status;
    } cases[] = {{result, 200}, {first / "notes.wav", 403}, {first, 403}};
    for (const auto &k : cases) {
        auto r = c.Post("/open-folder", json{{"path", k.path.string()}}.dump(), "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status) << k.path;
    }
    ::setenv("PATH", path.c_str(), 1);

    // Remembered across restarts: the stored configuration lists the folder.
    ConfigStore stored(home.path() / "config.json", home.path() / "outputs");
    // A fresh store reading the config file the server wrote must list the first folder among the
    // output folders used.
    const auto used = stored.usedOutputFolders();
    EXPECT_NE(std::find(used.begin(), used.end(), first), used.end());
}
