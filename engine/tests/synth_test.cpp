/*
 * Tests the speech engine end to end: loading a phoneme pack, speaking text into samples,
 * cancelling, reusing a caller's buffer, rendering sound tags, turning styles and emotions into
 * voice parameters, writing WAV files, and switching packs. Most tests share one Synth that the
 * fixture loads once per suite from TAVRO_TEST_ESPEAK_DATA, so a test's calls may affect later
 * ones. Audio is judged through two small measures: the loudness (rms) and the zero crossing rate.
 * Delivery and WAV checks need no loaded pack.
 */
#include "delivery.h"
#include "synth.h"
#include "wav.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <unistd.h>

namespace {

// Root mean square of 16-bit samples, accumulated in double so squares of values up to 32768
// cannot overflow; for {3, -4} the sum is 25, the mean 12.5 and the result about 3.54. An empty
// vector gives 0.
double rms(const std::vector<int16_t> &s)
{
    double sum = 0;
    for (auto v : s)
        sum += static_cast<double>(v) * v;
    return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size()));
}

// Zero crossings per second: rises with pitch for voiced speech, and with
// brightness for noise.
double crossingRate(const std::vector<int16_t> &s, int rate)
{
    // Counts sign changes, with zero counted as non-negative; for {1, -1, 1, -1} at 8000 Hz that
    // is 3 crossings, giving 3 * 8000 / 4 = 6000 per second.
    std::size_t n = 0;
    for (std::size_t i = 1; i < s.size(); ++i)
        n += (s[i - 1] < 0) != (s[i] < 0);
    return s.empty() ? 0 : static_cast<double>(n) * rate / static_cast<double>(s.size());
}

// One Synth is shared by every test of this fixture, so the pack is loaded once rather than per
// test.
class SynthTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_synth = new Synth;
        ASSERT_TRUE(s_synth->loadPack(TAVRO_TEST_ESPEAK_DATA));
    }
    static void TearDownTestSuite()
    {
        delete s_synth;
        s_synth = nullptr;
    }
    static Synth *s_synth;
};
Synth *SynthTest::s_synth = nullptr;

} // namespace

// A missing folder must leave the synth unloaded, and speaking must then give no samples rather
// than fail.
TEST(SynthLoad, RefusesAFolderWithoutPhonemeData)
{
    Synth synth;
    EXPECT_FALSE(synth.loadPack(std::filesystem::temp_directory_path() / "no-such-espeak-data"));
    EXPECT_FALSE(synth.isLoaded());
    EXPECT_TRUE(synth.speak("hello", SpeakParams{}).empty());
}

TEST_F(SynthTest, SpeaksAndParametersChangeTheSound)
{
    // Requires a real speech rate, so the half-second bound below means something.
    ASSERT_GT(s_synth->sampleRate(), 8000);
    SpeakParams base;
    const auto neutral = s_synth->speak("This is a test of the speech engine.", base);
    // At least half a second of samples, and loud enough not to be near silence.
    ASSERT_GT(neutral.size(), static_cast<std::size_t>(s_synth->sampleRate()) / 2);
    EXPECT_GT(rms(neutral), 300.0);

    SpeakParams fast = base;
    fast.rate = 350;
    const auto quick = s_synth->speak("This is a test of the speech engine.", fast);
    // Rate 350 must save at least a quarter of the neutral length.
    EXPECT_LT(quick.size(), neutral.size() * 3 / 4);

    SpeakParams high = base;
    high.pitch = 95;
    SpeakParams low = base;
    low.pitch = 5;
    // A sustained vowel at high pitch must cross zero more often than at low pitch.
    EXPECT_GT(crossingRate(s_synth->speak("aaaa", high), s_synth->sampleRate()),
              crossingRate(s_synth->speak("aaaa", low), s_synth->sampleRate()));

    SpeakParams unknown = base;
    unknown.voice = "no-such-voice";
    // An unknown voice yields no audio instead of falling back to a default.
    EXPECT_TRUE(s_synth->speak("hello", unknown).empty());
}

TEST_F(SynthTest, CancelStopsSpeaking)
{
    // The flag is already set before the call, so speak must give up at once and return nothing.
    std::atomic<bool> cancel{true};
    EXPECT_TRUE(s_synth->speak("A sentence that would take a while to say.", SpeakParams{}, &cancel)
                    .empty());
    // and the synthesiser still works afterwards
    EXPECT_FALSE(s_synth->speak("Still here.", SpeakParams{}).empty());
}

