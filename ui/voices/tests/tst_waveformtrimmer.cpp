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
#include <QSignalSpy>
#include <QToolButton>
#include <QtEndian>
#include <QtTest>
#include <memory>

namespace {

// A RIFF/WAVE file around raw frames.
QByteArray wav(const QByteArray &frames, int channels, int sampleRate, int bits, int tag = 1,
               qint64 declaredData = -1)
{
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
    out.append("fmt ");
    put32(16);
    put16(quint16(tag));
    put16(quint16(channels));
    put32(quint32(sampleRate));
    put32(quint32(sampleRate * channels * bits / 8));
    put16(quint16(channels * bits / 8));
    put16(quint16(bits));
    out.append("data");
    put32(quint32(declaredData >= 0 ? declaredData : frames.size()));
    out.append(frames);
    return out;
}

// One second of silence, then one second at the given level, as samples of each encoding.
QByteArray quietThenLoud(int bits, bool isFloat, int channels, int rate, double level)
{
    QByteArray frames;
    for (int i = 0; i < 2 * rate; ++i) {
        const double value = i < rate ? 0.0 : level * ((i % 2) ? 1 : -1);
        for (int c = 0; c < channels; ++c) {
            // Only the last channel carries the sound: every channel counts.
            const double v = c == channels - 1 ? value : 0.0;
            char b[8];
            if (isFloat && bits == 32) {
                qToLittleEndian(float(v), b);
            } else if (isFloat) {
                qToLittleEndian(v, b);
            } else if (bits == 8) {
                b[0] = char(quint8(128 + std::lround(v * 127)));
            } else if (bits == 16) {
                qToLittleEndian(qint16(std::lround(v * 32767)), b);
            } else if (bits == 24) {
                const qint32 s = qint32(std::lround(v * 8388607));
                b[0] = char(s & 0xff);
                b[1] = char((s >> 8) & 0xff);
                b[2] = char((s >> 16) & 0xff);
            } else {
                qToLittleEndian(qint32(std::lround(v * 2147483647.0)), b);
            }
            frames.append(b, bits / 8);
        }
    }
    return frames;
}

void drag(QWidget *view, QPointF from, QPointF to, int steps = 5)
{
    const auto send = [view](QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, view->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(view, &event);
    };
    send(QEvent::MouseButtonPress, from, Qt::LeftButton);
    for (int i = 1; i <= steps; ++i)
        send(QEvent::MouseMove, from + (to - from) * i / steps, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, to, Qt::NoButton);
}

struct Harness
{
    KeyValueStore storage;
    DiagnosticsLog log{storage, nullptr};
    I18n i18n{storage, QStringLiteral("en-US")};
    Theme theme{storage};
    QNetworkAccessManager network;
    MediaFetch media{network};
    std::unique_ptr<WaveformTrimmer> trimmer;

