// Unfinished jobs outlive the engine process: the built engine is stopped in the
// middle of a long generation and started again on the same home, where the job
// runs to its end under its own id and a client picks its stream up again.
#include "enginetestsupport.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <fstream>

using namespace enginetest;

namespace {

// Sentences in the long script, and also the total_chunks the resumed stream must report and the
// index of its last chunk. The stale chunk name below is built from kChunks + 1, so it follows any
// change here.
constexpr int kChunks = 60;

// Each test gets a fresh home folder and accounts service. Every engine started through start()
// uses that same home, which is how a second process finds the job records the first one left.
class JobRestartTest : public ::testing::Test
{
protected:
    // Registers the token that every status, generate and profile request in these tests sends.
    void SetUp() override { accounts.addUser("token-alice", "user-alice", "alice@example.com"); }

    // Starts an engine process on the fixture's home. If waitReady does not report a positive
    // port, the expectation fails but the engine is still returned, so the caller's own port
    // checks report the failure too.
    std::unique_ptr<EngineProcess> start()
    {
        EngineProcess::Options o;
        o.home = home.path();
        o.cloudUrl = accounts.url();
        auto engine = std::make_unique<EngineProcess>(o);
        EXPECT_GT(engine->waitReady(), 0);
        return engine;
    }

    // Sends one GET to the engine on loopback. A failed request gives null json, and a body that
    // is not JSON gives the parser's discarded value; neither of them is an object.
    static json get(int port, const std::string &path, const httplib::Headers &headers = {})
    {
        httplib::Client c("127.0.0.1", port);
        // Waits up to twenty seconds for a reply before the request counts as failed.
        c.set_read_timeout(20, 0);
        auto r = c.Get(path, headers);
        return r ? json::parse(r->body, nullptr, false) : json();
    }
    // Gives null when the engine does not know the id for this account.
    static json jobStatus(int port, const std::string &id)
    {
        // As the jobs' owner asks: to anyone else they do not exist.
        return get(port, "/status?job_id=" + id, bearer("token-alice"))["job"];
    }

    // Waits until the model the engine restores at start is loaded.
    static bool modelReady(int port)
    {
        // Polls up to 1200 times, 50 ms apart, which is about a minute. /status without a token
        // reports the engine-wide state.
        for (int i = 0; i < 1200; ++i) {
            const json s = get(port, "/status");
            if (s.is_object() && s.value("status", "") == "ready")
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Job records are kept as <id>.json under home/jobs, and the tests check them directly on
    // disk.
    fs::path jobs() const { return home.path() / "jobs"; }
    fs::path recordOf(const std::string &id) const { return jobs() / (id + ".json"); }

    TempDir home;
    StandInAccounts accounts;
};

// Builds numbered, distinct sentences, one per requested count.
std::string longText(int sentences)
{
    std::string t;
    for (int i = 0; i < sentences; ++i)
        t += "Here is sentence number " + std::to_string(i + 1) + " of a long script. ";
    return t;
}

// Truncates the file and writes the bytes as given. The tests use it to plant stale chunks and
// damaged records before an engine starts.
void writeFile(const fs::path &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// The names in `folder` that begin with `prefix`.
std::vector<std::string> namesStartingWith(const fs::path &folder, const std::string &prefix)
{
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        // rfind from position 0 is a starts-with test.
        if (name.rfind(prefix, 0) == 0)
            names.push_back(name);
    }
    return names;
}

} // namespace

// Each case stops the engine with a different signal mid-generation, restarts it on the same home,
// resumes the stream by id and checks the chunks, the result file, the record and the profile
// totals.
TEST_F(JobRestartTest, AJobCutShortRunsAgainAfterTheRestartAndItsStreamResumes)
{
    // Killed: a crash or the application's end taking the engine down at once.
    // Terminated: the engine's own orderly stop, which cancels what runs.
    struct Case
    {
        const char *how;
        int signal;
    } cases[] = {{"killed", SIGKILL}, {"terminated", SIGTERM}};
    // These totals carry across both cases because the home and the account persist. The profile
    // is checked against the running sum after each completed job.
    int counted = 0;
    double countedSeconds = 0.0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.how);
        std::string jobId;
        {
            auto first = start();
            // Only the first case activates the model. The second case reuses a home where it is
            // already active, so it only waits for the engine to restore it.
            ASSERT_TRUE(counted == 0 ? activateModel(first->port(), "tavro-turbo")
                                     : modelReady(first->port()));
            // The predicate stops reading at the first progress event, so the signal arrives while
            // the job is generating. That leaves exactly two events: start, then progress.
            auto s = postGenerate(first->port(), {{"text", longText(kChunks)}, {"voice_id", "sky"}},
                                  "token-alice",
                                  [](const json &e) { return e.value("type", "") == "progress"; });
            ASSERT_EQ(s.events.size(), 2u) << s.body;
            ASSERT_EQ(s.events[0]["type"], "start");
            jobId = s.events[0]["job_id"];
            // The record must already be on disk before the signal is sent, since the restarted
            // engine works from it.
            ASSERT_TRUE(fs::exists(recordOf(jobId)));
            first->signal(c.signal);
            const auto code = first->waitExit(std::chrono::seconds(20));
            // Only the orderly stop must exit with status 0; the exit code after a kill is not
            // checked.
            if (c.signal == SIGTERM) {
                EXPECT_EQ(code, std::optional<int>(0));
            }
        }
        // The record must survive both kinds of stop.
        ASSERT_TRUE(fs::exists(recordOf(jobId))) << "the record went with the engine";
        // Chunk audio a run left (a kill leaves what it made, and a write cut short) is
        // cleared at start; the run after makes its chunks anew.
        const fs::path chunks = home.path() / "chunks";
        // Plants a chunk past the job's last index and a leftover temp file of a chunk write. Both
        // must be gone once the resumed job completes.
        const fs::path stale[] = {
            chunks / ("chunk_" + jobId + "_" + std::to_string(kChunks + 1) + ".wav"),
            chunks / ("chunk_" + jobId + "_1.wav.tmp-0-0")};
        for (const auto &file : stale)
            writeFile(file, "RIFF");

