/*
 * Runs the home page's generation flows and keeps the GenerationStore in step with them.
 * generate() checks sign-in, model, script and voice, then starts run(), which follows the
 * engine's progress stream and hands its end to completed() or failed(). A stream that breaks off
 * goes to recover(), which polls the saved job and reopens its stream. pageOpened() resumes a
 * saved job the same way with Origin::Resumed, and cancel() and autoSplit() cover the other
 * buttons. Shared state includes the current stream's abort signal m_abort, the m_openStreams
 * count, the sign-in press flag and the re-entry guard of applyStandingRules(); every coroutine
 * holds a QPointer to the controller and passes it to endIfGone after its awaits.
 */
#include "generationcontroller.h"

#include "completionsound.h"

#include "analytics.h"
#include "asynctask.h"
#include "diagnosticslog.h"
#include "engineconfigclient.h"
#include "generationstore.h"
#include "historylog.h"
#include "i18n.h"
#include "keyvaluestore.h"
#include "modelstoreview.h"
#include "settingsstore.h"
#include "taskabandoned.h"
#include "toastservice.h"
#include "voicestore.h"

#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <chrono>
#include <exception>
#include <utility>

namespace {

// Display time given to the toasts for network timeouts, an unavailable network and expired
// sessions; other error toasts use the toast service's own default.
constexpr int LongToastMs = 5000;

// One-line JSON text of a completion payload, for the log lines of completed().
QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// An exception's what() read as UTF-8, used in log lines and stored as the failure text of the
// coroutines.
QString messageOf(const std::exception &error)
{
    return QString::fromUtf8(error.what());
}

// The request that reopens the stream of a job the engine already holds, named by resume_job_id;
// used both by resumeSavedJob() and by each retry in recover().
GenerateRequest resumeRequest(const QString &jobId)
{
    GenerateRequest request;
    request.text = QStringLiteral("RESUMING");
    request.voice_id = QStringLiteral("sky");
    request.resume_job_id = jobId;
    return request;
}

// Reads the job's "progress" object from a status reply; absent fields become 0 or empty strings,
// and the chunk audio path is left empty, so the status itself never yields a piece to hear.
GenerationProgress progressOf(const QJsonObject &job)
{
    const QJsonObject progress = job.value(QLatin1String("progress")).toObject();
    return {progress.value(QLatin1String("current")).toInt(),
            progress.value(QLatin1String("total")).toInt(),
            progress.value(QLatin1String("text")).toString(),
            progress.value(QLatin1String("language")).toString(),
            {}};
}

// The two statuses for which resumeSavedJob() and recover() reopen the job's stream instead of
// ending it.
bool isRunningStatus(const QString &status)
{
    return status == u"generating" || status == u"pending";
}

// The single preset voice loadVoices() falls back to when the list cannot be fetched; loadVoices()
// also selects its id so the selection exists in the fallback list.
Voice fallbackVoice()
{
    const QJsonObject raw{{QStringLiteral("id"), QStringLiteral("sky")},
                          {QStringLiteral("name"), QStringLiteral("Sky")},
                          {QStringLiteral("type"), QStringLiteral("preset")}};
    return Voice::fromJson(raw);
}

} // namespace

// Any change to the generation, voice or model stores reruns the standing rules; a change of the
// engine's API base forces the result URL to be rebuilt from the stored path.
GenerationController::GenerationController(Services services, QObject *parent)
    : QObject(parent), m_services(std::move(services))
{
    const auto rules = [this] { applyStandingRules(); };
    connect(&m_services.generation, &GenerationStore::changed, this, rules);
    connect(&m_services.voices, &VoiceStore::changed, this, rules);
    connect(&m_services.models, &ModelStoreView::changed, this, rules);
    connect(&m_services.engine, &EngineService::apiBaseChanged, this,
            [this] { rebuildResultAddress(true); });
    // Applied once here so the state the stores start with is corrected before any change arrives.
    applyStandingRules();
}

// m_sound is only created by the first playCompletionSound(), so it may still be null here.
GenerationController::~GenerationController()
{
    delete m_sound;
}

// nullopt when no model is active; family(), analytics and the history record all read the id
// through here.
std::optional<QString> GenerationController::activeModelId() const
{
    if (const auto model = m_services.models.activeModel())
        return model->id;
    return std::nullopt;
}

