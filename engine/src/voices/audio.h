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

// The most audio the engine decodes and keeps from one file: what the voice
// analysis reads. A long recording is cut there rather than refused.
inline constexpr double kMaxDecodedSeconds = 60.0;
// Decoded audio above this rate is averaged down to it (or just below) on the way in.
inline constexpr int kMaxDecodedRate = 48000;
// The most samples (frames times channels) one file is decoded for, about a second of
// work: 60 s of up to 8 channels at 192 kHz, proportionally less of more. A small file of
// constant frames can expand to hours of many-channel audio.
inline constexpr std::uint64_t kMaxDecodedSamples = 60ull * 192000 * 8;

// Decodes an in-memory file, reading it in small blocks, from `startSeconds` on and
// at most `maxSeconds` of it (capped at kMaxDecodedSeconds, and by kMaxDecodedSamples),
// so memory and work stay bounded whatever the file expands to. nullopt with `error` set
// when the bytes are not audio that libsndfile understands, hold no samples in that
// window, or (by their header's length, before decoding) end before `startSeconds`.
std::optional<DecodedAudio> decodeAudio(std::string_view bytes, std::string *error = nullptr,
                                        double startSeconds = 0.0,
                                        double maxSeconds = kMaxDecodedSeconds);

// The part of `audio` between `start` and `end` seconds, clamped to the clip. nullopt
// when the bounds are not finite numbers, or the clamped range is empty.
std::optional<DecodedAudio> trimAudio(const DecodedAudio &audio, double start, double end);

std::vector<int16_t> toPcm16(const std::vector<float> &samples);
std::vector<float> fromPcm16(const std::vector<int16_t> &samples);
