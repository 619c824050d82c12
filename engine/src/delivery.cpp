/*
 * Turns a request's delivery (speed, exaggeration, style and emotion tags) into adjusted
 * synthesizer parameters, and renders non-verbal sound tags as samples. Style and emotion each map
 * to a Shift, which applyDelivery stacks on the voice and clamps to the synth's ranges.
 * renderSound either speaks an interjection through speakWith with a further shift, or builds
 * breath noise from a seeded Noise and an envelope, so a tag renders the same samples each time.
 */
#include "delivery.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

int clampInt(double v, int lo, int hi)
{
    return static_cast<int>(
        std::lround(std::clamp(v, static_cast<double>(lo), static_cast<double>(hi))));
}

// An unknown tag yields the default Shift, which changes nothing: factor 1, offsets 0, no variant.
struct Shift
{
    double rate = 1.0; // factor
    int pitch = 0;     // added, 0..100 scale
    int range = 0;     // added
    int volume = 0;    // added
    // Only whispering sets one; null keeps the voice's own variant.
    const char *variant = nullptr;
};

Shift styleShift(const std::string &style)
{
    if (style == "[whispering]")
        return {0.9, -5, -20, -30, "whisper"};
    if (style == "[narration]")
        return {0.9, -3, 10, 0, nullptr};
    if (style == "[advertisement]")
        return {1.12, 6, 25, 15, nullptr};
    return {};
}

Shift emotionShift(const std::string &emotion)
{
    if (emotion == "[angry]")
        return {1.12, -6, 25, 40, nullptr};
    if (emotion == "[fear]")
        return {1.2, 15, -15, -10, nullptr};
    if (emotion == "[happy]")
        return {1.08, 12, 30, 10, nullptr};
    if (emotion == "[surprised]")
        return {1.05, 20, 40, 15, nullptr};
    if (emotion == "[sarcastic]")
        return {0.88, -4, 35, 0, nullptr};
    if (emotion == "[crying]")
        return {0.8, 10, -25, -20, nullptr};
    if (emotion == "[dramatic]")
        return {0.82, -2, 45, 25, nullptr};
    return {};
}

// Deterministic noise, so that a script always renders to the same audio.
struct Noise
{
    uint32_t state = 0x12345678u;
    double next()
    {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits of the state over 2^23 span 0 to just under 2, so the result lies in
        // about -1..1.
        return static_cast<double>(state >> 8) / static_cast<double>(1u << 23) - 1.0;
    }
};

// Noise shaped by an envelope and a one-pole filter: `tone` near 0 is dull
// (breath through the throat), near 1 bright (air through teeth).
void addBreath(std::vector<int16_t> &out, int rate, double seconds, double peak, double tone,
               double (*envelope)(double), uint32_t seed)
{
    // Each sound passes a fixed seed, so repeated renders match while the two bursts of a cough or
    // sniff differ.
    Noise noise{seed};
    const auto n = static_cast<std::size_t>(seconds * rate);
    double low = 0;
    // Tone 0 gives alpha 0.65 (heavy smoothing), tone 1 gives 0.05; at tone 0.35 alpha is 0.44.
    // `bright` below is what the low-pass leaves out.
    const double alpha = 0.05 + 0.6 * (1.0 - tone);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = noise.next();
        low = alpha * low + (1.0 - alpha) * x;
        const double bright = x - low;
        const double v = tone * bright + (1.0 - tone) * low;
        // t runs from 0 to just under 1; a length of zero samples writes nothing.
        const double t = static_cast<double>(i) / static_cast<double>(n);
        out.push_back(
            static_cast<int16_t>(std::clamp(v * envelope(t) * peak * 32767.0, -32767.0, 32767.0)));
    }
}

double burstEnvelope(double t)
{
    // Rises linearly over the first 8%, then decays to about 0.004 of peak by t = 1.
    return t < 0.08 ? t / 0.08 : std::exp(-(t - 0.08) * 6.0);
}
double inhaleEnvelope(double t)
{
    // Builds to 1 at 85% of the length, then falls linearly to 0 at the end.
    return t < 0.85 ? std::pow(t / 0.85, 1.5) : (1.0 - t) / 0.15;
}
double sighEnvelope(double t)
{
    return t < 0.15 ? t / 0.15 : std::exp(-(t - 0.15) * 2.5);
}
double steadyEnvelope(double t)
{
    // Ramps in over the first 10% and out over the last 15%, flat at 1 between.
    return std::min({1.0, t / 0.1, (1.0 - t) / 0.15});
}