ModelFamily GenerationController::family() const
{
    return ScriptRules::familyOf(activeModelId());
}

// The active model's "capabilities" object, or an empty object when no model is active or the key
// is absent, so each capability then reads as false or empty.
QJsonObject GenerationController::capabilities() const
{
    if (const auto model = m_services.models.activeModel())
        return model->raw.value(QLatin1String("capabilities")).toObject();
    return {};
}

// Called when the page is shown: the sample script first, then the result URL, then the voice load
// and the resume of a saved job, both run detached.
void GenerationController::pageOpened()
{
    applyFirstRunSample();
    rebuildResultAddress(false);
    // Only straight back from the sign-in that Generate asked for; a later visit is no press.
    const bool pressed = std::exchange(m_generateAfterSignIn, false);
    // After a sign-in asked for by Generate, the voices are loaded and generation starts;
    // otherwise only the voices load. The resume runs in both cases.
    if (pressed && m_services.isSignedIn && m_services.isSignedIn())
        runDetached(generateAfterSignIn(), m_services.log, QStringLiteral("[GeneratePage] voices"));
    else
        runDetached(loadVoices(), m_services.log, QStringLiteral("[GeneratePage] voices"));
    runDetached(resumeSavedJob(), m_services.log, QStringLiteral("[GeneratePage] resume"));
}

// Example: on a first run with an empty draft, the sample is put in and marked shown in both
// stores. In a later session shown is true, thisRun is false, and a draft still equal to the
// sample is cleared; a draft the user changed is kept.
void GenerationController::applyFirstRunSample()
{
    const bool shown = m_services.persistent.getItem(SampleShownKey) == u"true";
    const bool thisRun = m_services.session.getItem(SampleSessionKey) == u"true";
    const QString &script = m_services.generation.state().draftText;
    if (!shown && ScriptRules::trimmed(script).isEmpty()) {
        m_services.generation.setDraftText(SampleText);
        m_services.persistent.setItem(SampleShownKey, QStringLiteral("true"));
        m_services.session.setItem(SampleSessionKey, QStringLiteral("true"));
    } else if (shown && !thisRun && script == SampleText) {
        m_services.generation.setDraftText(QString());
    }
}

// Keeps the selected voice and the language valid for the current voice list and model.
void GenerationController::applyStandingRules()
{
    // Each correction is an action that announces a change, which brings us back here.
    if (m_applyingRules)
        return;
    // Set before any correction, because each setter emits changed, which calls this method again;
    // the guard makes that call return at once.
    m_applyingRules = true;
    GenerationStore &generation = m_services.generation;

    // Only after a fetch: before one the list cannot tell whether the selected voice exists.
    if (m_services.voices.lastFetched()) {
        const QString &selected = generation.state().selectedVoiceId;
        const QString corrected =
            ScriptRules::correctedSelection(m_services.voices.voices(), selected);
        if (corrected != selected)
            generation.setSelectedVoice(corrected);
    }

    const QString language = generation.state().language;
    // A chosen language survives only if the model supports language tags and lists it; e.g. "de"
    // with a model whose supported_languages lacks "de" becomes "auto". With no active model the
    // choice is left as it is.
    if (m_services.models.activeModel() && language != u"auto") {
        const QJsonObject caps = capabilities();
        const bool tagged = caps.value(QLatin1String("supports_language_tags")).toBool();
        const QJsonArray supported = caps.value(QLatin1String("supported_languages")).toArray();
        if (!tagged || !supported.contains(language))
            generation.setLanguage(QStringLiteral("auto"));
    }

    rebuildResultAddress(false);
    m_applyingRules = false;
}

// Nothing is done without an audio path. Without force only a missing URL is built; with force
// (the API base changed) the URL is rebuilt from the path. Example: a path with an empty URL gets
// one; a path that already has a URL is left alone unless forced.
void GenerationController::rebuildResultAddress(bool force)
{
    const GenerationState &state = m_services.generation.state();
    if (!state.audioPath || state.audioPath->isEmpty())
        return;
    const bool missing = !state.audioUrl || state.audioUrl->isEmpty();
    if (!missing && !force)
        return;
    const QString url = m_services.engine.audioPathToUrl(*state.audioPath);
    // Compared first so an equal URL does not set the store and send another change.
    if (url != state.audioUrl)
        m_services.generation.setAudioUrl(url);
}

