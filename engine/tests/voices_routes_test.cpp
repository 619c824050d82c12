/*
 * Drives the engine's voice and tool HTTP routes through one engine shared by the suite with the
 * tavro-turbo pack installed. The tests list presets and fetch their preview clips, clone voices
 * from multipart uploads, edit and delete them, refuse malformed or oversized uploads, trim
 * uploads into temporary clips and clean those up. Requests are built by form and sent by send,
 * while parseWav and detail read the responses. Because the engine is shared, voices one test
 * creates stay visible to later tests, so the tests delete the clones they make. The last test
 * builds its own engine to switch between two installed packs.
 */
#include "models_enginetest.h"
#include "voices/audio.h"
#include "wav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <set>

using namespace enginetest;
using namespace modelstest;

namespace {

// What parseWav returns: the sample rate read from the header and the number of samples the
// decoder produced.
struct Wav
{
    int rate = 0;
    std::size_t frames = 0;
};

// The few header fields the tests read, after checking it is a PCM WAV.
std::optional<Wav> parseWav(const std::string &body)
{
    // A body shorter than the 44-byte canonical header, or without RIFF at offset 0 and WAVE at
    // offset 8, is rejected before any field is read; this also keeps u32(24) within bounds.
    if (body.size() < 44 || body.compare(0, 4, "RIFF") != 0 || body.compare(8, 4, "WAVE") != 0)
        return std::nullopt;
    // Assembles a little-endian 32-bit value; the cast to uint8_t keeps a negative char from
    // sign-extending into the upper bits.
    const auto u32 = [&](std::size_t at) {
        return uint32_t(uint8_t(body[at])) | uint32_t(uint8_t(body[at + 1])) << 8 |
               uint32_t(uint8_t(body[at + 2])) << 16 | uint32_t(uint8_t(body[at + 3])) << 24;
    };
    const auto decoded = decodeAudio(body);
    if (!decoded)
        return std::nullopt;
    // Offset 24 is the sample rate in the canonical WAV layout. frames comes from the decoded
    // samples rather than the header's data length, so it counts only what actually decodes.
    return Wav{int(u32(24)), decoded->samples.size()};
}

// A multipart form as the application sends it: the text fields, then "file".
struct Form
{
    std::string body;
    std::string type = "multipart/form-data; boundary=tavro-test-boundary";
};

// Each field becomes one part under the fixed boundary, and the audio, when given, follows as a
// part named file. The closing delimiter always ends the body, so form({}) with no audio is a
// well-formed, empty form and form({}, bytes) carries only the file.
Form form(std::initializer_list<std::pair<std::string, std::string>> fields,
          const std::optional<std::string> &audio = std::nullopt)
{
    Form f;
    const std::string dash = "--tavro-test-boundary";
    for (const auto &[k, v] : fields)
        f.body +=
            dash + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    if (audio)
        f.body += dash +
                  "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"speech.wav\"\r\n"
                  "Content-Type: audio/wav\r\n\r\n" +
                  *audio + "\r\n";
    f.body += dash + "--\r\n";
    return f;
}

// Only PATCH is told apart; any other method string is sent as a POST.
httplib::Result send(httplib::Client &c, const std::string &method, const std::string &path,
                     const Form &f)
{
    if (method == "PATCH")
        return c.Patch(path.c_str(), f.body, f.type.c_str());
    return c.Post(path.c_str(), f.body, f.type.c_str());
}

// Parsing without exceptions turns a non-JSON body into a discarded value, so detail returns an
// empty string instead of throwing and the caller's emptiness check fails cleanly. res must hold a
// response.
std::string detail(const httplib::Result &res)
{
    const json body = json::parse(res->body, nullptr, false);
    return body.is_object() ? body.value("detail", "") : "";
}

// One engine with the Flash model active, shared by the tests of this file.
class VoiceRoutes : public testing::Test
{
protected:
    // The engine is created once for the whole suite, so the pack install happens once. home is
    // created first because the engine is built on its path, and teardown deletes in the reverse
    // order so the engine is gone before its folder is removed.
    static void SetUpTestSuite()
    {
        s_home = new TempDir("voices");
        s_engine = new Engine(s_home->path(), fileSource(kPacks));
        ASSERT_TRUE(s_engine->install("tavro-turbo"));
    }
    static void TearDownTestSuite()
    {
        delete s_engine;
        delete s_home;
    }
    httplib::Client &client() { return s_engine->client; }
    const fs::path &home() { return s_home->path(); }

