#include "audioexport.h"

#include <QCoro/QCoroFuture>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QSaveFile>
#include <QScopeGuard>
#include <QtConcurrent/QtConcurrentRun>
#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <numbers>
#include <numeric>

namespace {

constexpr std::array<AudioFormatInfo, 5> Formats{{
    {AudioFormat::Wav, u"wav", u"wav", u"WAV"},
    {AudioFormat::Flac, u"flac", u"flac", u"FLAC"},
    {AudioFormat::OggVorbis, u"ogg", u"ogg", u"Ogg Vorbis"},
    {AudioFormat::Opus, u"opus", u"opus", u"Opus"},
    {AudioFormat::Mp3, u"mp3", u"mp3", u"MP3"},
}};

constexpr std::array<int, 5> OpusRates{8000, 12000, 16000, 24000, 48000};
constexpr std::array<int, 9> MpegRates{8000,  11025, 12000, 16000, 22050,
                                       24000, 32000, 44100, 48000};

const QString Software = QStringLiteral("Tavro Speech");

// Frames per read: small enough for a responsive cancel and progress, large enough that the
// per-call overhead of libsndfile does not show.
constexpr sf_count_t ChunkFrames = 4096;

template <std::size_t N> int nearestRateUp(const std::array<int, N> &rates, int rate)
{
    const auto at = std::lower_bound(rates.begin(), rates.end(), rate);
    return at == rates.end() ? rates.back() : *at;
}

// libsndfile reads and writes through QIODevice so that paths are Qt's (Unicode on every
// platform) and the target can be a QSaveFile.
sf_count_t deviceLength(void *device)
{
    return static_cast<QIODevice *>(device)->size();
}

sf_count_t deviceSeek(sf_count_t offset, int whence, void *user)
{
    auto *device = static_cast<QIODevice *>(user);
    const qint64 base = whence == SEEK_CUR   ? device->pos()
                        : whence == SEEK_END ? device->size()
                                             : 0;
    if (!device->seek(base + offset))
        return -1;
    return device->pos();
}

sf_count_t deviceRead(void *data, sf_count_t count, void *device)
{
    const qint64 read = static_cast<QIODevice *>(device)->read(static_cast<char *>(data), count);
    return std::max<qint64>(read, 0);
}

sf_count_t deviceWrite(const void *data, sf_count_t count, void *device)
{
    const qint64 written =
        static_cast<QIODevice *>(device)->write(static_cast<const char *>(data), count);
    return std::max<qint64>(written, 0);
}

sf_count_t deviceTell(void *device)
{
    return static_cast<QIODevice *>(device)->pos();
}

struct SndFileCloser
{
    void operator()(SNDFILE *file) const { sf_close(file); }
};
using SndFile = std::unique_ptr<SNDFILE, SndFileCloser>;

SndFile openDevice(QIODevice &device, int mode, SF_INFO &info)
{
    SF_VIRTUAL_IO io{deviceLength, deviceSeek, deviceRead, deviceWrite, deviceTell};
    return SndFile(sf_open_virtual(&io, mode, &info, &device));
}

QString errorText(SNDFILE *file)
{
    return QString::fromUtf8(sf_strerror(file));
}

bool isIntegerPcm(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
        return true;
    default:
        return false;
    }
}

// WAV and FLAC keep the source's resolution where they can; anything else (a lossy or
// companded source) becomes 16-bit, which is what the engine produces anyway.
int targetFormat(AudioFormat format, int sourceFormat)
{
    const int sub = sourceFormat & SF_FORMAT_SUBMASK;
    switch (format) {
    case AudioFormat::Wav:
        switch (sub) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            return SF_FORMAT_WAV | SF_FORMAT_PCM_U8;
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE:
            return SF_FORMAT_WAV | sub;
        default:
            return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        }
    case AudioFormat::Flac:
        switch (sub) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            return SF_FORMAT_FLAC | SF_FORMAT_PCM_S8;
        case SF_FORMAT_PCM_24:
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT:
        case SF_FORMAT_DOUBLE:
            return SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
        default:
            return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
        }
    case AudioFormat::OggVorbis:
        return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    case AudioFormat::Opus:
        return SF_FORMAT_OGG | SF_FORMAT_OPUS;
    case AudioFormat::Mp3:
        return SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    }
    return 0;
}