// Fetches the voice list, keeping the store's loading flag on for the whole wait. On failure the
// store gets the single fallback voice and its id is selected; the loading flag is reset on both
// paths.
QCoro::Task<> GenerationController::loadVoices()
{
    QPointer<GenerationController> self(this);
    VoiceStore &voices = m_services.voices;
    voices.setLoading(true);
    qInfo().noquote() << "[GeneratePage] Fetching voices from API...";
    std::optional<VoiceList> list;
    QString failure;
    // The exception is only recorded here; the outcome is handled after the try block, once
    // endIfGone has checked the controller.
    try {
        list = co_await m_services.engine.getVoices();
    } catch (const std::exception &error) {
        failure = messageOf(error);
    }
    endIfGone(self);
    if (list) {
        QStringList ids;
        for (const Voice &voice : list->voices)
            ids << voice.id;
        qInfo().noquote() << "[GeneratePage] Voices loaded:" << ids.join(QStringLiteral(", "));
        voices.setVoices(list->voices);
    } else {
        qCritical().noquote() << "[GeneratePage] Failed to load voices:" << failure;
        voices.setFallbackVoices({fallbackVoice()});
        m_services.generation.setSelectedVoice(QStringLiteral("sky"));
    }
    voices.setLoading(false);
}

// The voices are loaded first so the voice check in generate() sees the fetched list, not the one
// held before sign-in.
QCoro::Task<> GenerationController::generateAfterSignIn()
{
    QPointer<GenerationController> self(this);
    co_await loadVoices();
    endIfGone(self);
    generate();
}

// Checks in order: signed in (otherwise remember the press and ask for sign-in), no job already
// running, a model active, a non-empty script, something left after sanitizing, and a known voice.
// Each failed check returns before any state is changed.
void GenerationController::generate()
{
    GenerationStore &generation = m_services.generation;
    I18n &i18n = m_services.i18n;
    if (!m_services.isSignedIn || !m_services.isSignedIn()) {
        m_generateAfterSignIn = true;
        Q_EMIT signInRequested();
        return;
    }
    if (generation.state().isGenerating)
        return;
    if (!m_services.models.activeModel()) {
        // Held as a QPointer so a toast action pressed after the settings store is gone does
        // nothing.
        QPointer<SettingsStore> settings(&m_services.settings);
        m_services.toasts.error(
            i18n.t(QStringLiteral("generate.modelRequired")),
            ToastAction{i18n.t(QStringLiteral("generate.downloadModel")), [settings] {
                            if (settings)
                                settings->openModelDialog();
                        }});
        return;
    }
    const GenerationState &state = generation.state();
    const QString script = ScriptRules::trimmed(state.draftText);
    if (script.isEmpty())
        return;
    const QString text = ScriptRules::sanitize(family(), script);
    if (text.isEmpty()) {
        // The script was all in what the model cannot speak (Chinese for the English-only
        // model): say so, and lead to the model that can.
        if (family() == ModelFamily::Flash) {
            QPointer<SettingsStore> settings(&m_services.settings);
            m_services.toasts.error(
                i18n.t(QStringLiteral("generate.nothingToSpeakEnglishOnly")),
                ToastAction{i18n.t(QStringLiteral("generate.chooseModel")), [settings] {
                                if (settings)
                                    settings->openSettings(SettingsStore::ModelTab);
                            }});
        } else {
            m_services.toasts.error(i18n.t(QStringLiteral("generate.nothingToSpeak")));
        }
        return;
    }
    const std::optional<Voice> voice = m_services.voices.getVoiceById(state.selectedVoiceId);
    if (!voice) {
        m_services.toasts.error(i18n.t(QStringLiteral("generate.voiceRequired")));
        return;
    }

    // The previous result and error are cleared before the new job starts.
    generation.clearAudio();
    generation.setError(std::nullopt);
    // Runs alongside the job; completed() uses whatever m_soundOn holds when the job ends.
    runDetached(readSoundSetting(), m_services.log, QStringLiteral("[GeneratePage] config"));
    // Aborts any earlier stream, so only one stream at a time feeds the store.
    QPointer<AbortSignal> abort = replaceStream();

    GenerateRequest request;
    request.text = text;
    request.voice_id = state.selectedVoiceId;
    request.mode = voice->isCloned() ? QStringLiteral("clone") : QStringLiteral("default");
    // "auto" language, and "general" or empty style and emotion, are left out of the request
    // rather than sent.
    if (state.language != u"auto")
        request.language = state.language;
    request.exaggeration = state.exaggeration;
    request.repetition_penalty = state.repetitionPenalty;
    if (!state.speakingStyle.isEmpty() && state.speakingStyle != u"general")
        request.speaking_style = state.speakingStyle;
    if (!state.emotion.isEmpty() && state.emotion != u"general")
        request.emotion = state.emotion;

    qInfo().noquote() << "[GeneratePage] Starting generation for voice=" + request.voice_id;
    m_services.analytics.capture(QStringLiteral("generation_started"),
                                 {{QStringLiteral("voice_id"), request.voice_id},
                                  {QStringLiteral("mode"), *request.mode},
                                  {QStringLiteral("model_id"), activeModelId().value_or(QString())},
                                  {QStringLiteral("text_length"), static_cast<int>(text.size())},
                                  {QStringLiteral("language"), state.language}});

    // Written before the job starts and kept in the persistent store, so a job completed after a
    // restart can still be recorded with its text and voice.
    rememberForHistory(request, voice->name);
    const QString language = state.language;
    // Shows progress 1 of 1 with the whole text until the stream reports its own progress.
    generation.startGeneration(QString());
    generation.updateProgress({1, 1, text, language, {}});
    runDetached(run(std::move(request), Origin::Button, abort), m_services.log,
                QStringLiteral("[GeneratePage] generation"));
}