    static TempDir *s_home;
    static Engine *s_engine;
};
// Null until SetUpTestSuite runs.
TempDir *VoiceRoutes::s_home = nullptr;
Engine *VoiceRoutes::s_engine = nullptr;

} // namespace

// Presets must come first with sky at the head, each must be English with gender female or male,
// and each preview URL must be a path on the engine that serves a WAV longer than one second.
// Presets then refuse deletion and renaming with 403, and the name stays Sky.
TEST_F(VoiceRoutes, PresetsComeFirstWithRealPreviewClipsAndRefuseChanges)
{
    auto res = client().Get("/voices");
    ASSERT_TRUE(res);
    const json voices = json::parse(res->body)["voices"];
    ASSERT_GE(voices.size(), 3u);
    EXPECT_EQ(voices[0]["id"], "sky");
    for (const auto &v : voices) {
        if (v["type"] != "preset")
            continue;
        SCOPED_TRACE(v["id"].get<std::string>());
        EXPECT_EQ(v["language"], "en"); // Flash offers its English presets only
        EXPECT_TRUE(v["gender"] == "female" || v["gender"] == "male");
        ASSERT_TRUE(v.contains("preview_url"));
        const std::string url = v["preview_url"];
        ASSERT_EQ(url.front(), '/');
        auto clip = client().Get(url);
        ASSERT_TRUE(clip);
        ASSERT_EQ(clip->status, 200);
        EXPECT_EQ(clip->get_header_value("Content-Type"), "audio/wav");
        const auto wav = parseWav(clip->body);
        ASSERT_TRUE(wav);
        // Frames divided by rate is the length in seconds: 24000 frames at 16000 Hz is 1.5 s,
        // which passes.
        EXPECT_GT(double(wav->frames) / wav->rate, 1.0); // a spoken sentence, not a blip
    }

    res = client().Delete("/voices/sky");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(detail(res), "Preset voices cannot be deleted");
    res = send(client(), "PATCH", "/voices/sky", form({{"name", "Renamed"}}));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    EXPECT_EQ(json::parse(client().Get("/voices/sky")->body)["name"], "Sky");
}