bool sameFile(const QString &source, const QString &target)
{
    // equivalent() also sees through symbolic and hard links; a target that does not exist
    // yet is an error there, and not the source.
    std::error_code error;
    return std::filesystem::equivalent(QFileInfo(source).filesystemFilePath(),
                                       QFileInfo(target).filesystemFilePath(), error);
}

AudioExportResult failure(AudioExportError error, QString detail)
{
    return {error, std::move(detail)};
}

// Copies every frame from in to out, resampling when the rates differ. T is int for a
// lossless PCM-to-PCM copy (libsndfile's float path would rescale by 32767/32768) and float
// otherwise.
template <typename T>
AudioExportResult copyFrames(SNDFILE *in, const SF_INFO &inInfo, SNDFILE *out, int outRate,
                             const AudioExportProgress &progress)
{
    const auto read = [in](T *data, sf_count_t frames) {
        if constexpr (std::is_same_v<T, int>)
            return sf_readf_int(in, data, frames);
        else
            return sf_readf_float(in, data, frames);
    };
    const auto write = [out](const T *data, sf_count_t frames) {
        if constexpr (std::is_same_v<T, int>)
            return sf_writef_int(out, data, frames);
        else
            return sf_writef_float(out, data, frames);
    };
    const auto writeAll = [&](const std::vector<T> &samples) {
        const sf_count_t frames = sf_count_t(samples.size()) / inInfo.channels;
        return frames == 0 || write(samples.data(), frames) == frames;
    };
    // Lossy sources (MP3 above all) may announce a length they do not quite deliver; the
    // fraction stays below 1 until the end instead of overshooting.
    const sf_count_t total = inInfo.frames > 0 && inInfo.frames < SF_COUNT_MAX ? inInfo.frames : 0;
    const auto report = [&](sf_count_t done, bool finished) {
        double fraction = finished ? 1.0 : 0.0;
        if (!finished && total > 0)
            fraction = std::min(0.999, double(done) / double(total));
        return !progress || progress(fraction);
    };

    // Only the float path resamples: the integer one is chosen for equal rates alone.
    std::optional<AudioResampler> resampler;
    if constexpr (std::is_same_v<T, float>) {
        if (outRate != inInfo.samplerate)
            resampler.emplace(inInfo.channels, inInfo.samplerate, outRate);
    }

    std::vector<T> buffer(std::size_t(ChunkFrames * inInfo.channels));
    std::vector<T> resampled;
    sf_count_t done = 0;
    if (!report(0, false))
        return failure(AudioExportError::Cancelled, {});
    for (;;) {
        const sf_count_t frames = read(buffer.data(), ChunkFrames);
        if (frames <= 0) {
            if (sf_error(in) != SF_ERR_NO_ERROR)
                return failure(AudioExportError::SourceUnreadable, errorText(in));
            break;
        }
        done += frames;
        bool written = false;
        if constexpr (std::is_same_v<T, float>) {
            if (resampler) {
                resampled.clear();
                resampler->push(buffer.data(), frames, resampled);
                written = writeAll(resampled);
            }
        }
        if (!resampler)
            written = write(buffer.data(), frames) == frames;
        if (!written)
            return failure(AudioExportError::TargetUnwritable, errorText(out));
        if (!report(done, false))
            return failure(AudioExportError::Cancelled, {});
    }
    if constexpr (std::is_same_v<T, float>) {
        if (resampler) {
            resampled.clear();
            resampler->finish(resampled);
            if (!writeAll(resampled))
                return failure(AudioExportError::TargetUnwritable, errorText(out));
        }
    }
    if (!report(done, true))
        return failure(AudioExportError::Cancelled, {});
    return {};
}