// Stores the request as a compact JSON object under PendingHistoryKey; parameters are the
// request's fields minus the text, voice, stream and resume id, which are stored separately or
// concern only the transport.
void GenerationController::rememberForHistory(const GenerateRequest &request,
                                              const QString &voiceName)
{
    QJsonObject parameters = request.toJson();
    for (const char *asked : {"text", "voice_id", "stream", "resume_job_id"})
        parameters.remove(QLatin1String(asked));
    const QJsonObject pending{{QStringLiteral("text"), request.text},
                              {QStringLiteral("voice_id"), request.voice_id},
                              {QStringLiteral("voice_name"), voiceName},
                              {QStringLiteral("model"), activeModelId().value_or(QString())},
                              {QStringLiteral("language"), request.language.value_or(QString())},
                              {QStringLiteral("parameters"), parameters}};
    m_services.persistent.setItem(
        PendingHistoryKey,
        QString::fromUtf8(QJsonDocument(pending).toJson(QJsonDocument::Compact)));
}

// The pending record is read and removed whatever happens next, so it never attaches to a later
// job; nothing is recorded without a history log or an audio path.
void GenerationController::recordInHistory(const GenerationResult &result)
{
    const QString path = result.audioPath();
    HistoryLog *history = m_services.history;
    const std::optional<QString> stored = m_services.persistent.getItem(PendingHistoryKey);
    m_services.persistent.removeItem(PendingHistoryKey);
    if (!history || path.isEmpty())
        return;
    const QJsonObject pending =
        QJsonDocument::fromJson(stored.value_or(QString()).toUtf8()).object();
    const GenerationState &state = m_services.generation.state();
    HistoryEntry entry;
    // The engine names each job's file after the job: a job that completes again (resumed
    // after a restart) is the same entry.
    entry.id = path;
    entry.createdAtMs = QDateTime::currentMSecsSinceEpoch();
    // toString's argument is returned when the key is absent or not a string, so each missing
    // field falls back to the current store or model.
    entry.text = pending.value(u"text").toString(state.draftText);
    entry.voiceId = pending.value(u"voice_id").toString(state.selectedVoiceId);
    entry.voiceName = pending.value(u"voice_name").toString();
    if (entry.voiceName.isEmpty()) {
        if (const std::optional<Voice> voice = m_services.voices.getVoiceById(entry.voiceId))
            entry.voiceName = voice->name;
    }
    entry.model = pending.value(u"model").toString(activeModelId().value_or(QString()));
    entry.language = pending.value(u"language").toString();
    entry.parameters = pending.value(u"parameters").toObject();
    entry.durationSeconds = result.duration();
    entry.filePath = path;
    // QFileInfo gives size 0 when the file does not exist.
    entry.fileSize = QFileInfo(path).size();
    if (!history->record(entry))
        qWarning().noquote() << "[History] The generation could not be recorded";
}

