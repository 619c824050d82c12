/*
 * Checks GenerationStore through data-driven QtTest rows and a restart scenario. Each row in
 * actions_data lists store actions and the full state expected after them. actions replays those
 * actions on a new store over a storage with no file, using a fixed clock. After every step it
 * checks for one changed signal and that storage already holds persistedText. restore starts a
 * store from various stored texts and checks the loaded state and the first text it writes back;
 * roundTripAcrossRestart rebuilds storage and store over one file and compares state before and
 * after.
 */
#include "generationstore.h"
#include "historylog.h"
#include "keyvaluestore.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Fixed value returned by the clock given to each test store, so startGeneration stamps a
// predictable generationStartTime that rows can expect.
constexpr qint64 Now = 1700000000123;

using Action = std::function<void(GenerationStore &)>;

// Gives the same value for the same numbers, so a progress set by an action and one built for the
// expected state compare equal.
GenerationProgress progressOf(int current, int total)
{
    // For example progressOf(2, 5) yields current 2, total 5, detail "chunk 2" and language "en".
    return {current, total, QStringLiteral("chunk %1").arg(current), QStringLiteral("en")};
}

// A store that has finished one job ("/out/a.wav", 2.5 s) and then failed a resumed one,
// which (unlike a fresh start) left that result in place.
QList<Action> completedThenFailed()
{
    // Returned by value, so rows can append further steps with operator<< without affecting other
    // rows.
    return {
        [](GenerationStore &s) { s.startGeneration(QString()); },
        [](GenerationStore &s) {
            // Same path, URL and duration as withResult, so expectations built with withResult
            // match states reached through this sequence.
            s.completeGeneration(QStringLiteral("/out/a.wav"),
                                 QStringLiteral("http://127.0.0.1:4000/audio/a.wav"), 2.5);
        },
        [](GenerationStore &s) { s.resumeGeneration(QStringLiteral("job-2")); },
        [](GenerationStore &s) { s.failGeneration(QStringLiteral("Engine stopped")); },
    };
}

// Takes the state by value and returns a changed copy, so callers pass {} or a partly filled
// state.
GenerationState withResult(GenerationState s)
{
    s.audioPath = QStringLiteral("/out/a.wav");
    s.audioUrl = QStringLiteral("http://127.0.0.1:4000/audio/a.wav");
    s.audioDuration = 2.5;
    return s;
}

} // namespace

// These declarations let QTest::addColumn and QFETCH carry action lists, states and optional
// stored text as row data.
Q_DECLARE_METATYPE(QList<Action>)
Q_DECLARE_METATYPE(GenerationState)
Q_DECLARE_METATYPE(std::optional<QString>)

char *toString(const GenerationState &s)
{
    // Formats an optional: "null" when empty, otherwise the value passed through show.
    const auto opt = [](const auto &value, auto show) {
        return value ? show(*value) : QStringLiteral("null");
    };
    // Quotes strings so an empty but present string prints as "" and stays distinct from an absent
    // one printed as null.
    const auto text = [](const QString &t) -> QString {
        return QLatin1Char('"') + t + QLatin1Char('"');
    };
    const auto number = [](auto n) { return QString::number(n); };
    // Multi-argument arg calls fill consecutive placeholders, and each non-string value takes its
    // own arg call, so the chain must fill %1 to %19 in order; chunk lists print only their sizes.
    const QString shown =
        QStringLiteral("draft=%1 voice=%2 lang=%3 exag=%4 rep=%5 job=%6 style=%7 emotion=%8 "
                       "generating=%9 start=%10 progress=%11 path=%12 url=%13 duration=%14 "
                       "error=%15 split=%16 edited=%17 count=%18 previewing=%19")
            .arg(text(s.draftText), text(s.selectedVoiceId), s.language)
            .arg(s.exaggeration)
            .arg(s.repetitionPenalty)
            .arg(opt(s.currentJobId, text), s.speakingStyle, s.emotion)
            .arg(s.isGenerating)
            .arg(opt(s.generationStartTime, number),
                 opt(s.progress,
                     [](const GenerationProgress &p) {
                         // Progress prints only current/total, so a mismatch in detail text or
                         // language shows no visible difference here.
                         return QStringLiteral("%1/%2").arg(p.current).arg(p.total);
                     }),
                 opt(s.audioPath, text), opt(s.audioUrl, text), opt(s.audioDuration, number),
                 opt(s.error, text))
            .arg(s.splitChunks.size())
            .arg(opt(s.editedChunks,
                     [](const QList<ChunkRecord> &c) { return QString::number(c.size()); }))
            .arg(s.generationCount)
            .arg(s.isPreviewingSplit);
    // QTest releases the returned buffer with delete[], which matches qstrdup's allocation.
    return qstrdup(shown.toUtf8().constData());
}