std::vector<int16_t> speakWith(Synth &synth, const std::string &words, SpeakParams p, double rate,
                               int pitch, int range, int volume, const std::atomic<bool> *cancel)
{
    // Rate is multiplied, the rest added: a laugh at rate 175 becomes 175 × 1.45 = 253.75, rounded
    // to 254.
    p.rate = clampInt(p.rate * rate, 80, 450);
    p.pitch = clampInt(p.pitch + pitch, 0, 99);
    p.range = clampInt(p.range + range, 0, 99);
    p.volume = clampInt(p.volume + volume, 0, 200);
    return synth.speak(words, p, cancel);
}

} // namespace

bool isKnownSpeakingStyle(const std::string &tag)
{
    return tag == "[whispering]" || tag == "[narration]" || tag == "[advertisement]";
}

bool isKnownEmotion(const std::string &tag)
{
    return tag == "[angry]" || tag == "[fear]" || tag == "[happy]" || tag == "[surprised]" ||
           tag == "[sarcastic]" || tag == "[crying]" || tag == "[dramatic]";
}

SpeakParams applyDelivery(SpeakParams p, const Delivery &d)
{
    const Shift s = styleShift(d.speakingStyle);
    const Shift e = emotionShift(d.emotion);
    // Maps 0..1 to -0.5..0.5, so 0.5 changes nothing; at 1 pitch gains 8 and range is multiplied
    // by 1.7.
    const double ex = std::clamp(d.exaggeration, 0.0, 1.0) - 0.5; // -0.5..0.5
    const double speed = std::clamp(d.speed, 0.5, 2.0);
    // Rate 175 with speed 1, narration 0.9 and angry 1.12 gives 176.4, rounded to 176.
    p.rate = clampInt(p.rate * speed * s.rate * e.rate, 80, 450);
    p.pitch = clampInt(p.pitch + s.pitch + e.pitch + ex * 16.0, 0, 99);
    // Exaggeration scales the whole pitch movement, emotion included.
    p.range = clampInt((p.range + s.range + e.range) * (1.0 + ex * 1.4), 0, 99);
    // Whispering with crying subtracts 50, so volume 50 would reach 0; the floor of 10 keeps it at
    // 10.
    p.volume = clampInt(p.volume + s.volume + e.volume, 10, 200);
    if (s.variant)
        p.variant = s.variant;
    return p;
}

std::vector<int16_t> silence(int sampleRate, double seconds)
{
    // A negative length gives no samples.
    return std::vector<int16_t>(static_cast<std::size_t>(std::max(0.0, seconds) * sampleRate), 0);
}

std::vector<int16_t> renderSound(Synth &synth, const std::string &tag, const SpeakParams &voice,
                                 const std::atomic<bool> *cancel)
{
    const int rate = synth.sampleRate();
    // Without a sample rate no sound can be sized, so every tag gives nothing.
    if (rate <= 0)
        return {};
    // Breath peaks follow the voice's volume: 100 gives 1.0, bounded to 0.1..2.
    const double loud = std::clamp(voice.volume / 100.0, 0.1, 2.0);
    std::vector<int16_t> out;
    if (tag == "[laugh]")
        return speakWith(synth, "ha ha ha ha", voice, 1.45, 22, 40, 10, cancel);
    if (tag == "[chuckle]")
        return speakWith(synth, "heh heh heh", voice, 1.3, 8, 10, -30, cancel);
    if (tag == "[clear throat]")
        return speakWith(synth, "ahem", voice, 0.8, -18, -30, -10, cancel);
    if (tag == "[groan]")
        return speakWith(synth, "uuhhh", voice, 0.45, -25, -40, 0, cancel);
    if (tag == "[cough]") {
        addBreath(out, rate, 0.16, 0.55 * loud, 0.35, burstEnvelope, 11);
        // A 0.09 s gap of zero samples between the two bursts.
        out.resize(out.size() + static_cast<std::size_t>(0.09 * rate), 0);
        addBreath(out, rate, 0.14, 0.45 * loud, 0.35, burstEnvelope, 12);
    } else if (tag == "[gasp]") {
        addBreath(out, rate, 0.35, 0.35 * loud, 0.55, inhaleEnvelope, 21);
    } else if (tag == "[sigh]") {
        addBreath(out, rate, 0.85, 0.3 * loud, 0.2, sighEnvelope, 31);
    } else if (tag == "[sniff]") {
        addBreath(out, rate, 0.09, 0.3 * loud, 0.85, inhaleEnvelope, 41);
        out.resize(out.size() + static_cast<std::size_t>(0.06 * rate), 0);
        addBreath(out, rate, 0.11, 0.3 * loud, 0.85, inhaleEnvelope, 42);
    } else if (tag == "[shush]") {
        addBreath(out, rate, 0.7, 0.3 * loud, 0.95, steadyEnvelope, 51);
    }
    // An unknown tag reaches here with `out` still empty.
    return out;
}