// Reads the engine's play-on-complete switch; a failed read leaves m_soundOn as it was, and the
// result is dropped if the controller is gone.
QCoro::Task<> GenerationController::readSoundSetting()
{
    QPointer<GenerationController> self(this);
    try {
        const EngineConfig config = co_await m_services.engineConfig.getConfig();
        if (self)
            m_soundOn = config.playSoundOnComplete();
    } catch (const std::exception &) {
        // The switch stays as it was.
    }
}

// Aborts the current stream, if any, and makes a new signal owned by the controller for the next
// one.
QPointer<AbortSignal> GenerationController::replaceStream()
{
    if (m_abort)
        m_abort->abort();
    m_abort = new AbortSignal(this);
    return m_abort;
}

// m_abort is cleared only if it still holds this signal, so an older stream ending late does not
// drop a newer stream's signal. The signal itself is removed with deleteLater.
void GenerationController::forgetStream(const QPointer<AbortSignal> &abort)
{
    if (m_abort == abort)
        m_abort.clear();
    if (abort)
        abort->deleteLater();
}

// A resumed job is completed as reported, with no checks, toast, sound or analytics. A button job
// without an audio path is turned into a failure with a toast; with a path it completes, is
// recorded, and may play the sound.
void GenerationController::completed(Origin origin, const GenerationResult &result)
{
    GenerationStore &generation = m_services.generation;
    const QString path = result.audioPath();
    if (origin == Origin::Resumed) {
        qInfo().noquote() << "[GeneratePage] Resumed job Complete:" << compact(result.event);
        generation.completeGeneration(path, m_services.engine.audioPathToUrl(path),
                                      result.duration());
        recordInHistory(result);
        return;
    }
    qInfo().noquote() << "[GeneratePage] Generation Complete:" << compact(result.event);
    if (path.isEmpty()) {
        qCritical().noquote() << "[GeneratePage] Invalid completion payload:"
                              << compact(result.event);
        m_services.toasts.error(m_services.i18n.t(QStringLiteral("generate.noAudioReturned")));
        generation.failGeneration(QString());
        m_services.analytics.capture(QStringLiteral("generation_failed"),
                                     {{QStringLiteral("reason"), QStringLiteral("no_audio")}});
        return;
    }
    generation.completeGeneration(path, m_services.engine.audioPathToUrl(path), result.duration());
    recordInHistory(result);
    m_services.analytics.capture(QStringLiteral("generation_completed"),
                                 {{QStringLiteral("duration"), result.duration()}});
    if (m_soundOn)
        playCompletionSound();
}

// A resumed job's message goes into the store with no toast. A button job gets a toast chosen by
// kind, an empty store error and a failure event.
void GenerationController::failed(Origin origin, EngineErrorKind kind, const QString &message)
{
    ToastService &toasts = m_services.toasts;
    I18n &i18n = m_services.i18n;
    if (origin == Origin::Resumed) {
        qCritical().noquote() << "Resume error:" << message;
        m_services.generation.failGeneration(message);
        return;
    }
    qCritical().noquote() << "Generation error:" << message;
    switch (kind) {
    case EngineErrorKind::NetworkTimeout:
        toasts.error(i18n.t(QStringLiteral("errors.networkTimeout")), {}, LongToastMs);
        break;
    case EngineErrorKind::NetworkUnavailable:
        toasts.error(i18n.t(QStringLiteral("errors.networkUnavailable")), {}, LongToastMs);
        break;
    // An expired session shows the sign-in request instead of an error toast.
    case EngineErrorKind::AuthRequired:
        expiredSession();
        break;
    default:
        toasts.error(i18n.t(QStringLiteral("generate.error")));
    }
    m_services.generation.failGeneration(QString());
    m_services.analytics.capture(QStringLiteral("generation_failed"),
                                 {{QStringLiteral("error"), message}});
}

void GenerationController::expiredSession()
{
    m_services.toasts.error(m_services.i18n.t(QStringLiteral("errors.authRequired")), {},
                            LongToastMs);
    Q_EMIT signInRequested();
}

