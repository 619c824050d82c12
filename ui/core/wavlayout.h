#pragma once

#include <QByteArray>
#include <optional>

// Where the samples of a RIFF/WAVE file lie and how they are encoded: PCM integers of 8, 16,
// 24 or 32 bits, or IEEE floats of 32 or 64, any number of channels. Read from the bytes
// alone; a file cut short keeps the samples that are there.
struct WavLayout
{
    enum class Encoding { Int, Float };

    Encoding encoding = Encoding::Int;
    int channels = 0;
    int sampleRate = 0;
    int bits = 0;
    qsizetype dataOffset = 0; // where the first frame starts
    qsizetype dataSize = 0;   // the bytes of whole frames present

    qsizetype frameBytes() const { return qsizetype(bits / 8) * channels; }
    qsizetype frames() const { return frameBytes() > 0 ? dataSize / frameBytes() : 0; }
    double duration() const { return sampleRate > 0 ? double(frames()) / sampleRate : 0; }
    // Whether samples of `other` can follow these in one stream.
    bool sameSamplesAs(const WavLayout &other) const
    {
        return encoding == other.encoding && channels == other.channels &&
               sampleRate == other.sampleRate && bits == other.bits;
    }

    // Empty for anything that is not such a file (compressed audio, a damaged header).
    static std::optional<WavLayout> read(const QByteArray &bytes);
};