// QTEST runs each private slot as a test, and a slot ending in _data supplies the rows for the
// test of the same name.
class TestGenerationStore : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void actions_data();
    void actions();
    void restore_data();
    void restore();
    // Has no data function; it builds its own two scenarios over one file.
    void roundTripAcrossRestart();
};

void TestGenerationStore::actions_data()
{
    QTest::addColumn<QList<Action>>("steps");
    QTest::addColumn<GenerationState>("expected");

    // With no actions, the store built over empty storage must equal a default GenerationState.
    GenerationState fresh;
    QTest::newRow("fresh installation") << QList<Action>{} << fresh;

    {
        GenerationState s;
        s.draftText = QStringLiteral("Hello\nworld");
        s.selectedVoiceId = QStringLiteral("voice-1");
        s.language = QStringLiteral("fr");
        s.exaggeration = 0.8;
        s.repetitionPenalty = 1.5;
        s.speakingStyle = QStringLiteral("general");
        s.emotion = QStringLiteral("[happy]");
        // Each chunk record is built from a single string.
        s.splitChunks = {{QStringLiteral("Hello")}, {QStringLiteral("world")}};
        s.editedChunks = QList<ChunkRecord>{{QStringLiteral("Hello world")}};
        s.isPreviewingSplit = true;
        // Setting "x" and then an empty QString leaves error present but empty, not absent.
        s.error = QString();
        s.audioUrl = QStringLiteral("http://127.0.0.1:4001/audio/b.wav");
        QTest::newRow("setters replace only their field")
            << QList<Action>{
                   [](GenerationStore &g) { g.setDraftText(QStringLiteral("Hello\nworld")); },
                   [](GenerationStore &g) { g.setSelectedVoice(QStringLiteral("voice-1")); },
                   [](GenerationStore &g) { g.setLanguage(QStringLiteral("fr")); },
                   [](GenerationStore &g) { g.setExaggeration(0.8); },
                   [](GenerationStore &g) { g.setRepetitionPenalty(1.5); },
                   [](GenerationStore &g) { g.setSpeakingStyle(QStringLiteral("general")); },
                   [](GenerationStore &g) { g.setEmotion(QStringLiteral("[happy]")); },
                   [](GenerationStore &g) {
                       g.setSplitChunks({{QStringLiteral("Hello")}, {QStringLiteral("world")}});
                   },
                   [](GenerationStore &g) {
                       g.setEditedChunks(QList<ChunkRecord>{{QStringLiteral("Hello world")}});
                   },
                   [](GenerationStore &g) { g.setIsPreviewingSplit(true); },
                   [](GenerationStore &g) { g.setError(QStringLiteral("x")); },
                   [](GenerationStore &g) { g.setError(QString()); },
                   [](GenerationStore &g) {
                       g.setAudioUrl(QStringLiteral("http://127.0.0.1:4001/audio/b.wav"));
                   },
               }
            << s;
    }
    {
        // After reuse, emotion, repetitionPenalty and splitChunks are back at their defaults
        // because the entry does not carry them, while exaggeration and speakingStyle come from
        // its parameters.
        GenerationState s;
        s.draftText = QStringLiteral("Again");
        s.selectedVoiceId = QStringLiteral("atlas");
        s.language = QStringLiteral("zh");
        s.exaggeration = 0.3;
        s.speakingStyle = QStringLiteral("news");
        QTest::newRow("reuse brings back what History kept; what it did not send is the default")
            << QList<Action>{
                   [](GenerationStore &g) { g.setEmotion(QStringLiteral("[sad]")); },
                   [](GenerationStore &g) { g.setRepetitionPenalty(1.9); },
                   [](GenerationStore &g) { g.setSplitChunks({{QStringLiteral("Old")}}); },
                   [](GenerationStore &g) {
                       HistoryEntry entry;
                       entry.text = QStringLiteral("Again");
                       entry.voiceId = QStringLiteral("atlas");
                       entry.language = QStringLiteral("zh");
                       // Parameters are looked up by their snake_case keys, so "speaking_style"
                       // fills speakingStyle.
                       entry.parameters = {
                           {QStringLiteral("exaggeration"), 0.3},
                           {QStringLiteral("speaking_style"), QStringLiteral("news")}};
                       g.reuse(entry);
                   },
               }
            << s;
    }
    {
        // After a completion and a failed resume, a new start clears the result and error, sets
        // start time Now and keeps generationCount at 1.
        GenerationState s;
        s.isGenerating = true;
        // The empty QString given to startGeneration is kept as a present but empty job id.
        s.currentJobId = QString();
        s.generationStartTime = Now;
        s.progress = progressOf(2, 5);
        s.generationCount = 1;
        QTest::newRow("start clears the result and the error")
            << (
                   completedThenFailed()
                   << [](GenerationStore &g) { g.startGeneration(QString()); }
                   << [](GenerationStore &g) { g.updateProgress(progressOf(2, 5)); })
            << s;
    }
    {
        // The second completion's values replace the first one's, and every step, including the
        // stale error, ends with no error, progress, job or start time.
        GenerationState s = withResult({});
        s.generationCount = 2;
        QTest::newRow("two completions count two")
            << QList<Action>{
                   [](GenerationStore &g) { g.startGeneration(QString()); },
                   [](GenerationStore &g) { g.setError(QStringLiteral("stale")); },
                   [](GenerationStore &g) {
                       g.completeGeneration(QStringLiteral("/out/first.wav"),
                                            QStringLiteral("http://127.0.0.1:4000/audio/first.wav"),
                                            1.0);
                   },
                   [](GenerationStore &g) { g.startGeneration(QString()); },
                   [](GenerationStore &g) { g.updateProgress(progressOf(1, 1)); },
                   [](GenerationStore &g) {
                       g.completeGeneration(QStringLiteral("/out/a.wav"),
                                            QStringLiteral("http://127.0.0.1:4000/audio/a.wav"),
                                            2.5);
                   },
               }
            << s;
    }
    {
        // A failed resume keeps the earlier result, records the error and clears the running flag
        // and job. A later cancel leaves all of that unchanged, though actions still requires it
        // to emit changed once.
        GenerationState s = withResult({});
        s.generationCount = 1;
        s.error = QStringLiteral("Engine stopped");
        QTest::newRow("failure keeps an earlier result") << completedThenFailed() << s;
        QTest::newRow("cancel after a failure keeps the error")
            << (completedThenFailed() << [](GenerationStore &g) { g.cancelGeneration(); }) << s;
    }
    {
        // resume replaces the empty job id with job-42, keeps the start time and progress from
        // before and clears the error.
        GenerationState s;
        s.isGenerating = true;
        s.currentJobId = QStringLiteral("job-42");
        s.generationStartTime = Now;
        s.progress = progressOf(3, 4);
        QTest::newRow("resume keeps start time and progress, clears the error")
            << QList<Action>{
                   [](GenerationStore &g) { g.startGeneration(QString()); },
                   [](GenerationStore &g) { g.updateProgress(progressOf(3, 4)); },
                   [](GenerationStore &g) { g.setError(QStringLiteral("Connection lost")); },
                   [](GenerationStore &g) { g.resumeGeneration(QStringLiteral("job-42")); },
               }
            << s;
    }
    {
        // Expected is the default state except that the start time from startGeneration survives
        // resetGeneration.
        GenerationState s;
        s.generationStartTime = Now;
        QTest::newRow("reset drops the job and result but not the start time")
            << QList<Action>{
                   [](GenerationStore &g) { g.startGeneration(QStringLiteral("job-1")); },
                   [](GenerationStore &g) { g.updateProgress(progressOf(1, 2)); },
                   [](GenerationStore &g) { g.setAudioUrl(QStringLiteral("http://x/a.wav")); },
                   [](GenerationStore &g) { g.setError(QStringLiteral("boom")); },
                   [](GenerationStore &g) { g.resetGeneration(); },
               }
            << s;
    }
    {
        // A completion without a start still counts 1; clearAudio then removes only the path, URL
        // and duration.
        GenerationState s;
        s.generationCount = 1;
        s.error = QStringLiteral("kept");
        QTest::newRow("clearAudio drops only the result")
            << QList<Action>{
                   [](GenerationStore &g) {
                       g.completeGeneration(QStringLiteral("/out/a.wav"),
                                            QStringLiteral("http://127.0.0.1:4000/audio/a.wav"),
                                            2.5);
                   },
                   [](GenerationStore &g) { g.setError(QStringLiteral("kept")); },
                   [](GenerationStore &g) { g.clearAudio(); },
               }
            << s;
    }
    {
        // Script, voice, language and the four parameters survive sign-out, as do the start time
        // from startGeneration and the count from the completion; job, progress, error and result
        // are gone.
        GenerationState s;
        s.draftText = QStringLiteral("Script");
        s.selectedVoiceId = QStringLiteral("voice-9");
        s.language = QStringLiteral("de");
        s.exaggeration = 0.1;
        s.repetitionPenalty = 2;
        s.speakingStyle = QStringLiteral("[whispering]");
        s.emotion = QStringLiteral("general");
        s.generationStartTime = Now;
        s.generationCount = 1;
        QTest::newRow("sign-out keeps the script and parameters")
            << QList<Action>{
                   [](GenerationStore &g) { g.setDraftText(QStringLiteral("Script")); },
                   [](GenerationStore &g) { g.setSelectedVoice(QStringLiteral("voice-9")); },
                   [](GenerationStore &g) { g.setLanguage(QStringLiteral("de")); },
                   [](GenerationStore &g) { g.setExaggeration(0.1); },
                   [](GenerationStore &g) { g.setRepetitionPenalty(2); },
                   [](GenerationStore &g) { g.setSpeakingStyle(QStringLiteral("[whispering]")); },
                   [](GenerationStore &g) { g.setEmotion(QStringLiteral("general")); },
                   [](GenerationStore &g) {
                       g.completeGeneration(QStringLiteral("/out/a.wav"),
                                            QStringLiteral("http://127.0.0.1:4000/audio/a.wav"),
                                            2.5);
                   },
                   [](GenerationStore &g) { g.startGeneration(QStringLiteral("job-7")); },
                   [](GenerationStore &g) { g.updateProgress(progressOf(1, 3)); },
                   [](GenerationStore &g) { g.setError(QStringLiteral("oops")); },
                   [](GenerationStore &g) { g.resetForSignOut(); },
               }
            << s;
    }
}

