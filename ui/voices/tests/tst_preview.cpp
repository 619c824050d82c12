/*
 * Tests the voice preview path: PreviewPlayer fetches a clip through MediaFetch from a loopback
 * HTTP server and plays it, and VoicePicker puts a PreviewPlayer behind a searchable popover of
 * VoiceCards. Each test builds its own ClipServer, and the picker tests also build a Ui bundle, so
 * no state carries from one test to the next. QPointer guards on the QMediaPlayer turn null once
 * that player object is destroyed, which is how the tests check that a player is released. Signal
 * spies record playingChanged, failed and voiceSelected so the tests can check the order and count
 * of announcements.
 */
#include "i18n.h"
#include "keyvaluestore.h"
#include "loopbackhttpserver.h"
#include "mediafetch.h"
#include "previewplayer.h"
#include "testclips.h"
#include "theme.h"
#include "toastservice.h"
#include "voicecard.h"
#include "voicepicker.h"

#include <QLabel>
#include <QLineEdit>
#include <QMediaPlayer>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QtTest>

namespace {

// Preview clips served over loopback: /long.wav outlasts any step of a test, /short.wav ends
// soon after it starts.
struct ClipServer
{
    LoopbackHttpServer server;
    QNetworkAccessManager network;
    // MediaFetch is built on the network manager, which must be declared above it because members
    // are constructed in declaration order.
    MediaFetch media{network};

    ClipServer()
    {
        server.on("GET", "/long.wav", ScriptedResponse::text(200, toneWav(900), "audio/wav"));
        server.on("GET", "/short.wav", ScriptedResponse::text(200, toneWav(200), "audio/wav"));
        // The 404 answer is what clipsThatCannotPlay expects to see reported as "HTTP 404".
        server.on("GET", "/gone.wav", ScriptedResponse::text(404, "no such clip"));
    }
    Voice voice(const QString &id, const QString &name, const QString &clip = {}) const
    {
        QJsonObject json{{"id", id}, {"name", name}, {"type", "preset"}};
        // With no clip path the JSON has no preview_url key at all, so the voice has no preview
        // address.
        if (!clip.isEmpty())
            json.insert("preview_url", server.url(clip).toString());
        return Voice::fromJson(json);
    }
};

// Storage is declared first because I18n and Theme are built on it; the en-US locale supplies the
// placeholder and toast texts checked below.
struct Ui
{
    KeyValueStore storage;
    I18n i18n{storage, QStringLiteral("en-US")};
    Theme theme{storage};
    ToastService toasts;
};

} // namespace

