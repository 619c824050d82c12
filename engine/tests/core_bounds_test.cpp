// What one account can make the engine hold: unfinished jobs (also those taken up again
// at the next start), the audio of one job and the memory it takes. Against the engine as
// its own process, with users signed in at the local cloud account service.
#include "enginetestsupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#if TAVRO_TEST_HAVE_CLOUD
#include "cloudprocess.h"

using namespace enginetest;
using tavro::cloud::testing::CloudProcess;
using tavro::cloud::testing::CloudProcessOptions;

namespace {

struct User
{
    std::string token;
    std::string id;
};

// Plain sentences: speech whose length the engine cannot tell from the text in advance
// by much, about 0.05 s a byte at the normal rate.
std::string prose(std::size_t bytes)
{
    std::string t;
    for (int i = 1; t.size() < bytes; ++i)
        t += "This is sentence number " + std::to_string(i) + " of a rather long script. ";
    return t;
}

// Numbers, which speak far longer than their text: "9,999" is "nine thousand nine hundred
// and ninety nine".
std::string numbers(std::size_t bytes)
{
    std::string t;
    while (t.size() < bytes)
        t += "9,999, ";
    return t;
}

// The peak and the present resident memory of a process, in kB.
std::pair<long, long> memoryOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    long peak = -1;
    long now = -1;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
            peak = std::stol(line.substr(6));
        if (line.rfind("VmRSS:", 0) == 0)
            now = std::stol(line.substr(6));
    }
    return {peak, now};
}

class Bounds : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        CloudProcessOptions options;
        for (const char *name : {"alice", "bob", "carol", "dave", "erin"})
            options.seedUsers.push_back(std::string(name) + "@example.com:" + name + "-pass-1");
        s_cloud = new CloudProcess(options);
        httplib::Client auth("127.0.0.1", s_cloud->port());
        for (const char *name : {"alice", "bob", "carol", "dave", "erin"}) {
            auto signIn =
                auth.Post("/auth/v1/token?grant_type=password", {{"apikey", s_cloud->anonKey()}},
                          json{{"email", std::string(name) + "@example.com"},
                               {"password", std::string(name) + "-pass-1"}}
                              .dump(),
                          "application/json");
            ASSERT_TRUE(signIn && signIn->status == 200) << name;
            const json session = json::parse(signIn->body);
            s_users[name] = {session["access_token"], session["user"]["id"]};
        }
    }
    static void TearDownTestSuite()
    {
        delete s_cloud;
        s_cloud = nullptr;
    }

    // The engine on `home`, with the default model active; `env` adds variables.
    std::unique_ptr<EngineProcess> startEngine(std::map<std::string, std::string> env = {})
    {
        EngineProcess::Options o;
        o.home = home.path();
        o.cloudUrl = s_cloud->baseUrl();
        o.anonKey = s_cloud->anonKey();
        o.env = std::move(env);
        auto engine = std::make_unique<EngineProcess>(o);
        port = engine->waitReady();
        EXPECT_GT(port, 0);
        return engine;
    }

    static const User &user(const std::string &name) { return s_users.at(name); }

    // Starts a job as `who` and leaves its stream right after the start event, as a
    // client that walks away does. Answers the start (or refusal) stream.
    EventStream startAndLeave(const std::string &who, const json &body)
    {
        return postGenerate(port, body, user(who).token,
                            [](const json &e) { return e.value("type", "") == "start"; });
    }

    json jobStatus(const std::string &who, const std::string &id)
    {
        httplib::Client c("127.0.0.1", port);
        auto r = c.Get("/status?job_id=" + id, bearer(user(who).token));
        return r && r->status == 200 ? json::parse(r->body)["job"] : json("no answer");
    }

    // Reads the stream of job `id` from where it stands to its end.
    EventStream follow(const std::string &who, const std::string &id)
    {
        return postGenerate(port,
                            {{"text", "RESUMING"}, {"voice_id", "sky"}, {"resume_job_id", id}},
                            user(who).token);
    }

    static CloudProcess *s_cloud;
    static std::map<std::string, User> s_users;
    TempDir home{"bounds"};
    int port = 0;
};
CloudProcess *Bounds::s_cloud = nullptr;
std::map<std::string, User> Bounds::s_users;

} // namespace

