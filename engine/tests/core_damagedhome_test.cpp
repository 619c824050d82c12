// The engine started on a home in which one record was replaced by something that
// is not a sound record: a folder, a named pipe, or JSON of the wrong shape. Each
// start must print its ready line, answer every route, stop on SIGTERM and set the
// damaged record aside where it can still be looked at.
#include "models_enginetest.h"
#include "wav.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

using namespace enginetest;
using namespace modelstest;

namespace {

// The cloned voice's id. It is also the name of its folder under voices/cloned and the start of
// the set-aside copy's name, "clone_kept.bad-".
constexpr const char *kVoice = "clone_kept";
// A job id of 32 hex digits. Its record is jobs/<id>.json, and the set-aside copy's name starts
// with "<id>.json.bad-".
constexpr const char *kJob = "0123456789abcdef0123456789abcdef";

// Creates any missing parent folders, then truncates and writes the text in binary mode, so the
// bytes land exactly as given.
void writeText(const fs::path &p, const std::string &text)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Lists only the folder's own entries, not those of subfolders; rfind(prefix, 0) == 0 is the
// prefix test. The error_code form makes a missing or unreadable folder give an empty list instead
// of throwing.
std::vector<std::string> namesStartingWith(const fs::path &folder, const std::string &prefix)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0)
            names.push_back(name);
    }
    return names;
}

// What a record is replaced by.
void replaceByFolder(const fs::path &p)
{
    // The file is removed first so a folder can take its path. The "inside" entry keeps that
    // folder from being empty.
    fs::remove(p);
    fs::create_directories(p / "inside");
}

void replaceByPipe(const fs::path &p)
{
    fs::remove(p);
    // A failed ASSERT here only returns from this helper. The test loop checks HasFatalFailure
    // right after the damage to stop there.
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
}

void sizeAsText(const fs::path &p)
{
    // Every other field of the pack record is kept, so the file stays valid JSON and only the size
    // has the wrong type.
    json record = json::parse(readFile(p));
    record["size"] = "four megabytes";
    writeText(p, record.dump(1));
}

class DamagedHome : public testing::Test
{
protected:
    // One sound home, made once by the engine itself: the default pack installed and
    // active, a cloned voice, a profile and an unfinished job's record.
    static void SetUpTestSuite()
    {
        // Built once for the whole suite. Each case copies it fresh, so every case starts from the
        // same sound home.
        s_template = std::make_unique<TempDir>("damaged-template");
        const fs::path h = s_template->path();
        {
            // The braces end this engine before the voice, profile and job records are written by
            // hand below.
            Engine engine(h, fileSource(kPacks));
            ASSERT_GT(engine.port, 0);
            ASSERT_TRUE(engine.install("tavro-turbo"));
        }
        const fs::path voice = h / "voices" / "cloned" / kVoice;
        fs::create_directories(voice);
        // One second of reference audio: 16000 constant samples at 16000 Hz.
        writeWavAtomic(voice / "reference.wav", std::vector<int16_t>(16000, 1000), 16000);
        writeText(voice / "voice.json", json{{"id", kVoice},
                                             {"name", "Kept"},
                                             {"language", "en"},
                                             {"gender", "female"},
                                             {"created_at", "2025-01-01T00:00:00.000Z"},
                                             {"syllables_per_second", 4.0},
                                             {"pitch_hz", 180.0},
                                             {"duration", 1.0},
                                             {"owner", "user-alice"}}
                                            .dump(1));
        // Keyed by the same user id as the voice's owner and the account that SetUp registers.
        writeText(h / "profiles.json", json{{"user-alice", {{"display_name", "Alice"}}}}.dump());
        writeText(h / "jobs" / (std::string(kJob) + ".json"), jobRecord(kJob).dump());
    }
    static void TearDownTestSuite() { s_template.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(s_template);
        // Each test's account service maps token-alice to user-alice, the owner of the cloned
        // voice. /voices and /profile asked with that token therefore answer for that user.
        accounts.addUser("token-alice", "user-alice", "alice@example.com");
    }

    std::unique_ptr<EngineProcess> start()
    {
        EngineProcess::Options o;
        o.home = home.path();
        o.cloudUrl = accounts.url();
        o.env = {{"TAVRO_MODEL_SOURCE", fileSource(kPacks)}};
        return std::make_unique<EngineProcess>(o);
    }

    static inline std::unique_ptr<TempDir> s_template;
    TempDir home{"damaged"};
    StandInAccounts accounts;
};

} // namespace

