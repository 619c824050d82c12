#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Uploaded audio decoded to mono floats in [-1, 1]. libsndfile reads WAV, FLAC, Ogg
// and MP3, so one decoder covers every format the clone page accepts.
struct DecodedAudio
{
    std::vector<float> samples;
    int sampleRate = 0;

    double duration() const { return sampleRate > 0 ? double(samples.size()) / sampleRate : 0.0; }
};

// Decodes an in-memory file. nullopt with `error` set when the bytes are not audio
// that libsndfile understands, or hold no samples.
std::optional<DecodedAudio> decodeAudio(std::string_view bytes, std::string *error = nullptr);

// The part of `audio` between `start` and `end` seconds, clamped to the clip. nullopt
// when the bounds are not finite numbers, or the clamped range is empty.
std::optional<DecodedAudio> trimAudio(const DecodedAudio &audio, double start, double end);

std::vector<int16_t> toPcm16(const std::vector<float> &samples);
std::vector<float> fromPcm16(const std::vector<int16_t> &samples);
