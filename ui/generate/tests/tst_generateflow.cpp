/*
 * Drives the generate page's flow end to end against a scripted engine: each test builds a Fixture
 * of real stores and services, scripts the loopback server's answers per method and path, then
 * calls the GenerationController or presses the GeneratePage's widgets, and checks the
 * GenerationState, the recorded requests, the toasts and what the page shows. The event helpers
 * build the start, progress and complete events a job's stream carries. Storage is split into a
 * persistent and a session KeyValueStore, so restart() can stand for a new run while keeping what
 * the persistent store holds. Results are awaited with the QTRY_ macros or awaitTask, and short
 * qWait pauses give late effects a chance to show before their absence is checked.
 */
#include "accessibilitycheck.h"
#include "analytics.h"
#include "awaittask.h"
#include "diagnosticslog.h"
#include "engineclient.h"
#include "exportflow.h"
#include "fakeshellservices.h"
#include "fixedtokensource.h"
#include "generatepage.h"
#include "generationcontroller.h"
#include "generationstore.h"
#include "historylog.h"
#include "i18n.h"
#include "keyvaluestore.h"
#include "loopbackhttpserver.h"
#include "manualmodelstore.h"
#include "mediafetch.h"
#include "progresscard.h"
#include "router.h"
#include "scripteditor.h"
#include "settingsstore.h"
#include "sqlitehistory.h"
#include "theme.h"
#include "themeapplier.h"
#include "titlestore.h"
#include "toastservice.h"
#include "voicecard.h"
#include "voicepicker.h"
#include "voicestore.h"

#include <QComboBox>
#include <QDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QToolButton>
#include <QtTest>

namespace {

// Builds the event that opens a job's stream. The default id "job-1" is the one later tests expect
// in the cancel path, in the saved job key and in resume_job_id, so changing it means changing
// those expectations too.
QByteArray start(const QString &jobId = QStringLiteral("job-1"))
{
    return ScriptedResponse::event({{"type", "start"}, {"job_id", jobId}});
}

// Builds a progress event for chunk index of total; the tests pass 1-based indexes, so progress(1,
// 2, "One.") is the first of two chunks.
QByteArray progress(int index, int total, const QString &text)
{
    return ScriptedResponse::event({{"type", "progress"},
                                    {"chunk_index", index},
                                    {"total_chunks", total},
                                    {"text", text},
                                    {"language", "en"}});
}

// Builds the completion event. The fixed duration of 2.5 is what the tests compare against
// audioDuration and the history entry's durationSeconds.
QByteArray complete(const QString &path = QStringLiteral("/out/tavro_1.wav"))
{
    return ScriptedResponse::event({{"type", "complete"}, {"audio_path", path}, {"duration", 2.5}});
}

// The voice's name is its id, which is why the history entry for voice "sky" is expected to carry
// the name "sky" and not a display label.
QJsonObject voiceJson(const QString &id, const QString &type = QStringLiteral("preset"))
{
    return {{"id", id}, {"name", id}, {"type", type}};
}

// A successful /voices answer: status 200 with the given voices under the "voices" key.
ScriptedResponse voiceList(const QJsonArray &voices)
{
    return ScriptedResponse::json(200, QJsonObject{{"voices", voices}});
}

// A successful /status answer, the job object wrapped under the "job" key as the saved-job tests
// expect the controller to read it.
ScriptedResponse jobStatus(const QJsonObject &job)
{
    return ScriptedResponse::json(200, QJsonObject{{"job", job}});
}

// Capabilities of the default active model: no language tags, so the request is expected to carry
// no "language" field and the page shows no language choice.
const QJsonObject FlashCaps{{"supports_language_tags", false}, {"supports_exaggeration", true}};
// Capabilities of a multilingual model that lists two languages; the language choice then holds
// Auto Detect plus these two, and a stored language outside the list falls back to "auto".
const QJsonObject GlobalCaps{{"supports_language_tags", true},
                             {"supports_exaggeration", true},
                             {"supported_languages", QJsonArray{"en", "zh"}}};

// The generate page's collaborators, real except the model catalogue, with the engine played by
// a scripted loopback server. Storage is in memory; `restart` builds the interface again over
// the same storage, as a new run of the application would.
struct Fixture
{
    // Members are constructed in declaration order, and later ones take earlier ones (the history
    // file lives in this directory, the client uses network, persistent, log and tokens), so
    // reordering them would hand a member an object not yet built.
    QTemporaryDir home;
    // The history database sits in the temporary directory, so it outlives restart() and is
    // removed with the fixture.
    SqliteHistory history{home.filePath(QStringLiteral("history"))};
    LoopbackHttpServer engine;
    QNetworkAccessManager network;
    MediaFetch media{network};
    // Survives restart(): saved job id, stored parameters and anything else the stores write here.
    KeyValueStore persistent;
    // Cleared by restart(), standing for what a single run of the application remembers.
    KeyValueStore session;
    DiagnosticsLog log{persistent, nullptr};
    I18n i18n{persistent, QStringLiteral("en-US")};
    Theme theme{persistent};
    Analytics analytics{Analytics::Config{}, network, nullptr};
    ToastService toasts;
    SettingsStore settings;
    Router router;
    TitleStore titles{&i18n};
    FixedTokenSource tokens;
    ManualModelStore models;
    FakeShellServices shell;
    ExportFlow exporter{shell, persistent, i18n, toasts};
    // Read through the lambda given to the controller at each check, so a test can flip it between
    // calls without rebuilding anything.
    bool signedIn = true;
    // Every toast the service emitted, in order; toastTexts() and the action and duration checks
    // read from it.
    QList<Toast> shown;
    // Counts signInRequested emissions; the tests compare it against the sign-ins a case should
    // cause.
    int signInRequests = 0;
    // Counts completionSoundPlayed emissions, one per completion that should be heard.
    int sounds = 0;

    // The client is a plain member and not rebuilt by build(), so its API base and timing settings
    // hold across restart().
    EngineClient client{network, persistent, log, &tokens};
    // Rebuilt by build(); held by pointer so a restart can destroy and recreate them over the same
    // storage.
    std::unique_ptr<GenerationStore> generation;
    std::unique_ptr<VoiceStore> voices;
    std::unique_ptr<GenerationController> controller;

    Fixture()
    {
        // The default engine answers: two voices, one preset and one cloned, and an empty config.
        // Tests override a route by calling on() again with the same method and path.
        engine.on("GET", "/voices", voiceList({voiceJson("sky"), voiceJson("clone-1", "cloned")}));
        engine.on("GET", "/config", ScriptedResponse::json(200, QJsonObject{}));
        // Collects toasts as they are added, so a test sees every notification without a visible
        // window.
        QObject::connect(&toasts, &ToastService::toastAdded, &toasts,
                         [this](const Toast &toast) { shown << toast; });
        // The default model is ready with FlashCaps; tests that need no model call setNoModel,
        // others switch to GlobalCaps.
        models.setActiveReady(QStringLiteral("tavro-turbo"), FlashCaps);
        history.setAccount(QStringLiteral("user-1"));
        // The base is the server's URL without its last character; the tests join paths that begin
        // with a slash onto it, such as getApiBase() + "/audio/...".
        client.setApiBase(engine.url().toString().chopped(1));
        build();
    }

    void build()
    {
        // The controller is built over the stores, so it is destroyed first and the stores after,
        // in the reverse of the order they are made below.
        controller.reset();
        voices.reset();
        generation.reset();
        generation = std::make_unique<GenerationStore>(persistent);
        voices = std::make_unique<VoiceStore>(client);
        // The sign-in state is passed as a lambda over this fixture, so each check sees the
        // current value of signedIn.
        controller = std::make_unique<GenerationController>(GenerationController::Services{
            *generation, *voices, client, client, models, settings, toasts, i18n, analytics,
            persistent, session, log, [this] { return signedIn; }, &history});
        // The same timing is given on every build, so a restarted controller runs with the
        // settings of the first.
        controller->setTiming({{10, 20, 40}});
        // Connections are made on the new controller each build, as the old one and its
        // connections are gone with reset().
        QObject::connect(controller.get(), &GenerationController::signInRequested, controller.get(),
                         [this] { ++signInRequests; });
        QObject::connect(controller.get(), &GenerationController::completionSoundPlayed,
                         controller.get(), [this] { ++sounds; });
    }

