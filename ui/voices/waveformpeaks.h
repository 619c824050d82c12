#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <atomic>
#include <memory>
#include <optional>

// The loudness outline a waveform is drawn from: for each of a fixed number of equal slices
// of the clip, its largest absolute sample, scaled so the loudest slice is 1. Drawing then
// only picks the largest of the slices under each bar, so a resize never touches the audio.
struct Waveform
{
    QList<float> peaks;
    double duration = 0; // seconds
    int sampleRate = 0;

    // The bar heights (0..1) for count bars, each the loudest slice it covers.
    QList<float> bars(int count) const;
};

namespace WaveformPeaks {

// Slices per clip; far more than the bars of any window, few enough to keep in memory.
constexpr int DefaultResolution = 4096;

// A RIFF/WAVE file's integer (8, 16, 24, 32-bit) or float (32, 64-bit) PCM, any number of
// channels; nothing for any other content. A data chunk that claims more than the file
// holds (a recording cut short) is read as far as it goes.
std::optional<Waveform> fromWav(const QByteArray &bytes, int resolution = DefaultResolution);

// Mono samples in -1..1. A long list is reduced as compressed audio is (see fromAudioFile).
Waveform fromSamples(const QList<float> &samples, int sampleRate,
                     int resolution = DefaultResolution);

// Any audio file libsndfile reads (WAV in all its encodings, FLAC, Ogg Vorbis and Opus, MP3,
// AIFF, ...), decoded from memory on the calling thread: meant for a worker. Nothing when
// libsndfile cannot read it, when it holds no sound, or once *cancel is set (checked between
// blocks of a few thousand frames). Up to 16 * resolution frames (1.5 s at 44.1 kHz by
// default) the slices are exactly fromWav's; beyond that a slice may take in up to an eighth
// of a slice on either side, which no bar drawn from it can show.
std::optional<Waveform> fromAudioFile(const QByteArray &bytes, int resolution = DefaultResolution,
                                      const std::atomic_bool *cancel = nullptr);

// Any audio this program can decode, without stalling the window: WAV is read directly and
// everything libsndfile reads is decoded, both on a worker thread. What libsndfile cannot
// open (AAC in MP4, say) goes through Qt Multimedia's decoder, whose buffers arrive on this
// thread and are folded there, a short loop each. Nothing when the audio cannot be decoded,
// and soon after *cancel is set (the caller went away): the worker then stops.
QCoro::Task<std::optional<Waveform>> decode(QByteArray bytes, int resolution = DefaultResolution,
                                            std::shared_ptr<std::atomic_bool> cancel = {});

} // namespace WaveformPeaks
