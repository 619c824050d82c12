// The cloned voice follows its reference: measured in process against the system's
// eSpeak NG data, so the test controls the reference speaker's pitch exactly.
#include "context.h"
#include "enginetestsupport.h"
#include "voices/audio.h"
#include "voices/voiceanalysis.h"
#include "voices/voicestore.h"
#include "wav.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <fstream>

namespace fs = std::filesystem;
using enginetest::TempDir;

namespace {

// Writes the samples with writeWavAtomic to a fixed reference.wav in dir and returns the file's
// bytes, so the store receives exactly what an upload would carry. Each call overwrites the
// previous file, which works because every caller reads the bytes back before the next write. A
// failed write is recorded as a test failure, but whatever the stream reads is still returned,
// empty if the file is missing.
std::string wavBytes(const std::vector<int16_t> &samples, int rate, const fs::path &dir)
{
    const fs::path p = dir / "reference.wav";
    EXPECT_TRUE(writeWavAtomic(p, samples, rate));
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Encodes mono floats into `format` with libsndfile; empty when this libsndfile
// cannot write it.
std::string encode(const std::vector<float> &samples, int rate, int format, const fs::path &file)
{
    // Zero-initialising SF_INFO leaves the fields libsndfile fills itself at zero; only the rate,
    // one channel and the requested format are set for writing.
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = format;
    // sf_open returns null when this libsndfile build cannot write the container or codec; the
    // empty string then lets the caller name the missing format instead of failing later in
    // decoding.
    SNDFILE *f = sf_open(file.c_str(), SFM_WRITE, &info);
    if (!f)
        return {};
    // The frame count equals the sample count because the file is mono. Closing before the read
    // flushes the encoder, so the bytes read back form the complete file.
    sf_writef_float(f, samples.data(), sf_count_t(samples.size()));
    sf_close(f);
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The same sentence is spoken for the reference and for the clone, so pitch and rate differences
// come from the voice parameters rather than from the text.
const char *kSpeech =
    "Good morning. I would like to read this passage aloud, so that my voice is known.";

// A voice store on an engine context whose synthesiser speaks the system's data.
class VoiceClone : public testing::Test
{
protected:
    // Every test here needs the synthesiser to speak; loading the data in SetUp stops each test
    // before any case runs if the data path cannot be loaded.
    void SetUp() override { ASSERT_TRUE(ctx.synth.loadPack(TAVRO_TEST_ESPEAK_DATA)); }

    // Member order matters: home is declared before ctx and ctx before store, so the temporary
    // folder exists when the context is built on its path and the store wraps a fully built
    // context; reordering these declarations would change that construction order.
    TempDir home{"voices"};
    EngineContext ctx{home.path(), "", ""};
    VoiceStore store{ctx};
};

} // namespace

// Each case synthesises a reference at a known eSpeak pitch, estimates its pitch, clones a voice
// from it, then speaks with the clone's parameters and measures again.
TEST_F(VoiceClone, ClonedVoiceSpeaksNearTheReferencePitch)
{
    const int rate = ctx.synth.sampleRate();

    struct Case
    {
        const char *variant;
        int pitch;
        const char *gender;
    };
    // The cases run from pitch 15 to 85 across male and female variants, and some rows leave
    // variant or gender empty so creation without them is covered too.
    const std::vector<Case> cases = {
        {"m1", 15, ""}, {"m3", 55, "male"}, {"", 85, ""}, {"f2", 30, "female"}, {"f4", 75, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "variant '" << c.variant << "' pitch " << c.pitch);
        SpeakParams speaker;
        speaker.voice = "en";
        speaker.variant = c.variant;
        speaker.pitch = c.pitch;
        const auto reference = ctx.synth.speak(kSpeech, speaker);
        ASSERT_FALSE(reference.empty());
        // estimatePitch returns an optional; when it finds no pitch the comparisons below would be
        // meaningless, so the case stops here.
        const auto refPitch = estimatePitch(fromPcm16(reference), rate);
        ASSERT_TRUE(refPitch);

        const auto created = store.create("Speaker", wavBytes(reference, rate, home.path()), "en",
                                          c.gender, "user-1");
        ASSERT_TRUE(created.ok()) << created.refusal()->message;
        // The stored pitch_hz must agree with the test's own estimate of the same reference within
        // 0.5 Hz.
        EXPECT_NEAR(created.value()["pitch_hz"].get<double>(), *refPitch, 0.5);

        const auto params = store.speakParams(created.value()["id"], "", "user-1");
        ASSERT_TRUE(params);
        const auto cloned = ctx.synth.speak(kSpeech, *params);
        ASSERT_FALSE(cloned.empty());
        const auto clonedPitch = estimatePitch(fromPcm16(cloned), rate);
        ASSERT_TRUE(clonedPitch);
        // The clone may be 8% off the reference: a reference at 120 Hz allows 110.4 to 129.6 Hz.
        EXPECT_NEAR(*clonedPitch, *refPitch, *refPitch * 0.08);
    }
}

// Three ascending speaking rates are synthesised and cloned; each stored rate must be within 25%
// of the words per minute used (175 allows 131.25 to 218.75) and strictly above the one before.
TEST_F(VoiceClone, SpeakingRateFollowsTheReference)
{
    const int rate = ctx.synth.sampleRate();

    // Starting at 0 means the first rate only has to be positive; after that the check proves the
    // stored rates keep the order of the references.
    int previous = 0;
    for (int wpm : {110, 175, 260}) {
        SCOPED_TRACE(wpm);
        SpeakParams speaker;
        speaker.rate = wpm;
        const auto reference = ctx.synth.speak(kSpeech, speaker);
        // Language and gender are left empty on creation, while speakParams below is asked for
        // "en".
        const auto created =
            store.create("Pace", wavBytes(reference, rate, home.path()), "", "", "user-1");
        ASSERT_TRUE(created.ok()) << created.refusal()->message;
        const auto params = store.speakParams(created.value()["id"], "en", "user-1");
        ASSERT_TRUE(params);
        EXPECT_NEAR(params->rate, wpm, wpm * 0.25);
        EXPECT_GT(params->rate, previous);
        previous = params->rate;
    }
}

TEST_F(VoiceClone, AcceptsEveryUploadFormatAndRefusesBadInput)
{

    // A voiced tone with syllable-like bursts stands in for speech here.
    const int rate = 22050;
    // Two seconds at 22050 Hz: a 150 Hz tone plus a half-strength 300 Hz harmonic, shaped by a 4
    // Hz envelope between 0 and 1 to mimic syllables. The peak is at most 0.3 × 1.5 = 0.45, so
    // 16-bit encoding never clips.
    std::vector<float> speech(std::size_t(rate * 2.0));
    for (std::size_t i = 0; i < speech.size(); ++i) {
        const double t = double(i) / rate;
        const double env = 0.5 + 0.5 * std::sin(2 * 3.14159265 * 4 * t);
        speech[i] =
            float(0.3 * env *
                  (std::sin(2 * 3.14159265 * 150 * t) + 0.5 * std::sin(2 * 3.14159265 * 300 * t)));
    }
    struct Format
    {
        const char *name;
        int format;
    };
    const std::vector<Format> formats = {
        {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
        {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
        {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
    };
    for (const auto &f : formats) {
        SCOPED_TRACE(f.name);
        const std::string bytes =
            encode(speech, rate, f.format, home.path() / (std::string("in.") + f.name));
        // A format this libsndfile cannot write fails the test rather than being skipped.
        ASSERT_FALSE(bytes.empty()) << "libsndfile cannot write " << f.name;
        const auto decoded = decodeAudio(bytes);
        ASSERT_TRUE(decoded);
        // The 0.1 s tolerance lets a decoder return slightly more or fewer than the 44100 frames
        // written.
        EXPECT_NEAR(decoded->duration(), 2.0, 0.1);
        const auto created =
            store.create("Tone " + std::string(f.name), bytes, "de", "other", "user-1");
        ASSERT_TRUE(created.ok()) << created.refusal()->message;
        // The pitch must come out at the 150 Hz fundamental within 5 Hz, not at the 300 Hz
        // harmonic.
        EXPECT_NEAR(created.value()["pitch_hz"].get<double>(), 150.0, 5.0);
    }

    // A valid clip, two seconds of zeros and a 0.1 s cut (2205 frames) are built once and reused
    // in the refusal table below.
    const std::string good =
        encode(speech, rate, SF_FORMAT_WAV | SF_FORMAT_PCM_16, home.path() / "good.wav");
    const std::string silence =
        encode(std::vector<float>(rate * 2, 0.0f), rate, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
               home.path() / "silence.wav");
    const std::string tooShort =
        encode(std::vector<float>(speech.begin(), speech.begin() + rate / 10), rate,
               SF_FORMAT_WAV | SF_FORMAT_PCM_16, home.path() / "short.wav");
    struct Bad
    {
        const char *what;
        std::string name, audio, language, gender;
        int status;
    };
    // Each bad upload must be refused with a non-empty message: 400 for every row except the one
    // byte over 50 MiB, which must get 413. The blank name is whitespace only.
    const std::vector<Bad> bad = {
        {"blank name", "   ", good, "", "", 400},
        {"not audio", "X", "this is not audio at all, just text", "", "", 400},
        {"truncated header", "X", good.substr(0, 30), "", "", 400},
        {"silence", "X", silence, "", "", 400},
        {"too short", "X", tooShort, "", "", 400},
        {"unknown language", "X", good, "klingon", "", 400},
        {"unknown gender", "X", good, "en", "robot", 400},
        {"too large", "X", std::string(50u * 1024u * 1024u + 1u, 'a'), "", "", 413},
    };
    // Comparing the voice count before and after shows that no refused create leaves a voice
    // behind.
    const auto before = store.listJson()["voices"].size();
    for (const auto &b : bad) {
        SCOPED_TRACE(b.what);
        const auto r = store.create(b.name, b.audio, b.language, b.gender);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.refusal()->status, b.status);
        EXPECT_FALSE(r.refusal()->message.empty());
    }
    EXPECT_EQ(store.listJson()["voices"].size(), before);
}