// Every action lands whole, announces itself once and is written through at once.
void TestGenerationStore::actions()
{
    QFETCH(QList<Action>, steps);
    QFETCH(GenerationState, expected);

    // Built without a file path, so nothing outlives the test function.
    KeyValueStore storage;
    GenerationStore store(storage, [] { return Now; });
    QSignalSpy changed(&store, &GenerationStore::changed);
    for (const Action &step : steps) {
        // Taking the count before each step requires exactly one changed per action, neither none
        // nor several.
        const int before = changed.count();
        step(store);
        QCOMPARE(changed.count(), before + 1);
        // An absent key reads as an empty string; the stored text must already equal
        // persistedText, so each write happens inside the action itself.
        QCOMPARE(storage.getItem(GenerationStore::StorageKey).value_or(QString()),
                 store.persistedText());
    }
    // Compares the whole state, and toString above prints both sides if it fails.
    QCOMPARE(store.state(), expected);
}

void TestGenerationStore::restore_data()
{
    QTest::addColumn<std::optional<QString>>("stored");
    QTest::addColumn<GenerationState>("expected");
    // What the first action (setEmotion("")) writes back.
    QTest::addColumn<QString>("written");

    // Only the persisted subset appears, with defaults language "auto", exaggeration 0.5 and
    // repetitionPenalty 1.2, empty job id and start time as null, under version 0.
    const QString initialText = QStringLiteral(
        R"({"state":{"draftText":"","selectedVoiceId":"","language":"auto","exaggeration":0.5,)"
        R"("repetitionPenalty":1.2,"speakingStyle":"","emotion":"","currentJobId":null,)"
        R"("generationStartTime":null},"version":0})");

    // With no stored key the store starts from defaults and its first write produces the initial
    // text.
    QTest::newRow("nothing stored") << std::optional<QString>() << GenerationState{} << initialText;
    // Unparsable text is ignored, and the first write replaces it with the initial text.
    QTest::newRow("not JSON") << std::optional<QString>(QStringLiteral("{\"state\": {"))
                              << GenerationState{} << initialText;
    // A version other than 0 is not migrated, so the stored draft and language are dropped in
    // favour of the defaults.
    QTest::newRow("version 1")
        << std::optional<QString>(
               QStringLiteral(R"({"state":{"draftText":"old","language":"fr"},"version":1})"))
        << GenerationState{} << initialText;

    {
        // Missing known members come from the defaults, such as selectedVoiceId "" and
        // exaggeration 0.5. In the written text the carried members follow the known ones sorted
        // by key, so "aFuture" comes before "zLater" though stored the other way round.
        GenerationState s;
        s.draftText = QStringLiteral("Line one\n\nLine three");
        s.language = QStringLiteral("ja");
        s.currentJobId = QStringLiteral("job-3");
        s.generationStartTime = 1699999999000;
        // Known but transient members are not taken back; unknown ones ride along.
        QTest::newRow("fields laid over the initial values, unknown members carried")
            << std::optional<QString>(QStringLiteral(
                   R"({"state":{"draftText":"Line one\n\nLine three","language":"ja",)"
                   R"("currentJobId":"job-3","generationStartTime":1699999999000,)"
                   R"("isGenerating":true,"generationCount":4,"audioUrl":"http://x",)"
                   R"("zLater":[1,{"a":"b"}],"aFuture":true},"version":0})"))
            << s
            << QStringLiteral(
                   R"({"state":{"draftText":"Line one\n\nLine three","selectedVoiceId":"",)"
                   R"("language":"ja","exaggeration":0.5,"repetitionPenalty":1.2,)"
                   R"("speakingStyle":"","emotion":"","currentJobId":"job-3",)"
                   R"("generationStartTime":1699999999000,"aFuture":true,)"
                   R"("zLater":[1,{"a":"b"}]},"version":0})");
    }
}

