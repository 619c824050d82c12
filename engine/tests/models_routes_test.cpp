#include "models/sha256.h"
#include "models_enginetest.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <random>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace enginetest;
using namespace modelstest;

namespace {

// A model source over http: serves the built manifest and packs, can cut the first
// transfer of a pack in the middle (holding it open until released, so a test can
// watch the progress), can serve a tampered manifest, and records Range headers.
class PackServer
{
public:
    PackServer()
    {
        // When tampering, the first eight hex digits after the first "sha256" key become zeros, so
        // the pack listed there no longer matches its digest.
        m_server.Get("/packs/manifest.json",
                     [this](const httplib::Request &, httplib::Response &res) {
                         std::string manifest = readFile(kPacks / "manifest.json");
                         if (m_tamper) {
                             // 11 skips the quoted key, the colon, the space and the opening
                             // quote, landing on the digest's first character.
                             const auto at = manifest.find("\"sha256\": \"") + 11;
                             manifest.replace(at, 8, "00000000");
                         }
                         res.set_content(manifest, "application/json");
                     });
        // Serves any .tar in the packs folder by name; a name with no file gets 404.
        m_server.Get(R"(/packs/([^/]+\.tar))", [this](const httplib::Request &req,
                                                      httplib::Response &res) {
            const fs::path file = kPacks / req.matches[1].str();
            if (!fs::exists(file)) {
                res.status = 404;
                return;
            }
            {
                std::lock_guard lock(m_mutex);
                // Each request's Range is stored, empty when the whole file was asked for, so
                // tests can count transfers and see where a resume starts.
                m_ranges.push_back(req.get_header_value("Range"));
            }
            auto data = std::make_shared<std::string>(readFile(file));
            // exchange clears the flag, so only one transfer is cut and the next is served whole.
            const bool cut = m_cutNext.exchange(false);
            res.set_content_provider(
                data->size(), "application/x-tar",
                [this, data, cut](size_t offset, size_t length, httplib::DataSink &sink) {
                    const size_t half = data->size() / 2;
                    // Once a cut transfer reaches half, report the stall and wait for release (at
                    // most 20 s), then return false so the connection drops with exactly half
                    // sent.
                    if (cut && offset >= half) {
                        std::unique_lock lock(m_mutex);
                        m_stalled = true;
                        m_cv.notify_all();
                        m_cv.wait_for(lock, std::chrono::seconds(20), [this] { return m_release; });
                        return false; // drop the connection half-way
                    }
                    // Chunks of at most 64 KiB; a cut transfer is clipped to end exactly at the
                    // half mark, so the engine receives size / 2 bytes.
                    size_t n = std::min<size_t>(length, 64 * 1024);
                    if (cut)
                        n = std::min(n, half - offset);
                    sink.write(data->data() + offset, n);
                    return true;
                });
        });
        // Binding before listen makes the port, and so url(), valid as soon as the constructor
        // returns.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~PackServer()
    {
        // Releasing first lets a handler still waiting on m_cv return before the server is stopped
        // and its thread joined.
        release();
        m_server.stop();
        m_thread.join();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/packs"; }
    void cutNextTransfer() { m_cutNext = true; }
    void tamperManifest() { m_tamper = true; }
    // True once a cut transfer has reached its half mark, false after 20 s without that.
    bool waitStalled()
    {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(20), [this] { return m_stalled; });
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_release = true;
        m_cv.notify_all();
    }
    std::vector<std::string> ranges()
    {
        std::lock_guard lock(m_mutex);
        return m_ranges;
    }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::atomic<bool> m_cutNext{false};
    std::atomic<bool> m_tamper{false};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // m_stalled, m_release and m_ranges are read and written only under m_mutex; m_release is
    // never cleared, so once released, later cut transfers drop at half without waiting.
    bool m_stalled = false;
    bool m_release = false;
    std::vector<std::string> m_ranges;
};

} // namespace

TEST(ModelRoutes, ListsBothModelsWithCapabilitiesAndSizes)
{
    TempDir home;
    Engine engine(home.path(), fileSource(kPacks));
    ASSERT_GT(engine.port, 0);

    const json list = engine.models();
    ASSERT_TRUE(list.is_object());
    // On a fresh home no model is active or preferred.
    EXPECT_TRUE(list["active_model_id"].is_null());
    EXPECT_TRUE(list["preferred_model_id"].is_null());
    // The order is fixed: turbo first, multilingual second.
    ASSERT_EQ(list["models"].size(), 2u);
    const json &flash = list["models"][0];
    const json &global = list["models"][1];
    EXPECT_EQ(flash["id"], "tavro-turbo");
    EXPECT_EQ(flash["tier"], "fast");
    EXPECT_EQ(flash["is_default"], true);
    EXPECT_EQ(flash["capabilities"]["supported_languages"], json::array({"en"}));
    EXPECT_EQ(flash["capabilities"]["supports_emotion_tags"], true);
    EXPECT_EQ(flash["capabilities"]["supports_exaggeration"], true);
    EXPECT_EQ(flash["capabilities"]["supports_voice_clone"], true);
    EXPECT_EQ(global["id"], "tavro-multilingual");
    EXPECT_EQ(global["is_default"], false);
    EXPECT_EQ(global["capabilities"]["supports_language_tags"], true);
    EXPECT_EQ(global["capabilities"]["supported_languages"],
              json({"da", "de", "en", "es", "fi", "fr", "it", "nl", "pt", "sv", "vi", "zh"}));
    for (const auto &m : list["models"]) {
        EXPECT_EQ(m["status"], "not_downloaded");
        EXPECT_FALSE(m.contains("download_progress"));
    }

    // Sizes come from the source's manifest, read in the background at start.
    const json sized = engine.waitModel("tavro-multilingual",
                                        [](const json &m) { return m.contains("size_bytes"); });
    EXPECT_EQ(sized["size_bytes"].get<uint64_t>(),
              fs::file_size(kPacks / "tavro-multilingual.tar"));
    EXPECT_TRUE(sized["total_size_human"].is_string());
    // The multilingual pack is the larger of the two.
    EXPECT_GT(sized["size_bytes"].get<uint64_t>(), fs::file_size(kPacks / "tavro-turbo.tar"));

    // A second route that returns the same list.
    auto other = engine.client.Get("/model-list");
    ASSERT_TRUE(other);
    EXPECT_EQ(json::parse(other->body)["models"].size(), 2u);

    // Unknown ids get 404, a known model not yet downloaded gets 409 with a detail, and a
    // malformed body or a non-string model_id gets 400.
    EXPECT_EQ(engine.startDownload("no-such-model"), 404);
    auto res = engine.activate("no-such-model");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    res = engine.activate("tavro-multilingual");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409); // not downloaded
    EXPECT_FALSE(json::parse(res->body)["detail"].get<std::string>().empty());
    res = engine.client.Put("/models/active", "{not json", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    res = engine.client.Put("/models/active", R"({"model_id": 7})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
}

TEST(ModelRoutes, InterruptedHttpDownloadResumesWhereItBroke)
{
    TempDir home;
    PackServer source;
    // Only the first transfer is cut; the engine run in the next block meets it, and the restarted
    // one is served whole.
    source.cutNextTransfer();
    const uint64_t size = fs::file_size(kPacks / "tavro-turbo.tar");
    {
        Engine engine(home.path(), source.url());
        ASSERT_EQ(engine.startDownload("tavro-turbo"), 200);
        // Blocks until the source has sent exactly half and is holding the connection open.
        ASSERT_TRUE(source.waitStalled());

        // Half-way and held there: the list shows a running download with progress.
        const json running = engine.waitModel("tavro-turbo", [](const json &m) {
            return m.contains("download_progress") &&
                   m["download_progress"]["percent"].get<double>() >= 49.0;
        });
        EXPECT_EQ(running["status"], "downloading");
        // Progress sits near 50 because the source stopped at size / 2.
        EXPECT_NEAR(running["download_progress"]["percent"].get<double>(), 50.0, 1.0);
        EXPECT_TRUE(running["download_progress"]["speed_human"].is_string());
        EXPECT_EQ(engine.startDownload("tavro-turbo"), 200); // a second request joins the first

        // Released, the source drops the connection, so the download ends as failed.
        source.release();
        const json broken = engine.waitSettled("tavro-turbo");
        EXPECT_EQ(broken["status"], "failed");
        EXPECT_TRUE(broken["error"].is_string());
        // The part file keeps exactly the bytes received.
        EXPECT_EQ(fs::file_size(home.path() / "models/downloads/tavro-turbo.tar.part"), size / 2);
        EXPECT_FALSE(fs::exists(home.path() / "models/tavro-turbo"));
    }

    // A new engine run picks up the part and asks only for the rest.
    Engine engine(home.path(), source.url());
    // A failed status is not kept across a restart; the new run reports not_downloaded although
    // the part file is still there.
    EXPECT_EQ(engine.model("tavro-turbo")["status"], "not_downloaded");
    ASSERT_EQ(engine.startDownload("tavro-turbo"), 200);
    const json done = engine.waitSettled("tavro-turbo");
    ASSERT_EQ(done["status"], "ready") << done.dump();
    const auto ranges = source.ranges();
    // Exactly two requests reach the source, the first without a Range and the second from the
    // half mark on; for a 10,000,000-byte pack that header is "bytes=5000000-".
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], "");
    EXPECT_EQ(ranges[1], "bytes=" + std::to_string(size / 2) + "-");
    EXPECT_FALSE(fs::exists(home.path() / "models/downloads/tavro-turbo.tar.part"));
    EXPECT_TRUE(fs::exists(home.path() / "models/tavro-turbo/espeak-ng-data/phontab"));
    EXPECT_TRUE(fs::exists(home.path() / "models/tavro-turbo/espeak-ng-data/en_dict"));
    // The turbo pack holds en_dict but not de_dict, matching its English-only language list.
    EXPECT_FALSE(fs::exists(home.path() / "models/tavro-turbo/espeak-ng-data/de_dict"));
    // Already installed: the route still answers 200, and no new request reaches the source.
    EXPECT_EQ(engine.startDownload("tavro-turbo"), 200); // already there: nothing to do
    EXPECT_EQ(source.ranges().size(), 2u);
}