    // A new run: the session storage is gone, the persistent one stays.
    void restart()
    {
        // Only the session store is emptied; the persistent store, the history and the models
        // remain, as the tests of saved jobs, the sample and the language rely on.
        session.clear();
        build();
    }

    // The page's opening: voices fetched, the saved job looked up.
    void open()
    {
        // pageOpened starts the voice fetch and the saved-job look-up; the wait below only covers
        // the voices, so tests that need the look-up wait on its own effect.
        controller->pageOpened();
        // lastFetched is set once a fetch has got the engine's answer, which makes it the sign
        // that the voice list is ready for a generation.
        QTRY_VERIFY(voices->lastFetched().has_value());
    }

    const GenerationState &state() const { return generation->state(); }
    // Every POST to /generate the server recorded, including resumed streams.
    QList<RecordedRequest> generateRequests() const { return engine.requestsTo("/generate"); }
    // Needs at least one recorded /generate request; the body of the latest is parsed as a JSON
    // object.
    QJsonObject lastRequestBody() const
    {
        return QJsonDocument::fromJson(generateRequests().constLast().body).object();
    }
    // The texts alone, in order, for comparing against the expected notifications.
    QStringList toastTexts() const
    {
        QStringList texts;
        for (const Toast &toast : shown)
            texts << toast.text;
        return texts;
    }
};

} // namespace

// Registers ScriptedResponse with the meta-type system so it can be a QTest data column in the
// data-driven tests.
Q_DECLARE_METATYPE(ScriptedResponse)