AudioExportResult exportChecked(const QString &source, const QString &target, AudioFormat format,
                                const AudioExportProgress &progress, const QString &title)
{
    QFile sourceFile(source);
    if (!sourceFile.open(QIODevice::ReadOnly))
        return failure(AudioExportError::SourceUnreadable, sourceFile.errorString());
    SF_INFO inInfo{};
    const SndFile in = openDevice(sourceFile, SFM_READ, inInfo);
    if (!in)
        return failure(AudioExportError::SourceUnreadable, errorText(nullptr));
    if (inInfo.channels < 1 || inInfo.samplerate < 1)
        return failure(AudioExportError::SourceUnreadable, QStringLiteral("no audio"));
    if (sameFile(source, target))
        return failure(AudioExportError::TargetUnwritable, QStringLiteral("target is the source"));

    SF_INFO outInfo{};
    outInfo.samplerate = audioExportSampleRate(format, inInfo.samplerate);
    outInfo.channels = inInfo.channels;
    outInfo.format = targetFormat(format, inInfo.format);
    if (!sf_format_check(&outInfo))
        return failure(AudioExportError::FormatUnsupported, QStringLiteral("format check failed"));

    // Declared before the SNDFILE so that libsndfile has flushed into it before it commits
    // or, on any early return, discards its temporary file.
    QSaveFile targetFile(target);
    if (!targetFile.open(QIODevice::WriteOnly))
        return failure(AudioExportError::TargetUnwritable, targetFile.errorString());
    SndFile out = openDevice(targetFile, SFM_WRITE, outInfo);
    if (!out) {
        // The device is open and writable, so what libsndfile refuses here is the format
        // (a channel count or rate its encoder does not take).
        return failure(AudioExportError::FormatUnsupported, errorText(nullptr));
    }
    // Not every container carries these; a refusal changes nothing about the audio.
    const QByteArray titleUtf8 = title.toUtf8();
    const QByteArray softwareUtf8 = Software.toUtf8();
    sf_set_string(out.get(), SF_STR_TITLE, titleUtf8.constData());
    sf_set_string(out.get(), SF_STR_SOFTWARE, softwareUtf8.constData());
    // A resampled or float signal can overshoot full scale a little; without clipping the
    // integer formats would wrap it into loud clicks.
    sf_command(out.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);

    const bool lossless = outInfo.samplerate == inInfo.samplerate && isIntegerPcm(inInfo.format) &&
                          isIntegerPcm(outInfo.format);
    AudioExportResult result =
        lossless ? copyFrames<int>(in.get(), inInfo, out.get(), outInfo.samplerate, progress)
                 : copyFrames<float>(in.get(), inInfo, out.get(), outInfo.samplerate, progress);
    if (!result.ok())
        return result;
    // Encoders flush their last blocks and headers get their final sizes only here.
    const int closed = sf_close(out.release());
    if (closed != SF_ERR_NO_ERROR)
        return failure(AudioExportError::Failed, QString::fromUtf8(sf_error_number(closed)));
    if (!targetFile.commit())
        return failure(AudioExportError::TargetUnwritable, targetFile.errorString());
    return {};
}

// Hands progress from the worker to the caller's thread. The context object lives on the
// caller's thread; the worker posts to it only under the mutex, and detach() clears it
// under the same mutex before it goes, so no post can reach a deleted object (Qt drops the
// posted events of an object it deletes).
struct ProgressRelay
{
    std::mutex mutex;
    QObject *context = nullptr;
    std::function<void(double)> onProgress;
    std::atomic_bool abandoned = false;

    void post(const std::shared_ptr<ProgressRelay> &self, double fraction)
    {
        const std::lock_guard lock(mutex);
        if (!context)
            return;
        QMetaObject::invokeMethod(
            context, [self, fraction] { self->onProgress(fraction); }, Qt::QueuedConnection);
    }
    void detach()
    {
        const std::lock_guard lock(mutex);
        context = nullptr;
        abandoned = true;
    }
};

} // namespace

