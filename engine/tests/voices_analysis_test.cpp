/*
 * Tests the voice analysis and audio helpers on synthetic signals: pitch estimation on harmonic
 * tones with and without noise, the median's resistance to silence and short squeaks, syllable
 * rate from energy peaks, trimming by seconds, and decoding with a length cap and resampling.
 * Signals come from seeded generators, so every run sees the same samples. The FLAC test writes a
 * file with libsndfile, reads its bytes and removes it before decoding from memory.
 */
#include "voices/audio.h"
#include "voices/voiceanalysis.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>

namespace {

constexpr double kPi = 3.14159265358979323846;

// A glottal-like tone: a fundamental with decaying harmonics, so the estimator sees
// the kind of spectrum that fools naive peak pickers (strong 2nd harmonic).
std::vector<float> tone(double hz, int rate, double seconds, double noise = 0.0, unsigned seed = 1)
{
    // A fixed seed makes the added noise identical on every run.
    std::mt19937 gen(seed);
    std::normal_distribution<double> n(0.0, noise);
    std::vector<float> out(std::size_t(rate * seconds));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = double(i) / rate;
        double v = 0.0;
        for (int h = 1; h <= 6; ++h)
            v += (h == 2 ? 0.9 : 1.0 / h) * std::sin(2 * kPi * hz * h * t);
        out[i] = float(0.25 * v + (noise > 0 ? n(gen) : 0.0));
    }
    return out;
}

// Bursts of tone separated by near silence: `perSecond` syllable-like nuclei.
std::vector<float> syllables(double perSecond, int rate, double seconds)
{
    std::vector<float> base = tone(140, rate, seconds);
    for (std::size_t i = 0; i < base.size(); ++i) {
        const double t = double(i) / rate;
        const double phase = std::fmod(t * perSecond, 1.0);
        // A squared sine of the phase gives one swell per 1/perSecond seconds; at 4 per second the
        // peaks fall at 0.125 s, 0.375 s and so on.
        const double env = std::pow(std::sin(kPi * phase), 2.0);
        // The 0.05 floor keeps the troughs quiet but not silent.
        base[i] = float(base[i] * (0.05 + 0.95 * env));
    }
    return base;
}

} // namespace