// The stream of a button job never opened: a toast by kind and a store failure, with no recovery
// attempt.
void GenerationController::notStarted(EngineErrorKind kind, const QString &message)
{
    qCritical().noquote() << "Generation failed:" << message;
    if (kind == EngineErrorKind::AuthRequired)
        expiredSession();
    else if (kind == EngineErrorKind::NetworkUnavailable)
        m_services.toasts.error(m_services.i18n.t(QStringLiteral("errors.networkUnavailable")));
    else
        m_services.toasts.error(m_services.i18n.t(QStringLiteral("generate.error")));
    m_services.generation.failGeneration(QString());
}

// Returns true when the outcome was Completed or Failed and has been applied; Cancelled, Cut and
// NotStarted are left to the caller.
bool GenerationController::jobEnded(Origin origin, const GenerationOutcome &outcome)
{
    if (outcome.end == GenerationOutcome::End::Completed)
        completed(origin, outcome.result);
    else if (outcome.end == GenerationOutcome::End::Failed)
        failed(origin, outcome.kind, outcome.message);
    else
        return false;
    return true;
}

// Runs one engine stream and counts it in m_openStreams, which resumeSavedJob() reads. The
// progress callback checks its QPointer itself, and emits pieceReady only for progress that
// carries a chunk audio path.
QCoro::Task<GenerationOutcome> GenerationController::stream(GenerateRequest request,
                                                            QPointer<AbortSignal> abort)
{
    QPointer<GenerationController> self(this);
    const auto progress = [self](const GenerationProgress &reached) {
        if (!self)
            return;
        self->m_services.generation.updateProgress(reached);
        if (!reached.chunkAudioPath.isEmpty())
            Q_EMIT self->pieceReady(reached);
    };
    ++m_openStreams;
    std::optional<GenerationOutcome> outcome;
    try {
        outcome = co_await m_services.engine.generate(std::move(request), progress, abort);
    } catch (...) {
        if (self)
            --m_openStreams;
        throw;
    }
    if (self)
        --m_openStreams;
    co_return *outcome;
}

// Drives one job from its stream to its end. Example: Cut, or NotStarted on a resumed job, goes to
// recover() unless aborted; NotStarted on a button job only toasts; Cancelled is only logged. The
// stream's abort signal is forgotten at the end in every case.
QCoro::Task<> GenerationController::run(GenerateRequest request, Origin origin,
                                        QPointer<AbortSignal> abort)
{
    using End = GenerationOutcome::End;
    QPointer<GenerationController> self(this);
    const GenerationOutcome outcome = co_await stream(std::move(request), abort);
    endIfGone(self);
    if (!jobEnded(origin, outcome)) {
        const bool button = origin == Origin::Button;
        if (outcome.end == End::Cancelled && button)
            qInfo().noquote() << "Generation aborted";
        else if (outcome.end == End::NotStarted && button)
            notStarted(outcome.kind, outcome.message);
        else if (outcome.end == End::NotStarted)
            // A resumed stream that cannot be opened is retried like one that broke off.
            qCritical().noquote() << "[GeneratePage] Resume SSE error:" << outcome.message;
        const bool brokeOff =
            outcome.end == End::Cut || (outcome.end == End::NotStarted && !button);
        if (brokeOff && !(abort && abort->isAborted()))
            co_await recover(origin, abort);
    }
    if (self)
        forgetStream(abort);
}