TEST(ModelRoutes, ChecksumMismatchIsCorruptedAndUnreachableSourceIsFailed)
{
    {
        TempDir home;
        PackServer source;
        // With the digest altered, the bytes that arrive fail their check.
        source.tamperManifest();
        Engine engine(home.path(), source.url());
        ASSERT_EQ(engine.startDownload("tavro-turbo"), 200);
        const json m = engine.waitSettled("tavro-turbo");
        EXPECT_EQ(m["status"], "corrupted");
        EXPECT_FALSE(fs::exists(home.path() / "models/tavro-turbo"));
        // The bad bytes are thrown away, so a retry starts from scratch.
        EXPECT_FALSE(fs::exists(home.path() / "models/downloads/tavro-turbo.tar.part"));
    }
    // A port that was free a moment ago and has no listener.
    int closedPort = 0;
    {
        // Binding to port 0 lets the OS pick a free port; once the socket is closed nothing
        // listens there, so connections are refused.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
        closedPort = ntohs(addr.sin_port);
        ::close(fd);
    }
    const std::vector<std::string> unreachable = {
        "http://127.0.0.1:" + std::to_string(closedPort) + "/packs",
        "file:///nonexistent-tavro-model-source",
    };
    for (const auto &url : unreachable) {
        SCOPED_TRACE(url);
        TempDir home;
        Engine engine(home.path(), url);
        ASSERT_EQ(engine.startDownload("tavro-multilingual"), 200);
        const json m = engine.waitSettled("tavro-multilingual");
        EXPECT_EQ(m["status"], "failed");
        EXPECT_TRUE(m["error"].is_string());
        auto res = engine.activate("tavro-multilingual");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 409);
    }
}