std::span<const AudioFormatInfo> audioFormats()
{
    return Formats;
}

const AudioFormatInfo &audioFormatInfo(AudioFormat format)
{
    return *std::find_if(Formats.begin(), Formats.end(),
                         [format](const AudioFormatInfo &info) { return info.format == format; });
}

std::optional<AudioFormat> audioFormatFromId(QStringView id)
{
    for (const AudioFormatInfo &info : Formats) {
        if (info.id == id)
            return info.format;
    }
    return std::nullopt;
}

int audioExportSampleRate(AudioFormat format, int sourceRate)
{
    switch (format) {
    case AudioFormat::Opus:
        return nearestRateUp(OpusRates, sourceRate);
    case AudioFormat::Mp3:
        return nearestRateUp(MpegRates, sourceRate);
    default:
        return sourceRate;
    }
}

AudioExportResult exportAudioFile(const QString &source, const QString &target, AudioFormat format,
                                  const AudioExportProgress &progress, QString title)
{
    if (title.isEmpty())
        title = QFileInfo(target).completeBaseName();
    try {
        return exportChecked(source, target, format, progress, title);
    } catch (const std::exception &error) {
        return failure(AudioExportError::Failed, QString::fromUtf8(error.what()));
    }
}

QCoro::Task<AudioExportResult> exportAudio(QString source, QString target, AudioFormat format,
                                           std::function<void(double)> onProgress,
                                           std::shared_ptr<std::atomic_bool> cancel, QString title)
{
    QObject context;
    auto relay = std::make_shared<ProgressRelay>();
    relay->context = &context;
    relay->onProgress = std::move(onProgress);
    // However this frame ends, the relay is cleared before the context goes.
    const auto detach = qScopeGuard([&relay] { relay->detach(); });

    QFuture<AudioExportResult> future = QtConcurrent::run([=] {
        int lastPercent = -1;
        const auto progress = [&](double fraction) {
            const int percent = int(fraction * 100);
            if (relay->onProgress && percent != lastPercent) {
                lastPercent = percent;
                relay->post(relay, fraction);
            }
            return !relay->abandoned && !(cancel && cancel->load());
        };
        return exportAudioFile(source, target, format, progress, title);
    });
    co_return co_await future;
}

// Kaiser-windowed sinc: a plain interpolator (linear, cubic) lets the images of a 22 kHz
// voice through as audible hiss and dulls the top octave, while a windowed sinc of 32 zero
// crossings a side keeps the passband flat to about 0.84 of the lower Nyquist frequency and
// the stopband near -80 dB from just below it. The kernel is tabulated once; for the usual
// rate pairs (22050 to 24000 Hz has 160 phases) the weights of every phase are too, so an
// output sample costs 64 multiply-adds.
namespace {
constexpr int ZeroCrossings = 32;
constexpr int TableSteps = 512; // table points per zero crossing
constexpr double KaiserBeta = 8.0;
constexpr double Rolloff = 0.91; // cutoff as a fraction of the lower Nyquist frequency
// Rate pairs with more phases than this (coprime odd rates) compute weights per sample.
constexpr qint64 MaxPhaseWeights = qint64(1) << 20;

double besselI0(double x)
{
    double sum = 1, term = 1;
    for (int k = 1; k < 50 && term > sum * 1e-12; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
    }
    return sum;
}
} // namespace

