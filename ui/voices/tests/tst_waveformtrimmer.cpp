/*
 * Exercises waveform peak extraction and the WaveformTrimmer widget. Helpers synthesise WAV bytes
 * in memory, re-encode them into compressed formats through the application's own export, and
 * drive the waveform view with synthetic mouse events. Harness owns the services a trimmer is
 * built on and holds one trimmer at a time, so resetting or replacing it destroys the widget in
 * the middle of a test. Loading runs asynchronously, so widget cases wait with the QTRY_ macros
 * for isReady, ready or loadFailed before checking state. Peak cases compare WaveformPeaks results
 * from WAV parsing, raw samples, or the decode paths against outlines known from the input.
 */
#include "audioexport.h"
#include "awaittask.h"
#include "diagnosticslog.h"
#include "i18n.h"
#include "keyvaluestore.h"
#include "loopbackhttpserver.h"
#include "mediafetch.h"
#include "testclips.h"
#include "theme.h"
#include "waveformpeaks.h"
#include "waveformtrimmer.h"

#include <QLabel>
#include <QLineEdit>
#include <QMediaPlayer>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QToolButton>
#include <QtEndian>
#include <QtTest>
#include <memory>

namespace {

// A RIFF/WAVE file around raw frames.
QByteArray wav(const QByteArray &frames, int channels, int sampleRate, int bits, int tag = 1,
               qint64 declaredData = -1)
{
    // Writes RIFF, a padded LIST chunk, a 16-byte fmt chunk and the data chunk in that order;
    // put32 and put16 append their values little-endian, as RIFF fields are stored.
    QByteArray out;
    const auto put32 = [&out](quint32 v) {
        char b[4];
        qToLittleEndian(v, b);
        out.append(b, 4);
    };
    const auto put16 = [&out](quint16 v) {
        char b[2];
        qToLittleEndian(v, b);
        out.append(b, 2);
    };
    out.append("RIFF");
    put32(quint32(36 + frames.size()));
    out.append("WAVE");
    // A chunk the reader must step over, with an odd size and its pad byte.
    out.append("LIST");
    put32(3);
    out.append("abc");
    out.append('\0');
    // The fmt fields follow from the arguments: for 16-bit stereo at 4000 Hz the byte rate is 4000
    // * 2 * 16 / 8 = 16000 and each frame's block is 4 bytes.
    out.append("fmt ");
    put32(16);
    // Tag 1 marks integer PCM and 3 float samples, as the encoding test passes them; other tags
    // let a test offer a format the reader must refuse.
    put16(quint16(tag));
    put16(quint16(channels));
    put32(quint32(sampleRate));
    put32(quint32(sampleRate * channels * bits / 8));
    put16(quint16(channels * bits / 8));
    put16(quint16(bits));
    out.append("data");
    // A non-negative declaredData is written in place of the real size, so a test can declare more
    // data than actually follows.
    put32(quint32(declaredData >= 0 ? declaredData : frames.size()));
    out.append(frames);
    return out;
}

// One second of silence, then one second at the given level, as samples of each encoding.
QByteArray quietThenLoud(int bits, bool isFloat, int channels, int rate, double level)
{
    // Frames are 2 * rate in all: silent for the first rate frames, then a square wave flipping
    // between +level and -level on every frame.
    QByteArray frames;
    for (int i = 0; i < 2 * rate; ++i) {
        const double value = i < rate ? 0.0 : level * ((i % 2) ? 1 : -1);
        for (int c = 0; c < channels; ++c) {
            // Only the last channel carries the sound: every channel counts.
            const double v = c == channels - 1 ? value : 0.0;
            char b[8];
            // Each branch writes one sample at the given width: floats as they are, 8-bit offset
            // by 128, and signed integers scaled to their full range. At level 0.25, 16-bit gives
            // lround(8191.75) = 8192, and 8-bit gives 128 + 32 = 160 or 128 - 32 = 96.
            if (isFloat && bits == 32) {
                qToLittleEndian(float(v), b);
            } else if (isFloat) {
                qToLittleEndian(v, b);
            } else if (bits == 8) {
                b[0] = char(quint8(128 + std::lround(v * 127)));
            } else if (bits == 16) {
                qToLittleEndian(qint16(std::lround(v * 32767)), b);
            } else if (bits == 24) {
                // A 24-bit sample is written as the three low bytes of the scaled value, lowest
                // first; a negative value keeps its two's-complement bits there.
                const qint32 s = qint32(std::lround(v * 8388607));
                b[0] = char(s & 0xff);
                b[1] = char((s >> 8) & 0xff);
                b[2] = char((s >> 16) & 0xff);
            } else {
                qToLittleEndian(qint32(std::lround(v * 2147483647.0)), b);
            }
            // Appends bits / 8 bytes from b, which holds eight, so a 64-bit double fits.
            frames.append(b, bits / 8);
        }
    }
    return frames;
}

// Stereo 16-bit frames at `rate`, the left channel silent (every channel counts) and the
// right a 440 Hz tone held at each level for one second after half a second of silence.
QByteArray steppedTone(int rate, const QList<double> &levels)
{
    QByteArray frames;
    const qsizetype silence = rate / 2;
    // Frames total rate / 2 of silence plus one second per level; for rate 16000 and three levels
    // that is 8000 + 48000 = 56000 frames, or 3.5 s.
    const qsizetype total = silence + qsizetype(levels.size()) * rate;
    for (qsizetype i = 0; i < total; ++i) {
        // After the silence, frame i takes the level of the whole second it falls into, (i -
        // silence) / rate.
        const double level = i < silence ? 0.0 : levels.at((i - silence) / rate);
        const double value = level * std::sin(2 * M_PI * 440 * double(i) / rate);
        // b starts zeroed and only its second half is written, so each frame's first 16-bit
        // sample, the left channel, stays silent.
        char b[4] = {0, 0, 0, 0};
        qToLittleEndian(qint16(std::lround(value * 32767)), b + 2);
        frames.append(b, 4);
    }
    return frames;
}

// A WAV written again by libsndfile in another format, through the application's export.
QByteArray encoded(const QByteArray &wavFile, AudioFormat format)
{
    // The temporary folder removes itself when the function returns, after the exported file has
    // been read back; an empty result marks any failure, which callers check with isEmpty.
    QTemporaryDir folder;
    QFile source(folder.filePath(QStringLiteral("clip.wav")));
    if (!source.open(QIODevice::WriteOnly) || source.write(wavFile) != wavFile.size())
        return {};
    source.close();
    const QString target =
        folder.filePath(QStringLiteral("clip.") + audioFormatInfo(format).extension);
    const AudioExportResult result = exportAudioFile(source.fileName(), target, format);
    if (!result.ok()) {
        qWarning().noquote() << "export failed:" << result.detail;
        return {};
    }
    QFile clip(target);
    return clip.open(QIODevice::ReadOnly) ? clip.readAll() : QByteArray();
}

void drag(QWidget *view, QPointF from, QPointF to, int steps = 5)
{
    // Each event carries the point in view coordinates and its global counterpart, and it is sent
    // synchronously, so the view has handled it before the next one.
    const auto send = [view](QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, view->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(view, &event);
    };
    // A press at from, then steps moves along the straight line with the button held, each i /
    // steps of the way (20%, 40% and so on up to 100% for five), then a release at to with no
    // button left down.
    send(QEvent::MouseButtonPress, from, Qt::LeftButton);
    for (int i = 1; i <= steps; ++i)
        send(QEvent::MouseMove, from + (to - from) * i / steps, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, to, Qt::NoButton);
}

struct Harness
{
    // Declaration order builds storage before the services that take it and network before media;
    // the trimmer, declared last, is destroyed first, before the services it was handed.
    KeyValueStore storage;
    DiagnosticsLog log{storage, nullptr};
    I18n i18n{storage, QStringLiteral("en-US")};
    Theme theme{storage};
    QNetworkAccessManager network;
    MediaFetch media{network};
    std::unique_ptr<WaveformTrimmer> trimmer;

