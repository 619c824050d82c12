#include "waveformpeaks.h"

#include "wavlayout.h"

#include <QAudioBuffer>
#include <QAudioDecoder>
#include <QBuffer>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <QtEndian>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sndfile.h>
#include <vector>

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

// The largest magnitude among count samples. Eight running maxima instead of one let the
// compiler use vector instructions: one chain of dependent comparisons is several times
// slower, and this loop sees every decoded sample.
float loudestOf(const float *samples, qint64 count)
{
    constexpr int Lanes = 8;
    float lanes[Lanes] = {};
    qint64 i = 0;
    for (; i + Lanes <= count; i += Lanes) {
        for (int lane = 0; lane < Lanes; ++lane)
            lanes[lane] = std::max(lanes[lane], std::abs(samples[i + lane]));
    }
    float loudest = 0;
    for (; i < count; ++i)
        loudest = std::max(loudest, std::abs(samples[i]));
    for (const float lane : lanes)
        loudest = std::max(loudest, lane);
    return loudest;
}

// The loudest sample of every run of `span` frames. When the list fills up, neighbouring
// runs merge and the span doubles, so memory stays bounded (16 * resolution floats) whatever
// the length while a short clip keeps every frame; once runs have merged, a slice spans eight
// of them or more.
class PeakFold
{
public:
    explicit PeakFold(int resolution) : m_capacity(std::size_t(std::max(1, resolution)) * 16)
    {
        m_runs.reserve(m_capacity);
    }

    // Interleaved samples in -1..1; every channel counts.
    void add(const float *samples, qint64 frames, int channels)
    {
        while (frames > 0) {
            const qint64 take = std::min(frames, m_span - m_inRun);
            const qint64 count = take * channels;
            m_loudest = std::max(m_loudest, loudestOf(samples, count));
            samples += count;
            m_inRun += take;
            m_frames += take;
            frames -= take;
            if (m_inRun == m_span)
                closeRun();
        }
    }

    qint64 frames() const { return m_frames; }

    // The normalised slices of everything added, as fromWav cuts them; each takes the runs
    // it overlaps, so no peak falls between two slices. Ends the fold.
    QList<float> finish(int resolution)
    {
        if (m_inRun > 0)
            closeRun();
        const qint64 total = m_frames;
        const int count = int(std::min<qint64>(std::max(1, resolution), total));
        QList<float> peaks(count, 0.0f);
        for (int slice = 0; slice < count; ++slice) {
            const qint64 from = total * slice / count;
            const qint64 to = total * (slice + 1) / count;
            const auto first = m_runs.begin() + from / m_span;
            const auto last = m_runs.begin() + (to - 1) / m_span;
            peaks[slice] = *std::max_element(first, last + 1);
        }
        normalise(peaks);
        return peaks;
    }

private:
    void closeRun()
    {
        m_runs.push_back(m_loudest);
        m_loudest = 0;
        m_inRun = 0;
        if (m_runs.size() < m_capacity)
            return;
        for (std::size_t i = 0; i < m_runs.size() / 2; ++i)
            m_runs[i] = std::max(m_runs[2 * i], m_runs[2 * i + 1]);
        m_runs.resize(m_runs.size() / 2);
        m_span *= 2;
    }

    std::size_t m_capacity; // even, so that a full list halves exactly
    std::vector<float> m_runs;
    qint64 m_span = 1;
    qint64 m_inRun = 0;
    float m_loudest = 0;
    qint64 m_frames = 0;
};

// libsndfile reads the bytes where they are, through these callbacks, instead of a copy.
struct MemoryFile
{
    const QByteArray &bytes;
    sf_count_t position = 0;
};

sf_count_t memoryLength(void *user)
{
    return static_cast<MemoryFile *>(user)->bytes.size();
}

sf_count_t memorySeek(sf_count_t offset, int whence, void *user)
{
    auto *file = static_cast<MemoryFile *>(user);
    const sf_count_t base = whence == SEEK_CUR   ? file->position
                            : whence == SEEK_END ? file->bytes.size()
                                                 : 0;
    if (base + offset < 0)
        return -1;
    file->position = base + offset;
    return file->position;
}

sf_count_t memoryRead(void *data, sf_count_t count, void *user)
{
    auto *file = static_cast<MemoryFile *>(user);
    const sf_count_t available = std::max<sf_count_t>(0, file->bytes.size() - file->position);
    const sf_count_t taken = std::clamp<sf_count_t>(count, 0, available);
    if (taken > 0)
        std::memcpy(data, file->bytes.constData() + file->position, std::size_t(taken));
    file->position += taken;
    return taken;
}

sf_count_t memoryTell(void *user)
{
    return static_cast<MemoryFile *>(user)->position;
}

struct SndFileCloser
{
    void operator()(SNDFILE *file) const { sf_close(file); }
};

// Samples per read: a cancel is seen within a fraction of a millisecond of decoding, and the
// block stays small whatever the channel count.
constexpr int BlockSamples = 16384;

enum class Outcome { Decoded, Unreadable, Cancelled };

struct Reading
{
    Outcome outcome = Outcome::Unreadable;
    std::optional<Waveform> waveform;
};