TEST(ModelRoutes, ActivationLoadsThePackAndSurvivesARestart)
{
    TempDir home;
    {
        Engine engine(home.path(), fileSource(kPacks));
        ASSERT_EQ(engine.startDownload("tavro-turbo"), 200);
        ASSERT_EQ(engine.waitSettled("tavro-turbo")["status"], "ready");
        auto res = engine.activate("tavro-turbo");
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        const json list = engine.models();
        EXPECT_EQ(list["active_model_id"], "tavro-turbo");
        // Activating also records the preferred model, which a later start loads again.
        EXPECT_EQ(list["preferred_model_id"], "tavro-turbo");
        EXPECT_EQ(list["models"][0]["is_active"], true);
        const json status = json::parse(engine.client.Get("/status")->body);
        EXPECT_EQ(status["status"], "ready");
        EXPECT_EQ(status["active_model"], "tavro-turbo");
    }
    Engine engine(home.path(), fileSource(kPacks));
    // waitModel serves as a poll loop here: the predicate ignores the model and checks the active
    // id, which the new run sets only after it has loaded the pack.
    engine.waitModel("tavro-turbo", [&](const json &) {
        return engine.models()["active_model_id"] == "tavro-turbo";
    });
    EXPECT_EQ(engine.models()["active_model_id"], "tavro-turbo");

    // A pack whose files went missing is reported, not loaded.
    engine.process.stop();
    fs::remove(home.path() / "models/tavro-turbo/espeak-ng-data/en_dict");
    Engine again(home.path(), fileSource(kPacks));
    EXPECT_EQ(again.model("tavro-turbo")["status"], "corrupted");
    EXPECT_TRUE(again.models()["active_model_id"].is_null());
}