    WaveformTrimmer &make(WaveformTrimmer::Source source, WaveformTrimmer::Options options)
    {
        trimmer =
            std::make_unique<WaveformTrimmer>(std::move(source), options, i18n, theme, media, log);
        trimmer->resize(600, 140);
        trimmer->show();
        return *trimmer;
    }
    template <typename T> T *child(const char *name) const
    {
        return trimmer->findChild<T *>(QLatin1String(name));
    }
    QString readout() const { return child<QLabel>("waveformReadout")->text(); }
};

WaveformTrimmer::Options trimming(double start = 0, double end = 0, bool offered = true)
{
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
        WaveformTrimmer &trimmer = h.make({toneWav(10000), {}}, trimming(initialStart, initialEnd));
        QSignalSpy ready(&trimmer, &WaveformTrimmer::ready);
        QSignalSpy changes(&trimmer, &WaveformTrimmer::regionChanged);
        auto *play = h.child<QToolButton>("waveformPlay");
        QVERIFY(!play->isEnabled());
        QVERIFY(!h.child<QToolButton>("waveformApplyTrim")->isEnabled());

        QTRY_COMPARE(ready.size(), 1);
        QCOMPARE(ready.first().first().toDouble(), 10.0);
        QVERIFY(play->isEnabled());
        QCOMPARE(trimmer.region(), std::make_optional(qMakePair(start, end)));
        QCOMPARE(changes.size(), reported ? 1 : 0);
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
        const auto at = [view, y](double seconds) { return QPointF(view->xOf(seconds), y); };

        // The end's grip to 12 s: one report when the drag is over.
        drag(view, at(16) - QPointF(2, 0), at(12) - QPointF(2, 0));
        QCOMPARE(changes.size(), 1);
        const double end = changes.last().at(1).toDouble();
        QVERIFY2(std::abs(end - 12) < 0.2, qPrintable(QString::number(end)));
        QCOMPARE(changes.last().at(0).toDouble(), 4.0);
        // Not playing: the playhead goes to the region's start.
        QCOMPARE(trimmer.position(), 4.0);

        // The start's grip past the end stops just short of it.
        drag(view, at(4) + QPointF(2, 0), at(19));
        QCOMPARE(changes.size(), 2);
        QVERIFY(trimmer.region()->first < trimmer.region()->second);
        QVERIFY(trimmer.region()->second - trimmer.region()->first >=
                WaveformView::MinimumRegionSeconds - 1e-9);

        // The body moves as a whole and stops at the clip's start.
        h.trimmer.reset();
        WaveformTrimmer &second = h.make({toneWav(20000), {}}, trimming(6, 10));
        QTRY_VERIFY(second.isReady());
        QSignalSpy moved(&second, &WaveformTrimmer::regionChanged);
        WaveformView *view2 = second.view();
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
        WaveformTrimmer &trimmer = h.make({toneWav(12000), {}}, {});
        QTRY_VERIFY(trimmer.isReady());
        QCOMPARE(h.readout(), QStringLiteral("0:00 / 0:12"));
        QVERIFY(!h.child<QToolButton>("waveformApplyTrim"));
        auto *back = h.child<QToolButton>("waveformBack");
        auto *forward = h.child<QToolButton>("waveformForward");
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
        QWidget window;
        auto *field = new QLineEdit(&window);
        auto *trimmer = new WaveformTrimmer({toneWav(3000), {}}, trimming(1, 2), h.i18n, h.theme,
                                            h.media, h.log, &window);
        trimmer->move(0, 40);
        window.resize(600, 200);
        window.show();
        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QTRY_VERIFY(trimmer->isReady());

        field->setFocus();
        QTest::keyClick(field, Qt::Key_Space);
        QCOMPARE(field->text(), QStringLiteral(" "));
        QVERIFY(!trimmer->isPlaying());

        trimmer->view()->setFocus();
        QTest::keyClick(&window, Qt::Key_Space);
        QVERIFY(trimmer->isPlaying());
        QTRY_VERIFY(trimmer->mediaPlayer() &&
                    trimmer->mediaPlayer()->playbackState() == QMediaPlayer::PlayingState);
        // Playback starts at the playhead (the region's start) but covers the whole clip.
        QTRY_VERIFY(trimmer->position() > 2.0);
        QTest::keyClick(&window, Qt::Key_Space);
        QVERIFY(!trimmer->isPlaying());
        const double pausedAt = trimmer->position();
        QTest::keyClick(&window, Qt::Key_Space);
        QVERIFY(trimmer->isPlaying());
        QVERIFY(trimmer->position() >= pausedAt);
        // The end releases the player.
        QTRY_VERIFY_WITH_TIMEOUT(!trimmer->mediaPlayer(), 15000);
        QVERIFY(!trimmer->isPlaying());
        QCOMPARE(trimmer->position(), 3.0);
    }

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
        QCOMPARE(server.requestsTo(path).size(), 1);
    }

    // Anything but WAV goes through Qt Multimedia's decoder. The clips in data/ were written
    // with libsndfile: one second of a 220 Hz tone at 8 kHz, its first half at a tenth of the
    // level of its second.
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
        QFile clip(QFINDTESTDATA(QStringLiteral("data/") + file));
        QVERIFY2(clip.open(QIODevice::ReadOnly), qPrintable(file));
        Harness h;
        WaveformTrimmer &trimmer = h.make({clip.readAll(), {}}, trimming());
        QTRY_VERIFY_WITH_TIMEOUT(trimmer.isReady(), 20000);
        QVERIFY2(std::abs(trimmer.duration() - 1.0) < 0.1,
                 qPrintable(QString::number(trimmer.duration())));
        QCOMPARE(trimmer.region(), std::make_optional(qMakePair(0.0, trimmer.duration())));

        clip.seek(0);
        const std::optional<Waveform> waveform =
            awaitTask(WaveformPeaks::decode(clip.readAll(), 4));
        QVERIFY(waveform);
        QCOMPARE(waveform->peaks.size(), 4);
        QVERIFY(waveform->peaks.at(0) < 0.2f);
        QVERIFY(waveform->peaks.at(3) > 0.9f);
    }

    void applyTrimAsksOnceWhileBusy()
    {
        Harness h;
        WaveformTrimmer &trimmer = h.make({toneWav(8000), {}}, trimming(1, 5));
        QTRY_VERIFY(trimmer.isReady());
        QSignalSpy asked(&trimmer, &WaveformTrimmer::trimRequested);
        auto *apply = h.child<QToolButton>("waveformApplyTrim");
        QCOMPARE(apply->toolTip(), QStringLiteral("Confirm"));
        apply->click();
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first().at(0).toDouble(), 1.0);
        QCOMPARE(asked.first().at(1).toDouble(), 5.0);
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