AudioResampler::AudioResampler(int channels, int inRate, int outRate)
    : m_channels(std::max(1, channels))
{
    const int divisor = std::gcd(inRate, outRate);
    m_inStep = inRate / divisor;
    m_outStep = outRate / divisor;
    m_cutoff = std::min(1.0, double(outRate) / inRate) * Rolloff;
    m_halfTaps = int(std::ceil(ZeroCrossings / m_cutoff));

    m_kernel.resize(std::size_t(ZeroCrossings * TableSteps + 2), 0.0f);
    const double norm = besselI0(KaiserBeta);
    for (int i = 0; i <= ZeroCrossings * TableSteps; ++i) {
        const double u = double(i) / TableSteps;
        const double r = u / ZeroCrossings;
        const double window = besselI0(KaiserBeta * std::sqrt(std::max(0.0, 1 - r * r))) / norm;
        const double sinc = i == 0 ? 1.0 : std::sin(std::numbers::pi * u) / (std::numbers::pi * u);
        m_kernel[std::size_t(i)] = float(sinc * window * m_cutoff);
    }
    const qint64 taps = 2 * qint64(m_halfTaps);
    if (m_outStep * taps <= MaxPhaseWeights) {
        m_phases.resize(std::size_t(m_outStep * taps));
        for (qint64 phase = 0; phase < m_outStep; ++phase)
            computeWeights(phase, m_phases.data() + phase * taps);
    } else {
        m_weights.resize(std::size_t(taps));
    }
    // Zeros before the first frame, so the first outputs see a full kernel.
    m_historyStart = -m_halfTaps;
    m_history.assign(std::size_t(m_halfTaps) * m_channels, 0.0f);
}

void AudioResampler::computeWeights(qint64 phase, float *weights) const
{
    const double offset = double(phase) / double(m_outStep);
    const double scale = m_cutoff * TableSteps;
    const std::size_t lastCell = m_kernel.size() - 2;
    for (int tap = 0; tap < 2 * m_halfTaps; ++tap) {
        // Tap 0 is the input frame m_halfTaps - 1 before the output position's frame.
        const double at = std::abs(double(tap - m_halfTaps + 1) - offset) * scale;
        const auto cell = std::size_t(at);
        if (cell > lastCell) {
            weights[tap] = 0;
            continue;
        }
        const float fraction = float(at - double(cell));
        weights[tap] = m_kernel[cell] + fraction * (m_kernel[cell + 1] - m_kernel[cell]);
    }
}

void AudioResampler::push(const float *frames, qint64 count, std::vector<float> &out)
{
    m_history.insert(m_history.end(), frames, frames + count * m_channels);
    m_inputFrames += count;
    produce(std::numeric_limits<qint64>::max(), out);
}

void AudioResampler::finish(std::vector<float> &out)
{
    // Zeros after the last frame let the tail's outputs see a full kernel too.
    m_history.resize(m_history.size() + std::size_t(m_halfTaps + 1) * m_channels, 0.0f);
    const qint64 total = (m_inputFrames * m_outStep + m_inStep / 2) / m_inStep;
    produce(total, out);
}

void AudioResampler::produce(qint64 limit, std::vector<float> &out)
{
    const qint64 available = m_historyStart + qint64(m_history.size()) / m_channels;
    const int taps = 2 * m_halfTaps;
    while (m_outputFrames < limit) {
        const qint64 position = m_outputFrames * m_inStep;
        const qint64 index = position / m_outStep;
        if (index + m_halfTaps >= available)
            break;
        const qint64 phase = position % m_outStep;
        const float *weights = m_weights.data();
        if (m_phases.empty())
            computeWeights(phase, m_weights.data());
        else
            weights = m_phases.data() + phase * taps;
        const float *input =
            m_history.data() + (index - m_halfTaps + 1 - m_historyStart) * m_channels;
        for (int channel = 0; channel < m_channels; ++channel) {
            float sum = 0;
            for (int tap = 0; tap < taps; ++tap)
                sum += weights[tap] * input[tap * m_channels + channel];
            out.push_back(sum);
        }
        ++m_outputFrames;
    }
    // Keep only what the next output still reaches back to.
    const qint64 nextFirst = (m_outputFrames * m_inStep) / m_outStep - m_halfTaps + 1;
    const qint64 drop = std::min(nextFirst - m_historyStart, available - m_historyStart);
    if (drop > 0) {
        m_history.erase(m_history.begin(), m_history.begin() + drop * m_channels);
        m_historyStart += drop;
    }
}