TEST_F(VoiceRoutes, CloneEditAndDeleteAVoice)
{
    // Per the assertions below, this is a 3 s reference at 16000 Hz pitched near 180 Hz.
    const std::string audio = speechWav(home(), 3.0, 16000, 180.0);
    auto res = send(client(), "POST", "/voices/clone",
                    form({{"name", "  Anna  "}, {"language", "de"}, {"gender", "female"}}, audio));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const json created = json::parse(res->body);
    const std::string id = created["id"];
    // The name was sent with surrounding spaces and must come back trimmed.
    EXPECT_EQ(created["name"], "Anna");
    EXPECT_EQ(created["type"], "cloned");
    EXPECT_EQ(created["language"], "de");
    EXPECT_EQ(created["gender"], "female");
    EXPECT_NEAR(created["pitch_hz"].get<double>(), 180.0, 6.0);
    // created_at must be UTC in ISO 8601 form with milliseconds.
    EXPECT_TRUE(std::regex_match(created["created_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

    // The reference audio is kept and served as the voice's preview.
    auto clip = client().Get(created["preview_url"].get<std::string>());
    ASSERT_TRUE(clip);
    const auto wav = parseWav(clip->body);
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->rate, 16000);
    // 3.0 s × 16000 Hz = 48000 frames at the original rate, so the reference is stored
    // unresampled.
    EXPECT_EQ(wav->frames, 48000u);

    // Listed after the presets; a second clone sorts after the first.
    res = send(client(), "POST", "/voices/clone",
               form({{"name", "Ben"}}, speechWav(home(), 2.0, 22050, 110.0)));
    ASSERT_EQ(res->status, 200);
    const std::string second = json::parse(res->body)["id"];
    // Cloned voices are listed in creation order after the presets, so the ids collected here must
    // be the first clone and then the second.
    json list = json::parse(client().Get("/voices")->body)["voices"];
    std::vector<std::string> clonedIds;
    for (const auto &v : list)
        if (v["type"] == "cloned")
            clonedIds.push_back(v["id"]);
    ASSERT_EQ(clonedIds.size(), 2u);
    EXPECT_EQ(clonedIds[0], id);
    EXPECT_EQ(clonedIds[1], second);
    EXPECT_EQ(list[0]["type"], "preset");

    // PATCH changes only what it is given; new audio replaces the reference.
    res = send(client(), "PATCH", "/voices/" + id, form({{"name", "Anna B"}, {"gender", "other"}}));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    json got = json::parse(client().Get("/voices/" + id)->body);
    EXPECT_EQ(got["name"], "Anna B");
    EXPECT_EQ(got["gender"], "other");
    EXPECT_EQ(got["language"], "de");
    EXPECT_EQ(got["created_at"], created["created_at"]);
    // A form holding only audio replaces the reference: the pitch is measured again near 240 Hz,
    // and the preview now has the new clip's 22050 Hz rate.
    res = send(client(), "PATCH", "/voices/" + id, form({}, speechWav(home(), 1.5, 22050, 240.0)));
    ASSERT_EQ(res->status, 200) << res->body;
    got = json::parse(client().Get("/voices/" + id)->body);
    EXPECT_NEAR(got["pitch_hz"].get<double>(), 240.0, 8.0);
    EXPECT_EQ(parseWav(client().Get("/voices/" + id + "/preview")->body)->rate, 22050);
    // An unknown language code is refused even when it is the only change.
    res = send(client(), "PATCH", "/voices/" + id, form({{"language", "xx"}}));
    EXPECT_EQ(res->status, 400);

    // After deletion, reading, fetching the preview, deleting again and patching all return 404,
    // and the voice's folder under voices/cloned is removed. Deleting the second clone keeps it
    // out of later tests.
    res = client().Delete("/voices/" + id);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(client().Get("/voices/" + id)->status, 404);
    EXPECT_EQ(client().Get("/voices/" + id + "/preview")->status, 404);
    EXPECT_EQ(client().Delete("/voices/" + id)->status, 404);
    EXPECT_EQ(send(client(), "PATCH", "/voices/" + id, form({{"name", "Ghost"}}))->status, 404);
    EXPECT_FALSE(fs::exists(home() / "voices/cloned" / id));
    EXPECT_EQ(client().Delete("/voices/" + second)->status, 200);
}

// Four form-level failures (a JSON body, a missing boundary, a truncated form, a form without a
// file part) must each get 400. Undecodable audio must then get 400 from both clone and trim, and
// an empty name with good audio must get 400. A final listing returning 200 shows the engine still
// answers after all of it.
TEST_F(VoiceRoutes, MalformedUploadsAreRefusedAndTheEngineKeepsAnswering)
{
    const std::string audio = speechWav(home(), 2.0);
    struct Case
    {
        const char *what;
        std::string body;
        std::string contentType;
    };
    const std::vector<Case> cases = {
        {"json instead of a form", R"({"name":"x"})", "application/json"},
        {"form without a boundary", "--x\r\n\r\n", "multipart/form-data"},
        {"truncated form",
         "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\nRIFF",
         "multipart/form-data; boundary=b"},
        {"form with no file",
         "--b\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nX\r\n--b--\r\n",
         "multipart/form-data; boundary=b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto res = client().Post("/voices/clone", c.body, c.contentType.c_str());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
    }
    const std::vector<std::pair<const char *, std::string>> badAudio = {
        {"text", "hello, this is not audio"},
        {"cut wav", audio.substr(0, 40)},
        {"random bytes", std::string(20000, '\x5a')},
    };
    for (const auto &[what, bytes] : badAudio) {
        SCOPED_TRACE(what);
        auto res = send(client(), "POST", "/voices/clone", form({{"name", "Bad"}}, bytes));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_FALSE(detail(res).empty());
        // The same bytes go to trim as well, so both upload routes refuse undecodable audio alike.
        res = send(client(), "POST", "/tools/trim?start=0&end=1", form({}, bytes));
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
    }
    auto res = send(client(), "POST", "/voices/clone", form({{"name", ""}}, audio));
    EXPECT_EQ(res->status, 400);
    res = client().Get("/voices");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST_F(VoiceRoutes, EveryUploadRouteRefusesAnEmptyOrOversizedFileAlike)
{
    // A voice named Kept is created first so PATCH has a target, and its stored reference is read
    // now so the end of the test can show that no refused upload changed it.
    const std::string audio = speechWav(home(), 2.0);
    auto created = send(client(), "POST", "/voices/clone", form({{"name", "Kept"}}, audio));
    ASSERT_EQ(created->status, 200) << created->body;
    const std::string id = json::parse(created->body)["id"];
    const fs::path reference = home() / "voices/cloned" / id / "reference.wav";
    const std::string before = readFile(reference);

    const std::string empty;
    // 50 × 1024 × 1024 + 1 = 52428801 bytes, one past the 50 MiB limit the test expects.
    const std::string oversized(50 * 1024 * 1024 + 1, '\0');
    const struct
    {
        const char *method;
        std::string path;
    } routes[] = {
        {"POST", "/voices/clone"},
        {"PATCH", "/voices/" + id},
        {"POST", "/tools/trim?start=0&end=1"},
    };
    // The rows hold references to empty and oversized, so the large buffer is not copied for each
    // row or request.
    const struct
    {
        const char *what;
        const std::string &bytes;
        int status;
    } uploads[] = {
        {"empty file", empty, 400},
        {"one byte over 50 MiB", oversized, 413},
    };
    // Each of the three upload routes gets both files: the empty one must get 400 and the
    // oversized one 413, each with a detail message.
    for (const auto &route : routes) {
        for (const auto &upload : uploads) {
            SCOPED_TRACE(std::string(route.method) + " " + route.path + ": " + upload.what);
            auto res =
                send(client(), route.method, route.path, form({{"name", "Kept"}}, upload.bytes));
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, upload.status) << res->body.substr(0, 200);
            EXPECT_FALSE(detail(res).empty());
        }
    }
    EXPECT_EQ(readFile(reference), before);
    EXPECT_EQ(client().Delete(("/voices/" + id).c_str())->status, 200);
}

TEST_F(VoiceRoutes, TrimCutsTheRangeAndCleanupDeletesOnlyTemporaryFiles)
{
    // A 3 s clip at 16000 Hz, so the trims below can be checked in exact frame counts.
    const std::string audio = speechWav(home(), 3.0, 16000);
    auto trim = [&](const std::string &query) {
        return send(client(), "POST", "/tools/trim" + query, form({}, audio));
    };

    auto res = trim("?start=0.5&end=1.75");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const std::string path = json::parse(res->body)["audio_path"];
    ASSERT_EQ(path.front(), '/');
    auto clip = client().Get(path);
    ASSERT_TRUE(clip);
    ASSERT_EQ(clip->status, 200);
    auto wav = parseWav(clip->body);
    ASSERT_TRUE(wav);
    // (1.75 − 0.5) × 16000 = 20000 frames, kept at the source rate.
    EXPECT_EQ(wav->frames, 20000u);
    EXPECT_EQ(wav->rate, 16000);

    // An end past the clip is clamped to it.
    res = trim("?start=2&end=99");
    // The 99 s end is clamped to 3 s, so the clip runs from 2 s to 3 s: 16000 frames.
    ASSERT_EQ(res->status, 200);
    const std::string tail = json::parse(res->body)["audio_path"];
    EXPECT_EQ(parseWav(client().Get(tail)->body)->frames, 16000u);

    // Each query must be refused with 400, covering missing, reversed, empty, negative,
    // non-numeric and non-finite ranges as well as values too large for any clip.
    const std::vector<std::pair<const char *, std::string>> refused = {
        {"no range", ""},
        {"end before start", "?start=2&end=1"},
        {"empty range", "?start=1&end=1"},
        {"negative start", "?start=-1&end=1"},
        {"start past the end", "?start=5&end=6"},
        {"not numbers", "?start=abc&end=1"},
        {"not finite", "?start=0&end=inf"},
        // start x rate past 64 bits would wrap to the clip's beginning.
        {"start past any clip", "?start=1e15&end=1e16"},
        {"astronomical range", "?start=1e300&end=1e301"},
        {"end past any clip", "?start=0&end=1e300"},
    };
    for (const auto &[what, query] : refused) {
        SCOPED_TRACE(what);
        res = trim(query);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
    }

    // Cleanup takes bare file names, so the names after the last slash of the two served paths are
    // used.
    const std::string first = path.substr(path.rfind('/') + 1);
    const std::string second = tail.substr(tail.rfind('/') + 1);
    std::ofstream(home() / "keep.txt") << "outside the temporary folder";
    // The two real clips are mixed with a parent-relative path, a missing file, a number, ".." and
    // an absolute path. Only the two clips must be deleted, the other five must each produce one
    // error, and keep.txt outside the temporary folder must survive.
    const json names = {first, second, "../keep.txt", "missing.wav", 7, "..", "/etc/passwd"};
    res = client().Post("/tools/cleanup", names.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const json result = json::parse(res->body);
    EXPECT_EQ(result["deleted"], json({first, second}));
    EXPECT_EQ(result["errors"].size(), 5u);
    EXPECT_EQ(client().Get(path)->status, 404);
    EXPECT_TRUE(fs::exists(home() / "keep.txt"));

    // The body must be a JSON array: an object gets 400, while an empty array succeeds with empty
    // deleted and errors lists.
    res = client().Post("/tools/cleanup", R"({"names": []})", "application/json");
    EXPECT_EQ(res->status, 400);
    res = client().Post("/tools/cleanup", "[]", "application/json");
    EXPECT_EQ(json::parse(res->body),
              json({{"deleted", json::array()}, {"errors", json::array()}}));
}

// A secret.wav starting with RIFF is placed in home. Plain and percent-encoded ".." in the
// temporary-clip and voice routes must all get 404 without a body containing RIFF, deletes with
// such ids must also get 404, and afterwards both the pack's pack.json and secret.wav must still
// exist.
TEST_F(VoiceRoutes, NamesFromRequestsCannotLeaveTheirFolders)
{
    std::ofstream(home() / "secret.wav") << "RIFF";
    const std::vector<std::string> paths = {
        "/tools/temp/..",
        "/tools/temp/%2E%2E",
        "/tools/temp/..%2Fsecret.wav",
        "/tools/temp/%2e%2e%2fsecret.wav",
        "/voices/..%2F..%2Fsecret/preview",
        "/voices/%2E%2E/preview",
        "/voices/..",
    };
    for (const auto &p : paths) {
        SCOPED_TRACE(p);
        auto res = client().Get(p);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404);
        EXPECT_EQ(res->body.find("RIFF"), std::string::npos);
    }
    for (const std::string id : {"..", "%2E%2E", "..%2Fmodels"}) {
        SCOPED_TRACE(id);
        auto res = client().Delete("/voices/" + id);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404);
    }
    EXPECT_TRUE(fs::exists(home() / "models/tavro-turbo/pack.json"));
    EXPECT_TRUE(fs::exists(home() / "secret.wav"));
}

// A separate engine installs both packs. After the second install the listing must offer de, zh
// and en voices, each with a preview that parses as WAV, with sky still first. Activating
// tavro-turbo again must then answer 200 and make it the active model.
TEST(VoiceModels, SwitchingToGlobalOffersItsLanguagesWithPreviews)
{
    TempDir home("voices-switch");
    Engine engine(home.path(), fileSource(kPacks));
    ASSERT_TRUE(engine.install("tavro-turbo"));
    ASSERT_TRUE(engine.install("tavro-multilingual"));

    const json voices = json::parse(engine.client.Get("/voices")->body)["voices"];
    std::set<std::string> languages;
    for (const auto &v : voices) {
        languages.insert(v["language"].get<std::string>());
        SCOPED_TRACE(v["id"].get<std::string>());
        ASSERT_TRUE(v.contains("preview_url")); // every preset spoke in the new pack
        auto clip = engine.client.Get(v["preview_url"].get<std::string>());
        ASSERT_TRUE(clip);
        EXPECT_TRUE(parseWav(clip->body));
    }
    EXPECT_EQ(voices[0]["id"], "sky");
    EXPECT_TRUE(languages.count("de") && languages.count("zh") && languages.count("en"));

    // And back: the English pack still speaks after a switch in the same process.
    auto res = engine.activate("tavro-turbo");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(engine.models()["active_model_id"], "tavro-turbo");
}
