#include "waveformpeaks.h"

#include "wavlayout.h"

#include <QAudioBuffer>
#include <QAudioDecoder>
#include <QBuffer>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QtConcurrent/QtConcurrentRun>
#include <QtEndian>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

QList<float> Waveform::bars(int count) const
{
    QList<float> out;
    if (count <= 0 || peaks.isEmpty())
        return out;
    out.resize(count);
    const qsizetype total = peaks.size();
    for (int i = 0; i < count; ++i) {
        qsizetype from = total * i / count;
        qsizetype to = std::max(from + 1, total * (i + 1) / count);
        from = std::min(from, total - 1);
        to = std::min(to, total);
        out[i] = *std::max_element(peaks.constBegin() + from, peaks.constBegin() + to);
    }
    return out;
}

namespace {

using Encoding = WavLayout::Encoding;

// One sample's magnitude in 0..1.
template <int Bits, Encoding Kind> float magnitude(const char *at)
{
    if constexpr (Kind == Encoding::Float) {
        if constexpr (Bits == 32)
            return std::abs(qFromLittleEndian<float>(at));
        else
            return float(std::abs(qFromLittleEndian<double>(at)));
    } else if constexpr (Bits == 8) {
        return std::abs(int(quint8(*at)) - 128) / 128.0f;
    } else if constexpr (Bits == 16) {
        return std::abs(int(qFromLittleEndian<qint16>(at))) / 32768.0f;
    } else if constexpr (Bits == 24) {
        const auto *b = reinterpret_cast<const quint8 *>(at);
        qint32 v = qint32(quint32(b[0]) << 8 | quint32(b[1]) << 16 | quint32(b[2]) << 24) >> 8;
        return std::abs(float(v)) / 8388608.0f;
    } else {
        return std::abs(float(qFromLittleEndian<qint32>(at))) / 2147483648.0f;
    }
}

// The loudest sample of each slice, in one pass over the frames.
template <int Bits, Encoding Kind>
QList<float> scan(const char *data, qsizetype frames, int channels, int slices)
{
    constexpr int Bytes = Bits / 8;
    QList<float> peaks(slices, 0.0f);
    const qsizetype frameBytes = qsizetype(Bytes) * channels;
    for (int slice = 0; slice < slices; ++slice) {
        const qsizetype from = frames * slice / slices;
        const qsizetype to = frames * (slice + 1) / slices;
        float loudest = 0;
        const char *at = data + from * frameBytes;
        const char *end = data + to * frameBytes;
        for (; at < end; at += Bytes)
            loudest = std::max(loudest, magnitude<Bits, Kind>(at));
        peaks[slice] = loudest;
    }
    return peaks;
}

void normalise(QList<float> &peaks)
{
    const float loudest = peaks.isEmpty() ? 0 : *std::max_element(peaks.begin(), peaks.end());
    if (loudest <= 0 || !std::isfinite(loudest))
        return;
    for (float &peak : peaks)
        peak = std::min(1.0f, peak / loudest);
}

QList<float> scanAny(const WavLayout &f, const char *data, qsizetype frames, int slices)
{
    const int c = f.channels;
    if (f.encoding == Encoding::Float)
        return f.bits == 32 ? scan<32, Encoding::Float>(data, frames, c, slices)
                            : scan<64, Encoding::Float>(data, frames, c, slices);
    switch (f.bits) {
    case 8:
        return scan<8, Encoding::Int>(data, frames, c, slices);
    case 16:
        return scan<16, Encoding::Int>(data, frames, c, slices);
    case 24:
        return scan<24, Encoding::Int>(data, frames, c, slices);
    default:
        return scan<32, Encoding::Int>(data, frames, c, slices);
    }
}

} // namespace