class TestPreview : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Starts a long clip, switches to a short one, then lets the short one run out, checking at
    // each step which player object is still alive.
    void oneClipAtATimeAndReleasedAtItsEnd()
    {
        ClipServer clips;
        PreviewPlayer preview(clips.media);
        QSignalSpy playing(&preview, &PreviewPlayer::playingChanged);

        preview.toggle(clips.voice("a", "Sky", "/long.wav"));
        QTRY_COMPARE(preview.playingVoiceId(), QStringLiteral("a"));
        QPointer<QMediaPlayer> first = preview.mediaPlayer();
        QVERIFY(first);
        QTRY_COMPARE(first->playbackState(), QMediaPlayer::PlayingState);

        // Toggling another voice while one plays replaces the player, so the first QMediaPlayer
        // must be destroyed.
        preview.toggle(clips.voice("b", "Narrator", "/short.wav"));
        QTRY_VERIFY(first.isNull());
        QTRY_COMPARE(preview.playingVoiceId(), QStringLiteral("b"));
        QPointer<QMediaPlayer> second = preview.mediaPlayer();
        QVERIFY(second);

        // The short clip plays to its end; then nothing plays and its player is gone.
        QTRY_COMPARE_WITH_TIMEOUT(preview.playingVoiceId(), QString(), 10000);
        QVERIFY(!preview.mediaPlayer());
        QTRY_VERIFY(second.isNull());

        QList<QString> announced;
        for (const QList<QVariant> &signal : std::as_const(playing))
            announced << signal.at(0).toString();
        // Each change announces the playing voice id, and an empty string means a stop, so
        // switching from a to b announces "" between them.
        QCOMPARE(announced, (QList<QString>{"a", "", "b", ""}));
        // A plain GET: no account token goes with a clip.
        for (const RecordedRequest &request : clips.server.requests())
            QVERIFY(request.header("authorization").isEmpty());
    }

    void pressingThePlayingVoiceStopsIt()
    {
        ClipServer clips;
        PreviewPlayer preview(clips.media);
        const Voice sky = clips.voice("a", "Sky", "/long.wav");

        preview.toggle(sky);
        QTRY_COMPARE(preview.playingVoiceId(), QStringLiteral("a"));
        QPointer<QMediaPlayer> player = preview.mediaPlayer();

        // Toggling the voice that is already playing stops it at once, so the id is compared
        // without retrying; destroying the player may still take a moment.
        preview.toggle(sky);
        QCOMPARE(preview.playingVoiceId(), QString());
        QTRY_VERIFY(player.isNull());
        // Playing and stopping fetch the clip only once.
        QCOMPARE(clips.server.requestsTo("/long.wav").size(), 1);
    }

    void clipsThatCannotPlay_data()
    {
        QTest::addColumn<QString>("clip");
        QTest::addColumn<QString>("failure"); // empty: nothing happens at all
        // With no preview address nothing is fetched, no failure is signalled and nothing plays.
        QTest::newRow("no preview address") << QString() << QString();
        QTest::newRow("not found") << "/gone.wav" << QStringLiteral("HTTP 404");
    }
    void clipsThatCannotPlay()
    {
        QFETCH(QString, clip);
        QFETCH(QString, failure);
        ClipServer clips;
        PreviewPlayer preview(clips.media);
        QSignalSpy failed(&preview, &PreviewPlayer::failed);
        QSignalSpy playing(&preview, &PreviewPlayer::playingChanged);

        preview.toggle(clips.voice("a", "Sky", clip));
        // An empty expected failure means the test checks that no request reached the server.
        if (failure.isEmpty()) {
            QCOMPARE(clips.server.requests().size(), 0);
        } else {
            QTRY_COMPARE(failed.size(), 1);
            QCOMPARE(failed.at(0).at(0).toString(), failure);
        }
        // In both cases playingChanged is never emitted and no player remains.
        QCOMPARE(playing.size(), 0);
        QVERIFY(!preview.mediaPlayer());
    }

    void pickerSearchesAndPicks_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<int>("downs"); // arrow presses before Enter
        QTest::addColumn<QString>("picked");
        // An empty search lists all three voices in the order they were set, and one Down press
        // moves to "nar".
        QTest::newRow("no search, second entry")
            << "" << QStringList{"sky", "nar", "husky"} << 1 << "nar";
        // The search ignores case: "SKY" keeps sky and husky, ranks the exact match first and
        // drops "nar".
        QTest::newRow("best match first") << "SKY" << QStringList{"sky", "husky"} << 0 << "sky";
        // Five Down presses on two entries stop at the last one, husky.
        QTest::newRow("down past the end stays on the last")
            << "sky" << QStringList{"sky", "husky"} << 5 << "husky";
        // With nothing listed, Enter selects nothing and the popover stays open.
        QTest::newRow("nothing found") << "zz" << QStringList{} << 0 << "";
    }
    void pickerSearchesAndPicks()
    {
        QFETCH(QString, typed);
        QFETCH(QStringList, shown);
        QFETCH(int, downs);
        QFETCH(QString, picked);

        ClipServer clips;
        Ui ui;
        QWidget window;
        auto *picker = new VoicePicker(ui.i18n, ui.theme, ui.toasts, clips.media, &window);
        picker->setVoices({clips.voice("sky", "Sky"), clips.voice("nar", "Narrator"),
                           clips.voice("husky", "Husky")});
        picker->resize(360, 70);
        window.resize(400, 120);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Before any voice is picked, the trigger shows its placeholder.
        QVERIFY(picker->findChild<QWidget *>("voicePickerPlaceholder")->isVisible());
        QSignalSpy selected(picker, &VoicePicker::voiceSelected);

        QTest::mouseClick(picker->findChild<QWidget *>("voicePickerTrigger"), Qt::LeftButton);
        QTRY_VERIFY(picker->isPopoverOpen());
        // The popover opens at the same width as the trigger.
        QCOMPARE(picker->popover()->width(),
                 picker->findChild<QWidget *>("voicePickerTrigger")->width());
        auto *search = picker->popover()->findChild<QLineEdit *>("voicePickerSearch");
        QCOMPARE(search->placeholderText(), QStringLiteral("Search voice..."));
        QTest::keyClicks(search, typed);
        QCOMPARE(picker->shownVoiceIds(), shown);
        // The empty label is shown exactly when the search leaves no voices.
        QCOMPARE(picker->popover()->findChild<QLabel *>("voicePickerEmpty")->isVisible(),
                 shown.isEmpty());
        for (int i = 0; i < downs; ++i)
            QTest::keyClick(search, Qt::Key_Down);
        QTest::keyClick(search, Qt::Key_Return);

        // An empty expected pick means Enter must neither select a voice nor close the popover.
        if (picked.isEmpty()) {
            QCOMPARE(selected.size(), 0);
            QVERIFY(picker->isPopoverOpen());
            return;
        }
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected.at(0).at(0).toString(), picked);
        QTRY_VERIFY(!picker->isPopoverOpen());
        QCOMPARE(picker->selectedVoiceId(), picked);
        // The trigger now shows the voice's card with the chevron and without the check mark.
        auto *current = picker->findChild<VoiceCard *>("voicePickerSelected");
        QVERIFY(current);
        QCOMPARE(current->voice().id, picked);
        QTRY_VERIFY(current->findChild<QWidget *>("voiceArrow")->isVisible());
        QVERIFY(!current->findChild<QWidget *>("voiceCheck")->isVisible());
        QVERIFY(picker->findChild<QWidget *>("voicePickerPlaceholder")->isHidden());
    }

    void pickerPreviewsAndStopsWhenClosed()
    {
        ClipServer clips;
        Ui ui;
        QWidget window;
        auto *picker = new VoicePicker(ui.i18n, ui.theme, ui.toasts, clips.media, &window);
        picker->setVoices(
            {clips.voice("sky", "Sky", "/long.wav"), clips.voice("gone", "Gone", "/gone.wav")});
        // Preselecting sky makes its listed card selected and puts its card in the trigger, so the
        // trigger can show play state too.
        picker->setSelectedVoiceId("sky");
        picker->resize(360, 70);
        window.resize(400, 120);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QList<Toast> toasts;
        connect(&ui.toasts, &ToastService::toastAdded, this,
                [&toasts](const Toast &toast) { toasts << toast; });

        picker->openPopover();
        QTRY_VERIFY(picker->isPopoverOpen());
        auto *listed = picker->popover()->findChild<VoiceCard *>("voiceCard:sky");
        QVERIFY(listed->isSelected());
        // Clicking a card's avatar starts a preview instead of picking the voice.
        QTest::mouseClick(listed->avatar(), Qt::LeftButton);
        QTRY_VERIFY(listed->isPlaying());
        // The trigger card mirrors the play state of the listed card for the same voice.
        QVERIFY(picker->findChild<VoiceCard *>("voicePickerSelected")->isPlaying());
        QVERIFY(picker->isPopoverOpen()); // previewing is not picking
        QPointer<QMediaPlayer> player = picker->preview().mediaPlayer();

        // Closing the popover stops the preview at once; the player object is destroyed
        // afterwards.
        picker->closePopover();
        QCOMPARE(picker->preview().playingVoiceId(), QString());
        QTRY_VERIFY(player.isNull());
        QVERIFY(!picker->findChild<VoiceCard *>("voicePickerSelected")->isPlaying());

        // A clip that cannot be fetched is reported once, in the dictionary's words.
        picker->openPopover();
        QTRY_VERIFY(picker->isPopoverOpen());
        // The failure is also logged as a warning; ignoreMessage keeps it out of the output and
        // fails the test if it never arrives.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Voice preview failed: HTTP 404"));
        QTest::mouseClick(picker->popover()->findChild<VoiceCard *>("voiceCard:gone")->avatar(),
                          Qt::LeftButton);
        QTRY_COMPARE(toasts.size(), 1);
        QCOMPARE(toasts.at(0).kind, Toast::Kind::Error);
        // The toast shows the translated dictionary text, not the raw HTTP error.
        QCOMPARE(toasts.at(0).text, QStringLiteral("Voice preview failed. Please try again."));
        // After a failed fetch no voice counts as playing.
        QCOMPARE(picker->preview().playingVoiceId(), QString());
    }

    void removingThePickerReleasesItsClip()
    {
        ClipServer clips;
        Ui ui;
        // The picker has no parent and is shown as its own window, so deleting it directly must
        // also release its media player.
        auto *picker = new VoicePicker(ui.i18n, ui.theme, ui.toasts, clips.media);
        picker->setVoices({clips.voice("sky", "Sky", "/long.wav")});
        picker->setSelectedVoiceId("sky");
        picker->show();
        QVERIFY(QTest::qWaitForWindowExposed(picker));
        QTest::mouseClick(picker->findChild<VoiceCard *>("voicePickerSelected")->avatar(),
                          Qt::LeftButton);
        QTRY_COMPARE(picker->preview().playingVoiceId(), QStringLiteral("sky"));
        QPointer<QMediaPlayer> player = picker->preview().mediaPlayer();
        QVERIFY(player);

        delete picker;
        QTRY_VERIFY(player.isNull());
    }
};

// QTEST_MAIN creates the application object and runs each private slot as a test, feeding data
// rows to the slots that have a _data companion.
QTEST_MAIN(TestPreview)
#include "tst_preview.moc"