void TestGenerationStore::restore()
{
    QFETCH(std::optional<QString>, stored);
    QFETCH(GenerationState, expected);
    QFETCH(QString, written);

    KeyValueStore storage;
    // Only set when the row has text, so the "nothing stored" row has no key at all.
    if (stored)
        storage.setItem(GenerationStore::StorageKey, *stored);
    // The ignored message must be registered before the store is built, because loading logs it,
    // and QTest also fails the row if that message never appears.
    if (QByteArray(QTest::currentDataTag()) == "version 1")
        QTest::ignoreMessage(QtCriticalMsg, "State loaded from storage couldn't be migrated "
                                            "since no migrate function was provided");
    GenerationStore store(storage, [] { return Now; });
    QCOMPARE(store.state(), expected);
    // Emotion defaults to empty, so this leaves the state as it was but still makes the store
    // write, exposing how the load was merged.
    store.setEmotion(QString());
    QCOMPARE(storage.getItem(GenerationStore::StorageKey).value_or(QString()), written);
}

// A restart is a new storage over the same file and a new store over that.
void TestGenerationStore::roundTripAcrossRestart()
{
    // The directory and file are removed when dir goes out of scope.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("store.json"));
    // Runs use on a store with the fixed clock, snapshots its state, flushes and destroys it, then
    // opens new storage and a new store over the same file and returns both states.
    const auto restarted = [&file](const std::function<void(GenerationStore &)> &use) {
        GenerationState before;
        {
            KeyValueStore storage(file);
            GenerationStore store(storage, [] { return Now; });
            use(store);
            before = store.state();
            // The file must really be written before reopening; otherwise the second store would
            // compare against stale or absent data, so the test stops.
            if (!storage.flush())
                qFatal("the storage file could not be written");
        }
        KeyValueStore storage(file);
        // No clock is passed, since the restored start time must come from the file and not from a
        // new reading.
        GenerationStore store(storage);
        return std::pair{before, store.state()};
    };

    {
        const auto [before, after] = restarted([](GenerationStore &store) {
            // Quotes, brackets, a newline and non-ASCII characters check escaping: the expected
            // text escapes the quote and newline but embeds the non-ASCII characters unescaped.
            store.setDraftText(QStringLiteral("Say \"hi\" [laugh]\n\u4f60\u597d"));
            store.setSelectedVoice(QStringLiteral("voice-1"));
            store.setExaggeration(0.75);
            // Two start and complete cycles make generationCount 2 before the restart.
            for (int i = 0; i < 2; ++i) {
                store.startGeneration(QString());
                store.completeGeneration(QStringLiteral("/out/a.wav"),
                                         QStringLiteral("http://127.0.0.1:4000/audio/a.wav"), 3.25);
            }
            // Only audioPath and audioDuration of the result are written, not the URL, count or
            // running flag, and the start time is null once the job has completed.
            QCOMPARE(store.persistedText(),
                     QStringLiteral(R"({"state":{"draftText":"Say \"hi\" [laugh]\n)"
                                    u"\u4f60\u597d"
                                    R"(","selectedVoiceId":"voice-1","language":"auto",)"
                                    R"("exaggeration":0.75,"repetitionPenalty":1.2,)"
                                    R"("speakingStyle":"","emotion":"","currentJobId":null,)"
                                    R"("audioPath":"/out/a.wav","audioDuration":3.25,)"
                                    R"("generationStartTime":null},"version":0})"));
        });
        QCOMPARE(before.generationCount, 2);
        GenerationState expected = before;
        // After restart the URL and count are back to their defaults while every other field
        // matches.
        expected.audioUrl.reset();
        expected.generationCount = 0;
        QCOMPARE(after, expected);
    }
    {
        // A job still running when the application closed leaves its marker and start time.
        const auto [before, after] = restarted([](GenerationStore &store) {
            store.startGeneration(QString());
            store.setAudioUrl(QStringLiteral("http://127.0.0.1:4000/audio/a.wav"));
            store.updateProgress(progressOf(1, 3));
            store.setError(QStringLiteral("not kept"));
        });
        // Running flag, progress, URL and error are not restored, while the job marker and start
        // time are.
        GenerationState expected = before;
        expected.isGenerating = false;
        expected.progress.reset();
        expected.audioUrl.reset();
        expected.error.reset();
        QCOMPARE(after, expected);
        // The empty job id from startGeneration returns as a present empty string, not as absent.
        QCOMPARE(after.currentJobId, std::optional<QString>(QString()));
        // The start time is the first store's clock value even though the reopened store was given
        // no clock.
        QCOMPARE(after.generationStartTime, std::optional<qint64>(Now));
        // Both scenarios share one file, so the draft written in the first scenario is still there
        // after this one.
        QCOMPARE(after.draftText, QStringLiteral("Say \"hi\" [laugh]\n\u4f60\u597d"));
    }
}

// Provides a main that runs the tests under a QCoreApplication without a GUI.
QTEST_GUILESS_MAIN(TestGenerationStore)
#include "tst_generationstore.moc"