namespace WaveformPeaks {

std::optional<Waveform> fromWav(const QByteArray &bytes, int resolution)
{
    const std::optional<WavLayout> layout = WavLayout::read(bytes);
    if (!layout)
        return std::nullopt;
    const qsizetype frames = layout->frames();
    Waveform waveform;
    waveform.sampleRate = layout->sampleRate;
    waveform.duration = layout->duration();
    const int slices = int(std::min<qsizetype>(std::max(1, resolution), frames));
    if (slices > 0)
        waveform.peaks = scanAny(*layout, bytes.constData() + layout->dataOffset, frames, slices);
    normalise(waveform.peaks);
    return waveform;
}

Waveform fromSamples(const QList<float> &samples, int sampleRate, int resolution)
{
    Waveform waveform;
    waveform.sampleRate = sampleRate;
    waveform.duration = sampleRate > 0 ? double(samples.size()) / sampleRate : 0;
    const int slices = int(std::min<qsizetype>(std::max(1, resolution), samples.size()));
    waveform.peaks.resize(slices);
    for (int slice = 0; slice < slices; ++slice) {
        const qsizetype from = samples.size() * slice / slices;
        const qsizetype to = samples.size() * (slice + 1) / slices;
        float loudest = 0;
        for (qsizetype i = from; i < to; ++i)
            loudest = std::max(loudest, std::abs(samples[i]));
        waveform.peaks[slice] = loudest;
    }
    normalise(waveform.peaks);
    return waveform;
}

QCoro::Task<std::optional<Waveform>> fromWavInBackground(QByteArray bytes, int resolution)
{
    QFuture<std::optional<Waveform>> future =
        QtConcurrent::run([bytes, resolution] { return fromWav(bytes, resolution); });
    co_return co_await future;
}

QCoro::Task<std::optional<Waveform>> decode(QByteArray bytes, int resolution)
{
    if (bytes.startsWith("RIFF")) {
        std::optional<Waveform> wav = co_await fromWavInBackground(bytes, resolution);
        if (wav)
            co_return wav;
    }

    // Compressed audio: the decoder hands its buffers to this thread, which keeps only the
    // loudest sample of every Bucket frames (a few hundred thousand numbers for an hour), so
    // each buffer costs a short typed loop and memory stays small whatever the length. The
    // slicing of those maxima runs on a worker.
    constexpr int Bucket = 256;
    QBuffer source(&bytes);
    source.open(QIODevice::ReadOnly);
    QAudioDecoder decoder;
    QAudioFormat mono;
    mono.setChannelCount(1);
    mono.setSampleFormat(QAudioFormat::Float);
    decoder.setAudioFormat(mono);
    decoder.setSourceDevice(&source);
    QList<float> maxima;
    float loudest = 0;
    int inBucket = 0;
    qint64 frames = 0;
    int sampleRate = 0;
    bool failed = false;
    QObject::connect(&decoder, &QAudioDecoder::bufferReady, &decoder, [&] {
        const QAudioBuffer buffer = decoder.read();
        const QAudioFormat format = buffer.format();
        sampleRate = format.sampleRate();
        const int channels = std::max(1, format.channelCount());
        const qsizetype count = buffer.frameCount();
        const auto fold = [&](auto magnitudeAt) {
            for (qsizetype frame = 0; frame < count; ++frame) {
                for (int channel = 0; channel < channels; ++channel)
                    loudest = std::max(loudest, magnitudeAt(frame * channels + channel));
                if (++inBucket == Bucket) {
                    maxima.append(loudest);
                    loudest = 0;
                    inBucket = 0;
                }
            }
        };
        switch (format.sampleFormat()) {
        case QAudioFormat::Float: {
            const float *data = buffer.constData<float>();
            fold([data](qsizetype i) { return std::abs(data[i]); });
            break;
        }
        case QAudioFormat::Int16: {
            const qint16 *data = buffer.constData<qint16>();
            fold([data](qsizetype i) { return std::abs(int(data[i])) / 32768.0f; });
            break;
        }
        case QAudioFormat::Int32: {
            const qint32 *data = buffer.constData<qint32>();
            fold([data](qsizetype i) { return std::abs(float(data[i])) / 2147483648.0f; });
            break;
        }
        default: {
            const char *data = buffer.constData<char>();
            const int step = format.bytesPerSample();
            fold([data, step, &format](qsizetype i) {
                return std::abs(format.normalizedSampleValue(data + i * step));
            });
            break;
        }
        }
        frames += count;
    });
    // A decoder error ends the wait like the end of the stream does.
    QObject::connect(&decoder, qOverload<QAudioDecoder::Error>(&QAudioDecoder::error), &decoder,
                     [&] {
                         failed = true;
                         Q_EMIT decoder.finished();
                     });
    decoder.start();
    const auto finished =
        co_await qCoro(&decoder, &QAudioDecoder::finished, std::chrono::seconds(120));
    decoder.stop();
    if (inBucket > 0)
        maxima.append(loudest);
    if (!finished || failed || frames == 0 || sampleRate <= 0)
        co_return std::nullopt;
    QFuture<Waveform> future = QtConcurrent::run(
        [maxima = std::move(maxima), resolution] { return fromSamples(maxima, 1, resolution); });
    Waveform waveform = co_await future;
    waveform.sampleRate = sampleRate;
    waveform.duration = double(frames) / sampleRate;
    co_return waveform;
}

} // namespace WaveformPeaks