TEST_F(DamagedHome, ARecordThatIsNotSoundIsSetAsideAndTheEngineServes)
{
    // The job record's path relative to the home, built at run time because kJob is joined in.
    const std::string job = std::string("jobs/") + kJob + ".json";
    struct Case
    {
        const char *what;
        std::string record; // relative to the home
        void (*damage)(const fs::path &);
        std::string asideIn;     // folder (relative) that receives the set-aside copy
        std::string asidePrefix; // its name begins with this
        // False only where the voice's own record was damaged, because the clone then cannot be
        // listed.
        bool voiceListed;
        // The expected status of tavro-turbo in /models: "corrupted" where the pack's own record
        // was damaged, "ready" in every other case.
        const char *packStatus;
    } cases[] = {
        {"voice record is a folder", "voices/cloned/clone_kept/voice.json", replaceByFolder,
         "voices/set-aside", "clone_kept.bad-", false, "ready"},
        {"voice record is a pipe", "voices/cloned/clone_kept/voice.json", replaceByPipe,
         "voices/set-aside", "clone_kept.bad-", false, "ready"},
        {"pack record gives its size as a text", "models/tavro-turbo/pack.json", sizeAsText,
         "models", "tavro-turbo.bad-", true, "corrupted"},
        {"pack record is a pipe", "models/tavro-turbo/pack.json", replaceByPipe, "models",
         "tavro-turbo.bad-", true, "corrupted"},
        {"pack record is a folder", "models/tavro-turbo/pack.json", replaceByFolder, "models",
         "tavro-turbo.bad-", true, "corrupted"},
        {"config is a pipe", "config.json", replaceByPipe, ".", "config.json.bad-", true, "ready"},
        {"config is a folder", "config.json", replaceByFolder, ".", "config.json.bad-", true,
         "ready"},
        {"profiles are a pipe", "profiles.json", replaceByPipe, ".", "profiles.json.bad-", true,
         "ready"},
        {"job record is a pipe", job, replaceByPipe, "jobs", std::string(kJob) + ".json.bad-", true,
         "ready"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case's home, with its set-aside copy, is wiped before the template is
        // copied in again.
        fs::remove_all(home.path());
        fs::copy(s_template->path(), home.path(), fs::copy_options::recursive);
        c.damage(home.path() / c.record);
        // A fatal failure inside the damage helper, such as mkfifo failing, only left that helper,
        // so the whole test stops here.
        if (HasFatalFailure())
            return;

        auto engine = start();
        // A port of zero or less means no ready line was seen. That case is recorded as failed and
        // the next case is tried.
        if (engine->waitReady() <= 0) {
            ADD_FAILURE() << "no ready line";
            continue;
        }
        httplib::Client client("127.0.0.1", engine->port());
        client.set_read_timeout(20, 0);

        auto voices = client.Get("/voices", bearer("token-alice")); // alice's clone
        ASSERT_TRUE(voices) << "no answer to /voices";
        ASSERT_EQ(voices->status, 200) << voices->body;
        bool preset = false;
        bool cloned = false;
        const json voiceList = json::parse(voices->body);
        // The preset "sky" must be listed in every case, whatever was damaged.
        for (const auto &v : voiceList["voices"]) {
            preset = preset || v["id"] == "sky";
            cloned = cloned || v["id"] == kVoice;
        }
        EXPECT_TRUE(preset);
        EXPECT_EQ(cloned, c.voiceListed);

        auto models = client.Get("/models");
        ASSERT_TRUE(models);
        ASSERT_EQ(models->status, 200) << models->body;
        const json modelList = json::parse(models->body);
        for (const auto &m : modelList["models"]) {
            if (m["id"] == "tavro-turbo") {
                // A pack missing from the list is not checked here; only a listed tavro-turbo must
                // show the case's status.
                EXPECT_EQ(m["status"], c.packStatus) << m;
            }
        }
        for (const char *path : {"/config", "/status"}) {
            auto r = client.Get(path);
            ASSERT_TRUE(r) << path;
            EXPECT_EQ(r->status, 200) << path << ": " << r->body;
        }
        auto profile = client.Get("/profile", bearer("token-alice"));
        ASSERT_TRUE(profile);
        EXPECT_EQ(profile->status, 200) << profile->body;

        // Exactly one entry in the aside folder starts with the prefix, so the damaged record was
        // kept for looking at, not deleted.
        EXPECT_EQ(namesStartingWith(home.path() / c.asideIn, c.asidePrefix).size(), 1u);
        engine->signal(SIGTERM);
        // The process must exit with code 0 within 20 s of SIGTERM.
        EXPECT_EQ(engine->waitExit(std::chrono::seconds(20)), std::optional<int>(0));

        // Set aside once: the next start finds a sound home and leaves the copy alone.
        auto again = start();
        ASSERT_GT(again->waitReady(), 0) << "no ready line after the restart";
        // A second set-aside copy on this start would make the count 2.
        EXPECT_EQ(namesStartingWith(home.path() / c.asideIn, c.asidePrefix).size(), 1u);
    }
}
