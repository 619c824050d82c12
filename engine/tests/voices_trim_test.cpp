// Trims of uploads a stranger shaped: a few kilobytes that expand to hours of audio, ranges
// past the end, and clips that nobody removes. The engine runs as its own process.
#include "enginetestsupport.h"
#include "wav.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <fstream>

using namespace enginetest;

namespace {

std::string readAll(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A FLAC file of `seconds` of a constant signal: a few bytes per block of frames, so a small
// file holds hours of audio.
std::string constantFlac(const fs::path &dir, int rate, int channels, int seconds)
{
    const fs::path path = dir / "constant.flac";
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        return {};
    std::vector<short> second(std::size_t(rate) * std::size_t(channels), 1000);
    for (int i = 0; i < seconds; ++i)
        sf_writef_short(file, second.data(), rate);
    sf_close(file);
    return readAll(path);
}

std::string trimForm(const std::string &audio)
{
    return "--upload\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.flac\"\r\n"
           "Content-Type: application/octet-stream\r\n\r\n" +
           audio + "\r\n--upload--\r\n";
}

class TrimUploads : public testing::Test
{
protected:
    void SetUp() override
    {
        EngineProcess::Options o;
        o.home = home.path();
        engine = std::make_unique<EngineProcess>(o);
        port = engine->waitReady();
        ASSERT_GT(port, 0);
    }

    httplib::Result trim(const std::string &audio, double start, double end)
    {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(60, 0);
        const std::string query =
            "/tools/trim?start=" + std::to_string(start) + "&end=" + std::to_string(end);
        return c.Post(query, trimForm(audio), "multipart/form-data; boundary=upload");
    }

    TempDir home{"trim"};
    std::unique_ptr<EngineProcess> engine;
    int port = 0;
};

} // namespace

TEST_F(TrimUploads, ATrimIsCheckedAgainstTheHeadersLengthAndDecodesABoundedAmount)
{
    // 20 minutes of constant audio in a few dozen kilobytes.
    const std::string longFlac = constantFlac(home.path(), 8000, 1, 1200);
    ASSERT_GT(longFlac.size(), 1000u);
    ASSERT_LT(longFlac.size(), 200000u);
    // The same header over frames that are noise: only the header can tell its length.
    std::string damagedTail = longFlac;
    for (std::size_t i = 8192; i < damagedTail.size(); ++i)
        damagedTail[i] = char((i * 7919) & 0xff);
    // Eight channels at 384 kHz: a minute of it is far more decoding than a voice needs.
    const std::string wide = constantFlac(home.path(), 384000, 8, 61);
    ASSERT_FALSE(wide.empty());

    struct Case
    {
        std::string name;
        std::string audio;
        double start;
        double end;
        int status;
        std::string detailHas; // for a refusal
        double duration = 0;   // for a clip
    };
    const std::vector<Case> cases = {
        {"start past the header's length", longFlac, 1300, 1310, 400, "1200.0 s long"},
        {"start past the length of a header over damaged frames", damagedTail, 1300, 1310, 400,
         "1200.0 s long"},
        {"a range inside the stream", longFlac, 600, 610, 200, "", 10.0},
        // At most 60 s x 192 kHz x 8 channels of samples are decoded: 30 s at twice the rate.
        {"many channels at a high rate get a shorter window", wide, 0, 60, 200, "", 30.0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const auto r = trim(k.audio, k.start, k.end);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, k.status) << r->body;
        const json body = json::parse(r->body, nullptr, false);
        if (k.status == 200)
            EXPECT_NEAR(body.value("duration", 0.0), k.duration, 0.01) << r->body;
        else
            EXPECT_NE(body.value("detail", "").find(k.detailHas), std::string::npos) << r->body;
    }
}

TEST_F(TrimUploads, TrimmedClipsNobodyRemovesAreBoundedAndExpire)
{
    std::vector<int16_t> second(16000, 2000);
    ASSERT_TRUE(writeWavAtomic(home.path() / "one.wav", second, 16000));
    const std::string wav = readAll(home.path() / "one.wav");
    const fs::path tmp = home.path() / "tmp";
    const auto clipsKept = [&] {
        std::size_t clips = 0;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(tmp, ec))
            clips += e.path().filename().string().starts_with("trim_");
        return clips;
    };
    // Another file in the same folder is not a clip to remove.
    fs::create_directories(tmp);
    std::ofstream(tmp / "notes.txt") << "kept";

    std::vector<std::string> paths;
    for (int i = 0; i < 40; ++i) {
        const auto r = trim(wav, 0, 0.5);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        paths.push_back(json::parse(r->body)["audio_path"]);
    }
    EXPECT_LE(clipsKept(), 16u);
    httplib::Client c("127.0.0.1", port);
    // The newest are still there to fetch, the oldest went first.
    EXPECT_EQ(c.Get(paths.back())->status, 200);
    EXPECT_EQ(c.Get(paths[paths.size() - 16])->status, 200);
    EXPECT_EQ(c.Get(paths.front())->status, 404);

    // A clip left for more than an hour goes with the next trim, however few there are.
    const fs::path newest = tmp / fs::path(paths.back()).filename();
    fs::last_write_time(newest, fs::file_time_type::clock::now() - std::chrono::minutes(61));
    ASSERT_EQ(trim(wav, 0, 0.5)->status, 200);
    EXPECT_FALSE(fs::exists(newest));
    EXPECT_LE(clipsKept(), 16u);
    EXPECT_TRUE(fs::exists(tmp / "notes.txt"));
}
