/*
 * Tests the audio player widget. Data-driven cases cover its time formatting and skip clamping;
 * further tests cover enabled states, labels and accessible names, playing a served clip to its
 * end, and seeking from the slider. Each test builds its own Fixture, whose loopback server
 * answers both the analytics posts and the clip downloads. The events the player sends are read
 * back from the events list in the order they arrive.
 */
#include "analytics.h"
#include "audioplayer.h"
#include "i18n.h"
#include "keyvaluestore.h"
#include "loopbackhttpserver.h"
#include "postedevents.h"
#include "testclips.h"
#include "theme.h"

#include <QFile>
#include <QLabel>
#include <QMediaPlayer>
#include <QNetworkAccessManager>
#include <QSlider>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>
#include <cmath>
#include <limits>

namespace {

// A player whose analytics go to a loopback capture endpoint, so the events it sends are
// the ones a real service would receive.
struct Fixture
{
    // Members are built in declaration order: the server must exist before analytics takes its
    // url, and i18n, theme and analytics must exist before the player that uses them.
    LoopbackHttpServer server;
    QNetworkAccessManager network;
    KeyValueStore storage;
    I18n i18n{storage, QStringLiteral("en-US")};
    Theme theme{storage};
    Analytics analytics{Analytics::Config{QStringLiteral("test-key"), server.url().toString()},
                        network, nullptr};
    AudioPlayer player{i18n, theme, analytics};
    QStringList events;

    Fixture()
    {
        // Every capture post is answered with status 200 and an empty JSON object.
        server.on("POST", "/capture/", ScriptedResponse::json(200, QJsonObject{}));
        // The player is the connection's context, so the capture stops when the player is
        // destroyed.
        QObject::connect(&analytics, &Analytics::sent, &player, [this](const QJsonObject &body) {
            events << body.value(QStringLiteral("event")).toString();
        });
        player.resize(480, 72);
        player.show();
    }
    // Finds a child by object name; the default type is plain QWidget for checks that need only
    // widget properties.
    template <typename T = QWidget> T *child(const char *name) const
    {
        return player.findChild<T *>(QLatin1String(name));
    }
    QString shownTimes() const
    {
        // Joins both labels as "position/length", for example "00:00/00:12".
        return child<QLabel>("audioPosition")->text() + u'/' + child<QLabel>("audioLength")->text();
    }
};

} // namespace

