#pragma once

#include <optional>
#include <vector>

// What a reference recording says about its speaker, as far as a formant synthesiser
// can follow: the typical pitch and how fast syllables come.
struct VoiceTraits
{
    std::optional<double> medianPitchHz; // nullopt when no voiced frame was found
    double syllablesPerSecond = 0.0;     // 0 when no speech was found
    double seconds = 0.0;                // length of the analysed clip
};

// Median fundamental frequency over the voiced frames (normalised autocorrelation,
// 60-500 Hz), nullopt when the clip has no voiced frames.
std::optional<double> estimatePitch(const std::vector<float> &samples, int sampleRate);

// Energy peaks (syllable nuclei) per second of active speech, 0 for silence.
double estimateSyllableRate(const std::vector<float> &samples, int sampleRate);

VoiceTraits analyseVoice(const std::vector<float> &samples, int sampleRate);
