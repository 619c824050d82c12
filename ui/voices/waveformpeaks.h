#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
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

// Mono samples in -1..1.
Waveform fromSamples(const QList<float> &samples, int sampleRate,
                     int resolution = DefaultResolution);

// fromWav on a worker thread, so a long recording never stalls the window.
QCoro::Task<std::optional<Waveform>> fromWavInBackground(QByteArray bytes,
                                                         int resolution = DefaultResolution);

// Any audio Qt Multimedia can decode: WAV is read directly on a worker thread; anything else
// goes through QAudioDecoder, whose buffers arrive on this thread and are folded there, a
// short loop each, before the slicing runs on a worker. Nothing when the audio cannot be
// decoded.
QCoro::Task<std::optional<Waveform>> decode(QByteArray bytes, int resolution = DefaultResolution);

} // namespace WaveformPeaks
