// Measures, in one run on this machine:
//  - the peaks of a ten-minute recording (44.1 kHz, 16-bit mono WAV, about 53 MB), from the
//    bytes in memory to the trimmer's ready(), computed on a worker thread; the event loop's
//    longest stall from the trimmer's construction to ready(), as the window would feel it
//    (goal: ready in under 300 ms, no stall above 16 ms);
//  - the same reduction on this thread alone, which is what the worker costs;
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
#include <QMouseEvent>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTest>
#include <QtEndian>
#include <cmath>
#include <cstdio>

namespace {

constexpr int Rounds = 8;

// A voice-like signal: a 140 Hz buzz with a few harmonics under a syllable envelope.
QByteArray recording(int seconds, int rate)
{
    const qsizetype samples = qsizetype(seconds) * rate;
    QByteArray pcm(samples * 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < samples; ++i) {
        const double t = double(i) / rate;
        const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
        const double buzz = std::sin(2 * M_PI * 140 * t) + 0.5 * std::sin(2 * M_PI * 280 * t) +
                            0.25 * std::sin(2 * M_PI * 420 * t);
        qToLittleEndian(qint16(8000 * envelope * buzz), pcm.data() + 2 * i);
    }
    return pcm16Wav(pcm, rate);
}

double ms(qint64 nanoseconds)
{
    return double(nanoseconds) / 1e6;
}

void report(const char *what, const std::vector<double> &samples, const char *unit = "ms")
{
    const Stats s = stats(samples);
    std::printf("%-52s p50 %8.3f %s  p99 %8.3f %s  max %8.3f %s\n", what, s.p50, unit, s.p99, unit,
                s.max, unit);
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

    std::vector<double> ready, stalls, onThread;
    for (int round = 0; round < Rounds; ++round) {
        EventLoopStallProbe probe;
        QElapsedTimer clock;
        clock.start();
        WaveformTrimmer trimmer({tenMinutes, {}}, {true, 0, 0, true}, i18n, theme, media, log);
        // The widget's own construction (icons, layout) is not the wait being measured.
        probe.start();
        QSignalSpy done(&trimmer, &WaveformTrimmer::ready);
        if (!done.wait(10000))
            qFatal("the peaks never came");
        ready.push_back(ms(clock.nsecsElapsed()));
        probe.stop();
        stalls.push_back(double(probe.longestGapMs()));

        clock.restart();
        const std::optional<Waveform> direct = WaveformPeaks::fromWav(tenMinutes);
        onThread.push_back(ms(clock.nsecsElapsed()));
        if (!direct || std::abs(direct->duration - 600) > 1e-6)
            qFatal("wrong duration");
    }
    report("10-min peaks, bytes to ready() (worker thread)", ready);
    report("  longest event-loop stall meanwhile", stalls);
    report("  the reduction alone, on one thread", onThread);

    WaveformTrimmer trimmer({recording(45, 44100), {}}, {true, 5, 40, true}, i18n, theme, media,
                            log);
    trimmer.resize(900, 140);
    trimmer.show();
    if (!QTest::qWaitForWindowExposed(&trimmer))
        qFatal("the trimmer never showed");
    QSignalSpy done(&trimmer, &WaveformTrimmer::ready);
    if (!done.wait(10000))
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
