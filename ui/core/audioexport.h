#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringView>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

// Exporting a generated clip to another audio file format through libsndfile. The source is
// anything libsndfile reads (the engine's 16-bit PCM WAV, FLAC, Ogg, MP3); it is opened
// read-only and never touched. The target is written to a temporary file in its own folder
// and only a complete file replaces it, so a failed or cancelled export leaves the folder as
// it was.

enum class AudioFormat { Wav, Flac, OggVorbis, Opus, Mp3 };

struct AudioFormatInfo
{
    AudioFormat format;
    QStringView id;        // stable, for settings: "wav", "flac", "ogg", "opus", "mp3"
    QStringView extension; // without the dot
    QStringView label;     // the format's own name, the same in every language
};

// In the order the formats are offered.
std::span<const AudioFormatInfo> audioFormats();
const AudioFormatInfo &audioFormatInfo(AudioFormat format);
std::optional<AudioFormat> audioFormatFromId(QStringView id);

// The rate a source of sourceRate is written at: the same rate where the format takes it.
// Opus only takes 8, 12, 16, 24 and 48 kHz and MPEG audio the nine MPEG-1/2/2.5 rates; any
// other rate goes up to the next one the format takes (down to 48 kHz above that), so the
// source's band is kept whole.
int audioExportSampleRate(AudioFormat format, int sourceRate);

enum class AudioExportError {
    None,
    SourceUnreadable,
    // Also the answer when the target is the source itself (same path, a link to it): the
    // export would have to replace the file it reads.
    TargetUnwritable,
    FormatUnsupported, // the format cannot take the source (too many channels, say)
    Cancelled,
    Failed,
};

struct AudioExportResult
{
    AudioExportError error = AudioExportError::None;
    QString detail; // libsndfile's or the file system's words, for the log only

    bool ok() const { return error == AudioExportError::None; }
};

// Told the fraction done (0 to 1) now and then; answering false cancels the export.
using AudioExportProgress = std::function<bool(double fraction)>;

// Does the whole export on the calling thread: meant for a worker. title defaults to the
// target's base name and goes into the formats that carry one.
AudioExportResult exportAudioFile(const QString &source, const QString &target, AudioFormat format,
                                  const AudioExportProgress &progress = {}, QString title = {});

// The same on a worker thread. onProgress is called on the calling thread (queued), at most
// once per percent; setting *cancel ends the export with Cancelled soon after.
QCoro::Task<AudioExportResult> exportAudio(QString source, QString target, AudioFormat format,
                                           std::function<void(double)> onProgress = {},
                                           std::shared_ptr<std::atomic_bool> cancel = {},
                                           QString title = {});

// A streaming sample-rate converter for interleaved float frames: a Kaiser-windowed sinc,
// band-limited below the lower of the two Nyquist frequencies. Output frame n is taken at
// the exact input position n * inRate / outRate (integer arithmetic), so long clips do not
// drift.
class AudioResampler
{
public:
    AudioResampler(int channels, int inRate, int outRate);

    // Appends to out the output frames that the input so far determines.
    void push(const float *frames, qint64 count, std::vector<float> &out);
    // Appends the remaining frames: the output then holds round(input * outRate / inRate).
    void finish(std::vector<float> &out);

private:
    void produce(qint64 limit, std::vector<float> &out);
    // The 2 * m_halfTaps weights for an output at phase / m_outStep past an input frame.
    void computeWeights(qint64 phase, float *weights) const;

    int m_channels;
    qint64 m_inStep;              // inRate / gcd
    qint64 m_outStep;             // outRate / gcd
    double m_cutoff;              // relative to the input's Nyquist frequency
    int m_halfTaps;               // input frames each side of an output position
    std::vector<float> m_kernel;  // the kernel's right half, TableSteps points per zero crossing
    std::vector<float> m_phases;  // the weights of every phase, when that table is small enough
    std::vector<float> m_weights; // scratch for the weights of one output otherwise
    std::vector<float> m_history; // interleaved, m_historyStart is the first frame's index
    qint64 m_historyStart;
    qint64 m_inputFrames = 0;
    qint64 m_outputFrames = 0;
};