        auto second = start();
        const int port = second->port();
        // Right after the restart the job may still be waiting, already running, or finished. The
        // status check accepts any of those three.
        const json before = jobStatus(port, jobId);
        ASSERT_TRUE(before.is_object()) << "the job is unknown after the restart";
        EXPECT_EQ(before["id"], jobId);
        const std::string state = before.value("status", "");
        EXPECT_TRUE(state == "pending" || state == "generating" || state == "complete") << before;

        // Resuming by resume_job_id attaches to the existing job. The events carry the original id
        // and all kChunks chunks, so the "RESUMING" text is not what gets generated.
        auto resumed = postGenerate(
            port,
            {{"text", "RESUMING"}, {"voice_id", "sky"}, {"resume_job_id", jobId}, {"stream", true}},
            "token-alice");
        ASSERT_GE(resumed.events.size(), 3u) << resumed.body;
        EXPECT_EQ(resumed.events.front()["type"], "start");
        EXPECT_EQ(resumed.events.front()["job_id"], jobId);
        // Ends up as the chunk_index of the last progress event, which must equal kChunks.
        int lastChunk = 0;
        for (const auto &e : resumed.events) {
            if (e.value("type", "") == "progress") {
                EXPECT_EQ(e["total_chunks"], kChunks);
                lastChunk = e["chunk_index"];
            }
        }
        EXPECT_EQ(lastChunk, kChunks);
        const json &done = resumed.events.back();
        ASSERT_EQ(done.value("type", ""), "complete") << done;
        EXPECT_EQ(done["job_id"], jobId);
        for (const auto &file : stale)
            EXPECT_FALSE(fs::exists(file)) << file;
        // The chunks of the run after the restart, in order, are its result.
        std::vector<short> joined;
        // Chunk files are numbered from 1 to kChunks. Their samples joined in that order must
        // equal the final audio sample for sample.
        for (int i = 1; i <= kChunks; ++i) {
            const auto samples =
                pcmOf(chunks / ("chunk_" + jobId + "_" + std::to_string(i) + ".wav"));
            ASSERT_FALSE(samples.empty()) << "chunk " << i;
            joined.insert(joined.end(), samples.begin(), samples.end());
        }
        // The event just before complete is the last progress, and it names the file of chunk
        // kChunks.
        EXPECT_EQ(resumed.events[resumed.events.size() - 2].value("chunk_audio_path", ""),
                  (chunks / ("chunk_" + jobId + "_" + std::to_string(kChunks) + ".wav")).string());
        EXPECT_TRUE(joined == pcmOf(done["audio_path"].get<std::string>()))
            << "the chunks are not the result";

