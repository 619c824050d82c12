/*
 * Tests audio export end to end. initTestCase writes a three-second mono 16-bit WAV of two tones,
 * makes it read-only and records its SHA-256, and every test exports or resamples from that
 * source. The helpers decode the results with libsndfile and score them against the ideal signal
 * by correlation and level, so a check fails on silence, noise, a time shift or a wrong gain, and
 * not only on a missing file. init clears the folder down to the source before each test, and
 * cleanup compares the source's digest after each one. Because of this, a test can count folder
 * entries to prove that no stray or temporary file was left behind.
 */
#include "audioexport.h"
#include "awaittask.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <sndfile.h>

#include <cmath>
#include <numbers>

// Registering these types lets them be QFETCH columns in the data-driven tests and be printed by
// QCOMPARE on failure.
Q_DECLARE_METATYPE(AudioFormat)
Q_DECLARE_METATYPE(AudioExportError)

namespace {

constexpr int SourceRate = 22050;
// 66150 frames at 22050 Hz; every expected frame count below is derived from this.
constexpr int SourceFrames = 3 * SourceRate;

// Two tones, one low and one near the top of a voice's band, so that a dulled or aliased
// conversion shows as well as a silent or garbled one.
double signalAt(double seconds)
{
    // The peaks add up to at most 0.5, so scaling by 32767 in initTestCase stays well inside the
    // 16-bit range and never clips.
    return 0.3 * std::sin(2 * std::numbers::pi * 330 * seconds) +
           0.2 * std::sin(2 * std::numbers::pi * 2500 * seconds);
}

// One decoded file: libsndfile's header info, all samples as floats, and the title and software
// string tags.
struct Audio
{
    SF_INFO info{};
    std::vector<float> samples; // interleaved, as many frames as decoding gave
    QString title;
    QString software;
    // Zero channels gives 0 frames instead of a division by zero, for example while info is still
    // blank.
    qint64 frames() const { return info.channels ? qint64(samples.size()) / info.channels : 0; }
};

std::optional<Audio> readAudio(const QString &path)
{
    Audio audio;
    // sf_open fills audio.info (rate, channels, format); a file that is missing or not audio
    // yields null and therefore nullopt.
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &audio.info);
    if (!file)
        return std::nullopt;
    audio.title = QString::fromUtf8(sf_get_string(file, SF_STR_TITLE));
    audio.software = QString::fromUtf8(sf_get_string(file, SF_STR_SOFTWARE));
    // Room for 4096 frames of every channel. Only read × channels values from each chunk are
    // appended, so a short last chunk adds no leftover samples from the previous read.
    std::vector<float> chunk(std::size_t(4096 * audio.info.channels));
    sf_count_t read;
    while ((read = sf_readf_float(file, chunk.data(), 4096)) > 0)
        audio.samples.insert(audio.samples.end(), chunk.begin(),
                             chunk.begin() + read * audio.info.channels);
    sf_close(file);
    return audio;
}

bool writeAudio(const QString &path, int rate, int channels, const std::vector<short> &samples)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    // The same 16-bit PCM WAV layout that the bit-exact tests compare the lossless exports
    // against.
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open(QFile::encodeName(path).constData(), SFM_WRITE, &info);
    if (!file)
        return false;
    // The samples must hold whole frames; for example, 3000 values with 3 channels are 1000
    // frames.
    const sf_count_t frames = sf_count_t(samples.size()) / channels;
    const bool ok = sf_writef_short(file, samples.data(), frames) == frames;
    // sf_close runs even after a short write so the handle is released; success needs both a full
    // write and a clean close.
    return sf_close(file) == 0 && ok;
}

// Returns an empty array when the file cannot be opened, so a comparison with a real digest then
// fails.
QByteArray digest(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result();
}

// Pearson correlation of the decoded signal with the ideal one at its rate, and the ratio
// of their RMS levels: both near 1 for a faithful copy, near 0 for silence or noise, and the
// correlation also falls when the decoded signal is shifted in time.
struct Likeness
{
    double correlation = 0;
    double level = 0;
};