Reading readSoundFile(const QByteArray &bytes, int resolution, const std::atomic_bool *cancel)
{
    MemoryFile memory{bytes};
    SF_VIRTUAL_IO io{memoryLength, memorySeek, memoryRead, nullptr, memoryTell};
    SF_INFO info{};
    const std::unique_ptr<SNDFILE, SndFileCloser> file(
        sf_open_virtual(&io, SFM_READ, &info, &memory));
    if (!file || info.channels < 1 || info.samplerate < 1)
        return {};
    const sf_count_t blockFrames = std::max(1, BlockSamples / info.channels);
    std::vector<float> block(std::size_t(blockFrames) * std::size_t(info.channels));
    PeakFold fold(resolution);
    for (;;) {
        if (cancel && cancel->load(std::memory_order_relaxed))
            return {Outcome::Cancelled, {}};
        const sf_count_t frames = sf_readf_float(file.get(), block.data(), blockFrames);
        if (frames <= 0)
            break;
        fold.add(block.data(), frames, info.channels);
    }
    // A stream damaged part-way keeps what came before the damage, as a WAV cut short does;
    // one with nothing decodable may still be something Qt Multimedia reads.
    if (fold.frames() == 0)
        return {};
    Waveform waveform;
    waveform.sampleRate = info.samplerate;
    waveform.duration = double(fold.frames()) / info.samplerate;
    waveform.peaks = fold.finish(resolution);
    return {Outcome::Decoded, std::move(waveform)};
}

// Qt Multimedia's decoder for what libsndfile cannot open. Its buffers arrive on this thread;
// each is folded at once, a short typed loop, so memory stays small whatever the length.
QCoro::Task<std::optional<Waveform>> decodeWithQt(QByteArray bytes, int resolution,
                                                  std::shared_ptr<std::atomic_bool> cancel)
{
    QBuffer source(&bytes);
    source.open(QIODevice::ReadOnly);
    QAudioDecoder decoder;
    QAudioFormat mono;
    mono.setChannelCount(1);
    mono.setSampleFormat(QAudioFormat::Float);
    decoder.setAudioFormat(mono);
    decoder.setSourceDevice(&source);
    PeakFold fold(resolution);
    std::vector<float> converted;
    int sampleRate = 0;
    bool failed = false;
    QObject::connect(&decoder, &QAudioDecoder::bufferReady, &decoder, [&] {
        if (cancel->load()) {
            failed = true;
            Q_EMIT decoder.finished();
            return;
        }
        const QAudioBuffer buffer = decoder.read();
        const QAudioFormat format = buffer.format();
        sampleRate = format.sampleRate();
        const int channels = std::max(1, format.channelCount());
        const qsizetype frames = buffer.frameCount();
        if (format.sampleFormat() == QAudioFormat::Float) {
            fold.add(buffer.constData<float>(), frames, channels);
            return;
        }
        converted.resize(std::size_t(frames * channels));
        const char *data = buffer.constData<char>();
        const int step = format.bytesPerSample();
        for (std::size_t i = 0; i < converted.size(); ++i)
            converted[i] = format.normalizedSampleValue(data + qsizetype(i) * step);
        fold.add(converted.data(), frames, channels);
    });
    // A decoder error ends the wait like the end of the stream does.
    QObject::connect(&decoder, qOverload<QAudioDecoder::Error>(&QAudioDecoder::error), &decoder,
                     [&] {
                         failed = true;
                         Q_EMIT decoder.finished();
                     });
    // The media pipeline can sit on bytes it cannot make sense of without an error or an
    // end: ten seconds without a buffer is taken as a failure, so the page never waits on it.
    QTimer quiet;
    quiet.setSingleShot(true);
    quiet.setInterval(std::chrono::seconds(10));
    QObject::connect(&quiet, &QTimer::timeout, &decoder, [&] {
        failed = true;
        Q_EMIT decoder.finished();
    });
    QObject::connect(&decoder, &QAudioDecoder::bufferReady, &quiet, qOverload<>(&QTimer::start));
    quiet.start();
    decoder.start();
    const auto finished =
        co_await qCoro(&decoder, &QAudioDecoder::finished, std::chrono::seconds(120));
    decoder.stop();
    if (!finished || failed || fold.frames() == 0 || sampleRate <= 0)
        co_return std::nullopt;
    Waveform waveform;
    waveform.sampleRate = sampleRate;
    waveform.duration = double(fold.frames()) / sampleRate;
    waveform.peaks = fold.finish(resolution);
    co_return waveform;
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
    PeakFold fold(resolution);
    fold.add(samples.constData(), samples.size(), 1);
    Waveform waveform;
    waveform.sampleRate = sampleRate;
    waveform.duration = sampleRate > 0 ? double(samples.size()) / sampleRate : 0;
    waveform.peaks = fold.finish(resolution);
    return waveform;
}

std::optional<Waveform> fromAudioFile(const QByteArray &bytes, int resolution,
                                      const std::atomic_bool *cancel)
{
    return readSoundFile(bytes, resolution, cancel).waveform;
}

QCoro::Task<std::optional<Waveform>> decode(QByteArray bytes, int resolution,
                                            std::shared_ptr<std::atomic_bool> cancel)
{
    if (!cancel)
        cancel = std::make_shared<std::atomic_bool>(false);
    // The worker holds its own share of the bytes and of the flag, so it may outlive this
    // frame and whoever awaits it; it only stops sooner when told.
    QFuture<Reading> future = QtConcurrent::run([bytes, resolution, cancel]() -> Reading {
        if (bytes.startsWith("RIFF")) {
            if (std::optional<Waveform> wav = fromWav(bytes, resolution))
                return {Outcome::Decoded, std::move(wav)};
        }
        return readSoundFile(bytes, resolution, cancel.get());
    });
    Reading reading = co_await future;
    if (reading.outcome != Outcome::Unreadable || cancel->load())
        co_return reading.waveform;
    co_return co_await decodeWithQt(std::move(bytes), resolution, std::move(cancel));
}

} // namespace WaveformPeaks