        const std::string path = done["audio_path"];
        // Reads the result's header with libsndfile. The reported duration must match frames /
        // samplerate; for example, 48000 frames at 24000 Hz give 2.0 seconds.
        SF_INFO info{};
        SNDFILE *wav = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(wav, nullptr) << path << ": " << sf_strerror(nullptr);
        sf_close(wav);
        EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_WAV);
        ASSERT_GT(info.samplerate, 0);
        ASSERT_GT(info.frames, 0);
        const double duration = done["duration"];
        EXPECT_NEAR(duration, static_cast<double>(info.frames) / info.samplerate, 1e-6);

        // Once the job completes its record file is removed, but the job can still be queried
        // along with its result.
        EXPECT_FALSE(fs::exists(recordOf(jobId)));
        const json after = jobStatus(port, jobId);
        EXPECT_EQ(after["status"], "complete");
        EXPECT_EQ(after["result"]["audio_path"], path);

        // Counted once: the run cut short never counted, the one after the restart did.
        ++counted;
        // Each case adds exactly one generation and its duration, so the totals show that the
        // interrupted run was never counted.
        countedSeconds += duration;
        // The profile totals are per account and so need the owner's token.
        const json profile = get(port, "/profile", bearer("token-alice"));
        EXPECT_EQ(profile["total_generations"], counted);
        EXPECT_NEAR(profile["total_duration_seconds"].get<double>(), countedSeconds, 1e-6);
    }
}

// Plants one valid record, several broken ones and a temp file, then starts the engine twice.
TEST_F(JobRestartTest, DamagedRecordsAreSetAsideAndTheRestAreTakenUp)
{
    fs::create_directories(jobs());
    // The valid record's file name matches its id, so it is the one job expected back.
    const std::string good = "0123456789abcdef0123456789abcdef";
    writeFile(recordOf(good), jobRecord(good).dump());

    // Produces a valid record with one key replaced, so that each case breaks a single rule.
    auto with = [](const std::string &id, const char *key, const json &value) {
        json r = jobRecord(id);
        r[key] = value;
        return r.dump();
    };
    struct Case
    {
        std::string id; // the record's file is named <id>.json
        std::string content;
    } cases[] = {
        {"10000000000000000000000000000000", R"({"version": 1, "id": "1000)"},
        {"20000000000000000000000000000000", "[]"},
        {"30000000000000000000000000000000", jobRecord(good).dump()}, // another job's record
        {"40000000000000000000000000000000",
         with("40000000000000000000000000000000", "version", 2)},
        {"50000000000000000000000000000000",
         with("50000000000000000000000000000000", "voice_id", "../../voices/x")},
        {"60000000000000000000000000000000",
         with("60000000000000000000000000000000", "chunks", json::array())},
        {"70000000000000000000000000000000",
         with("70000000000000000000000000000000", "delivery", {{"speed", 9}})},
        {"80000000000000000000000000000000", with("80000000000000000000000000000000", "chunks",
                                                  json::array({std::string(20001, 'a')}))},
        {"not-a-job", jobRecord("not-a-job").dump()},
        {"90000000000000000000000000000000",
         with("90000000000000000000000000000000", "id", "../../profiles")},
        {"0123456789ABCDEF0123456789ABCDEF", jobRecord("0123456789ABCDEF0123456789ABCDEF").dump()},
        {"a0000000000000000000000000000000",
         with("a0000000000000000000000000000000", "attempts", "twice")},
        {"b0000000000000000000000000000000",
         with("b0000000000000000000000000000000", "attempts", -1)},
    };
    for (const auto &c : cases)
        writeFile(recordOf(c.id), c.content);
    // A temp file left by an interrupted record write. It must be deleted rather than set aside.
    const std::string leftover = good + ".json.tmp-123-4";
    writeFile(jobs() / leftover, "{");

    auto engine = start();
    ASSERT_GT(engine->port(), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        const std::string name = recordOf(c.id).filename().string();
        EXPECT_FALSE(fs::exists(recordOf(c.id)));
        EXPECT_EQ(namesStartingWith(jobs(), name + ".bad-").size(), 1u);
        EXPECT_TRUE(jobStatus(engine->port(), c.id).is_null());
    }
    // The valid record is still read even though the leftover named after it is removed.
    EXPECT_FALSE(fs::exists(jobs() / leftover));
    // The valid record is a job again; with no model it cannot run and ends there.
    const json job = jobStatus(engine->port(), good);
    ASSERT_TRUE(job.is_object());
    EXPECT_EQ(job["id"], good);

    // Set aside once: the next start leaves those files as they are.
    engine.reset();
    // After a second start there is still exactly one .bad- file per case, so set-aside files are
    // neither read nor renamed again.
    auto again = start();
    ASSERT_GT(again->port(), 0);
    for (const auto &c : cases) {
        const std::string name = recordOf(c.id).filename().string();
        EXPECT_EQ(namesStartingWith(jobs(), name + ".bad-").size(), 1u) << c.id;
    }
}