TEST(ModelRoutes, WithoutAConfiguredSourceThePacksBesideTheEngineServe)
{
    TempDir home;
    // With an empty source the engine uses the packs placed beside it.
    Engine engine(home.path(), ""); // TAVRO_MODEL_SOURCE empty counts as unset
    ASSERT_GT(engine.port, 0);
    EXPECT_TRUE(engine.install("tavro-turbo"));
    EXPECT_EQ(engine.models()["active_model_id"], "tavro-turbo");
}

TEST(ModelRoutes, AHalfUnpackedPackNeverCountsAsDownloaded)
{
    // Leftovers from an interrupted unpack: a pack folder with no pack.json record and a
    // ".unpacking" side folder.
    TempDir home;
    // What an engine stopped in the middle of unpacking leaves behind: a side folder,
    // or (copied by hand) a pack folder without its record.
    fs::create_directories(home.path() / "models/tavro-turbo/espeak-ng-data");
    std::ofstream(home.path() / "models/tavro-turbo/espeak-ng-data/phontab") << "partial";
    fs::create_directories(home.path() / "models/tavro-multilingual.unpacking/espeak-ng-data");
    Engine engine(home.path(), fileSource(kPacks));
    for (const char *id : {"tavro-turbo", "tavro-multilingual"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(engine.model(id)["status"], "not_downloaded");
        auto res = engine.activate(id);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 409);
    }
    // Both leftovers are removed when the engine starts.
    EXPECT_FALSE(fs::exists(home.path() / "models/tavro-turbo"));
    EXPECT_FALSE(fs::exists(home.path() / "models/tavro-multilingual.unpacking"));
}