// For each delay in m_timing.recoveryDelaysMs: wait, read the saved job's status, then complete,
// fail, or reopen the stream. An unreadable status tries again at the next delay. Example: with
// delays 1000 and 2000 and two streams that both break off, the loop runs out and the job fails.
QCoro::Task<> GenerationController::recover(Origin origin, QPointer<AbortSignal> abort)
{
    using End = GenerationOutcome::End;
    QPointer<GenerationController> self(this);
    // Read afresh at every check: the controller gone, this stream aborted, or the store no longer
    // generating all end recovery silently.
    const auto stopped = [&] {
        return !self || (abort && abort->isAborted()) ||
               !m_services.generation.state().isGenerating;
    };
    EngineService &engine = m_services.engine;
    // Copied before the loop, so the delays are fixed for this recovery.
    const QList<int> delays = m_timing.recoveryDelaysMs;
    for (const int delay : delays) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(delay));
        if (stopped())
            co_return;
        const QString jobId = engine.savedJobId();
        // No saved job id means nothing to resume; the loop ends and the job fails below.
        if (jobId.isEmpty())
            break;
        qWarning().noquote() << "[GeneratePage] The stream ended before the job did; resuming job:"
                             << jobId;
        std::optional<JobStatus> status;
        try {
            status = co_await engine.getJobStatus(jobId);
        } catch (const std::exception &error) {
            qWarning().noquote() << "[GeneratePage] Job status unreadable:" << messageOf(error);
            continue;
        }
        if (stopped())
            co_return;
        // A reply without a job, or an unknown status below, also ends in failure.
        if (!status->job)
            break;
        const QJsonObject job = *status->job;
        const QString state = job.value(QLatin1String("status")).toString();
        if (state == u"complete" && job.value(QLatin1String("result")).isObject()) {
            engine.forgetSavedJob();
            completed(origin, GenerationResult{job.value(QLatin1String("result")).toObject()});
            co_return;
        }
        if (state == u"failed") {
            engine.forgetSavedJob();
            failed(origin, status->errorKind(), status->error());
            co_return;
        }
        if (!isRunningStatus(state))
            break;
        // The store shows the polled progress while the stream is reopened.
        m_services.generation.updateProgress(progressOf(job));
        const GenerationOutcome outcome = co_await stream(resumeRequest(jobId), abort);
        endIfGone(self);
        // A reopened stream that completes, fails or is cancelled ends recovery; a cut or unopened
        // one waits for the next delay.
        if (jobEnded(origin, outcome) || outcome.end == End::Cancelled)
            co_return;
        if (outcome.end == End::NotStarted)
            qWarning().noquote() << "[GeneratePage] Resumed stream failed:" << outcome.message;
        if (stopped())
            co_return;
    }
    if (stopped())
        co_return;
    qCritical().noquote() << "[GeneratePage] The job could not be resumed";
    // Button jobs get a toast and a failure event; a resumed job only gets a store error message.
    if (origin == Origin::Button) {
        m_services.toasts.error(m_services.i18n.t(QStringLiteral("generate.error")));
        m_services.generation.failGeneration(QString());
        m_services.analytics.capture(QStringLiteral("generation_failed"),
                                     {{QStringLiteral("reason"), QStringLiteral("stream_lost")}});
    } else {
        m_services.generation.failGeneration(QStringLiteral("Generation failed"));
    }
}

// Picks up the job id the engine kept across a restart. An unreadable status or a missing job
// cancels the store's generation; complete and failed are applied once and the id is forgotten; a
// running job is streamed again through run(). Any other status leaves the store and the saved id
// as they are.
QCoro::Task<> GenerationController::resumeSavedJob()
{
    QPointer<GenerationController> self(this);
    const QString jobId = m_services.engine.savedJobId();
    if (jobId.isEmpty())
        co_return;
    // Skipped while a stream of this run is open, since that stream already delivers the job.
    if (m_openStreams > 0) {
        // This run's own stream still delivers the job; a second one would apply its
        // completion twice.
        qInfo().noquote() << "[GeneratePage] The job's stream is still open:" << jobId;
        co_return;
    }
    qInfo().noquote() << "[GeneratePage] Found saved job_id, resuming SSE:" << jobId;
    GenerationStore &generation = m_services.generation;
    std::optional<JobStatus> status;
    try {
        status = co_await m_services.engine.getJobStatus(jobId);
    } catch (const std::exception &error) {
        endIfGone(self);
        qCritical().noquote() << "[GeneratePage] Failed to get job status:" << messageOf(error);
        generation.cancelGeneration();
        co_return;
    }
    endIfGone(self);
    if (!status->job) {
        qInfo().noquote() << "[GeneratePage] Job not found, cleaning up";
        generation.cancelGeneration();
        co_return;
    }
    const QJsonObject job = *status->job;
    const QString state = job.value(QLatin1String("status")).toString();
    qInfo().noquote() << "[GeneratePage] Job status:" << state;
    if (state == u"complete" && job.value(QLatin1String("result")).isObject()) {
        const GenerationResult result{job.value(QLatin1String("result")).toObject()};
        // Applied once: kept, the id would complete the job again at every visit.
        m_services.engine.forgetSavedJob();
        generation.completeGeneration(result.audioPath(),
                                      m_services.engine.audioPathToUrl(result.audioPath()),
                                      result.duration());
        recordInHistory(result);
    } else if (state == u"failed") {
        m_services.engine.forgetSavedJob();
        generation.failGeneration(status->error());
    } else if (isRunningStatus(state)) {
        generation.resumeGeneration(jobId);
        generation.updateProgress(progressOf(job));
        QPointer<AbortSignal> abort = replaceStream();
        co_await run(resumeRequest(jobId), Origin::Resumed, abort);
    }
}

