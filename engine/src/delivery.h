#pragma once

#include "synth.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// How a script is to be spoken, beyond the voice: the generation request's
// delivery fields.
struct Delivery
{
    double speed = 1.0;        // 0.5..2, multiplies the speaking rate
    double exaggeration = 0.5; // 0..1, 0.5 is the voice as it is
    std::string speakingStyle; // "[whispering]", "[narration]", "[advertisement]" or empty
    std::string emotion;       // "[angry]", "[fear]", ... or empty
};

// Known values, for validating requests ("general" and empty mean none).
bool isKnownSpeakingStyle(const std::string &tag);
bool isKnownEmotion(const std::string &tag);

// The voice's parameters changed by the delivery: style and emotion move pitch,
// pitch range, rate and loudness; exaggeration widens or flattens the intonation.
SpeakParams applyDelivery(SpeakParams voice, const Delivery &d);

// A non-verbal sound tag rendered in the given voice: spoken interjections for the
// voiced sounds (laugh, chuckle, clear throat, groan), shaped noise for the
// breath sounds (cough, gasp, sigh, sniff, shush). Empty for an unknown tag.
std::vector<int16_t> renderSound(Synth &synth, const std::string &tag, const SpeakParams &voice,
                                 const std::atomic<bool> *cancel = nullptr);

// Silence of the given length.
std::vector<int16_t> silence(int sampleRate, double seconds);