// Index i is used both as a sample and as a frame, which only holds for mono; every export checked
// here is verified as one channel first. The ideal signal is evaluated at the file's own rate, so
// a 24000 Hz Opus file is judged against the tones sampled at 24000 Hz. Correlation is
// Σxy/√(Σxx·Σyy). Level is √(Σxx/Σyy), which is the RMS ratio because both sums run over the same
// frames.
Likeness likeness(const Audio &audio)
{
    double sxy = 0, sxx = 0, syy = 0;
    const qint64 frames = audio.frames();
    for (qint64 i = 0; i < frames; ++i) {
        const double x = audio.samples[std::size_t(i)];
        const double y = signalAt(double(i) / audio.info.samplerate);
        sxy += x * y;
        sxx += x * x;
        syy += y * y;
    }
    // A silent or empty decode returns {0, 0}, which fails both thresholds instead of dividing by
    // zero.
    if (sxx == 0 || syy == 0)
        return {};
    return {sxy / std::sqrt(sxx * syy), std::sqrt(sxx / syy)};
}

// Hidden and system entries are listed too, so a hidden temporary file left by an export still
// counts.
QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

} // namespace

class AudioExportTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_source;
    // Taken after the permission change and compared in cleanup after every test.
    QByteArray m_sourceDigest;

    QString path(const QString &name) const { return m_dir.filePath(name); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        std::vector<short> samples(SourceFrames);
        for (int i = 0; i < SourceFrames; ++i)
            samples[std::size_t(i)] = short(std::lround(signalAt(double(i) / SourceRate) * 32767));
        m_source = path(QStringLiteral("source.wav"));
        QVERIFY(writeAudio(m_source, SourceRate, 1, samples));
        // Read-only on disk as well: the export must not need more.
        QVERIFY(QFile::setPermissions(m_source, QFileDevice::ReadOwner | QFileDevice::ReadUser));
        m_sourceDigest = digest(m_source);
    }

    void init()
    {
        // Each test starts with the source alone in the folder.
        for (const QString &name : entries(m_dir.path())) {
            // Everything except the source is removed, including links and folders made by earlier
            // tests.
            const QFileInfo entry(path(name));
            if (name == u"source.wav")
                continue;
            // A link is removed as a file, so a link to the source deletes the link and not the
            // source.
            if (entry.isDir() && !entry.isSymLink()) {
                // A folder left read-only by unwritableTarget gets owner write and search back;
                // otherwise its contents could not be deleted.
                QFile::setPermissions(path(name), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ExeOwner);
                QVERIFY(QDir(path(name)).removeRecursively());
            } else {
                QVERIFY(QFile::remove(path(name)));
            }
        }
    }

    void cleanup() { QCOMPARE(digest(m_source), m_sourceDigest); }

    void formatTable()
    {
        // Exactly five rows, and each row's id and format must lead back to that same row.
        QCOMPARE(audioFormats().size(), std::size_t(5));
        for (const AudioFormatInfo &info : audioFormats()) {
            QCOMPARE(audioFormatFromId(info.id), info.format);
            QCOMPARE(audioFormatInfo(info.format).label, info.label);
        }
        QCOMPARE(audioFormatInfo(AudioFormat::OggVorbis).extension, u"ogg");
        QCOMPARE(audioFormatInfo(AudioFormat::OggVorbis).label, u"Ogg Vorbis");
        QCOMPARE(audioFormatFromId(u"opus"), AudioFormat::Opus);
        // Ids match exactly: an upper-case spelling, a name other than the id, and the empty
        // string all give no format.
        QVERIFY(!audioFormatFromId(u"MP3"));
        QVERIFY(!audioFormatFromId(u"vorbis"));
        QVERIFY(!audioFormatFromId(u""));
    }

    void exportRates_data()
    {
        QTest::addColumn<AudioFormat>("format");
        QTest::addColumn<int>("source");
        QTest::addColumn<int>("expected");
        // WAV takes any rate; Opus and MP3 rows show rates kept, raised to the next allowed rate
        // (22050 becomes 24000 for Opus, 7000 becomes 8000 for MP3) or capped at 48000.
        QTest::newRow("wav keeps any rate") << AudioFormat::Wav << 7000 << 7000;
        QTest::newRow("opus 22050 up to 24000") << AudioFormat::Opus << 22050 << 24000;
        QTest::newRow("opus 44100 up to 48000") << AudioFormat::Opus << 44100 << 48000;
        QTest::newRow("opus 16000 kept") << AudioFormat::Opus << 16000 << 16000;
        QTest::newRow("opus 96000 down to 48000") << AudioFormat::Opus << 96000 << 48000;
        QTest::newRow("mp3 22050 kept") << AudioFormat::Mp3 << 22050 << 22050;
        QTest::newRow("mp3 7000 up to 8000") << AudioFormat::Mp3 << 7000 << 8000;
        QTest::newRow("mp3 96000 down to 48000") << AudioFormat::Mp3 << 96000 << 48000;
    }

    void exportRates()
    {
        QFETCH(AudioFormat, format);
        QFETCH(int, source);
        QFETCH(int, expected);
        QCOMPARE(audioExportSampleRate(format, source), expected);
    }

    void exportsEachFormat_data()
    {
        QTest::addColumn<AudioFormat>("format");
        QTest::addColumn<int>("sfFormat");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("frameTolerance");
        QTest::addColumn<double>("minCorrelation");
        // Frame counts as measured with Debian 12's libsndfile 1.2.0: every format gives
        // back exactly the frames that went in (round(frames * rate / 22050) for resampled
        // Opus), since Opus's pre-skip and the MP3 encoder's delay and padding (kept in its
        // LAME tag) are trimmed on decoding. One codec frame of slack (Opus 20 ms = 480 frames
        // at 24 kHz; an MPEG-2 granule of 576) allows a decoder that trims differently, while
        // a lost or doubled block still fails. Correlations with the ideal signal at zero
        // lag measured 1.0 (WAV, FLAC), 0.9997 (Vorbis), 0.988 (Opus), 0.99994 (MP3); a shift
        // of a single sample drops them to 0.94 or less, silence or noise to about 0.
        QTest::newRow("wav") << AudioFormat::Wav << (SF_FORMAT_WAV | SF_FORMAT_PCM_16) << SourceRate
                             << 0 << 0.9999;
        QTest::newRow("flac") << AudioFormat::Flac << (SF_FORMAT_FLAC | SF_FORMAT_PCM_16)
                              << SourceRate << 0 << 0.9999;
        QTest::newRow("ogg vorbis") << AudioFormat::OggVorbis << (SF_FORMAT_OGG | SF_FORMAT_VORBIS)
                                    << SourceRate << 0 << 0.995;
        QTest::newRow("opus, resampled")
            << AudioFormat::Opus << (SF_FORMAT_OGG | SF_FORMAT_OPUS) << 24000 << 480 << 0.98;
        QTest::newRow("mp3") << AudioFormat::Mp3 << (SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III)
                             << SourceRate << 576 << 0.995;
    }

    // Exports the source to each format, then checks progress reports, the file's header and tags,
    // its frame count and how closely it matches the ideal signal.
    void exportsEachFormat()
    {
        QFETCH(AudioFormat, format);
        QFETCH(int, sfFormat);
        QFETCH(int, rate);
        QFETCH(int, frameTolerance);
        QFETCH(double, minCorrelation);

        const QString target =
            path(QStringLiteral("clip.") + audioFormatInfo(format).extension.toString());
        QList<double> fractions;
        const AudioExportResult result =
            exportAudioFile(m_source, target, format, [&](double fraction) {
                fractions << fraction;
                return true;
            });
        QVERIFY2(result.ok(), qPrintable(result.detail));
        QCOMPARE(entries(m_dir.path()).size(), 2); // no temporary file left over
        // More than two reports, non-decreasing, starting at exactly 0 and ending at exactly 1.
        QVERIFY(fractions.size() > 2);
        QVERIFY(std::is_sorted(fractions.begin(), fractions.end()));
        QCOMPARE(fractions.first(), 0.0);
        QCOMPARE(fractions.last(), 1.0);

        const std::optional<Audio> audio = readAudio(target);
        QVERIFY(audio);
        // The full libsndfile format code, container and encoding together, must match the row.
        QCOMPARE(audio->info.format, sfFormat);
        QCOMPARE(audio->info.channels, 1);
        QCOMPARE(audio->info.samplerate, rate);
        QCOMPARE(audio->title, QStringLiteral("clip"));
        if (format != AudioFormat::Mp3) // libsndfile's MPEG writer has no software tag
            QVERIFY2(audio->software.startsWith(u"Tavro Speech"), qPrintable(audio->software));
        // Rounded integer scaling: for Opus, 66150 × 24000 / 22050 gives 72000; otherwise rate
        // equals SourceRate and the result is 66150. qint64 keeps the product from overflowing
        // int: 66150 × 48000 would exceed its range.
        const qint64 expectedFrames = (qint64(SourceFrames) * rate + SourceRate / 2) / SourceRate;
        QVERIFY2(
            std::abs(audio->frames() - expectedFrames) <= frameTolerance,
            qPrintable(
                QStringLiteral("%1 frames, expected %2").arg(audio->frames()).arg(expectedFrames)));
        const Likeness like = likeness(*audio);
        QVERIFY2(like.correlation >= minCorrelation, qPrintable(QString::number(like.correlation)));
        // Measured within 0.5 % of the source's level (Opus the furthest).
        QVERIFY2(std::abs(like.level - 1) < 0.02, qPrintable(QString::number(like.level)));
    }

    void losslessFormatsAreBitExact_data()
    {
        QTest::addColumn<AudioFormat>("format");
        QTest::newRow("wav") << AudioFormat::Wav;
        QTest::newRow("flac") << AudioFormat::Flac;
    }

    void losslessFormatsAreBitExact()
    {
        QFETCH(AudioFormat, format);
        // The target has no extension, so the format comes only from the argument and not from the
        // name.
        const QString target = path(QStringLiteral("exact"));
        QVERIFY(exportAudioFile(m_source, target, format).ok());
        const std::optional<Audio> source = readAudio(m_source);
        const std::optional<Audio> copy = readAudio(target);
        QVERIFY(source && copy);
        // The float samples are equal only if every 16-bit value came through unchanged.
        QVERIFY(source->samples == copy->samples);
    }

    void replacesAnExistingTargetOnlyWhenComplete()
    {
        const QString target = path(QStringLiteral("existing.flac"));
        QFile old(target);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("the previous export");
        old.close();
        // The old content's digest, which must survive the cancelled export.
        const QByteArray before = digest(target);

        // Cancelled part-way, once data has gone into the temporary file.
        int calls = 0;
        const AudioExportResult cancelled =
            exportAudioFile(m_source, target, AudioFormat::Flac, [&](double fraction) {
                ++calls;
                // The callback returns false once a report reaches 0.3, which cancels the export;
                // calls > 2 proves that work had started before that.
                return fraction < 0.3;
            });
        QCOMPARE(cancelled.error, AudioExportError::Cancelled);
        QVERIFY(calls > 2);
        QCOMPARE(digest(target), before);
        // Two entries mean the old file plus the source, with no temporary file left.
        QCOMPARE(entries(m_dir.path()).size(), 2);

        // The same export without a callback replaces the file and decodes to exactly the source's
        // frame count.
        QVERIFY(exportAudioFile(m_source, target, AudioFormat::Flac).ok());
        const std::optional<Audio> audio = readAudio(target);
        QVERIFY(audio);
        QCOMPARE(audio->frames(), qint64(SourceFrames));
        QCOMPARE(entries(m_dir.path()).size(), 2);
    }

    void cancelLeavesNothing_data()
    {
        QTest::addColumn<AudioFormat>("format");
        QTest::addColumn<double>("at");
        // Since each callback returns fraction < at, row 0.0 cancels on the very first report (0 <
        // 0 is false), and row 1.0 cancels only on the final report of 1.
        QTest::newRow("wav at once") << AudioFormat::Wav << 0.0;
        QTest::newRow("opus midway") << AudioFormat::Opus << 0.5;
        QTest::newRow("mp3 at the very end") << AudioFormat::Mp3 << 1.0;
    }

    void cancelLeavesNothing()
    {
        QFETCH(AudioFormat, format);
        QFETCH(double, at);
        const AudioExportResult result =
            exportAudioFile(m_source, path(QStringLiteral("cancelled")), format,
                            [at](double fraction) { return fraction < at; });
        QCOMPARE(result.error, AudioExportError::Cancelled);
        // Only the source remains: neither the target nor any temporary file is left.
        QCOMPARE(entries(m_dir.path()), QStringList{QStringLiteral("source.wav")});
    }

    void unwritableTarget_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("setUp");
        QTest::newRow("missing folder") << QStringLiteral("missing/clip.mp3") << QString();
        // Each row's target is given relative to the temporary folder; setUp names what to build
        // before the export.
        QTest::newRow("folder is a file")
            << QStringLiteral("plain/clip.mp3") << QStringLiteral("file");
        QTest::newRow("read-only folder")
            << QStringLiteral("locked/clip.mp3") << QStringLiteral("read-only");
        QTest::newRow("the source itself") << QStringLiteral("source.wav") << QString();
        QTest::newRow("the source through a link")
            << QStringLiteral("link.wav") << QStringLiteral("link");
    }

    void unwritableTarget()
    {
        QFETCH(QString, target);
        QFETCH(QString, setUp);
        if (setUp == u"file") {
            // An empty file called "plain", so plain/clip.mp3 has a file where its folder should
            // be.
            QFile plain(path(QStringLiteral("plain")));
            QVERIFY(plain.open(QIODevice::WriteOnly));
        } else if (setUp == u"read-only") {
            const QString locked = path(QStringLiteral("locked"));
            QVERIFY(QDir().mkdir(locked));
            // The owner keeps read and search rights but loses write, so nothing can be created
            // inside.
            QVERIFY(QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
            QFile probe(locked + QStringLiteral("/probe"));
            // If the probe opens anyway, the case cannot be staged for this user, so the row is
            // skipped after removing the probe.
            if (probe.open(QIODevice::WriteOnly)) {
                probe.remove();
                QSKIP("this user writes into read-only folders (root)");
            }
        } else if (setUp == u"link") {
            // link.wav points at the source, so writing to it would overwrite the source;
            // cleanup's digest check would catch that.
            QVERIFY(QFile::link(m_source, path(QStringLiteral("link.wav"))));
        }
        const QStringList before = entries(m_dir.path());

        const AudioExportResult result =
            exportAudioFile(m_source, path(target), AudioFormat::Mp3, {});
        QCOMPARE(result.error, AudioExportError::TargetUnwritable);
        QVERIFY(!result.detail.isEmpty());
        // Compared with the listing taken before the export, so not even a temporary file may
        // appear.
        QCOMPARE(entries(m_dir.path()), before);
        if (setUp == u"read-only")
            QVERIFY(entries(path(QStringLiteral("locked"))).isEmpty());
    }

    void unreadableSource_data()
    {
        QTest::addColumn<QString>("source");
        QTest::newRow("missing") << QStringLiteral("nothing.wav");
        QTest::newRow("not audio") << QStringLiteral("notes.wav");
    }

    void unreadableSource()
    {
        QFETCH(QString, source);
        // notes.wav is created for both rows; the "missing" row names nothing.wav, which never
        // exists.
        QFile notes(path(QStringLiteral("notes.wav")));
        QVERIFY(notes.open(QIODevice::WriteOnly));
        notes.write("RIFF, but only in name. Just some notes.");
        notes.close();

        const AudioExportResult result =
            exportAudioFile(path(source), path(QStringLiteral("out.wav")), AudioFormat::Wav);
        QCOMPARE(result.error, AudioExportError::SourceUnreadable);
        QVERIFY(!QFile::exists(path(QStringLiteral("out.wav"))));
    }

    void formatThatCannotTakeTheSource()
    {
        // MPEG audio has at most two channels.
        const QString surround = path(QStringLiteral("surround.wav"));
        // Three channels of 1000 frames at a constant value, one channel more than MPEG audio can
        // hold.
        QVERIFY(writeAudio(surround, SourceRate, 3, std::vector<short>(3 * 1000, 100)));
        const AudioExportResult result =
            exportAudioFile(surround, path(QStringLiteral("out.mp3")), AudioFormat::Mp3);
        QCOMPARE(result.error, AudioExportError::FormatUnsupported);
        QVERIFY(!QFile::exists(path(QStringLiteral("out.mp3"))));
        // Only the source and surround.wav: no output file and no temporary file.
        QCOMPARE(entries(m_dir.path()).size(), 2);
    }

    // exportAudio returns a task that awaitTask waits on. The callback records whether any call
    // ran off the calling thread; the reports are capped at 101 and must end at 1.
    void asyncExportReportsOnTheCallersThread()
    {
        QList<double> fractions;
        bool elsewhere = false;
        QThread *const caller = QThread::currentThread();
        const QString target = path(QStringLiteral("async.ogg"));
        const AudioExportResult result =
            awaitTask(exportAudio(m_source, target, AudioFormat::OggVorbis, [&](double fraction) {
                elsewhere |= QThread::currentThread() != caller;
                fractions << fraction;
            }));
        QVERIFY2(result.ok(), qPrintable(result.detail));
        QVERIFY(!elsewhere);
        QVERIFY(!fractions.isEmpty());
        QVERIFY(fractions.size() <= 101);
        QVERIFY(std::is_sorted(fractions.begin(), fractions.end()));
        QCOMPARE(fractions.last(), 1.0);
        const std::optional<Audio> audio = readAudio(target);
        QVERIFY(audio);
        QCOMPARE(audio->frames(), qint64(SourceFrames));
    }

    void asyncExportCancels()
    {
        // The flag is already set before the task starts, so the export must stop as Cancelled and
        // leave nothing behind.
        auto cancel = std::make_shared<std::atomic_bool>(true);
        const AudioExportResult result = awaitTask(exportAudio(
            m_source, path(QStringLiteral("async.opus")), AudioFormat::Opus, {}, cancel));
        QCOMPARE(result.error, AudioExportError::Cancelled);
        QCOMPARE(entries(m_dir.path()), QStringList{QStringLiteral("source.wav")});
    }

    void resampler_data()
    {
        QTest::addColumn<int>("inRate");
        QTest::addColumn<int>("outRate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<double>("tone");
        QTest::addColumn<bool>("passes");
        // With passes true, the tone is below both rates' Nyquist frequencies and must come
        // through unchanged; with false, it is above the output's Nyquist frequency (8 kHz for
        // 16000, 24 kHz for 48000) and must be filtered out.
        QTest::newRow("22050 to 24000, 1 kHz") << 22050 << 24000 << 1 << 1000.0 << true;
        // Its image at 14 kHz would land in the output's band and in the residual.
        QTest::newRow("22050 to 48000, 8 kHz") << 22050 << 48000 << 1 << 8000.0 << true;
        // 15 kHz is below 22.05 kHz and 24 kHz, so it must pass on both channels.
        QTest::newRow("44100 to 48000 stereo, 15 kHz") << 44100 << 48000 << 2 << 15000.0 << true;
        QTest::newRow("48000 to 16000, 3 kHz") << 48000 << 16000 << 1 << 3000.0 << true;
        // Coprime rates: too many phases to tabulate, weights come per sample.
        QTest::newRow("44101 to 48000, 5 kHz") << 44101 << 48000 << 1 << 5000.0 << true;
        // Without a low-pass these fold back into the band as 4 and 18 kHz tones.
        QTest::newRow("48000 to 16000, 12 kHz removed") << 48000 << 16000 << 1 << 12000.0 << false;
        QTest::newRow("96000 to 48000, 30 kHz removed") << 96000 << 48000 << 1 << 30000.0 << false;
    }

    void resampler()
    {
        QFETCH(int, inRate);
        QFETCH(int, outRate);
        QFETCH(int, channels);
        QFETCH(double, tone);
        QFETCH(bool, passes);
        // Each channel carries the tone at its own level, to catch interleaving mistakes.
        const auto level = [](int channel) { return 0.5 / (channel + 1); };
        const qint64 inFrames = inRate; // one second
        std::vector<float> input(std::size_t(inFrames * channels));
        for (qint64 i = 0; i < inFrames; ++i) {
            for (int c = 0; c < channels; ++c)
                input[std::size_t(i * channels + c)] =
                    float(level(c) * std::sin(2 * std::numbers::pi * tone * double(i) / inRate));
        }
        // The constructor takes channels, then the input rate, then the output rate; push appends
        // converted frames to output, and finish flushes whatever is still held.
        AudioResampler resampler(channels, inRate, outRate);
        std::vector<float> output;
        // Odd-sized pieces, so that outputs straddle the boundaries between pushes.
        for (qint64 at = 0; at < inFrames; at += 997)
            resampler.push(input.data() + at * channels, std::min<qint64>(997, inFrames - at),
                           output);
        resampler.finish(output);
        // One second in must give exactly outRate frames per channel; for example, 22050 to 24000
        // gives 24000.
        QCOMPARE(qint64(output.size()), qint64(outRate) * channels);

        // Away from the edges, where the zeros around the clip take part.
        const qint64 from = outRate / 10, to = outRate - outRate / 10;
        for (int c = 0; c < channels; ++c) {
            double error = 0, energy = 0, kept = 0;
            for (qint64 n = from; n < to; ++n) {
                const double ideal =
                    level(c) * std::sin(2 * std::numbers::pi * tone * double(n) / outRate);
                const double got = output[std::size_t(n * channels + c)];
                // error measures the deviation from the ideal tone, and kept measures everything
                // that came out; both are set against the ideal's energy.
                error += (got - ideal) * (got - ideal);
                energy += ideal * ideal;
                kept += got * got;
            }
            // Measured: residuals of a passed tone 88 dB or more below it, a removed tone
            // 100 dB or more down.
            if (passes)
                QVERIFY2(error / energy < 1e-7, qPrintable(QString::number(error / energy)));
            else
                QVERIFY2(kept / energy < 1e-8, qPrintable(QString::number(kept / energy)));
        }
    }
};

// A QCoreApplication is enough: nothing here needs a GUI.
QTEST_GUILESS_MAIN(AudioExportTest)
#include "tst_audioexport.moc"