// The saved id is read first because forgetSavedJob() clears it. The store is cancelled and the
// local stream aborted before the engine is asked to cancel; without an id no request is sent.
void GenerationController::cancel()
{
    const QString jobId = m_services.engine.savedJobId();
    m_services.generation.cancelGeneration();
    m_services.engine.forgetSavedJob();
    if (m_abort) {
        // Copied because forgetStream() clears m_abort.
        const QPointer<AbortSignal> abort = m_abort;
        abort->abort();
        forgetStream(abort);
    }
    m_services.analytics.capture(QStringLiteral("generation_canceled"));
    m_services.toasts.info(m_services.i18n.t(QStringLiteral("generate.cancelled")));
    if (jobId.isEmpty())
        return;
    // self and id are parameters, not captures, so they are copied into the coroutine frame and
    // outlive this temporary lambda after cancel() returns. A failed request is only logged.
    const auto request = [](QPointer<GenerationController> self, QString id) -> QCoro::Task<> {
        endIfGone(self);
        try {
            co_await self->m_services.engine.cancelJob(id);
            qInfo().noquote() << "[GeneratePage] Job cancelled:" << id;
        } catch (const std::exception &error) {
            qInfo().noquote() << "[GeneratePage] Cancel request failed (job may be done):"
                              << messageOf(error);
        }
    };
    runDetached(request(this, jobId), m_services.log, QStringLiteral("[GeneratePage] cancel"));
}

// Ignored with an empty script, while generating, or while a split is already running.
void GenerationController::autoSplit()
{
    const GenerationState &state = m_services.generation.state();
    const QString script = ScriptRules::trimmed(state.draftText);
    if (script.isEmpty() || state.isGenerating || m_splitting)
        return;
    runDetached(split(script), m_services.log, QStringLiteral("[GeneratePage] split"));
}

// m_splitting is on, with autoSplitChanged sent, for the whole request. Example: chunks "A." and
// "B." give "A.\nB."; if that equals the normalized draft, an info toast replaces the rewrite. An
// empty chunk list changes nothing.
QCoro::Task<> GenerationController::split(QString script)
{
    QPointer<GenerationController> self(this);
    m_splitting = true;
    Q_EMIT autoSplitChanged();
    std::optional<SplitPreview> preview;
    QString failure;
    try {
        preview = co_await m_services.engine.previewSplit(script);
    } catch (const std::exception &error) {
        failure = messageOf(error);
    }
    endIfGone(self);
    m_splitting = false;
    Q_EMIT autoSplitChanged();
    if (!preview) {
        qCritical().noquote() << "Auto split failed:" << failure;
        m_services.toasts.error(m_services.i18n.t(QStringLiteral("generate.autoSplitError")));
        co_return;
    }
    if (preview->chunks.isEmpty())
        co_return;
    m_services.analytics.capture(QStringLiteral("auto_split_used"),
                                 {{QStringLiteral("chunks"), preview->chunks.size()}});
    const QString chunked = ScriptRules::normalizedLines(preview->chunks.join(u'\n'));
    if (chunked != ScriptRules::normalizedLines(m_services.generation.state().draftText))
        m_services.generation.setDraftText(chunked);
    else
        m_services.toasts.info(m_services.i18n.t(QStringLiteral("generate.autoSplitUnchanged")));
}

// The sound object is created on first use, owned by the controller, and reused after;
// completionSoundPlayed follows each play.
void GenerationController::playCompletionSound()
{
    if (!m_sound)
        m_sound = new CompletionSound(this);
    m_sound->play();
    Q_EMIT completionSoundPlayed();
}
