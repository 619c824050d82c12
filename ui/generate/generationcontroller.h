#pragma once

#include "engineservice.h"
#include "scriptrules.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

class Analytics;
class DiagnosticsLog;
class EngineConfigClient;
class GenerationStore;
class HistoryLog;
struct HistoryEntry;
class I18n;
class KeyValueStore;
class ModelStoreView;
class CompletionSound;
class SettingsStore;
class ToastService;
class VoiceStore;
struct ModelSummary;

// The speech job's flows: the checks before a job, the request, the stream's callbacks, cancel,
// Auto Split, resuming a job the application left running, and recovering a stream that broke
// off. It lives as long as the interface, not the page, so a job keeps reporting into the
// generation store, raising notifications and playing its sound after the user leaves the
// page. The standing rules (the voice selection, the language the model supports, the result's
// address on the engine's current port) are applied here whenever their inputs change.
class GenerationController : public QObject
{
    Q_OBJECT
public:
    static inline const QString SampleText =
        QStringLiteral("Welcome to Tavro Speech. This is a quick test of your first AI voice.");
    static inline const QString SampleShownKey =
        QStringLiteral("tavro-speech-generate-first-run-sample-shown");
    static inline const QString SampleSessionKey =
        QStringLiteral("tavro-speech-generate-first-run-sample-active-session");

    struct Services
    {
        GenerationStore &generation;
        VoiceStore &voices;
        EngineService &engine;
        EngineConfigClient &engineConfig;
        ModelStoreView &models;
        SettingsStore &settings;
        ToastService &toasts;
        I18n &i18n;
        Analytics &analytics;
        KeyValueStore &persistent;
        KeyValueStore &session;
        DiagnosticsLog &log;
        std::function<bool()> isSignedIn;
        // Where each completed generation is kept; none: nothing is kept.
        HistoryLog *history = nullptr;
    };

    // The generation in flight as History will list it, kept until the job completes, so a
    // job completed after a restart is recorded with what was asked for.
    static inline const QString PendingHistoryKey = QStringLiteral("tavro-history-pending");

    // The waits before each attempt to pick a broken-off job up again; tests shorten them.
    struct Timing
    {
        QList<int> recoveryDelaysMs{500, 1500, 3000};
    };

    explicit GenerationController(Services services, QObject *parent = nullptr);
    ~GenerationController() override;

    void setTiming(const Timing &timing) { m_timing = timing; }

    ModelFamily family() const;
    // The active model's capabilities; empty while no model is active.
    QJsonObject capabilities() const;
    std::optional<QString> activeModelId() const;

    // What the generate page does each time it is opened: the first-run sample, the voice
    // list, and picking up a job left running.
    void pageOpened();
    // The sign-in that Generate asked for was turned down: nothing starts later on its own.
    void signInDeclined() { m_generateAfterSignIn = false; }
    void generate();
    void cancel();
    void autoSplit();

    bool isAutoSplitting() const { return m_splitting; }
    bool completionSoundEnabled() const { return m_soundOn; }
    // Whether a stream of this run is still open for the running job.
    bool hasOpenStream() const { return m_openStreams > 0; }

Q_SIGNALS:
    // Nobody is signed in, or the session expired: the page asks the user to sign in.
    void signInRequested();
    void autoSplitChanged();
    void completionSoundPlayed();
    // A chunk of the running job is made and its audio can be heard (the engine offered it).
    void pieceReady(const GenerationProgress &piece);

private:
    // Whose callbacks a stream gets: a job started with the button reports failures as
    // notifications; a job picked up at start-up reports them in the page's error line.
    enum class Origin { Button, Resumed };

    // The job's end, as its stream or its status reported it.
    void completed(Origin origin, const GenerationResult &result);
    void failed(Origin origin, EngineErrorKind kind, const QString &message);
    // Applies a completed or failed outcome; false for any other.
    bool jobEnded(Origin origin, const GenerationOutcome &outcome);
    // The button's request failed before any stream: nothing runs.
    void notStarted(EngineErrorKind kind, const QString &message);
    QPointer<AbortSignal> replaceStream();
    void forgetStream(const QPointer<AbortSignal> &abort);

    void applyFirstRunSample();
    void applyStandingRules();
    void rebuildResultAddress(bool force);
    void expiredSession();
    void playCompletionSound();
    // Keeps what the request asked for until its job completes.
    void rememberForHistory(const GenerateRequest &request, const QString &voiceName);
    // Records the completed job in History (once: the entry's id is the job's file).
    void recordInHistory(const GenerationResult &result);

    QCoro::Task<> loadVoices();
    // Generate was pressed signed out: once the user is back signed in, the job starts
    // without a second press.
    QCoro::Task<> generateAfterSignIn();
    QCoro::Task<> readSoundSetting();
    QCoro::Task<> run(GenerateRequest request, Origin origin, QPointer<AbortSignal> abort);
    // Follows one stream of the job, its progress into the generation store.
    QCoro::Task<GenerationOutcome> stream(GenerateRequest request, QPointer<AbortSignal> abort);
    QCoro::Task<> recover(Origin origin, QPointer<AbortSignal> abort);
    QCoro::Task<> resumeSavedJob();
    QCoro::Task<> split(QString script);

    Services m_services;
    Timing m_timing;
    QPointer<AbortSignal> m_abort;
    int m_openStreams = 0;
    bool m_soundOn = true;
    bool m_splitting = false;
    bool m_applyingRules = false;
    bool m_generateAfterSignIn = false;
    QPointer<CompletionSound> m_sound;
};