TEST_F(Bounds, UnfinishedJobsAreBoundedPerAccountAndInAll)
{
    auto engine = startEngine();
    ASSERT_TRUE(activateModel(port, "tavro-turbo"));
    // Only the job that runs can end while the queue fills, and this one takes several
    // times longer than filling it (8,000 chunks, 80 minutes of audio).
    const json longJob{
        {"text", "x"}, {"voice_id", "sky"}, {"custom_chunks", std::vector<std::string>(8000, "a")}};
    std::map<std::string, std::vector<std::string>> ids;
    auto fill = [&](const std::string &who, int count) {
        for (int i = 0; i < count; ++i) {
            // Leaves the stream right after the start event, as a client that walks away.
            auto s = startAndLeave(who, longJob);
            ASSERT_EQ(s.events.size(), 1u) << s.body;
            ASSERT_EQ(s.events[0].value("type", ""), "start")
                << who << " job " << i << ": " << s.events[0];
            ids[who].push_back(s.events[0]["job_id"]);
        }
    };

    ASSERT_NO_FATAL_FAILURE(fill("alice", 8));
    // One account's ninth: refused after its token check, inside the stream.
    auto ninth = startAndLeave("alice", longJob);
    ASSERT_EQ(ninth.events.size(), 1u) << ninth.body;
    EXPECT_EQ(ninth.events[0].value("type", ""), "error");
    EXPECT_NE(ninth.events[0].value("error", "").find("queue is full"), std::string::npos)
        << ninth.events[0];
    EXPECT_NE(ninth.events[0].value("error", "").find("this account"), std::string::npos);

    // Other accounts are not held up by alice's bound, until the queue is full in all:
    // then a new job is refused before anything else.
    ASSERT_NO_FATAL_FAILURE(fill("bob", 8));
    ASSERT_NO_FATAL_FAILURE(fill("carol", 8));
    ASSERT_NO_FATAL_FAILURE(fill("dave", 8));
    auto full = postGenerate(port, longJob, user("erin").token);
    EXPECT_EQ(full.status, 429) << full.body;
    EXPECT_TRUE(full.events.empty());
    const json detail = json::parse(full.body, nullptr, false);
    ASSERT_TRUE(detail.is_object()) << full.body;
    EXPECT_NE(detail.value("detail", "").find("queue is full"), std::string::npos) << full.body;

    // A full queue still lets a job's owner follow it, and a job that ends frees a place.
    auto resumed = postGenerate(
        port, {{"text", "RESUMING"}, {"voice_id", "sky"}, {"resume_job_id", ids["alice"].back()}},
        user("alice").token, [](const json &e) { return e.value("type", "") == "start"; });
    ASSERT_EQ(resumed.events.size(), 1u) << resumed.body;
    EXPECT_EQ(resumed.events[0]["job_id"], ids["alice"].back());
    httplib::Client c("127.0.0.1", port);
    auto cancel = c.Post("/cancel/" + ids["alice"].back(), bearer(user("alice").token), "", "");
    ASSERT_TRUE(cancel && cancel->status == 200);
    ASSERT_NO_FATAL_FAILURE(fill("alice", 1));
}

TEST_F(Bounds, AStartTakesUpNoMoreUnfinishedJobsThanTheQueueHolds)
{
    // Records an engine without the bounds may have left: ten of alice's, eight of bob's,
    // carol's and dave's, two of erin's, oldest first in that order.
    const fs::path jobs = home.path() / "jobs";
    fs::create_directories(jobs);
    std::map<std::string, std::vector<std::string>> ids;
    int n = 0;
    for (const auto &[who, count] : std::vector<std::pair<std::string, int>>{
             {"alice", 10}, {"bob", 8}, {"carol", 8}, {"dave", 8}, {"erin", 2}}) {
        for (int i = 0; i < count; ++i, ++n) {
            char id[33];
            std::snprintf(id, sizeof id, "%032x", 0xa000 + n);
            json record = jobRecord(id);
            record["user_id"] = user(who).id;
            record["created_at"] = 1760000000 + n;
            std::ofstream(jobs / (std::string(id) + ".json")) << record.dump();
            ids[who].push_back(id);
        }
    }
    auto engine = startEngine();
    for (const auto &[who, list] : ids) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            // Alice's two newest are past her bound, erin's past the bound in all.
            const bool dropped = (who == "alice" && i >= 8) || who == "erin";
            SCOPED_TRACE(who + " " + list[i]);
            EXPECT_EQ(jobStatus(who, list[i]).is_null(), dropped) << jobStatus(who, list[i]);
            if (dropped) {
                EXPECT_FALSE(fs::exists(jobs / (list[i] + ".json")));
            }
        }
    }
}

