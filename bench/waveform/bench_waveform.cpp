// Measures, in one run on this machine:
//  - the peaks of a ten-minute recording (44.1 kHz, 16-bit mono WAV, about 53 MB), from the
//    bytes in memory to the trimmer's ready(), computed on a worker thread; the event loop's
//    longest stall from the trimmer's construction to ready(), as the window would feel it
//    (goal: ready in under 300 ms, no stall above 16 ms);
//  - the same reduction on this thread alone, which is what the worker costs;
//  - the same recording as a 128 kb/s MP3, mono and stereo (written with libsndfile at start),
//    from the bytes in memory to ready(), with the longest stall meanwhile (same goals: an
//    MP3 is what users bring most to the clone page), and its decoding alone on this thread;
//  - each step of a 100-step drag of the region's end grip, the move handled and the view
//    repainted at once (goal: under 16 ms a step).

#include "benchutil.h"
#include "diagnosticslog.h"
#include "eventloopstallprobe.h"
#include "i18n.h"
#include "keyvaluestore.h"
#include "mediafetch.h"
#include "testclips.h"
#include "theme.h"
#include "waveformpeaks.h"
#include "waveformtrimmer.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sndfile.h>
#include <vector>

namespace {

constexpr int Rounds = 8;

// A voice-like signal in -1..1: a 140 Hz buzz with a few harmonics under a syllable envelope.
double voice(double t)
{
    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
    const double buzz = std::sin(2 * M_PI * 140 * t) + 0.5 * std::sin(2 * M_PI * 280 * t) +
                        0.25 * std::sin(2 * M_PI * 420 * t);
    return 8000.0 / 32768 * envelope * buzz;
}

QByteArray recording(int seconds, int rate)
{
    const qsizetype samples = qsizetype(seconds) * rate;
    QByteArray pcm(samples * 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < samples; ++i)
        qToLittleEndian(qint16(32768 * voice(double(i) / rate)), pcm.data() + 2 * i);
    return pcm16Wav(pcm, rate);
}

// The same signal as a constant 128 kb/s MP3 at 44.1 kHz; in stereo the second channel is a
// little quieter and later, as from a second microphone.
QByteArray mp3Recording(int seconds, int channels)
{
    constexpr int Rate = 44100;
    QTemporaryDir folder;
    const QByteArray path = folder.filePath(QStringLiteral("recording.mp3")).toLocal8Bit();
    SF_INFO info{};
    info.samplerate = Rate;
    info.channels = channels;
    info.format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    SNDFILE *file = sf_open(path.constData(), SFM_WRITE, &info);
    if (!file)
        qFatal("cannot write an MP3: %s", sf_strerror(nullptr));
    int mode = SF_BITRATE_MODE_CONSTANT;
    double level = (320.0 - 128) / (320 - 32); // libsndfile maps 0..1 onto 320..32 kb/s
    sf_command(file, SFC_SET_BITRATE_MODE, &mode, sizeof mode);
    sf_command(file, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
    std::vector<float> second(std::size_t(Rate) * channels);
    for (int s = 0; s < seconds; ++s) {
        for (int i = 0; i < Rate; ++i) {
            const double t = s + double(i) / Rate;
            for (int c = 0; c < channels; ++c)
                second[std::size_t(i * channels + c)] = float(voice(t - c * 0.002) * (1 - c * 0.2));
        }
        if (sf_writef_float(file, second.data(), Rate) != Rate)
            qFatal("cannot encode the MP3: %s", sf_strerror(file));
    }
    if (sf_close(file) != 0)
        qFatal("cannot finish the MP3");
    QFile mp3(QString::fromLocal8Bit(path));
    if (!mp3.open(QIODevice::ReadOnly))
        qFatal("cannot read the MP3");
    return mp3.readAll();
}

double ms(qint64 nanoseconds)
{
    return double(nanoseconds) / 1e6;
}

void report(const char *what, const std::vector<double> &samples, const char *unit = "ms")
{
    const Stats s = stats(samples);
    const double min = samples.empty() ? 0 : *std::min_element(samples.begin(), samples.end());
    std::printf("%-52s min %8.3f %s  p50 %8.3f %s  max %8.3f %s\n", what, min, unit, s.p50, unit,
                s.max, unit);
}

// From the trimmer's construction to its ready(): the time, and the event loop's longest
// stall meanwhile.
void timeToReady(const QByteArray &clip, I18n &i18n, Theme &theme, MediaFetch &media,
                 DiagnosticsLog &log, std::vector<double> &ready, std::vector<double> &stalls)
{
    EventLoopStallProbe probe;
    QElapsedTimer clock;
    clock.start();
    WaveformTrimmer trimmer({clip, {}}, {true, 0, 0, true}, i18n, theme, media, log);
    // The widget's own construction (icons, layout) is not the wait being measured.
    probe.start();
    QSignalSpy done(&trimmer, &WaveformTrimmer::ready);
    if (!done.wait(20000))
        qFatal("the peaks never came");
    ready.push_back(ms(clock.nsecsElapsed()));
    probe.stop();
    stalls.push_back(double(probe.longestGapMs()));
    if (std::abs(trimmer.duration() - 600) > 0.1)
        qFatal("wrong duration: %f", trimmer.duration());
}

void send(QWidget *view, QEvent::Type type, QPointF at, Qt::MouseButtons buttons)
{
    QMouseEvent event(type, at, view->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(view, &event);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    KeyValueStore storage;
    DiagnosticsLog log(storage, nullptr);
    I18n i18n(storage, QStringLiteral("en"));
    Theme theme(storage);
    QNetworkAccessManager network;
    MediaFetch media(network);

    const QByteArray tenMinutes = recording(600, 44100);
    std::printf("recording: 10 min, 44.1 kHz 16-bit mono, %.1f MB\n",
                double(tenMinutes.size()) / 1e6);

    const QByteArray monoMp3 = mp3Recording(600, 1);
    const QByteArray stereoMp3 = mp3Recording(600, 2);
    std::printf("the same as 128 kb/s MP3: mono %.1f MB, stereo %.1f MB\n",
                double(monoMp3.size()) / 1e6, double(stereoMp3.size()) / 1e6);

    std::vector<double> ready, stalls, onThread;
    for (int round = 0; round < Rounds; ++round) {
        timeToReady(tenMinutes, i18n, theme, media, log, ready, stalls);
        QElapsedTimer clock;
        clock.start();
        const std::optional<Waveform> direct = WaveformPeaks::fromWav(tenMinutes);
        onThread.push_back(ms(clock.nsecsElapsed()));
        if (!direct || std::abs(direct->duration - 600) > 1e-6)
            qFatal("wrong duration");
    }
    report("10-min peaks, bytes to ready() (worker thread)", ready);
    report("  longest event-loop stall meanwhile", stalls);
    report("  the reduction alone, on one thread", onThread);

    for (const auto &[name, mp3] : {std::pair{"mono", monoMp3}, std::pair{"stereo", stereoMp3}}) {
        std::vector<double> mp3Ready, mp3Stalls, decoding;
        for (int round = 0; round < Rounds; ++round) {
            timeToReady(mp3, i18n, theme, media, log, mp3Ready, mp3Stalls);
            QElapsedTimer clock;
            clock.start();
            const std::optional<Waveform> direct = WaveformPeaks::fromAudioFile(mp3);
            decoding.push_back(ms(clock.nsecsElapsed()));
            if (!direct || std::abs(direct->duration - 600) > 0.1)
                qFatal("wrong duration");
        }
        std::printf("10-min MP3, %s:\n", name);
        report("  peaks, bytes to ready()", mp3Ready);
        report("  longest event-loop stall meanwhile", mp3Stalls);
        report("  decoding and reduction alone, on one thread", decoding);
    }

    WaveformTrimmer trimmer({recording(45, 44100), {}}, {true, 5, 40, true}, i18n, theme, media,
                            log);
    // The peaks may be ready while the window is still being shown.
    QSignalSpy done(&trimmer, &WaveformTrimmer::ready);
    trimmer.resize(900, 140);
    trimmer.show();
    if (!QTest::qWaitForWindowExposed(&trimmer))
        qFatal("the trimmer never showed");
    if (done.isEmpty() && !done.wait(10000))
        qFatal("the short clip never loaded");
    WaveformView *view = trimmer.view();
    const double y = view->height() / 2.0;
    std::vector<double> steps;
    for (int round = 0; round < Rounds; ++round) {
        const double from = view->xOf(trimmer.region()->second) - 2;
        send(view, QEvent::MouseButtonPress, QPointF(from, y), Qt::LeftButton);
        for (int step = 1; step <= 100; ++step) {
            const double x = from - step * 3.0 * (round % 2 ? -1 : 1) * 0.5;
            QElapsedTimer clock;
            clock.start();
            send(view, QEvent::MouseMove, QPointF(x, y), Qt::LeftButton);
            view->repaint();
            steps.push_back(ms(clock.nsecsElapsed()));
        }
        send(view, QEvent::MouseButtonRelease, QPointF(from, y), Qt::NoButton);
    }
    report("drag step: move handled and view repainted (900 px)", steps);
    return 0;
}