class TestAudioPlayer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void formatTime_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        // formatTime floors to whole seconds and shows mm:ss, and minutes may run past two digits:
        // 6000.5 s gives "100:00". Non-finite input shows as zero.
        QTest::newRow("zero") << 0.0 << "00:00";
        QTest::newRow("fraction cut") << 12.9 << "00:12";
        QTest::newRow("75 s") << 75.0 << "01:15";
        QTest::newRow("an hour") << 3600.0 << "60:00";
        QTest::newRow("minutes not capped") << 6000.5 << "100:00";
        QTest::newRow("NaN") << std::nan("") << "00:00";
        QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << "00:00";
    }
    void formatTime()
    {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(AudioPlayer::formatTime(seconds), text);
    }

    void skipTarget_data()
    {
        QTest::addColumn<double>("current");
        QTest::addColumn<double>("delta");
        QTest::addColumn<double>("length");
        QTest::addColumn<double>("target");
        // The target is current plus delta, clamped to 0 and length: 4 - 10 gives 0 and 55 + 10
        // gives 60. With length 0, a forward skip also lands on 0.
        QTest::newRow("back in the middle") << 25.0 << -10.0 << 60.0 << 15.0;
        QTest::newRow("back within the first 10 s") << 4.0 << -10.0 << 60.0 << 0.0;
        QTest::newRow("forward in the middle") << 25.0 << 10.0 << 60.0 << 35.0;
        QTest::newRow("forward within the last 10 s") << 55.0 << 10.0 << 60.0 << 60.0;
        QTest::newRow("forward, length unknown") << 3.0 << 10.0 << 0.0 << 0.0;
    }
    void skipTarget()
    {
        QFETCH(double, current);
        QFETCH(double, delta);
        QFETCH(double, length);
        QFETCH(double, target);
        QCOMPARE(AudioPlayer::skipTarget(current, delta, length), target);
    }

    void withoutAResultEverythingIsDisabled()
    {
        Fixture f;
        for (const char *name :
             {"audioSkipBack", "audioPlay", "audioSkipForward", "audioSlider", "audioOpenFolder"})
            QVERIFY2(!f.child(name)->isEnabled(), name);
        QCOMPARE(f.shownTimes(), QStringLiteral("00:00/00:00"));
        QCOMPARE(f.child("audioPlay")->accessibleName(), QStringLiteral("Play"));
        QCOMPARE(f.child("audioSkipBack")->accessibleName(),
                 QStringLiteral("Skip back 10 seconds"));
        QCOMPARE(f.child("audioOpenFolder")->accessibleName(), QStringLiteral("Open folder"));
    }

    void reportedDurationShowsBeforeTheAudioLoads()
    {
        Fixture f;
        f.player.setDuration(12.4);
        f.player.setSource(f.server.url(QStringLiteral("/never.wav")));
        QCOMPARE(f.shownTimes(), QStringLiteral("00:00/00:12"));
        // The slider counts tenths of a second, so 12.4 s gives a maximum of 124.
        QCOMPARE(f.child<QSlider>("audioSlider")->maximum(), 124);
        // With a source but no file the transport works and the folder stays disabled.
        QVERIFY(f.child("audioPlay")->isEnabled());
        QVERIFY(!f.child("audioOpenFolder")->isEnabled());
    }

    // The page clears the result and then the duration: nothing of the old clip stays.
    void aClearedResultStartsAfresh()
    {
        Fixture f;
        f.player.setDuration(12.4);
        f.player.setSource(f.server.url(QStringLiteral("/never.wav")));
        f.player.setFilePath(QStringLiteral("/out/old.wav"));
        QCOMPARE(f.shownTimes(), QStringLiteral("00:00/00:12"));
        // Source, file and duration are cleared in the page's order. The shown length must fall
        // back to zero and every control must be disabled again.
        f.player.setSource(QUrl());
        f.player.setFilePath(QString());
        f.player.setDuration(0);
        QCOMPARE(f.shownTimes(), QStringLiteral("00:00/00:00"));
        for (const char *name :
             {"audioSkipBack", "audioPlay", "audioSkipForward", "audioSlider", "audioOpenFolder"})
            QVERIFY2(!f.child(name)->isEnabled(), name);
    }

    // The slider's value is in tenths of a second; a screen reader says the time instead.
    void theSliderSaysTheTime()
    {
        Fixture f;
        f.player.setDuration(12.4);
        f.player.setSource(f.server.url(QStringLiteral("/never.wav")));
        // A position of 2.5 s is floored to "00:02" in the slider's accessible name.
        f.player.seek(2.5);
        QCOMPARE(f.child("audioSlider")->accessibleName(),
                 QStringLiteral("Position 00:02 of 00:12"));
    }

    void playsAClipToTheEnd()
    {
        Fixture f;
        // No duration is set, so the length must come from playing the served clip.
        f.server.on("GET", "/audio/result.wav",
                    ScriptedResponse::text(200, toneWav(600), "audio/wav"));
        int folderOpened = 0;
        f.player.setOpenFolderAction([&folderOpened] { ++folderOpened; });
        f.player.setFilePath(QStringLiteral("output/result.wav"));
        f.player.setSource(f.server.url(QStringLiteral("/audio/result.wav")));

        QTest::mouseClick(f.child("audioPlay"), Qt::LeftButton);
        QVERIFY(f.player.isPlaying());
        // Without a reported duration the length comes from the audio itself once it plays.
        QTRY_COMPARE(f.player.length(), 0.6);
        // A length of 0.6 s becomes 6 slider steps.
        QCOMPARE(f.child<QSlider>("audioSlider")->maximum(), 6);
        QCOMPARE(f.child("audioPlay")->accessibleName(), QStringLiteral("Pause"));
        QTRY_COMPARE(f.player.mediaPlayer()->playbackState(), QMediaPlayer::PlayingState);

        // At the end the button offers play again.
        QTRY_VERIFY_WITH_TIMEOUT(!f.player.isPlaying(), 10000);
        QCOMPARE(f.child("audioPlay")->accessibleName(), QStringLiteral("Play"));
        QVERIFY(f.player.position() > 0);

        // Skipping back ten seconds from the end clamps to 0, and skipping forward from there
        // clamps to the 0.6 s length.
        f.player.skipBackward();
        QCOMPARE(f.player.position(), 0.0);
        QCOMPARE(f.child<QLabel>("audioPosition")->text(), QStringLiteral("00:00"));
        f.player.skipForward();
        QCOMPARE(f.player.position(), 0.6);

        QTest::mouseClick(f.child("audioOpenFolder"), Qt::LeftButton);
        QCOMPARE(folderOpened, 1);
        // Only the play click and the folder opening reach analytics, in that order. The posts
        // arrive asynchronously, hence the retrying compare.
        QTRY_COMPARE(f.events, (QStringList{"audio_play_clicked", "folder_opened"}));
    }

    // A result on screen is not yet a reason to load the sound system: its length comes from
    // the file's header, the audio output is found at the first Play.
    void aShownResultLoadsNothingUntilPlayed()
    {
        Fixture f;
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("result.wav"));
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(toneWav(600));
        }
        f.player.setSource(QUrl::fromLocalFile(path));
        f.player.setFilePath(path);
        // Lets queued work run first, so the check below would also catch a player created by a
        // posted event.
        drainPostedEvents();
        // Neither the media player nor the clip playback exists yet, while the length already
        // reads 0.6 from the file.
        QVERIFY(!f.player.mediaPlayer() && !f.player.clipPlayback());
        QCOMPARE(f.player.length(), 0.6);
        f.player.togglePlay();
        QVERIFY(f.player.mediaPlayer() || f.player.clipPlayback());
    }

    void sliderSeeks()
    {
        Fixture f;
        f.server.on("GET", "/audio/result.wav",
                    ScriptedResponse::text(200, toneWav(800), "audio/wav"));
        f.player.setDuration(0.8);
        f.player.setSource(f.server.url(QStringLiteral("/audio/result.wav")));

        // A value of 5 tenths seeks to 0.5 s, which the media player reports as 500 ms.
        f.child<QSlider>("audioSlider")->setValue(5);
        QCOMPARE(f.player.position(), 0.5);
        QTRY_COMPARE(f.player.mediaPlayer()->position(), qint64(500));
    }
};

// Expands to a main function that creates the application and runs each private slot as a test.
QTEST_MAIN(TestAudioPlayer)
#include "tst_audioplayer.moc"