TEST_F(Bounds, AJobsAudioIsBoundedBeforeItRunsAndWhileItIsSpoken)
{
    // The bound lowered to a minute: both ways of meeting it take moments here.
    auto engine = startEngine({{"TAVRO_MAX_AUDIO_MINUTES", "1"}});
    ASSERT_TRUE(activateModel(port, "tavro-turbo"));
    enum class End { Complete, RefusedUpFront, Stopped };
    struct Case
    {
        std::string name;
        json body;
        End end;
    };
    const std::vector<Case> cases = {
        {"a short script",
         {{"text", "Hello there. How are you?"}, {"voice_id", "sky"}},
         End::Complete},
        // 2,100 bytes of numbers are over three minutes even by the lowest estimate.
        {"numbers that surely pass the bound",
         {{"text", numbers(2100)}, {"voice_id", "sky"}},
         End::RefusedUpFront},
        // 1,500 bytes of sentences: under a minute by the estimate, about 90 s spoken.
        {"sentences that pass it as they are spoken",
         {{"text", prose(1500)}, {"voice_id", "sky"}},
         End::Stopped},
        {"the same as separate chunks",
         {{"text", "x"}, {"voice_id", "sky"}, {"custom_chunks", json::array({prose(1500)})}},
         End::Stopped},
    };
    int completed = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        auto s = postGenerate(port, k.body, user("alice").token);
        ASSERT_FALSE(s.events.empty()) << s.body;
        const json &last = s.events.back();
        const std::string error = last.value("error", "");
        switch (k.end) {
        case End::Complete:
            EXPECT_EQ(last.value("type", ""), "complete") << last;
            ++completed;
            break;
        case End::RefusedUpFront:
            ASSERT_EQ(s.events.size(), 1u) << s.events[0];
            EXPECT_NE(error.find("at least 3 minutes of audio"), std::string::npos) << last;
            break;
        case End::Stopped: {
            ASSERT_EQ(s.events.front().value("type", ""), "start") << s.events.front();
            EXPECT_EQ(last.value("type", ""), "error") << last;
            EXPECT_NE(error.find("passed 1 minute"), std::string::npos) << last;
            const json status = jobStatus("alice", s.events.front()["job_id"]);
            EXPECT_EQ(status.value("status", ""), "failed") << status;
            EXPECT_EQ(status.value("error", ""), error);
            break;
        }
        }
    }
    // Nothing of a stopped job is left in the output folder, nor counted.
    std::vector<std::string> files;
    for (const auto &e : fs::directory_iterator(home.path() / "outputs"))
        files.push_back(e.path().filename().string());
    EXPECT_EQ(files.size(), 1u) << testing::PrintToString(files);
    httplib::Client c("127.0.0.1", port);
    auto profile = c.Get("/profile", bearer(user("alice").token));
    ASSERT_TRUE(profile && profile->status == 200);
    EXPECT_EQ(json::parse(profile->body)["total_generations"], completed);
}

TEST_F(Bounds, ALongJobTakesTheMemoryOfOneChunkAndKeepsOnlyItsEnd)
{
    // Freed memory is reused at once, as without the address sanitizer's quarantine, so
    // that the peak shows what the engine holds at one time.
    const char *asan = std::getenv("ASAN_OPTIONS");
    auto engine =
        startEngine({{"ASAN_OPTIONS", std::string(asan ? asan : "") + ":quarantine_size_mb=0"}});
    ASSERT_TRUE(activateModel(port, "tavro-turbo"));
    const auto warmUp =
        postGenerate(port, {{"text", "Hello there."}, {"voice_id", "sky"}}, user("alice").token);
    ASSERT_EQ(warmUp.events.back().value("type", ""), "complete") << warmUp.events.back();
    const auto before = memoryOf(engine->pid());

    // About 18 minutes of audio: 47 MB of samples.
    auto s = postGenerate(port, {{"text", prose(10000)}, {"voice_id", "sky"}, {"speed", 0.5}},
                          user("alice").token);
    ASSERT_FALSE(s.events.empty()) << s.body;
    const json &done = s.events.back();
    ASSERT_EQ(done.value("type", ""), "complete") << done;
    ASSERT_GT(done["duration"].get<double>(), 900.0);
    const auto after = memoryOf(engine->pid());
    EXPECT_LT(after.first - before.first, 16 * 1024)
        << "peak resident memory grew from " << before.first << " kB to " << after.first << " kB";

    // Jobs of thousands of chunks, followed to their end, leave nothing of their progress
    // held: a finished job is served from its latest progress on, which is all it keeps.
    const auto beforeChunks = memoryOf(engine->pid());
    std::string id;
    for (int i = 0; i < 2; ++i) {
        auto many = postGenerate(port,
                                 {{"text", "x"},
                                  {"voice_id", "sky"},
                                  {"custom_chunks", std::vector<std::string>(7000, "a")}},
                                 user("alice").token);
        ASSERT_EQ(many.events.size(), 7002u) << many.body;
        ASSERT_EQ(many.events.back().value("type", ""), "complete") << many.events.back();
        id = many.events.front()["job_id"];
    }
    const auto afterChunks = memoryOf(engine->pid());
    EXPECT_LT(afterChunks.second - beforeChunks.second, 10 * 1024)
        << "resident memory grew from " << beforeChunks.second << " kB to " << afterChunks.second
        << " kB";
    auto resumed = follow("alice", id);
    ASSERT_EQ(resumed.events.size(), 3u) << resumed.body;
    EXPECT_EQ(resumed.events[0]["type"], "start");
    EXPECT_EQ(resumed.events[1]["chunk_index"], 7000);
    EXPECT_EQ(resumed.events[2]["type"], "complete");
}
#endif