class TestGenerateFlow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row is a case that must be refused before anything reaches the engine: the columns give
    // the sign-in state, whether a model is ready, the script, whether the voice list was fetched,
    // and the sign-ins and toast expected.
    void checksStopTheJobBeforeAnyRequest_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("modelActive");
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("voicesLoaded");
        QTest::addColumn<int>("signIns");
        QTest::addColumn<QString>("toast");

        // Signed out with no model asks for sign-in and shows no toast, so the sign-in check is
        // expected to come before the model check.
        QTest::newRow("signed out, even without a model")
            << false << false << "Hello" << true << 1 << "";
        QTest::newRow("no model") << true << false << "Hello" << true << 0
                                  << "Please download an AI Speech Model first";
        // Whitespace and line breaks alone count as a blank script, refused without a toast.
        QTest::newRow("blank script") << true << true << " \n " << true << 0 << "";
        // A script whose every character is dropped for the English-only model is refused with the
        // toast below and a Choose model action.
        QTest::newRow("nothing left after cleaning")
            << true << true << QStringLiteral(u"\u4F60\u597D\u3002") << true << 0
            << "Nothing in this script can be spoken by the English-only model. Use a "
               "multilingual model to speak this language.";
        // Without open() the voice list is never fetched, so even the selected "sky" cannot be
        // confirmed and the job is refused.
        QTest::newRow("voice not listed yet") << true << true << "Hello" << false << 0
                                              << "Please select a valid voice before generating.";
    }
    // Runs each refusal row and checks that it left no trace: no request, no state change, only
    // the expected sign-in and toast.
    void checksStopTheJobBeforeAnyRequest()
    {
        QFETCH(bool, signedIn);
        QFETCH(bool, modelActive);
        QFETCH(QString, script);
        QFETCH(bool, voicesLoaded);
        QFETCH(int, signIns);
        QFETCH(QString, toast);

        Fixture f;
        f.signedIn = signedIn;
        if (!modelActive)
            f.models.setNoModel();
        if (voicesLoaded)
            f.open();
        // The draft and voice are set after open(), so the voice fetch cannot change the selection
        // afterwards.
        f.generation->setDraftText(script);
        f.generation->setSelectedVoice(QStringLiteral("sky"));
        // A copy of the state, compared at the end to prove the refusal changed nothing in it.
        const GenerationState before = f.state();

        f.controller->generate();
        // Gives any stray request time to reach the server before counting.
        QTest::qWait(50);
        QCOMPARE(f.generateRequests().size(), 0);
        QCOMPARE(f.signInRequests, signIns);
        QCOMPARE(f.toastTexts(), toast.isEmpty() ? QStringList() : QStringList{toast});
        QCOMPARE(f.state(), before);
        // The no-model toast offers a Download action whose callback opens the model dialog; the
        // signed-out row shows no toast, so it is excluded.
        if (!modelActive && signedIn) {
            QCOMPARE(f.shown.constFirst().action.label, QStringLiteral("Download"));
            f.shown.constFirst().action.callback();
            QVERIFY(f.settings.isModelDialogOpen());
        }
        // The nothing-left toast's action opens the settings dialog on its model tab.
        if (toast.startsWith(u"Nothing")) {
            QCOMPARE(f.shown.constFirst().action.label, QStringLiteral("Choose model"));
            f.shown.constFirst().action.callback();
            QVERIFY(f.settings.isDialogOpen());
            QCOMPARE(f.settings.activeTab(), SettingsStore::ModelTab);
        }
    }

    // The Flash example: the warning's text is dropped, the request carries the stored
    // parameters, and the completion gives the result its address and plays the sound.
    void aJobRunsFromRequestToResult()
    {
        Fixture f;
        // The stream sends start, one progress chunk and the completion; the file name holds a
        // space so the audio address's encoding can be checked.
        f.engine.on("POST", "/generate",
                    ScriptedResponse::eventStream(
                        {start(), progress(1, 1, "Hello world"), complete("/out/tavro 1.wav")}));
        f.open();
        // The draft mixes characters the English-only model cannot speak with plain words; the
        // request is expected to carry only "Hello world".
        f.generation->setDraftText(QStringLiteral(u"Hello\uFF0C\u4F60\u597D world"));
        f.generation->setSelectedVoice(QStringLiteral("clone-1"));
        f.generation->setEmotion(QStringLiteral("[happy]"));
        f.generation->setSpeakingStyle(QStringLiteral("general"));

        // Right after the call, before the event loop has run and any event could arrive, the job
        // is expected to be generating with its progress already showing the cleaned text.
        f.controller->generate();
        QVERIFY(f.state().isGenerating);
        QCOMPARE(f.state().progress->text, QStringLiteral("Hello world"));
        QTRY_VERIFY(!f.state().isGenerating);

        // The stored defaults are expected in the body: exaggeration 0.5 and repetition_penalty
        // 1.2. "clone" is expected as the mode because clone-1 is listed as a cloned voice.
        const QJsonObject body = f.lastRequestBody();
        QCOMPARE(body.value("text").toString(), QStringLiteral("Hello world"));
        QCOMPARE(body.value("voice_id").toString(), QStringLiteral("clone-1"));
        QCOMPARE(body.value("mode").toString(), QStringLiteral("clone"));
        QCOMPARE(body.value("exaggeration").toDouble(), 0.5);
        QCOMPARE(body.value("repetition_penalty").toDouble(), 1.2);
        QCOMPARE(body.value("emotion").toString(), QStringLiteral("[happy]"));
        // The speaking style and the language are left out for a model with FlashCaps; a fresh job
        // carries no prompt audio and no resume id.
        QVERIFY(!body.contains("speaking_style"));
        QVERIFY(!body.contains("language"));
        QVERIFY(!body.contains("prompt_audio") && !body.contains("resume_job_id"));

        QCOMPARE(f.state().audioPath, QStringLiteral("/out/tavro 1.wav"));
        // The address is the API base, "/audio/" and the file name with its folder dropped and its
        // space encoded: "/out/tavro 1.wav" gives "/audio/tavro%201.wav".
        QCOMPARE(f.state().audioUrl, f.client.getApiBase() + "/audio/tavro%201.wav");
        QCOMPARE(f.state().audioDuration, 2.5);
        QCOMPARE(f.state().generationCount, 1);
        QVERIFY(f.shown.isEmpty());
        QCOMPARE(f.sounds, 1);
        // The job's id is kept while it runs and removed once it completes.
        QVERIFY(!f.persistent.getItem(SavedJob::Key));
    }

    // A config answer with play_sound_on_complete false is expected to keep the completion silent
    // while the job still completes.
    void theEngineConfigCanSilenceTheSound()
    {
        Fixture f;
        f.engine.on("GET", "/config",
                    ScriptedResponse::json(200, QJsonObject{{"play_sound_on_complete", false}}));
        f.engine.on("POST", "/generate", ScriptedResponse::eventStream({start(), complete()}, 30));
        f.open();
        f.generation->setDraftText(QStringLiteral("Hello"));
        f.controller->generate();
        QTRY_COMPARE(f.state().generationCount, 1);
        QCOMPARE(f.sounds, 0);
    }

    // When /voices fails, the voice list holds a single voice named "Sky" and the selection moves
    // to "sky".
    void withoutAVoiceListSkyIsOffered()
    {
        Fixture f;
        f.engine.on("GET", "/voices", ScriptedResponse::json(500, QJsonObject{{"detail", "x"}}));
        f.engine.on("POST", "/generate", ScriptedResponse::eventStream({start(), complete()}));
        // clone-1 is selected before the failed fetch, so the move to "sky" is the fallback's
        // doing.
        f.generation->setSelectedVoice(QStringLiteral("clone-1"));
        f.controller->pageOpened();
        QTRY_VERIFY(!f.voices->isLoading() && !f.voices->voices().isEmpty());
        QCOMPARE(f.voices->voices().size(), 1);
        QCOMPARE(f.voices->voices().constFirst().name, QStringLiteral("Sky"));
        QCOMPARE(f.state().selectedVoiceId, QStringLiteral("sky"));
        // The stand-in is not the engine's answer: the next fetch asks again and shows all.
        QVERIFY(!f.voices->lastFetched());
        f.engine.on("GET", "/voices",
                    voiceList({voiceJson("sky"), voiceJson("clone-1", "cloned")}));
        // A later successful fetch replaces the single fallback with both listed voices.
        awaitTask(f.voices->fetchVoices());
        QCOMPARE(f.voices->voices().size(), 2);
        // The fetch fails again before generating, and the selection must still be "sky", sent
        // with the "default" mode.
        f.engine.on("GET", "/voices", ScriptedResponse::json(500, QJsonObject{{"detail", "x"}}));
        f.generation->setDraftText(QStringLiteral("Hello"));
        f.controller->generate();
        QTRY_VERIFY(!f.state().isGenerating);
        QCOMPARE(f.lastRequestBody().value("voice_id").toString(), QStringLiteral("sky"));
        QCOMPARE(f.lastRequestBody().value("mode").toString(), QStringLiteral("default"));
    }

    // Each row pairs an engine answer with the toast, duration and sign-in count it is expected to
    // cause. The error's prefix picks the case: the network prefixes and AUTH_REQUIRED get 5000
    // ms, any other failure 4000 ms.
    void failuresPickTheirNotification_data()
    {
        QTest::addColumn<ScriptedResponse>("answer");
        QTest::addColumn<QString>("toast");
        QTest::addColumn<int>("durationMs");
        QTest::addColumn<int>("signIns");

        // Builds a stream that starts the job and then reports the given error message.
        const auto errorEvent = [](const QString &message) {
            return ScriptedResponse::eventStream(
                {start(), ScriptedResponse::event({{"type", "error"}, {"error", message}})});
        };
        QTest::newRow("stream: network time-out")
            << errorEvent("NETWORK_TIMEOUT: cloud slow")
            << "Unable to verify account status, please check network" << 5000 << 0;
        QTest::newRow("stream: network unavailable")
            << errorEvent("NETWORK_UNAVAILABLE: offline")
            << "Unable to verify account status, please check network" << 5000 << 0;
        QTest::newRow("stream: session expired")
            << errorEvent("AUTH_REQUIRED: expired") << "Login session expired, please sign in again"
            << 5000 << 1;
        QTest::newRow("stream: anything else")
            << errorEvent("Synthesis exploded") << "Generation failed. Please try again." << 4000
            << 0;
        QTest::newRow("request: refused")
            << ScriptedResponse::json(500, QJsonObject{{"detail", "boom"}})
            << "Generation failed. Please try again." << 4000 << 0;
        // A 401 whose detail begins with AUTH_REQUIRED is treated as an expired session, the same
        // as the stream's error event.
        QTest::newRow("request: session expired")
            << ScriptedResponse::json(401, QJsonObject{{"detail", "AUTH_REQUIRED: no session"}})
            << "Login session expired, please sign in again" << 5000 << 1;
        // A completion event without an audio path counts as a failure, not a result.
        QTest::newRow("completion without audio")
            << ScriptedResponse::eventStream(
                   {start(), ScriptedResponse::event({{"type", "complete"}})})
            << "No audio was returned. Please try again." << 4000 << 0;
    }
    // Runs each failure row and checks that the job ends with only the notification: no result and
    // no completed generation.
    void failuresPickTheirNotification()
    {
        QFETCH(ScriptedResponse, answer);
        QFETCH(QString, toast);
        QFETCH(int, durationMs);
        QFETCH(int, signIns);

        Fixture f;
        f.engine.on("POST", "/generate", answer);
        f.open();
        f.generation->setDraftText(QStringLiteral("Hello"));
        f.controller->generate();
        QTRY_VERIFY(!f.state().isGenerating);
        QCOMPARE(f.toastTexts(), QStringList{toast});
        QCOMPARE(f.shown.constFirst().durationMs, durationMs);
        QCOMPARE(f.signInRequests, signIns);
        // The notification alone carries the message; the page's error line stays empty.
        QCOMPARE(f.state().error.value_or(QString()), QString());
        QVERIFY(!f.state().audioPath);
        QCOMPARE(f.state().generationCount, 0);
    }

    void slowEngineIsReportedAsUnreachable()
    {
        Fixture f;
        // The connect time-out is shortened to 100 ms so the hanging request fails quickly; the
        // failure is reported as the network toast with the service's default duration.
        f.client.setTiming({.generateConnectTimeoutMs = 100});
        f.engine.on("POST", "/generate", ScriptedResponse::hanging());
        f.open();
        f.generation->setDraftText(QStringLiteral("Hello"));
        f.controller->generate();
        QTRY_VERIFY(!f.state().isGenerating);
        QCOMPARE(f.toastTexts(),
                 QStringList{"Unable to verify account status, please check network"});
        QCOMPARE(f.shown.constFirst().durationMs, ToastService::DefaultDurationMs);
    }

    // Generate pressed while signed out leads to the sign-in; back from it, the job starts
    // without a second press. A sign-in turned down starts nothing later on its own.
    void generatePressedSignedOutRunsOnceSignedIn()
    {
        // The voice is selected before signing out so that, once signed in, the job has all it
        // needs to start.
        Fixture f;
        f.engine.on("POST", "/generate", ScriptedResponse::eventStream({start(), complete()}));
        f.open();
        f.generation->setDraftText(QStringLiteral("Hello"));
        f.generation->setSelectedVoice(QStringLiteral("sky"));
        f.signedIn = false;
        // Pressed while signed out: one sign-in request, and the job is held rather than sent.
        f.controller->generate();
        QCOMPARE(f.signInRequests, 1);

        f.signedIn = true;
        // Opening the page again while signed in sends the held job once, without a second press.
        f.controller->pageOpened();
        QTRY_COMPARE(f.generateRequests().size(), 1);
        QTRY_VERIFY(f.state().audioUrl.has_value());

        f.signedIn = false;
        f.controller->generate();
        QCOMPARE(f.signInRequests, 2);
        // Declining the sign-in drops the held job, so the next opening must not send it.
        f.controller->signInDeclined();
        f.signedIn = true;
        // Counting voice fetches lets the test wait until the page opening has run through before
        // asserting that no second job was sent.
        const qsizetype fetches = f.engine.requestsTo("/voices").size();
        f.controller->pageOpened();
        QTRY_COMPARE(f.engine.requestsTo("/voices").size(), fetches + 1);
        QTRY_VERIFY(!f.voices->isLoading());
        QCOMPARE(f.generateRequests().size(), 1);
    }

    // A cancel before the start event has no job id to send, so only the stream is dropped; after
    // the start event the engine is asked to cancel that job by its id.
    void cancelAsksTheEngineOnlyOnceTheJobHasAnId()
    {
        Fixture f;
        f.engine.on("POST", "/cancel/job-1", ScriptedResponse::json(200, QJsonObject{}));
        f.open();
        f.generation->setDraftText(QStringLiteral("Hello"));

        // Before the start event: the request is dropped and nothing else goes out.
        f.engine.on("POST", "/generate", ScriptedResponse::hanging());
        f.controller->generate();
        QTRY_COMPARE(f.generateRequests().size(), 1);
        // The abort writes an info message; QTest::ignoreMessage expects exactly that message, so
        // it must be present and is kept out of the output.
        QTest::ignoreMessage(QtInfoMsg, "Generation aborted");
        f.controller->cancel();
        QVERIFY(!f.state().isGenerating);
        // The user is told that the job stopped, and no earlier result stands in for it.
        QCOMPARE(f.toastTexts(), QStringList{QStringLiteral("Generation cancelled")});
        QVERIFY(!f.state().audioUrl);
        // The stream closes asynchronously after the cancel, so it is awaited rather than checked
        // at once.
        QTRY_VERIFY(!f.controller->hasOpenStream());
        QCOMPARE(f.engine.requestsTo("/cancel/job-1").size(), 0);

        // After it: the job is cancelled on the engine too, and its saved id is gone.
        ScriptedResponse running = ScriptedResponse::eventStream({start()});
        running.pieces.append({60000, progress(1, 3, "One.")});
        f.engine.on("POST", "/generate", running);
        f.controller->generate();
        // The id comes from the start event and is saved under SavedJob::Key; waiting for it
        // proves the start event was handled before the cancel.
        QTRY_COMPARE(f.persistent.getItem(SavedJob::Key), QStringLiteral("job-1"));
        f.controller->cancel();
        QVERIFY(!f.state().isGenerating);
        QVERIFY(!f.persistent.getItem(SavedJob::Key));
        QTRY_COMPARE(f.engine.requestsTo("/cancel/job-1").size(), 1);
        QTRY_VERIFY(!f.controller->hasOpenStream());
    }

    // Each row gives the script, the chunks /split-preview returns, the expected draft and the
    // toast. A rewrite happens only when the chunks differ from the script's non-empty lines.
    void autoSplitRewritesOnlyWhenTheChunksDiffer_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QStringList>("chunks");
        QTest::addColumn<QString>("after");
        QTest::addColumn<QString>("toast");
        // A split that changes nothing says so: the button must not look broken.
        QTest::newRow("same lines: untouched, empty lines included")
            << "One.\n\nTwo.\n"
            << QStringList{"One.", "Two."} << "One.\n\nTwo.\n"
            << "The script is already split the way the engine speaks it.";
        // The second chunk's leading space is trimmed and the chunks are joined with line breaks:
        // "One." and " Two." give "One.\nTwo.".
        QTest::newRow("two sentences become two lines")
            << "One. Two." << QStringList{"One.", " Two."} << "One.\nTwo."
            << "";
        // An empty chunk list leaves the draft as it was and shows no toast.
        QTest::newRow("no chunks") << "One. Two." << QStringList() << "One. Two."
                                   << "";
    }
    // Serves each row's chunks from the split preview and checks the single request, the draft
    // afterwards and the toast.
    void autoSplitRewritesOnlyWhenTheChunksDiffer()
    {
        QFETCH(QString, script);
        QFETCH(QStringList, chunks);
        QFETCH(QString, after);
        Fixture f;
        QJsonArray list;
        for (const QString &chunk : chunks)
            list.append(QJsonObject{{"text", chunk}});
        f.engine.on("POST", "/split-preview",
                    ScriptedResponse::json(200, QJsonObject{{"chunks", list}}));
        f.generation->setDraftText(script);
        f.controller->autoSplit();
        // The flag is set as soon as autoSplit is called and cleared when the answer is handled.
        QVERIFY(f.controller->isAutoSplitting());
        QTRY_VERIFY(!f.controller->isAutoSplitting());
        QCOMPARE(f.engine.requestsTo("/split-preview").size(), 1);
        QCOMPARE(f.state().draftText, after);
        QFETCH(QString, toast);
        QCOMPARE(f.toastTexts(), toast.isEmpty() ? QStringList() : QStringList{toast});
    }

    // A failed split leaves the draft untouched and is reported with its own toast.
    void autoSplitFailureIsNotified()
    {
        Fixture f;
        f.engine.on("POST", "/split-preview", ScriptedResponse::json(500, QJsonObject{}));
        f.generation->setDraftText(QStringLiteral("One. Two."));
        f.controller->autoSplit();
        QTRY_COMPARE(f.toastTexts(), QStringList{"Auto split failed. Please try again."});
        QCOMPARE(f.state().draftText, QStringLiteral("One. Two."));
    }

    // Each row gives the /status answer for a saved job and what the page should do: resume it,
    // show an error, and whether the saved id stays.
    void aSavedJobIsPickedUpAtOpening_data()
    {
        QTest::addColumn<ScriptedResponse>("status");
        QTest::addColumn<bool>("running");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("idKept");

        // A failed job shows the engine's error on the page and its saved id is removed.
        QTest::newRow("failed") << jobStatus({{"status", "failed"}, {"error", "Engine crashed"}})
                                << false << "Engine crashed" << false;
        // A failed job without an error text shows "Generation failed".
        QTest::newRow("failed without a text")
            << jobStatus({{"status", "failed"}}) << false << "Generation failed" << false;
        // An answer without a job, or one that cannot be read, leaves no error and keeps the id
        // for a later look-up.
        QTest::newRow("unknown job")
            << ScriptedResponse::json(200, QJsonObject{}) << false << "" << true;
        QTest::newRow("status unreadable")
            << ScriptedResponse::json(500, QJsonObject{}) << false << "" << true;
        // A job still generating is resumed, with the progress from the status answer shown.
        QTest::newRow("still generating")
            << jobStatus(
                   {{"status", "generating"},
                    {"progress", QJsonObject{{"current", 2}, {"total", 3}, {"text", "Two."}}}})
            << true << "" << true;
    }
    // Plants "job-9" as the saved job, opens the page and checks the look-up, then either the
    // resumed stream or the settled state.
    void aSavedJobIsPickedUpAtOpening()
    {
        QFETCH(ScriptedResponse, status);
        QFETCH(bool, running);
        QFETCH(QString, error);
        QFETCH(bool, idKept);

        Fixture f;
        f.engine.on("GET", "/status", status);
        // The resumed stream stays open, so the running face can be seen.
        f.engine.on("POST", "/generate", ScriptedResponse::hanging());
        f.persistent.setItem(SavedJob::Key, QStringLiteral("job-9"));
        f.open();
        QTRY_COMPARE(f.engine.requestsTo("/status").size(), 1);
        QCOMPARE(f.engine.requestsTo("/status").constFirst().target,
                 QByteArray("/status?job_id=job-9"));
        if (running) {
            QTRY_COMPARE(f.generateRequests().size(), 1);
            const QJsonObject body = f.lastRequestBody();
            QCOMPARE(body.value("resume_job_id").toString(), QStringLiteral("job-9"));
            // A resumed request carries the saved id and the text "RESUMING", with the voice
            // "sky".
            QCOMPARE(body.value("text").toString(), QStringLiteral("RESUMING"));
            QCOMPARE(body.value("voice_id").toString(), QStringLiteral("sky"));
            QVERIFY(f.state().isGenerating);
            QCOMPARE(f.state().currentJobId, QStringLiteral("job-9"));
            QCOMPARE(f.state().progress->text, QStringLiteral("Two."));
            // Cancelling the resumed job removes its saved id; the final check below counts on it.
            f.controller->cancel();
        } else {
            QTRY_COMPARE(f.state().error.value_or(QString()), error);
            // Lets a late resume request reach the server before asserting that none was sent.
            QTest::qWait(30);
            QVERIFY(!f.state().isGenerating);
            QCOMPARE(f.generateRequests().size(), 0);
        }
        // The id is expected to stay only for the unknown and unreadable rows; failed rows drop
        // it, and the running row's cancel removes it.
        QCOMPARE(f.persistent.getItem(SavedJob::Key).has_value(), idKept && !running);
    }

    // A finished job found at opening is applied once: visiting the page again does not
    // complete it a second time.
    void aCompletedSavedJobIsAppliedOnce()
    {
        Fixture f;
        // The engine reports job-9 complete with its result; the result is applied once on the
        // first opening.
        f.engine.on(
            "GET", "/status",
            jobStatus({{"status", "complete"},
                       {"result", QJsonObject{{"audio_path", "/out/r.wav"}, {"duration", 1.0}}}}));
        f.persistent.setItem(SavedJob::Key, QStringLiteral("job-9"));
        f.open();
        QTRY_COMPARE(f.state().audioPath, QStringLiteral("/out/r.wav"));
        // A second opening finds no saved id to look up, so /status is asked only once and the
        // count stays at 1.
        f.open();
        QTest::qWait(50);
        QCOMPARE(f.engine.requestsTo("/status").size(), 1);
        QCOMPARE(f.state().generationCount, 1);
        // A job found complete at opening is applied without the completion sound.
        QCOMPARE(f.sounds, 0);
    }

    // Each completed generation is kept with what was asked for, once: the same job completed
    // again (its saved id looked up after a restart) adds nothing.
    void aCompletedGenerationIsKeptInHistoryOnce()
    {
        Fixture f;
        f.engine.on("POST", "/generate",
                    ScriptedResponse::eventStream({start(), complete("/out/kept.wav")}));
        f.open();
        f.generation->setDraftText(QStringLiteral("Keep this one."));
        // Exaggeration is changed from its default so the stored parameters can be shown to hold
        // the value in use when the job was sent.
        f.generation->setExaggeration(0.7);
        f.controller->generate();
        QTRY_COMPARE(f.state().generationCount, 1);
        QCOMPARE(f.history.entries().size(), 1);
        const HistoryEntry kept = f.history.entries().constFirst();
        // The entry's id is the audio path, the same value as filePath.
        QCOMPARE(kept.id, QStringLiteral("/out/kept.wav"));
        QCOMPARE(kept.filePath, QStringLiteral("/out/kept.wav"));
        QCOMPARE(kept.text, QStringLiteral("Keep this one."));
        QCOMPARE(kept.voiceId, QStringLiteral("sky"));
        QCOMPARE(kept.voiceName, QStringLiteral("sky"));
        QCOMPARE(kept.model, QStringLiteral("tavro-turbo"));
        QCOMPARE(kept.durationSeconds, 2.5);
        // The parameters hold the settings sent with the job, without the script, which is kept as
        // the entry's text.
        QCOMPARE(kept.parameters.value("exaggeration").toDouble(), 0.7);
        QVERIFY(!kept.parameters.contains("text"));

        // The same job is found complete after a restart, with the same audio path; the history
        // must still hold one entry.
        f.engine.on("GET", "/status",
                    jobStatus({{"status", "complete"},
                               {"result",
                                QJsonObject{{"audio_path", "/out/kept.wav"}, {"duration", 2.5}}}}));
        f.persistent.setItem(SavedJob::Key, QStringLiteral("job-1"));
        f.restart();
        f.open();
        // The saved id's removal marks the look-up as handled, after which the count can be
        // checked.
        QTRY_VERIFY(!f.persistent.getItem(SavedJob::Key));
        QCOMPARE(f.history.entries().size(), 1);
        QCOMPARE(f.history.entries().constFirst().text, QStringLiteral("Keep this one."));
    }

    // A job still running when the application closed is kept, when it is found complete at
    // the next start, with the script it was made from, not what the editor holds by then.
    void aJobFinishedAfterARestartIsKeptWithWhatWasAsked()
    {
        Fixture f;
        // The hanging stream never sends a start event, so the job id is saved by hand below, as a
        // start event would have saved it.
        f.engine.on("POST", "/generate", ScriptedResponse::hanging());
        f.open();
        f.generation->setDraftText(QStringLiteral("Asked before the restart."));
        f.controller->generate();
        QTRY_COMPARE(f.generateRequests().size(), 1);
        f.persistent.setItem(SavedJob::Key, QStringLiteral("job-7"));
        // The editor's text is changed after the restart; the entry made at completion must still
        // carry the script sent before it.
        f.restart();
        f.generation->setDraftText(QStringLiteral("Typed since."));
        f.engine.on("GET", "/status",
                    jobStatus({{"status", "complete"},
                               {"result",
                                QJsonObject{{"audio_path", "/out/late.wav"}, {"duration", 1.0}}}}));
        f.open();
        QTRY_VERIFY(!f.persistent.getItem(SavedJob::Key));
        QCOMPARE(f.history.entries().size(), 1);
        QCOMPARE(f.history.entries().constFirst().text,
                 QStringLiteral("Asked before the restart."));
        QCOMPARE(f.history.entries().constFirst().filePath, QStringLiteral("/out/late.wav"));
    }

    // The engine drops the connection after the first chunk: the job is found running and its
    // stream opened again, and the result is the one the engine finished.
    void aStreamCutInTheMiddleIsResumed()
    {
        Fixture f;
        // The first /generate answer ends after the first of two chunks without a completion; the
        // second answer, to the resume, finishes the job.
        f.engine.onSequence(
            "POST", "/generate",
            {ScriptedResponse::eventStream({start(), progress(1, 2, "One.")}),
             ScriptedResponse::eventStream({progress(2, 2, "Two."), complete("/out/cut.wav")})});
        // The status look-up after the cut finds the job generating at chunk 1 of 2, which leads
        // to the resume.
        f.engine.on(
            "GET", "/status",
            jobStatus({{"status", "generating"},
                       {"progress", QJsonObject{{"current", 1}, {"total", 2}, {"text", "One."}}}}));
        f.open();
        f.generation->setDraftText(QStringLiteral("One. Two."));
        f.controller->generate();
        QTRY_COMPARE(f.state().generationCount, 1);
        QCOMPARE(f.state().audioPath, QStringLiteral("/out/cut.wav"));
        QVERIFY(!f.state().isGenerating);
        QCOMPARE(f.generateRequests().size(), 2);
        // The resumed request names job-1, the id from the first stream's start event.
        QCOMPARE(f.lastRequestBody().value("resume_job_id").toString(), QStringLiteral("job-1"));
        // A resumed job shows no toast and plays the sound once, like an uncut one.
        QVERIFY(f.shown.isEmpty());
        QCOMPARE(f.sounds, 1);
        // Waits to show that nothing completes the job a second time.
        QTest::qWait(50);
        QCOMPARE(f.state().generationCount, 1);
    }

    void aJobThatCannotBeResumedFails()
    {
        Fixture f;
        // The stream ends after the start event, and every status look-up fails with 503.
        f.engine.on("POST", "/generate", ScriptedResponse::eventStream({start()}));
        f.engine.on("GET", "/status", ScriptedResponse::json(503, QJsonObject{}));
        f.open();
        f.generation->setDraftText(QStringLiteral("Hello"));
        f.controller->generate();
        QTRY_VERIFY(!f.state().isGenerating);
        // Three status look-ups are expected before the job is given up and reported as failed.
        QCOMPARE(f.engine.requestsTo("/status").size(), 3);
        QCOMPARE(f.toastTexts(), QStringList{"Generation failed. Please try again."});
    }

    // The sample text appears on the first run only. A later run with the unedited sample starts
    // with an empty draft, and an edited draft is kept as written.
    void theFirstRunSampleComesOnce()
    {
        Fixture f;
        f.controller->pageOpened();
        QCOMPARE(f.state().draftText, GenerationController::SampleText);
        f.controller->pageOpened(); // the same run keeps it
        QCOMPARE(f.state().draftText, GenerationController::SampleText);

        // After a restart the unedited sample is expected to be gone, not shown again.
        f.restart();
        f.controller->pageOpened();
        QCOMPARE(f.state().draftText, QString());

        // The sample with text appended is the user's own draft and survives the restart.
        f.generation->setDraftText(GenerationController::SampleText + u" Edited.");
        f.restart();
        f.controller->pageOpened();
        QCOMPARE(f.state().draftText, GenerationController::SampleText + u" Edited.");
    }

    // The stored language is kept while no model is ready and is reset to "auto" when a model that
    // cannot speak it becomes active.
    void theLanguageFollowsTheActiveModel()
    {
        Fixture f;
        f.models.setNoModel();
        f.generation->setLanguage(QStringLiteral("ja"));
        QCOMPARE(f.state().language, QStringLiteral("ja")); // no model: kept
        // The multilingual model lists only "en" and "zh", so "ja" falls back to "auto".
        f.models.setActiveReady(QStringLiteral("tavro-multilingual"), GlobalCaps);
        QCOMPARE(f.state().language, QStringLiteral("auto"));

        f.generation->setLanguage(QStringLiteral("zh"));
        // "zh" is listed by the active model, so it survives the restart; the model store is not
        // rebuilt by restart(), so the multilingual model is still active.
        f.restart();
        QCOMPARE(f.state().language, QStringLiteral("zh"));
        // A model without language tags takes any stored language back to "auto".
        f.models.setActiveReady(QStringLiteral("tavro-turbo"), FlashCaps);
        QCOMPARE(f.state().language, QStringLiteral("auto"));
    }

    // Each row gives a file's bytes and name, the expected draft and toast. Refused files leave
    // the draft at "before".
    void openTextFile_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("draft");
        QTest::addColumn<QString>("toast");
        // 5200 characters against the editor's limit of 5000, so 200 are expected to be left out
        // and named in the toast.
        const QString longText = QString(5200, QLatin1Char('a'));
        // Markdown is turned into plain text: the heading becomes a sentence with a period,
        // emphasis marks are dropped and the trailing break is removed.
        QTest::newRow("markdown") << QByteArray("# Title\n\nSome *bold* words.\n") << "s.md"
                                  << "Title.\n\nSome bold words."
                                  << "";
        // Six bytes: the little-endian byte-order mark, then two characters of two bytes each,
        // read as "Hi".
        QTest::newRow("utf-16 with a byte-order mark") << QByteArray("\xff\xfeH\0i\0", 6) << "s.txt"
                                                       << "Hi"
                                                       << "";
        QTest::newRow("latin-1 refused")
            << QByteArray("Gr\xfc\xdf") << "s.txt"
            << "before"
            << "This file is not in UTF-8 or UTF-16 (with a byte-order mark). Save it in UTF-8 "
               "and open it again.";
        QTest::newRow("longer than the editor takes, said")
            << longText.toUtf8() << "long.txt" << longText.left(5000)
            << "The file holds 5200 characters and the editor takes 5000: the first 5000 were "
               "opened, 200 were left out.";
    }

    // "Open text file…" puts a file's text into the script, and never cuts it silently.
    void openTextFile()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, name);
        QFETCH(QString, draft);
        QFETCH(QString, toast);
        Fixture f;
        f.generation->setDraftText(QStringLiteral("before"));
        // The page is built over the fixture's controller and stores, so what it does shows in
        // f.state() and f.shown.
        GeneratePage page({*f.controller, *f.generation, *f.voices, f.models, f.client, f.i18n,
                           f.theme, f.toasts, f.router, f.titles, f.analytics, f.media, f.log,
                           f.shell, f.exporter});
        const QString path = f.home.filePath(name);
        // The fake shell serves the file from memory and answers the next file dialog with its
        // path.
        f.shell.files.insert(path, bytes);
        f.shell.dialogAnswers.enqueue({path});
        awaitTask(page.openTextFile());
        QCOMPARE(f.state().draftText, draft);
        QCOMPARE(f.toastTexts(), toast.isEmpty() ? QStringList() : QStringList{toast});
        // The dialog's first filter offers the text and markdown extensions.
        QCOMPARE(f.shell.dialogRequests.constLast().filters.constFirst().extensions,
                 (QStringList{"txt", "md", "markdown"}));
    }

    // Only the audio path is expected to be kept; the address is rebuilt from the current API
    // base, so a restart or a base change moves it to the engine's new port.
    void theResultFollowsTheEngineToItsNewPort()
    {
        Fixture f;
        // The stored address points at another port; after the restart it is expected to follow
        // the client's base instead.
        f.generation->completeGeneration(QStringLiteral("/out/a.wav"),
                                         QStringLiteral("http://127.0.0.1:1/audio/a.wav"), 1);
        f.restart(); // the address is not kept; the path is
        QCOMPARE(f.state().audioUrl, f.client.getApiBase() + "/audio/a.wav");
        // Changing the base changes audioUrl without a new completion, so the address is worked
        // out from the path on each read.
        f.client.setApiBase(QStringLiteral("http://127.0.0.1:4242"));
        QCOMPARE(f.state().audioUrl, QStringLiteral("http://127.0.0.1:4242/audio/a.wav"));
    }

    // The page over the same flows: what it shows for the script and the job.
    void thePageShowsTheScriptAndTheJob()
    {
        Fixture f;
        // The multilingual model gives the page its language choice and the unsupported-language
        // warning.
        f.models.setActiveReady(QStringLiteral("tavro-multilingual"), GlobalCaps);
        f.generation->setDraftText(QStringLiteral("x"));
        GeneratePage page({*f.controller, *f.generation, *f.voices, f.models, f.client, f.i18n,
                           f.theme, f.toasts, f.router, f.titles, f.analytics, f.media, f.log,
                           f.shell, f.exporter});
        page.resize(1200, 800);
        page.show();
        QTRY_VERIFY(f.voices->lastFetched().has_value());
        QCOMPARE(f.titles.title(), QStringLiteral("Text to Speech"));

        auto *generate = page.findChild<QPushButton *>("generateButton");
        auto *warning = page.findChild<QWidget *>("unsupportedWarning");
        // The draft mixes scripts; the warning names the languages the active model does not list,
        // in label order.
        f.generation->setDraftText(QStringLiteral(u"\u043F\u0440\u0438 \u3072\u3089 hi"));
        QCOMPARE(page.editor()->text(), f.state().draftText);
        QVERIFY(warning->isVisible());
        QCOMPARE(page.findChild<QLabel *>("unsupportedWarningText")->text(),
                 QStringLiteral("Current Global does not support Japanese, Russian. Highlighted "
                                "text will be removed from output."));
        // The count is shown as a number, while its accessible name adds the unit for screen
        // readers.
        QCOMPARE(page.findChild<QLabel *>("characterCount")->text(), QStringLiteral("9"));
        QCOMPARE(page.findChild<QLabel *>("characterCount")->accessibleName(),
                 QStringLiteral("9 characters"));
        QVERIFY(generate->isEnabled());
        // A blank draft disables Generate and hides the warning.
        f.generation->setDraftText(QStringLiteral("  "));
        QVERIFY(!generate->isEnabled());
        QVERIFY(!warning->isVisible());

        // The language choice lists what the model speaks, sorted by label after Auto Detect.
        auto *language = page.findChild<QComboBox *>("languageChoice");
        QVERIFY(language);
        // Three entries: Auto Detect first, then the two listed languages sorted by label, which
        // puts Chinese before English.
        QCOMPARE(language->count(), 3);
        QCOMPARE(language->itemText(1), QStringLiteral("Chinese"));
        QCOMPARE(language->currentText(), QStringLiteral("Auto Detect"));
        // The sound buttons are not built for this model.
        QVERIFY(!page.findChild<QWidget *>("soundButtons"));

        // Signed out: the button asks to sign in, and Login leads to the sign-in page.
        f.signedIn = false;
        f.generation->setDraftText(QStringLiteral("Hello"));
        // Clicking Generate while signed out opens the login dialog, whose Login button routes to
        // the sign-in page.
        generate->click();
        auto *dialog = page.findChild<QDialog *>("loginRequiredDialog");
        QVERIFY(dialog && dialog->isVisible());
        dialog->findChild<QPushButton *>("loginRequiredLogin")->click();
        QCOMPARE(f.router.currentPath(), QStringLiteral("/auth/login"));

        // Ctrl+Enter in the editor is its hard break, never a generation; the page's own
        // keys start one, and the button says which.
        f.signedIn = true;
        // The stream sends start and one progress and does not complete, so the progress card
        // stays until the cancel.
        f.engine.on("POST", "/generate",
                    ScriptedResponse::eventStream({start(), progress(1, 1, "Hello")}, 100));
        auto *input = page.findChild<QTextEdit *>("scriptEditorInput");
        page.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&page));
        f.generation->setDraftText(QStringLiteral("Hello world"));
        input->setFocus();
        QTextCursor caret = input->textCursor();
        // The caret sits after "Hello", so the hard break goes between the two words: "Hello
        // world" becomes "Hello\n world".
        caret.setPosition(5);
        input->setTextCursor(caret);
        QTest::keyClick(input, Qt::Key_Return, Qt::ControlModifier);
        QCOMPARE(f.state().draftText, QStringLiteral("Hello\n world"));
        QVERIFY(!f.state().isGenerating);
        QVERIFY(generate->toolTip().contains(u"Ctrl+G"));

        // A running job shows the progress card with the chunk being spoken.
        QTest::keyClick(input, Qt::Key_G, Qt::ControlModifier);
        QTRY_COMPARE(f.generateRequests().size(), 1);
        auto *card = page.findChild<ProgressCard *>("progressCard");
        QTRY_VERIFY(card->isVisible());
        QVERIFY(!generate->isVisible());
        QVERIFY(page.findChild<QPushButton *>("generateCancel")->isVisible());
        // The card shows the chunk being spoken after its "Generating" label.
        QVERIFY(card->shownText().startsWith(QStringLiteral("Generating Hello")));
        // Cancel brings Generate back and shows the audio player in the card's place.
        page.findChild<QPushButton *>("generateCancel")->click();
        QVERIFY(generate->isVisible());
        QVERIFY(page.findChild<QWidget *>("audioPlayer")->isVisible());
    }

    // As a screen reader hears the page: every control named with a role that fits,
    // drop-downs labelled, the disclosure's state, Exaggeration in the units on screen.
    // Generate and Cancel take turns in one place, and the keyboard's focus goes with them:
    // to Cancel while the job runs, back to Generate after a cancel, to Play with a result.
    void theFocusFollowsGenerateCancelAndTheResult()
    {
        Fixture f;
        f.generation->setDraftText(QStringLiteral("Hello"));
        f.generation->setSelectedVoice(QStringLiteral("sky"));
        GeneratePage page({*f.controller, *f.generation, *f.voices, f.models, f.client, f.i18n,
                           f.theme, f.toasts, f.router, f.titles, f.analytics, f.media, f.log,
                           f.shell, f.exporter});
        page.resize(1200, 800);
        page.show();
        QVERIFY(QTest::qWaitForWindowActive(&page));
        QTRY_VERIFY(f.voices->lastFetched().has_value());
        auto *generate = page.findChild<QPushButton *>("generateButton");
        auto *cancel = page.findChild<QPushButton *>("generateCancel");
        QTRY_VERIFY(generate->isEnabled());

        // The hanging stream keeps the job running, so the focus can be checked while Cancel is
        // shown.
        f.engine.on("POST", "/generate", ScriptedResponse::hanging());
        // The editor's height before the job; the card must not change it.
        const int editorHeight = page.editor()->height();
        generate->setFocus(Qt::TabFocusReason);
        // Space on a focused button presses it, standing for a keyboard user.
        QTest::keyClick(generate, Qt::Key_Space);
        QTRY_VERIFY(f.state().isGenerating);
        QCOMPARE(QApplication::focusWidget(), cancel);
        // The progress card takes the player's place without squeezing the script.
        QTest::qWait(100);
        QCOMPARE(page.editor()->height(), editorHeight);
        QTest::ignoreMessage(QtInfoMsg, "Generation aborted");
        QTest::keyClick(cancel, Qt::Key_Space);
        QVERIFY(!f.state().isGenerating);
        QCOMPARE(QApplication::focusWidget(), generate);

        // This stream completes, so the focus is expected to move to the player's Play once a
        // result exists.
        f.engine.on("POST", "/generate", ScriptedResponse::eventStream({start(), complete()}, 30));
        QTest::keyClick(generate, Qt::Key_Space);
        QTRY_VERIFY(f.state().audioPath.has_value());
        QTRY_COMPARE(QApplication::focusWidget(), page.findChild<QWidget *>("audioPlay"));
    }

    // Generate is the page's primary button and looks it when it can be pressed; it and the
    // player's Play look pressable only when they are.
    void primaryButtonsLookTheirState()
    {
        Fixture f;
        // The applier styles the widgets from the theme, so the accent colour can show in the
        // buttons' pixels.
        ThemeApplier applier(f.theme);
        GeneratePage page({*f.controller, *f.generation, *f.voices, f.models, f.client, f.i18n,
                           f.theme, f.toasts, f.router, f.titles, f.analytics, f.media, f.log,
                           f.shell, f.exporter});
        page.resize(1200, 800);
        page.show();
        QTRY_VERIFY(f.voices->lastFetched().has_value());
        const QColor accent = f.theme.palette().accent;
        // Samples one pixel 6 logical pixels from the button's left edge at mid-height, scaled to
        // device pixels, and counts it as the accent when the three channel differences sum below
        // 30. For a pixel of (100, 120, 200) against an accent of (105, 118, 210) the sum is 5 + 2
        // + 10 = 17, so it passes.
        const auto looksPrimary = [&accent](QWidget *button) {
            const QImage image = button->grab().toImage();
            const QColor c =
                image.pixelColor(QPoint(int(6 * image.devicePixelRatio()), image.height() / 2));
            return std::abs(c.red() - accent.red()) + std::abs(c.green() - accent.green()) +
                       std::abs(c.blue() - accent.blue()) <
                   30;
        };
        auto *generate = page.findChild<QPushButton *>("generateButton");
        auto *play = page.findChild<QWidget *>("audioPlay");
        f.generation->setSelectedVoice(QStringLiteral("sky"));
        f.generation->setDraftText(QStringLiteral("Hello"));
        QTRY_VERIFY(generate->isEnabled());
        QVERIFY(looksPrimary(generate));
        // An empty draft disables Generate, and it must then not carry the accent.
        f.generation->setDraftText(QString());
        QVERIFY(!generate->isEnabled());
        QVERIFY(!looksPrimary(generate));
        // With no result, Play is disabled and drawn without the accent.
        QVERIFY(!play->isEnabled()); // no result yet
        QVERIFY(!looksPrimary(play));

        // The seek bar's track shows in both looks (in the dark one it was the card's colour).
        for (const QString &look : {QStringLiteral("light"), QStringLiteral("dark")}) {
            f.theme.setTheme(look);
            auto *player = page.findChild<QWidget *>("audioPlayer");
            auto *slider = page.findChild<QWidget *>("audioSlider");
            const QImage image = player->grab().toImage();
            const qreal dpr = image.devicePixelRatio();
            // A point on the track 12 pixels in from the slider's right end at mid-height, mapped
            // into the player.
            const QPoint track =
                slider->mapTo(player, QPoint(slider->width() - 12, slider->height() / 2));
            // A point 4 pixels above the slider's top edge, on the card behind it.
            const QPoint card =
                slider->mapTo(player, QPoint(slider->width() - 12, 0)) - QPoint(0, 4);
            // The points are scaled by the device pixel ratio to reach the grabbed image's pixels;
            // at a ratio of 2, a point at (300, 10) reads the pixel at (600, 20).
            QVERIFY2(image.pixelColor(track * dpr) != image.pixelColor(card * dpr),
                     qPrintable(look));
        }
    }

    // Tab reads the page as the eye does, script to player, then the voice and its settings;
    // also after a language switch rebuilds the editor and the panel.
    void tabReadsThePageInOrder()
    {
        Fixture f;
        GeneratePage page({*f.controller, *f.generation, *f.voices, f.models, f.client, f.i18n,
                           f.theme, f.toasts, f.router, f.titles, f.analytics, f.media, f.log,
                           f.shell, f.exporter});
        page.resize(1200, 800);
        page.show();
        QTRY_VERIFY(f.voices->lastFetched().has_value());
        // The stops must appear in this order in the focus chain, though other stops may come
        // between them.
        const QStringList expected{
            QStringLiteral("scriptEditorInput"), QStringLiteral("autoSplitButton"),
            QStringLiteral("audioPlay"),         QStringLiteral("voicePickerTrigger"),
            QStringLiteral("voiceAvatar"),       QStringLiteral("exaggerationSlider")};
        for (const QString &locale : {QStringLiteral("en"), QStringLiteral("zh")}) {
            // Switching the locale rebuilds the editor and the panel, so the chain is walked
            // afresh for each locale.
            f.i18n.setLocale(locale);
            QWidget *start = page.findChild<QWidget *>(QStringLiteral("scriptEditorInput"));
            QVERIFY(start);
            QTRY_VERIFY(start->isVisible()); // a rebuilt editor shows a turn later
            QStringList stops;
            QWidget *w = start;
            // Walks the whole focus chain once around, keeping visible widgets that take Tab focus
            // and belong to the page.
            do {
                if (w->isVisible() && (w->focusPolicy() & Qt::TabFocus) && page.isAncestorOf(w))
                    stops << w->objectName();
                w = w->nextInFocusChain();
            } while (w != start);
            // Starting at -1, a name missing from the stops gives indexOf -1, which is not greater
            // than -1, so a missing stop fails like a misplaced one.
            qsizetype last = -1;
            for (const QString &name : expected) {
                const qsizetype at = stops.indexOf(name);
                QVERIFY2(at > last, qPrintable(locale + u": " + stops.join(u", ")));
                last = at;
            }
        }
    }

    void heardByAScreenReader()
    {
        Fixture f;
        GeneratePage page({*f.controller, *f.generation, *f.voices, f.models, f.client, f.i18n,
                           f.theme, f.toasts, f.router, f.titles, f.analytics, f.media, f.log,
                           f.shell, f.exporter});
        page.resize(1200, 800);
        page.show();
        QTRY_VERIFY(f.voices->lastFetched().has_value());
        // The experimental settings toggle must be announced as expandable and collapsed, then
        // expanded after a click.
        auto *experimental = page.findChild<QToolButton *>("experimentalToggle");
        QAccessibleInterface *disclosure = QAccessible::queryAccessibleInterface(experimental);
        QVERIFY(experimental && disclosure);
        QVERIFY(disclosure->state().expandable && !disclosure->state().expanded);
        experimental->click();
        QVERIFY(disclosure->state().expanded);
        // The checker looks over the expanded page, so the controls inside the disclosure are
        // checked too.
        const QStringList problems = AccessibilityCheck::problems(&page, QStringLiteral("en"));
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
        auto *slider = page.findChild<QSlider *>("exaggerationSlider");
        QVERIFY(slider);
        QAccessibleInterface *exaggeration = QAccessible::queryAccessibleInterface(slider);
        QVERIFY(exaggeration);
        QVERIFY(exaggeration->valueInterface());
        // The slider's accessible value is the exaggeration itself, with a maximum of 1.0, not the
        // slider's internal steps.
        QCOMPARE(exaggeration->valueInterface()->currentValue().toDouble(), f.state().exaggeration);
        QCOMPARE(exaggeration->valueInterface()->maximumValue().toDouble(), 1.0);

        // The voice picker opens a list; the row the arrows reach is the one heard.
        auto *picker = page.findChild<VoicePicker *>();
        QAccessibleInterface *opener =
            QAccessible::queryAccessibleInterface(page.findChild<QWidget *>("voicePickerTrigger"));
        // The picker's trigger is announced as a combo box, expanded only while its popover is
        // open.
        QCOMPARE(opener->role(), QAccessible::ComboBox);
        QVERIFY(!opener->state().expanded);
        picker->openPopover();
        QTRY_VERIFY(picker->isPopoverOpen());
        QVERIFY(opener->state().expanded);
        // The popover is a separate widget tree, so it is checked on its own.
        const QStringList popoverProblems =
            AccessibilityCheck::problems(picker->popover(), QStringLiteral("en"));
        QVERIFY2(popoverProblems.isEmpty(), qPrintable(popoverProblems.join(u'\n')));
        auto *search = picker->popover()->findChild<QLineEdit *>("voicePickerSearch");
        // Down from the search field highlights a row; the loop checks that only the highlighted
        // row is announced as selected.
        QTest::keyClick(search, Qt::Key_Down);
        const QList<VoiceCard *> rows = picker->popover()->findChildren<VoiceCard *>();
        // The two rows are the two voices from the fixture's /voices answer.
        QCOMPARE(rows.size(), 2);
        for (VoiceCard *row : rows) {
            QAccessibleInterface *heard = QAccessible::queryAccessibleInterface(row);
            QCOMPARE(heard->role(), QAccessible::ListItem);
            QCOMPARE(heard->text(QAccessible::Name), row->voice().name);
            QCOMPARE(heard->state().selected, row->voice().id == picker->highlightedVoiceId());
        }
        // Escape closes the popover, and the trigger is announced as collapsed again.
        QTest::keyClick(search, Qt::Key_Escape);
        QTRY_VERIFY(!picker->isPopoverOpen());
        QVERIFY(!opener->state().expanded);
    }

    // The sound buttons and the experimental toggle exist only for the default model id; another
    // model id with the same FlashCaps removes them, and the editor rebuilt for it keeps the
    // script.
    void soundButtonsAndTheirSettingsAreForTheFlashModelOnly()
    {
        Fixture f;
        GeneratePage page({*f.controller, *f.generation, *f.voices, f.models, f.client, f.i18n,
                           f.theme, f.toasts, f.router, f.titles, f.analytics, f.media, f.log,
                           f.shell, f.exporter});
        page.show();
        f.generation->setDraftText(QStringLiteral("Hi "));
        auto *laugh = page.findChild<QPushButton *>("soundButton:[laugh]");
        QVERIFY(laugh);
        // With the caret at the end, the button's tag is inserted there: "Hi " becomes "Hi
        // [laugh]".
        page.editor()->textEdit()->moveCursor(QTextCursor::End);
        laugh->click();
        QCOMPARE(f.state().draftText, QStringLiteral("Hi [laugh]"));
        QVERIFY(page.findChild<QWidget *>("experimentalToggle"));
        QVERIFY(!page.findChild<QWidget *>("languageChoice"));

        // The capabilities are the same as before; only the model id changes, and that alone is
        // expected to remove the buttons and the toggle.
        f.models.setActiveReady(QStringLiteral("chatterbox-turbo"), FlashCaps);
        QVERIFY(!page.findChild<QPushButton *>("soundButton:[laugh]"));
        QVERIFY(!page.findChild<QWidget *>("experimentalToggle"));
        // The editor was rebuilt for the model, keeping the script.
        QCOMPARE(page.editor()->text(), QStringLiteral("Hi [laugh]"));
    }
};

// Generates main, which creates the application object and runs every private slot as a test, the
// _data slots feeding their rows.
QTEST_MAIN(TestGenerateFlow)
#include "tst_generateflow.moc"