TEST_F(SynthTest, SpeakingIntoAUsedBufferLeavesOnlyTheNewAnswerAndKeepsItsMemory)
{
    // A job speaks every chunk into one buffer: nothing an earlier chunk left there may reach
    // the next one's audio, whether that one is spoken, refused or cancelled.
    const std::string sentence = "A short sentence.";
    // Length of the sentence spoken on its own, the reference each case below is measured against.
    const std::size_t alone = s_synth->speak(sentence, SpeakParams{}).size();
    ASSERT_GT(alone, 0u);
    SpeakParams unknown;
    unknown.voice = "no-such-voice";
    std::atomic<bool> cancelled{true};
    struct Case
    {
        const char *what;
        std::string text;
        SpeakParams params;
        const std::atomic<bool> *cancel;
        // Whether the case should produce audio; the others must leave the buffer empty.
        bool spoken;
    } cases[] = {
        {"spoken", sentence, SpeakParams{}, nullptr, true},
        {"unknown voice", sentence, unknown, nullptr, false},
        {"cancelled", sentence, SpeakParams{}, &cancelled, false},
        {"no text", "", SpeakParams{}, nullptr, false},
    };
    std::vector<int16_t> buffer;
    for (const auto &c : cases) {
        // Three times the expected length, filled with non-zero values, so any leftover samples
        // would show up in the size.
        buffer.assign(alone * 3, 1000); // a longer chunk spoken before
        s_synth->speakInto(buffer, c.text, c.params, c.cancel);
        if (c.spoken) {
            // eSpeak carries a little state from one text to the next: the same sentence
            // can come out a few samples longer or shorter.
            EXPECT_NEAR(static_cast<double>(buffer.size()), static_cast<double>(alone),
                        alone / 20.0)
                << c.what;
        } else {
            EXPECT_TRUE(buffer.empty()) << c.what;
        }
        // Capacity must not drop below the earlier fill, so a job's buffer keeps its memory
        // between chunks.
        EXPECT_GE(buffer.capacity(), alone * 3) << c.what;
    }
}

TEST_F(SynthTest, EverySoundTagIsAudibleAndDistinct)
{
    const char *tags[] = {"[laugh]", "[chuckle]", "[cough]", "[clear throat]", "[gasp]",
                          "[sigh]",  "[sniff]",   "[groan]", "[shush]"};
    std::vector<std::vector<int16_t>> rendered;
    for (const char *tag : tags) {
        auto s = renderSound(*s_synth, tag, SpeakParams{});
        // Each tag must last over a tenth of a second and be clearly audible.
        EXPECT_GT(s.size(), static_cast<std::size_t>(s_synth->sampleRate() / 10)) << tag;
        EXPECT_GT(rms(s), 200.0) << tag;
        // Every tag is compared with each one rendered before it, so no two tags may share the
        // same samples.
        for (const auto &other : rendered)
            EXPECT_NE(s, other) << tag;
        rendered.push_back(std::move(s));
    }
    // A speaking style in brackets is not a sound, so it renders nothing.
    EXPECT_TRUE(renderSound(*s_synth, "[whispering]", SpeakParams{}).empty());
}

TEST(Delivery, StylesEmotionsAndExaggerationMoveTheVoice)
{
    SpeakParams voice;
    // An empty Delivery must leave rate, pitch and range untouched.
    const SpeakParams same = applyDelivery(voice, Delivery{});
    EXPECT_EQ(same.rate, voice.rate);
    EXPECT_EQ(same.pitch, voice.pitch);
    EXPECT_EQ(same.range, voice.range);

    struct Case
    {
        Delivery d;
        // A false flag is not checked at all; only the flags set to true become expectations.
        bool faster, slower, higher, wider, flatter, louder;
    } cases[] = {
        {{1.0, 0.5, "", "[happy]"}, true, false, true, true, false, true},
        {{1.0, 0.5, "", "[angry]"}, true, false, false, true, false, true},
        {{1.0, 0.5, "", "[crying]"}, false, true, true, false, true, false},
        {{1.0, 0.5, "", "[dramatic]"}, false, true, false, true, false, true},
        {{1.0, 0.5, "[advertisement]", ""}, true, false, true, true, false, true},
        {{1.0, 0.5, "[narration]", ""}, false, true, false, true, false, false},
        {{1.0, 1.0, "", ""}, false, false, true, true, false, false},
        {{1.0, 0.0, "", ""}, false, false, false, false, true, false},
        {{2.0, 0.5, "", ""}, true, false, false, false, false, false},
    };
    for (const auto &c : cases) {
        const SpeakParams p = applyDelivery(voice, c.d);
        const std::string what =
            c.d.speakingStyle + c.d.emotion + " x" + std::to_string(c.d.exaggeration);
        if (c.faster) {
            EXPECT_GT(p.rate, voice.rate) << what;
        }
        if (c.slower) {
            EXPECT_LT(p.rate, voice.rate) << what;
        }
        if (c.higher) {
            EXPECT_GT(p.pitch, voice.pitch) << what;
        }
        if (c.wider) {
            EXPECT_GT(p.range, voice.range) << what;
        }
        if (c.flatter) {
            EXPECT_LT(p.range, voice.range) << what;
        }
        if (c.louder) {
            EXPECT_GT(p.volume, voice.volume) << what;
        }
    }
    // The whispering style selects the whisper variant rather than only moving numbers.
    EXPECT_EQ(applyDelivery(voice, Delivery{1.0, 0.5, "[whispering]", ""}).variant, "whisper");
    // Extremes stay inside eSpeak's ranges.
    SpeakParams edge;
    // Inputs already at or near eSpeak's limits, pushed further by the strongest delivery, must
    // come back clamped: rate at most 450, pitch and range at most 99.
    edge.rate = 440;
    edge.pitch = 99;
    edge.range = 99;
    const SpeakParams out =
        applyDelivery(edge, Delivery{2.0, 1.0, "[advertisement]", "[surprised]"});
    EXPECT_LE(out.rate, 450);
    EXPECT_LE(out.pitch, 99);
    EXPECT_LE(out.range, 99);
}