TEST(ModelRoutes, APackWhoseFilesChangedIsCorruptedAndNeverLoaded)
{
    TempDir home;
    const fs::path pack = home.path() / "models" / "tavro-turbo";
    // Random bytes of the file's own size: a check of sizes alone cannot see them.
    const auto scramble = [](const fs::path &file) {
        std::string bytes(std::size_t(fs::file_size(file)), '\0');
        // A fixed seed makes the scrambled bytes the same on every run.
        std::mt19937 rng(7);
        for (auto &b : bytes)
            b = char(rng());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    };
    {
        Engine engine(home.path(), fileSource(kPacks));
        ASSERT_GT(engine.port, 0);
        // Three rounds, each damaging a different file of a freshly installed pack.
        for (const char *file :
             {"espeak-ng-data/phontab", "espeak-ng-data/phondata", "espeak-ng-data/en_dict"}) {
            SCOPED_TRACE(file);
            // Downloading again repairs the file the previous round scrambled.
            ASSERT_EQ(engine.startDownload("tavro-turbo"), 200);
            ASSERT_EQ(engine.waitSettled("tavro-turbo")["status"], "ready");
            // Every file of the installed pack is listed with its checksum.
            const json record = json::parse(readFile(pack / "pack.json"));
            ASSERT_FALSE(record["files"].empty());
            for (const auto &f : record["files"]) {
                const std::string path = f["path"];
                EXPECT_EQ(f.value("sha256", ""), Sha256::fileHex(pack / path).value_or("")) << path;
            }

            scramble(pack / file);
            auto res = engine.activate("tavro-turbo");
            ASSERT_TRUE(res);
            // Any answer but 200 is accepted, as long as it carries a detail.
            EXPECT_NE(res->status, 200) << res->body;
            EXPECT_FALSE(json::parse(res->body).value("detail", "").empty()) << res->body;
            const json m = engine.model("tavro-turbo");
            EXPECT_EQ(m["status"], "corrupted");
            EXPECT_FALSE(m.value("error", "").empty());
            // After the refused activation nothing is loaded and the engine reports idle.
            EXPECT_EQ(json::parse(engine.client.Get("/status")->body)["status"], "idle");
            EXPECT_TRUE(engine.models()["active_model_id"].is_null());
        }
        // Downloaded again, the pack is sound and loads.
        EXPECT_TRUE(engine.install("tavro-turbo"));
    }

    // Damaged while the engine was stopped: the start restores the model through the
    // same check, and leaves it unloaded.
    scramble(pack / "espeak-ng-data/phontab");
    Engine engine(home.path(), fileSource(kPacks));
    ASSERT_GT(engine.port, 0);
    // At start the damaged pack goes through the same check; the predicate also waits for status
    // to leave "loading", so the idle check below runs after that attempt has ended.
    const json m = engine.waitModel("tavro-turbo", [&](const json &model) {
        return model["status"] == "corrupted" &&
               json::parse(engine.client.Get("/status")->body)["status"] != "loading";
    });
    EXPECT_EQ(m["status"], "corrupted");
    EXPECT_EQ(json::parse(engine.client.Get("/status")->body)["status"], "idle");
    EXPECT_TRUE(engine.models()["active_model_id"].is_null());
}

// A downloaded model can be deleted to free its space, and downloaded again; the one in use
// and unknown ids are refused.
TEST(ModelRoutes, ADownloadedModelIsDeletedAndCanComeBack)
{
    TempDir home;
    Engine engine(home.path(), fileSource(kPacks));
    ASSERT_TRUE(engine.install("tavro-turbo"));
    ASSERT_EQ(engine.startDownload("tavro-multilingual"), 200);
    ASSERT_EQ(engine.waitSettled("tavro-multilingual")["status"], "ready");

    // The active model cannot be deleted: 409, and its record stays on disk.
    auto inUse = engine.client.Delete("/models/tavro-turbo");
    ASSERT_TRUE(inUse);
    EXPECT_EQ(inUse->status, 409) << inUse->body;
    EXPECT_TRUE(fs::exists(home.path() / "models/tavro-turbo/pack.json"));
    auto unknown = engine.client.Delete("/models/nope");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);

    auto deleted = engine.client.Delete("/models/tavro-multilingual");
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->status, 200) << deleted->body;
    EXPECT_FALSE(fs::exists(home.path() / "models/tavro-multilingual"));
    const json gone = engine.model("tavro-multilingual");
    EXPECT_EQ(gone["status"], "not_downloaded");
    EXPECT_TRUE(gone.contains("size_bytes")); // the list still says what a download costs
    EXPECT_EQ(engine.models()["active_model_id"], "tavro-turbo");

    // Still gone after a restart, and downloaded again on request.
    engine.process.stop();
    Engine again(home.path(), fileSource(kPacks));
    // The deletion lasts: the restarted engine still lists the model as not downloaded.
    EXPECT_EQ(again.model("tavro-multilingual")["status"], "not_downloaded");
    ASSERT_EQ(again.startDownload("tavro-multilingual"), 200);
    EXPECT_EQ(again.waitSettled("tavro-multilingual")["status"], "ready");
}