    WaveformTrimmer &make(WaveformTrimmer::Source source, WaveformTrimmer::Options options)
    {
        // Assigning a new trimmer destroys the previous one once the new one exists; the fixed 600
        // by 140 size and show give the view real geometry for xOf and mouse events.
        trimmer =
            std::make_unique<WaveformTrimmer>(std::move(source), options, i18n, theme, media, log);
        trimmer->resize(600, 140);
        trimmer->show();
        return *trimmer;
    }
    template <typename T> T *child(const char *name) const
    {
        // Looks the child up by object name; a missing child comes back null, which the transport
        // test uses to show that the apply button is absent.
        return trimmer->findChild<T *>(QLatin1String(name));
    }
    // In the rows below, the text reads "start - end (length)" in trimming mode and "position /
    // duration" otherwise.
    QString readout() const { return child<QLabel>("waveformReadout")->text(); }
};

WaveformTrimmer::Options trimming(double start = 0, double end = 0, bool offered = true)
{
    // Fills Options in declaration order; a start and an end of 0 leave the region to cover the
    // whole clip, as the first initialRegion row shows.
    return {true, start, end, offered};
}

} // namespace

class TestWaveformTrimmer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void peaksOfEveryPcmEncoding_data()
    {
        QTest::addColumn<int>("bits");
        QTest::addColumn<bool>("isFloat");
        QTest::addColumn<int>("channels");
        QTest::newRow("8-bit mono") << 8 << false << 1;
        QTest::newRow("16-bit stereo") << 16 << false << 2;
        QTest::newRow("24-bit mono") << 24 << false << 1;
        QTest::newRow("32-bit stereo") << 32 << false << 2;
        QTest::newRow("float mono") << 32 << true << 1;
        QTest::newRow("double stereo") << 64 << true << 2;
    }
    // A 2-second file at 4000 Hz in 100 slices gives 20 ms per slice, so slice 0 is all silence
    // and slice 99 all tone. Four bars of 25 slices each put bar 1 wholly in the quiet second and
    // bar 2 wholly in the loud one.
    void peaksOfEveryPcmEncoding()
    {
        QFETCH(int, bits);
        QFETCH(bool, isFloat);
        QFETCH(int, channels);
        const int rate = 4000;
        const QByteArray file = wav(quietThenLoud(bits, isFloat, channels, rate, 0.25), channels,
                                    rate, bits, isFloat ? 3 : 1);
        const std::optional<Waveform> waveform = WaveformPeaks::fromWav(file, 100);
        QVERIFY(waveform);
        QCOMPARE(waveform->duration, 2.0);
        QCOMPARE(waveform->peaks.size(), 100);
        // Normalised: the quiet half is flat, the loud half at full height.
        QCOMPARE(waveform->peaks.first(), 0.0f);
        QCOMPARE(waveform->peaks.last(), 1.0f);
        const QList<float> bars = waveform->bars(4);
        QCOMPARE(bars.size(), 4);
        QCOMPARE(bars.at(1), 0.0f);
        QCOMPARE(bars.at(2), 1.0f);
    }

    // A duration of -1 means fromWav must return nothing. The first row declares far more data
    // than the 4000 bytes present (2 s of 16-bit mono at 1000 Hz), and the reader still gives the
    // 2 s those bytes hold. The last row chops off the empty data chunk's eight-byte header,
    // leaving only RIFF, LIST and fmt.
    void unreadableOrCutShortWav_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<double>("duration"); // negative: nothing
        const QByteArray frames = quietThenLoud(16, false, 1, 1000, 0.5);
        QTest::newRow("data chunk longer than the file")
            << wav(frames, 1, 1000, 16, 1, 0xFFFFFFFF) << 2.0;
        QTest::newRow("compressed format tag") << wav(frames, 1, 1000, 16, 2) << -1.0;
        QTest::newRow("12-bit samples") << wav(frames, 1, 1000, 12) << -1.0;
        QTest::newRow("not RIFF") << QByteArray("ID3\x03 then mp3 frames") << -1.0;
        QTest::newRow("no data chunk") << wav({}, 1, 1000, 16).chopped(8) << -1.0;
    }
    void unreadableOrCutShortWav()
    {
        QFETCH(QByteArray, file);
        QFETCH(double, duration);
        const std::optional<Waveform> waveform = WaveformPeaks::fromWav(file);
        QCOMPARE(waveform.has_value(), duration >= 0);
        if (waveform)
            QCOMPARE(waveform->duration, duration);
    }

    // In a 10-second clip, an end past the clip or before the start falls back to the clip's end,
    // and a start past the clip falls back to 0 while keeping a valid end. Across these rows
    // regionChanged fires once exactly when the resulting region differs from the whole clip. The
    // readout shows whole seconds: 2.5 s appears as 0:02 and a 4.5 s length as 0:04.
    void initialRegion_data()
    {
        QTest::addColumn<double>("initialStart");
        QTest::addColumn<double>("initialEnd");
        QTest::addColumn<double>("start");
        QTest::addColumn<double>("end");
        QTest::addColumn<bool>("reported");
        QTest::addColumn<QString>("readout");
        // A 10-second clip.
        QTest::newRow("nothing set: the whole clip")
            << 0.0 << 0.0 << 0.0 << 10.0 << false << "0:00 - 0:10 (0:10)";
        QTest::newRow("both kept") << 2.5 << 7.0 << 2.5 << 7.0 << true << "0:02 - 0:07 (0:04)";
        QTest::newRow("end past the clip")
            << 0.0 << 12.0 << 0.0 << 10.0 << false << "0:00 - 0:10 (0:10)";
        QTest::newRow("end before the start")
            << 6.0 << 4.0 << 6.0 << 10.0 << true << "0:06 - 0:10 (0:04)";
        QTest::newRow("start past the clip")
            << 11.0 << 9.0 << 0.0 << 9.0 << true << "0:00 - 0:09 (0:09)";
    }
    void initialRegion()
    {
        QFETCH(double, initialStart);
        QFETCH(double, initialEnd);
        QFETCH(double, start);
        QFETCH(double, end);
        QFETCH(bool, reported);
        QFETCH(QString, readout);
        Harness h;
        // The source pairs bytes with an address, here bytes only; toneWav(10000) yields the
        // 10-second clip that the ready signal reports below.
        WaveformTrimmer &trimmer = h.make({toneWav(10000), {}}, trimming(initialStart, initialEnd));
        QSignalSpy ready(&trimmer, &WaveformTrimmer::ready);
        QSignalSpy changes(&trimmer, &WaveformTrimmer::regionChanged);
        auto *play = h.child<QToolButton>("waveformPlay");
        // Until the load finishes, play and apply-trim are disabled.
        QVERIFY(!play->isEnabled());
        QVERIFY(!h.child<QToolButton>("waveformApplyTrim")->isEnabled());

        QTRY_COMPARE(ready.size(), 1);
        QCOMPARE(ready.first().first().toDouble(), 10.0);
        QVERIFY(play->isEnabled());
        QCOMPARE(trimmer.region(), std::make_optional(qMakePair(start, end)));
        QCOMPARE(changes.size(), reported ? 1 : 0);
        // The playhead starts at the region's start.
        QCOMPARE(trimmer.position(), start);
        QCOMPARE(h.readout(), readout);
    }

    void draggingTheEndsAndTheBody()
    {
        Harness h;
        WaveformTrimmer &trimmer = h.make({toneWav(20000), {}}, trimming(4, 16));
        QTRY_VERIFY(trimmer.isReady());
        QSignalSpy changes(&trimmer, &WaveformTrimmer::regionChanged);
        WaveformView *view = trimmer.view();
        const double y = view->height() / 2.0;
        // Maps seconds to a point on the view's middle row through the view's own xOf, so the
        // drags below do not depend on its width.
        const auto at = [view, y](double seconds) { return QPointF(view->xOf(seconds), y); };

        // The end's grip to 12 s: one report when the drag is over.
        drag(view, at(16) - QPointF(2, 0), at(12) - QPointF(2, 0));
        QCOMPARE(changes.size(), 1);
        const double end = changes.last().at(1).toDouble();
        // Pixel positions map back to seconds only approximately, so the new end is checked within
        // 0.2 s.
        QVERIFY2(std::abs(end - 12) < 0.2, qPrintable(QString::number(end)));
        QCOMPARE(changes.last().at(0).toDouble(), 4.0);
        // Not playing: the playhead goes to the region's start.
        QCOMPARE(trimmer.position(), 4.0);

        // The start's grip past the end stops just short of it.
        drag(view, at(4) + QPointF(2, 0), at(19));
        QCOMPARE(changes.size(), 2);
        // The region stays ordered and at least MinimumRegionSeconds wide, with 1e-9 allowed for
        // floating-point error.
        QVERIFY(trimmer.region()->first < trimmer.region()->second);
        QVERIFY(trimmer.region()->second - trimmer.region()->first >=
                WaveformView::MinimumRegionSeconds - 1e-9);

        // The body moves as a whole and stops at the clip's start.
        h.trimmer.reset();
        WaveformTrimmer &second = h.make({toneWav(20000), {}}, trimming(6, 10));
        QTRY_VERIFY(second.isReady());
        QSignalSpy moved(&second, &WaveformTrimmer::regionChanged);
        WaveformView *view2 = second.view();
        // Grabbing at 8 s and dropping at 0 asks for a move of 8 s, but the 6 to 10 region can
        // only move 6 s before its start reaches 0, so it ends at 0 to 4 with its width kept.
        drag(view2, QPointF(view2->xOf(8), y), QPointF(view2->xOf(0), y));
        QCOMPARE(moved.size(), 1);
        QCOMPARE(second.region()->first, 0.0);
        QVERIFY(std::abs(second.region()->second - 4.0) < 1e-9);
        QCOMPARE(h.readout(), QStringLiteral("0:00 - 0:04 (0:04)"));

        // A click outside the region only moves the playhead.
        QTest::mouseClick(view2, Qt::LeftButton, {}, QPoint(int(view2->xOf(15)), int(y)));
        QCOMPARE(moved.size(), 1);
        QVERIFY(std::abs(second.position() - 15) < 0.1);
    }

    void transportSkipsWithinTheClip()
    {
        Harness h;
        // Default Options give plain playback: the readout shows position over duration, and no
        // apply-trim button is built.
        WaveformTrimmer &trimmer = h.make({toneWav(12000), {}}, {});
        QTRY_VERIFY(trimmer.isReady());
        QCOMPARE(h.readout(), QStringLiteral("0:00 / 0:12"));
        QVERIFY(!h.child<QToolButton>("waveformApplyTrim"));
        auto *back = h.child<QToolButton>("waveformBack");
        auto *forward = h.child<QToolButton>("waveformForward");
        // Forward and back step 5 s and clamp at the clip's ends: 0, 5, 10, then 12, and back 7,
        // 2, then 0.
        forward->click();
        forward->click();
        QCOMPARE(trimmer.position(), 10.0);
        QCOMPARE(h.readout(), QStringLiteral("0:10 / 0:12"));
        forward->click();
        QCOMPARE(trimmer.position(), 12.0);
        back->click();
        back->click();
        back->click();
        QCOMPARE(trimmer.position(), 0.0);
    }

    // Space plays and pauses the whole clip, except while a text field has the focus.
    void spaceBarPlaysAndPauses()
    {
        Harness h;
        // The line edit and the trimmer share one window, so a key sent to the window goes to
        // whichever child holds the focus.
        QWidget window;
        auto *field = new QLineEdit(&window);
        auto *trimmer = new WaveformTrimmer({toneWav(3000), {}}, trimming(1, 2), h.i18n, h.theme,
                                            h.media, h.log, &window);
        trimmer->move(0, 40);
        window.resize(600, 200);
        window.show();
        window.activateWindow();
        // Waits for the window to become active, so that the focus changes below take effect.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QTRY_VERIFY(trimmer->isReady());

        field->setFocus();
        QTest::keyClick(field, Qt::Key_Space);
        // The space went into the field as text, and playback did not start.
        QCOMPARE(field->text(), QStringLiteral(" "));
        QVERIFY(!trimmer->isPlaying());

        trimmer->view()->setFocus();
        QTest::keyClick(&window, Qt::Key_Space);
        QVERIFY(trimmer->isPlaying());
        // mediaPlayer may be null, so it is checked before its state; playback must reach
        // PlayingState, not only the trimmer's flag.
        QTRY_VERIFY(trimmer->mediaPlayer() &&
                    trimmer->mediaPlayer()->playbackState() == QMediaPlayer::PlayingState);
        // Playback starts at the playhead (the region's start) but covers the whole clip.
        QTRY_VERIFY(trimmer->position() > 2.0);
        QTest::keyClick(&window, Qt::Key_Space);
        QVERIFY(!trimmer->isPlaying());
        // Pausing keeps the position, so resuming continues from there or later.
        const double pausedAt = trimmer->position();
        QTest::keyClick(&window, Qt::Key_Space);
        QVERIFY(trimmer->isPlaying());
        QVERIFY(trimmer->position() >= pausedAt);
        // The end releases the player.
        QTRY_VERIFY_WITH_TIMEOUT(!trimmer->mediaPlayer(), 15000);
        QVERIFY(!trimmer->isPlaying());
        // At the end the playhead rests at the clip's 3 s duration.
        QCOMPARE(trimmer->position(), 3.0);
    }

    // Only the v1 path is scripted, so the second row's request meets an unscripted route and the
    // load must fail.
    void addressIsFetched_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<bool>("loads");
        QTest::newRow("served clip") << QByteArray("/voices/v1/preview") << true;
        QTest::newRow("missing clip") << QByteArray("/voices/gone/preview") << false;
    }
    void addressIsFetched()
    {
        QFETCH(QByteArray, path);
        QFETCH(bool, loads);
        LoopbackHttpServer server;
        server.on("GET", "/voices/v1/preview",
                  ScriptedResponse::text(200, toneWav(4000), "audio/wav"));
        Harness h;
        // Empty bytes and a server address, so the trimmer must fetch the clip itself.
        WaveformTrimmer &trimmer = h.make({{}, server.url(QString::fromLatin1(path))}, trimming());
        QSignalSpy failed(&trimmer, &WaveformTrimmer::loadFailed);
        if (loads) {
            QTRY_VERIFY(trimmer.isReady());
            QCOMPARE(trimmer.duration(), 4.0);
        } else {
            QTRY_COMPARE(failed.size(), 1);
            QVERIFY(!trimmer.isReady());
            QVERIFY(h.child<QLabel>("waveformStatus")->isVisible());
        }
        // One request per load, whether it succeeds or fails.
        QCOMPARE(server.requestsTo(path).size(), 1);
    }

    // Clips as users bring them, decoded on a worker by libsndfile. The clips in data/ were
    // written with libsndfile: one second of a 220 Hz tone at 8 kHz, its first half at a tenth
    // of the level of its second.
    void compressedAudioIsDecoded_data()
    {
        QTest::addColumn<QString>("file");
        QTest::newRow("FLAC") << "tone.flac";
        QTest::newRow("Ogg Vorbis") << "tone.ogg";
        QTest::newRow("MP3") << "tone.mp3";
    }
    void compressedAudioIsDecoded()
    {
        QFETCH(QString, file);
        // QFINDTESTDATA locates the data folder next to the test's source or binary.
        QFile clip(QFINDTESTDATA(QStringLiteral("data/") + file));
        QVERIFY2(clip.open(QIODevice::ReadOnly), qPrintable(file));
        Harness h;
        WaveformTrimmer &trimmer = h.make({clip.readAll(), {}}, trimming());
        QTRY_VERIFY_WITH_TIMEOUT(trimmer.isReady(), 20000);
        // A compressed clip need not come back exactly 1 s long, so 0.1 s of slack is allowed.
        QVERIFY2(std::abs(trimmer.duration() - 1.0) < 0.1,
                 qPrintable(QString::number(trimmer.duration())));
        QCOMPARE(trimmer.region(), std::make_optional(qMakePair(0.0, trimmer.duration())));

        // readAll left the file at its end; seeking back lets it be read a second time.
        clip.seek(0);
        const std::optional<Waveform> waveform =
            awaitTask(WaveformPeaks::decode(clip.readAll(), 4));
        QVERIFY(waveform);
        QCOMPARE(waveform->peaks.size(), 4);
        // Four slices of 0.25 s: after normalisation to the loudest slice, the first lies in the
        // quiet half and the last in the loud half.
        QVERIFY(waveform->peaks.at(0) < 0.2f);
        QVERIFY(waveform->peaks.at(3) > 0.9f);
    }

    // libsndfile decodes what users bring; the outline must be the one the same sound as a WAV
    // gives: as long, sliced alike, every channel counted, no encoder delay shifting it.
    void compressedPeaksFollowTheWav_data()
    {
        QTest::addColumn<AudioFormat>("format");
        QTest::addColumn<float>("tolerance");
        QTest::newRow("FLAC") << AudioFormat::Flac << 0.0f;
        QTest::newRow("Ogg Vorbis") << AudioFormat::OggVorbis << 0.05f;
        // Opus overshoots the tone's onset by a few percent, and the normalisation to the
        // loudest slice passes that on to every bar.
        QTest::newRow("Opus") << AudioFormat::Opus << 0.1f;
        QTest::newRow("MP3") << AudioFormat::Mp3 << 0.05f;
    }
    void compressedPeaksFollowTheWav()
    {
        QFETCH(AudioFormat, format);
        QFETCH(float, tolerance);
        const int rate = 16000;
        // Stereo at 16 kHz with the steps 0.2, 0.8 and 0.4 gives 56000 frames, or 3.5 s.
        const QByteArray original = wav(steppedTone(rate, {0.2, 0.8, 0.4}), 2, rate, 16);
        const QByteArray clip = encoded(original, format);
        QVERIFY(!clip.isEmpty());
        // Slices of a few frames, so that both outlines are exact; compared as 100 ms bars.
        const int resolution = 4000;
        const std::optional<Waveform> expected = WaveformPeaks::fromWav(original, resolution);
        const std::optional<Waveform> waveform = awaitTask(WaveformPeaks::decode(clip, resolution));
        QVERIFY(expected && waveform);
        QCOMPARE(waveform->sampleRate, rate);
        QCOMPARE(waveform->duration, 3.5);
        QCOMPARE(waveform->peaks.size(), resolution);
        // 4000 slices over 56000 frames are 14 frames each, and 35 bars over 3.5 s are 1600
        // frames, or 100 ms, each.
        const QList<float> bars = waveform->bars(35);
        const QList<float> expectedBars = expected->bars(35);
        // Collects every bar pair as decoded/expected, printed only if the worst difference
        // exceeds the row's tolerance.
        QString trace;
        float worst = 0;
        for (int i = 0; i < bars.size(); ++i) {
            worst = std::max(worst, std::abs(bars.at(i) - expectedBars.at(i)));
            trace += QStringLiteral(" %1/%2")
                         .arg(bars.at(i), 0, 'f', 3)
                         .arg(expectedBars.at(i), 0, 'f', 3);
        }
        QVERIFY2(worst <= tolerance, qPrintable(trace));
    }

    // Long audio is folded into runs that merge as it grows. Every slice must still hold its
    // own loudest sample, and take in no more than an eighth of a slice on either side.
    void longAudioKeepsEveryPeak_data()
    {
        QTest::addColumn<int>("samples");
        QTest::addColumn<int>("resolution");
        QTest::newRow("fewer samples than slices") << 700 << 1000;
        QTest::newRow("just fits unmerged") << 16 * 64 << 64;
        QTest::newRow("one past the first merge") << 16 * 64 + 1 << 64;
        QTest::newRow("many merges, odd length") << 1'000'003 << 100;
        QTest::newRow("default resolution") << 3'000'017 << WaveformPeaks::DefaultResolution;
    }
    void longAudioKeepsEveryPeak()
    {
        QFETCH(int, samples);
        QFETCH(int, resolution);
        // Quiet noise with rare loud clicks, so that a click landing in the wrong slice shows.
        QRandomGenerator random(samples);
        QList<float> audio(samples);
        for (float &sample : audio) {
            // On average one sample in 5000 is a click of up to full level; the rest stay within
            // 0.1.
            const bool click = random.bounded(5000) == 0;
            sample =
                float(random.generateDouble() * (click ? 1.0 : 0.1) * (random.bounded(2) ? 1 : -1));
        }
        const Waveform waveform = WaveformPeaks::fromSamples(audio, 8000, resolution);
        // With fewer samples than slices there is one slice per sample, 700 in the first row.
        const int slices = std::min(samples, resolution);
        QCOMPARE(waveform.peaks.size(), slices);
        QCOMPARE(waveform.duration, samples / 8000.0);
        float loudest = 0;
        for (float sample : audio)
            loudest = std::max(loudest, std::abs(sample));
        const auto loudestIn = [&](qint64 from, qint64 to) {
            float peak = 0;
            for (qint64 i = std::max<qint64>(0, from); i < std::min<qint64>(samples, to); ++i)
                peak = std::max(peak, std::abs(audio.at(i)));
            // Divided by the overall loudest sample because the peaks are normalised to it.
            return peak / loudest;
        };
        // Up to 16 samples per slice nothing merges, and each peak must equal its own slice's
        // loudest sample; beyond that a peak may take in reach samples on either side.
        const bool unmerged = samples <= 16 * resolution;
        for (int slice = 0; slice < slices; ++slice) {
            const qint64 from = qint64(samples) * slice / slices;
            const qint64 to = qint64(samples) * (slice + 1) / slices;
            // For 1000003 samples in 100 slices, slice 0 runs from 0 to 10000 and reach is 10000 /
            // 8 + 1 = 1251.
            const qint64 reach = unmerged ? 0 : (to - from) / 8 + 1;
            const float own = loudestIn(from, to);
            const float widened = loudestIn(from - reach, to + reach);
            const float peak = waveform.peaks.at(slice);
            QVERIFY2(peak >= own - 1e-6f && peak <= widened + 1e-6f,
                     qPrintable(QStringLiteral("slice %1: %2, own %3, widened %4")
                                    .arg(slice)
                                    .arg(peak)
                                    .arg(own)
                                    .arg(widened)));
        }
    }

    // Damaged or foreign bytes that neither libsndfile nor Qt Multimedia decodes end in the
    // trimmer's error line, as before.
    void undecodableAudioFails_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        // Seeded at 7, so the noise is the same on each run.
        QByteArray noise(4096, Qt::Uninitialized);
        QRandomGenerator random(7);
        for (char &byte : noise)
            byte = char(random.bounded(256));
        const QByteArray flac =
            encoded(wav(steppedTone(8000, {0.5}), 2, 8000, 16), AudioFormat::Flac);
        QTest::newRow("noise") << noise;
        QTest::newRow("text") << QByteArray("not audio at all, only words\n").repeated(50);
        QTest::newRow("MPEG frame header over noise") << QByteArray("\xff\xfb\x90\xc4") + noise;
        QTest::newRow("Ogg page header over noise") << QByteArray("OggS\0\x02", 6) + noise;
        // Keeps only the first 60 bytes of a real FLAC encoding.
        QTest::newRow("FLAC cut after its header") << flac.left(60);
    }
    void undecodableAudioFails()
    {
        QFETCH(QByteArray, bytes);
        // The decoder alone must yield nothing before the widget is tried with the same bytes.
        QVERIFY(!awaitTask(WaveformPeaks::decode(bytes)));

        Harness h;
        WaveformTrimmer &trimmer = h.make({bytes, {}}, trimming());
        QSignalSpy failed(&trimmer, &WaveformTrimmer::loadFailed);
        // The decode runs on a worker, so the failure signal is awaited for up to 20 s.
        QTRY_COMPARE_WITH_TIMEOUT(failed.size(), 1, 20000);
        QVERIFY(!trimmer.isReady());
        auto *status = h.child<QLabel>("waveformStatus");
        QVERIFY(status->isVisible());
        // The signal's message is the one the status label shows.
        QCOMPARE(failed.first().first().toString(), status->text());
        QVERIFY(!status->text().isEmpty());
        QVERIFY(!h.child<QToolButton>("waveformPlay")->isEnabled());
    }

    // What libsndfile cannot open still goes to Qt Multimedia: here an MP3 behind a run of
    // zeros, which libsndfile does not look past and GStreamer's parser skips.
    void whatLibsndfileRefusesGoesToQtMultimedia()
    {
        const QByteArray mp3 =
            encoded(wav(steppedTone(16000, {0.1, 0.9}), 2, 16000, 16), AudioFormat::Mp3);
        QVERIFY(!mp3.isEmpty());
        // 3000 zero bytes ahead of the MP3 keep libsndfile from opening it.
        const QByteArray padded = QByteArray(3000, '\0') + mp3;
        // fromAudioFile, the libsndfile path, yields nothing here, so any waveform from decode
        // below comes from the fallback.
        QVERIFY(!WaveformPeaks::fromAudioFile(padded));
        const std::optional<Waveform> waveform = awaitTask(WaveformPeaks::decode(padded, 5));
        QVERIFY(waveform);
        // 0.5 s of silence plus two 1 s levels give 2.5 s.
        QVERIFY2(std::abs(waveform->duration - 2.5) < 0.1,
                 qPrintable(QString::number(waveform->duration)));
        // Five slices of 0.5 s: slice 0 is silence, slices 1 and 2 hold the 0.1 level, about 0.11
        // after normalising to the 0.9 level, and slices 3 and 4 are loud.
        QCOMPARE(waveform->peaks.size(), 5);
        QVERIFY(waveform->peaks.at(0) < 0.2f);
        QVERIFY(waveform->peaks.at(1) < 0.2f);
        QVERIFY(waveform->peaks.at(4) > 0.9f);
    }

    // Once its caller has gone (the flag set), a decode yields nothing, on either path.
    void abandonedDecodeYieldsNothing_data()
    {
        QTest::addColumn<QByteArray>("clip");
        const QByteArray mp3 =
            encoded(wav(steppedTone(16000, {0.5}), 2, 16000, 16), AudioFormat::Mp3);
        // The plain MP3 opens in libsndfile; the zero-padded one only decodes through Qt
        // Multimedia, as the previous test shows.
        QTest::newRow("libsndfile") << mp3;
        QTest::newRow("Qt Multimedia") << QByteArray(3000, '\0') + mp3;
    }
    void abandonedDecodeYieldsNothing()
    {
        QFETCH(QByteArray, clip);
        // Without the flag the clip decodes, so the empty result below comes from the flag alone.
        QVERIFY(awaitTask(WaveformPeaks::decode(clip, 10)));
        // The flag is already set before the decode starts.
        const auto abandoned = std::make_shared<std::atomic_bool>(true);
        QVERIFY(!awaitTask(WaveformPeaks::decode(clip, 10, abandoned)));
    }

    // The user may pick another file while a long one is still being decoded: the trimmer goes
    // at once, and the decode that ends later touches nothing of it.
    void trimmerGoesWhileDecoding()
    {
        // 60 s of 48 kHz stereo as FLAC, so the decode is likely still running at the reset; the
        // test copes either way.
        const QByteArray flac = encoded(
            wav(steppedTone(48000, QList<double>(60, 0.5)), 2, 48000, 16), AudioFormat::Flac);
        QVERIFY(!flac.isEmpty());
        Harness h;
        WaveformTrimmer &trimmer = h.make({flac, {}}, trimming());
        QSignalSpy ready(&trimmer, &WaveformTrimmer::ready);
        QSignalSpy failed(&trimmer, &WaveformTrimmer::loadFailed);
        // The load starts on the next turn of the event loop.
        QTRY_VERIFY(QThreadPool::globalInstance()->activeThreadCount() > 0 || !ready.isEmpty());
        // Records whether ready had already fired before the reset, which the count below allows
        // for.
        const bool decodedAlready = !ready.isEmpty();
        h.trimmer.reset();
        // Waits for the worker to finish, then delivers posted and pending events, so that any
        // late result has had every chance to arrive.
        QTRY_COMPARE(QThreadPool::globalInstance()->activeThreadCount(), 0);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        // No ready beyond one that came before the reset, and no failure either.
        QCOMPARE(ready.size(), decodedAlready ? 1 : 0);
        QCOMPARE(failed.size(), 0);

        // The next trimmer loads as usual.
        WaveformTrimmer &next = h.make({toneWav(2000), {}}, trimming());
        QTRY_VERIFY(next.isReady());
    }

    void applyTrimAsksOnceWhileBusy()
    {
        Harness h;
        // An 8-second clip with the region from 1 s to 5 s.
        WaveformTrimmer &trimmer = h.make({toneWav(8000), {}}, trimming(1, 5));
        QTRY_VERIFY(trimmer.isReady());
        QSignalSpy asked(&trimmer, &WaveformTrimmer::trimRequested);
        auto *apply = h.child<QToolButton>("waveformApplyTrim");
        // The en-US tooltip of the apply button.
        QCOMPARE(apply->toolTip(), QStringLiteral("Confirm"));
        apply->click();
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first().at(0).toDouble(), 1.0);
        QCOMPARE(asked.first().at(1).toDouble(), 5.0);
        // Busy disables the button, and a click on a disabled button emits nothing.
        trimmer.setTrimBusy(true);
        QVERIFY(!apply->isEnabled());
        apply->click();
        QCOMPARE(asked.size(), 1);
        trimmer.setTrimBusy(false);
        QVERIFY(apply->isEnabled());
    }
};

QTEST_MAIN(TestWaveformTrimmer)
#include "tst_waveformtrimmer.moc"