TEST_F(SynthTest, WhisperingIsQuieterThanTheVoice)
{
    const SpeakParams plain = applyDelivery(SpeakParams{}, Delivery{});
    const SpeakParams whisper =
        applyDelivery(SpeakParams{}, Delivery{1.0, 0.5, "[whispering]", ""});
    const auto a = s_synth->speak("Can you hear me now?", plain);
    const auto b = s_synth->speak("Can you hear me now?", whisper);
    ASSERT_FALSE(b.empty());
    // The whisper must be under 80 percent of the plain voice's rms.
    EXPECT_LT(rms(b), rms(a) * 0.8);
}

TEST(Wav, WritesAtomicallyAndReadsBack)
{
    // The process id keeps parallel runs from sharing a folder.
    const auto dir =
        std::filesystem::temp_directory_path() / ("tavro-wav-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // One second at 22050 Hz of a sine of amplitude 8000, well inside 16-bit range.
    std::vector<int16_t> samples(22050);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(8000 * std::sin(static_cast<double>(i) * 0.05));
    const auto file = dir / "out.wav";
    // Exactly one entry afterwards shows the temporary used while writing was renamed or removed.
    ASSERT_TRUE(writeWavAtomic(file, samples, 22050));
    // Only the finished file is left, no temporary beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator()),
              1);

    SF_INFO info{};
    // Reads the file back with libsndfile to check the header's rate and channel count
    // independently of the writer.
    SNDFILE *f = sf_open(file.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.samplerate, 22050);
    EXPECT_EQ(info.channels, 1);
    std::vector<int16_t> back(static_cast<std::size_t>(info.frames));
    sf_read_short(f, back.data(), info.frames);
    sf_close(f);
    // Samples must come back bit for bit, so the file holds plain 16-bit PCM.
    EXPECT_EQ(back, samples);

    // Writing into a folder that does not exist fails, and the writer must not create it.
    EXPECT_FALSE(writeWavAtomic(dir / "missing-folder" / "x.wav", samples, 22050));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing-folder"));
    std::filesystem::remove_all(dir);
}

TEST(SynthLoad, ANewPackBringsItsLanguages)
{
    // An English-only slice of the system data, then the whole of it: German must
    // speak after the switch, and not before.
    const std::filesystem::path sys = TAVRO_TEST_ESPEAK_DATA;
    // The slice holds the shared phoneme tables, the English dictionary and the lang and voices
    // folders, so a German voice can be chosen but has no German dictionary.
    const auto slice =
        std::filesystem::temp_directory_path() / ("tavro-slice-" + std::to_string(::getpid()));
    std::filesystem::remove_all(slice);
    std::filesystem::create_directories(slice);
    for (const char *name : {"phontab", "phonindex", "phondata", "intonations", "en_dict"})
        std::filesystem::copy_file(sys / name, slice / name);
    for (const char *dir : {"lang", "voices"})
        std::filesystem::copy(sys / dir, slice / dir, std::filesystem::copy_options::recursive);

    SpeakParams german;
    german.voice = "de";
    const std::string text = "Guten Morgen, wie geht es Ihnen heute?";
    Synth synth;
    ASSERT_TRUE(synth.loadPack(slice));
    const auto before = synth.speak(text, german);
    ASSERT_TRUE(synth.loadPack(sys));
    const auto after = synth.speak(text, german);
    EXPECT_GT(after.size(), static_cast<std::size_t>(synth.sampleRate()));
    // Whatever the slice produces for German must be under a quarter of the full pack's German,
    // which must exceed one second.
    EXPECT_LT(before.size(), after.size() / 4);
    // Loading the slice again must replace the full pack and still speak English.
    ASSERT_TRUE(synth.loadPack(slice));
    EXPECT_FALSE(synth.speak("Back to English.", SpeakParams{}).empty());
    std::filesystem::remove_all(slice);
}