TEST(VoiceAnalysis, PitchOfSyntheticTones)
{
    struct Case
    {
        double hz;
        int rate;
        double noise;
    };
    // Fundamentals from 75 to 420 Hz across sample rates from 8000 to 48000, some with noise.
    const std::vector<Case> cases = {
        {75, 16000, 0.0},  {95, 22050, 0.0},   {110, 44100, 0.0}, {130, 48000, 0.02},
        {165, 22050, 0.0}, {200, 16000, 0.05}, {240, 44100, 0.0}, {310, 22050, 0.02},
        {420, 48000, 0.0}, {120, 8000, 0.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz at " << c.rate << " Hz, noise " << c.noise);
        const auto pitch = estimatePitch(tone(c.hz, c.rate, 1.5, c.noise), c.rate);
        ASSERT_TRUE(pitch.has_value());
        // Three percent tolerance: a 200 Hz tone must read between 194 and 206.
        EXPECT_NEAR(*pitch, c.hz, c.hz * 0.03);
    }
}

TEST(VoiceAnalysis, MedianIgnoresSilenceAndShortGlitches)
{
    const int rate = 22050;
    // Half a second of silence, a second at 180 Hz, a tenth of a second at 400 Hz, another second
    // at 180 Hz and half a second of silence.
    std::vector<float> clip(std::size_t(rate * 0.5), 0.0f); // leading silence
    auto voiced = tone(180, rate, 1.0);
    clip.insert(clip.end(), voiced.begin(), voiced.end());
    auto glitch = tone(400, rate, 0.1); // a short squeak
    clip.insert(clip.end(), glitch.begin(), glitch.end());
    auto more = tone(180, rate, 1.0);
    clip.insert(clip.end(), more.begin(), more.end());
    clip.resize(clip.size() + std::size_t(rate * 0.5), 0.0f);
    const auto pitch = estimatePitch(clip, rate);
    ASSERT_TRUE(pitch.has_value());
    EXPECT_NEAR(*pitch, 180.0, 6.0);
}

TEST(VoiceAnalysis, NoPitchInSilenceOrNoise)
{
    const int rate = 16000;
    EXPECT_FALSE(estimatePitch(std::vector<float>(rate, 0.0f), rate).has_value());
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<float> noise(rate * 2);
    for (auto &s : noise)
        s = u(gen);
    EXPECT_FALSE(estimatePitch(noise, rate).has_value());
    EXPECT_FALSE(estimatePitch({}, rate).has_value());
    EXPECT_FALSE(estimatePitch(tone(150, rate, 1.0), 0).has_value());
    // 0.02 s at 16000 Hz is only 320 samples, too few to yield a pitch.
    EXPECT_FALSE(estimatePitch(tone(150, rate, 0.02), rate).has_value()); // too short
}

TEST(VoiceAnalysis, SyllableRateFollowsEnergyPeaks)
{
    for (double perSecond : {2.5, 4.0, 6.0}) {
        SCOPED_TRACE(perSecond);
        const double rate = estimateSyllableRate(syllables(perSecond, 16000, 4.0), 16000);
        // Active time excludes the quiet troughs, so the measure runs a little high.
        EXPECT_GT(rate, perSecond * 0.9);
        EXPECT_LT(rate, perSecond * 1.6);
    }
    EXPECT_LT(estimateSyllableRate(syllables(2.5, 16000, 4.0), 16000),
              estimateSyllableRate(syllables(6.0, 16000, 4.0), 16000));
    // Silence has no energy peaks and gives a rate of exactly zero.
    EXPECT_EQ(estimateSyllableRate(std::vector<float>(16000, 0.0f), 16000), 0.0);
}

TEST(VoiceAudio, TrimClampsAndRefusesEmptyRanges)
{
    DecodedAudio a;
    a.sampleRate = 1000;
    // 3000 samples at 1000 Hz make three seconds, each sample its index over 3000, so its position
    // is checkable.
    a.samples.resize(3000);
    for (std::size_t i = 0; i < a.samples.size(); ++i)
        a.samples[i] = float(i) / 3000.0f;

    auto mid = trimAudio(a, 0.5, 1.25);
    ASSERT_TRUE(mid);
    // 0.5 s to 1.25 s is 750 samples starting at index 500.
    EXPECT_EQ(mid->samples.size(), 750u);
    EXPECT_FLOAT_EQ(mid->samples.front(), a.samples[500]);

    // Bounds outside the clip are clamped to the whole clip.
    auto clamped = trimAudio(a, -4.0, 99.0);
    ASSERT_TRUE(clamped);
    EXPECT_EQ(clamped->samples.size(), 3000u);

    EXPECT_FALSE(trimAudio(a, 2.0, 2.0));
    EXPECT_FALSE(trimAudio(a, 2.5, 1.0));
    // A start past the three-second end is refused rather than clamped, as are empty, reversed and
    // non-finite ranges.
    EXPECT_FALSE(trimAudio(a, 3.5, 9.0));
    EXPECT_FALSE(trimAudio(a, std::nan(""), 1.0));
    EXPECT_FALSE(trimAudio(a, 0.0, INFINITY));
}

TEST(VoiceAudio, DecodeRefusesNonAudio)
{
    std::string error;
    // Refusals must also fill in the error text.
    EXPECT_FALSE(decodeAudio("", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(decodeAudio("RIFF\x10\0\0\0WAVEjunkjunkjunk", &error));
    EXPECT_FALSE(decodeAudio(std::string(4096, 'z'), &error));
}

namespace {

// A FLAC recording of `seconds` at `rate`, silent but for one second of tone from
// `toneAt`: tiny compressed, large decoded.
std::string longFlac(int rate, double seconds, double toneAt)
{
    const auto file = std::filesystem::temp_directory_path() /
                      ("tavro-long-" + std::to_string(::getpid()) + ".flac");
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    // An open failure returns an empty string, which the caller asserts against.
    SNDFILE *f = sf_open(file.c_str(), SFM_WRITE, &info);
    if (!f)
        return {};
    std::vector<float> block(static_cast<std::size_t>(rate));
    for (int s = 0; s < int(seconds); ++s) {
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] =
                s == int(toneAt) ? float(0.5 * std::sin(2 * kPi * 200 * double(i) / rate)) : 0.0f;
        sf_writef_float(f, block.data(), sf_count_t(block.size()));
    }
    sf_close(f);
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(file);
    return bytes;
}

double rms(const DecodedAudio &a, double from, double to)
{
    double sum = 0.0;
    // The window in seconds becomes sample indices; the end is clamped to the clip, and an empty
    // window gives 0.
    const auto first = std::size_t(from * a.sampleRate);
    const auto last = std::min(a.samples.size(), std::size_t(to * a.sampleRate));
    for (std::size_t i = first; i < last; ++i)
        sum += double(a.samples[i]) * a.samples[i];
    return last > first ? std::sqrt(sum / double(last - first)) : 0.0;
}

} // namespace

TEST(VoiceAudio, DecodingKeepsAtMostAMinuteAtAModerateRate)
{
    // Three minutes at 192000 Hz, far more than the decoder keeps.
    const std::string flac = longFlac(192000, 180.0, 100.0);
    ASSERT_FALSE(flac.empty());

    const auto whole = decodeAudio(flac);
    ASSERT_TRUE(whole);
    // The decoded clip is brought down to 48000 Hz and cut to sixty seconds.
    EXPECT_EQ(whole->sampleRate, 48000);
    EXPECT_NEAR(whole->duration(), 60.0, 0.01);

    // A window further in: the tone where it lies, nothing decoded past the window.
    std::string error;
    // A window starting at 99.5 s puts the tone between 0.5 s and 1.5 s of the result.
    const auto part = decodeAudio(flac, &error, 99.5, 10.0);
    ASSERT_TRUE(part) << error;
    EXPECT_EQ(part->sampleRate, 48000);
    EXPECT_NEAR(part->duration(), 10.0, 0.01);
    EXPECT_LT(rms(*part, 0.0, 0.45), 0.01);
    // A sine of amplitude 0.5 has an rms near 0.35, well above 0.2; the margins around 0.5 s and
    // 1.5 s leave room for the resampler's edges.
    EXPECT_GT(rms(*part, 0.55, 1.45), 0.2);
    EXPECT_LT(rms(*part, 1.6, 10.0), 0.01);

    // A start past the three-minute end fails with an error message.
    EXPECT_FALSE(decodeAudio(flac, &error, 200.0, 5.0));
    EXPECT_FALSE(error.empty());
}