// Kills a job twice, with an orderly stop in between, and checks that the next start marks it
// failed and sets its record aside.
TEST_F(JobRestartTest, AJobThatTwoRunsDidNotFinishIsSetAsideAsFailed)
{
    // A kill is what a crash in the synthesiser looks like from outside; an orderly
    // stop cuts the job short without counting against it.
    std::string jobId;
    // The SIGTERM does not count, so the two kills are the two unfinished runs. The start after
    // the third run is the one that gives up on the job.
    const int ends[] = {SIGKILL, SIGTERM, SIGKILL};
    for (std::size_t run = 0; run < std::size(ends); ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        auto engine = start();
        const int port = engine->port();
        EventStream s;
        // The first run starts the job. Later runs resume it by id and read only up to its first
        // progress event, so every signal lands mid-generation.
        if (run == 0) {
            ASSERT_TRUE(activateModel(port, "tavro-turbo"));
            s = postGenerate(port, {{"text", longText(kChunks)}, {"voice_id", "sky"}},
                             "token-alice",
                             [](const json &e) { return e.value("type", "") == "progress"; });
        } else {
            ASSERT_TRUE(modelReady(port));
            ASSERT_TRUE(jobStatus(port, jobId).is_object()) << "not taken up again";
            // The job must still be known under the same id before each resume.
            s = postGenerate(port, {{"text", "x"}, {"voice_id", "sky"}, {"resume_job_id", jobId}},
                             "token-alice",
                             [](const json &e) { return e.value("type", "") == "progress"; });
        }
        ASSERT_FALSE(s.events.empty()) << s.body;
        ASSERT_EQ(s.events.back().value("type", ""), "progress") << s.events.back();
        // Taken from the first event of each run, which must carry the job's original id every
        // time.
        jobId = s.events.front()["job_id"];
        engine->signal(ends[run]);
        engine->waitExit(std::chrono::seconds(20));
        ASSERT_TRUE(fs::exists(recordOf(jobId)));
    }

    // The fourth start is the one that gives up on the job.
    auto engine = start();
    const json job = jobStatus(engine->port(), jobId);
    ASSERT_TRUE(job.is_object());
    EXPECT_EQ(job["status"], "failed") << job;
    EXPECT_FALSE(job.value("error", "").empty());
    EXPECT_FALSE(fs::exists(recordOf(jobId)));
    // The record is set aside rather than deleted, so exactly one .bad- file remains.
    EXPECT_EQ(namesStartingWith(jobs(), jobId + ".json.bad-").size(), 1u);
    // Nothing of it runs again, and the engine keeps serving.
    EXPECT_TRUE(modelReady(engine->port()));
    engine.reset();
    auto again = start();
    // Once set aside, the failed job is forgotten entirely after the next restart.
    EXPECT_TRUE(jobStatus(again->port(), jobId).is_null());
}
