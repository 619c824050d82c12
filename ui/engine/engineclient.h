#pragma once

#include "engineconfigclient.h"
#include "engineservice.h"
#include "generationstream.h"
#include "profileclient.h"
#include "tavroerror.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <functional>
#include <optional>

class AccessTokenSource;
class DiagnosticsLog;
class QHttpMultiPart;
class KeyValueStore;
class QNetworkAccessManager;

// The interface's only way to the voice engine: one asynchronous operation per engine
// endpoint, each throwing EngineError with a message ready to show and its kind (the engine's
// `detail`, or the operation's fallback text). Requests go through the application's network access
// point and carry the signed-in user's token when there is one. Ids inserted into paths and
// queries are percent-encoded, so an id cannot change which endpoint is asked.
class EngineClient : public EngineService, public EngineConfigClient, public ProfileClient
{
    Q_OBJECT
public:
    static constexpr int DefaultTimeoutMs = 30000;
    static constexpr int ModelSwitchTimeoutMs = 300000;
    static constexpr int LongUploadTimeoutMs = 180000;
    static constexpr int SessionTokenCapMs = 3000;
    static constexpr int GenerateConnectTimeoutMs = 6000;

    // How long each wait may last. The defaults are the product's; tests shorten them to reach
    // a time-out without sitting through it. Error texts always name the product's values
    // ("Request timeout after 30s").
    struct Timing
    {
        int defaultTimeoutMs = DefaultTimeoutMs;
        int modelSwitchTimeoutMs = ModelSwitchTimeoutMs;
        int longUploadTimeoutMs = LongUploadTimeoutMs;
        int sessionTokenCapMs = SessionTokenCapMs;
        int generateConnectTimeoutMs = GenerateConnectTimeoutMs;
        // isReachable: an engine that answers slower than this counts as gone.
        int reachableWithinMs = 5000;
    };

    // tokens may be null (no account client): requests then go without a token, and
    // generation refuses with NETWORK_UNAVAILABLE. Everything given must outlive the client.
    EngineClient(QNetworkAccessManager &network, KeyValueStore &persistentStorage,
                 DiagnosticsLog &log, AccessTokenSource *tokens, QObject *parent = nullptr);

    void setTiming(const Timing &timing) { m_timing = timing; }
    const Timing &timing() const { return m_timing; }

    QString getApiBase() const override { return m_apiBase; }
    void setApiBase(const QString &url); // logs "[API] base url updated"

    QCoro::Task<VoiceList> getVoices() override;
    QCoro::Task<Voice> getVoice(QString voiceId) override;
    QCoro::Task<> deleteVoice(QString voiceId) override;
    QCoro::Task<QJsonObject> updateVoice(QString voiceId, VoiceChanges changes) override;
    QCoro::Task<QJsonObject> cloneVoice(QString name, AudioUpload file,
                                        std::optional<QString> language,
                                        std::optional<QString> gender) override;
    QCoro::Task<TrimResult> trimAudio(AudioUpload file, double start, double end) override;
    QCoro::Task<CleanupResult> cleanupTempFiles(QStringList names) override;
    QCoro::Task<SplitPreview> previewSplit(QString text) override;

    // Starts a job and follows its stream to the end. Never throws but for an interface that
    // is going away: every way a generation can end is in the outcome, its failures with
    // their kind. abort may be null.
    QCoro::Task<GenerationOutcome> generate(GenerateRequest request,
                                            GenerationStream::ProgressSink onProgress,
                                            QPointer<AbortSignal> abort = nullptr) override;
    // The job a stream opened and nobody has seen end (a window closed while it ran, a
    // stream cut); empty when there is none.
    QString savedJobId() const override;
    // The saved job ended, or it no longer matters.
    void forgetSavedJob() override;

    QCoro::Task<EngineStatus> getStatus();
    QCoro::Task<bool> isReachable() override;
    QCoro::Task<JobStatus> getJobStatus(QString jobId) override;
    QCoro::Task<QJsonObject> cancelJob(QString jobId) override;
    QString audioPathToUrl(const QString &audioPath) const override;
    QCoro::Task<> openFolder(QString filePath) override;

    QCoro::Task<ModelList> getModels();
    QCoro::Task<QJsonObject> downloadModel(QString modelId);
    QCoro::Task<QJsonObject> setActiveModel(QString modelId);
    // Frees a downloaded model's space; it can be downloaded again.
    QCoro::Task<QJsonObject> deleteModel(QString modelId);

    QCoro::Task<EngineConfig> getConfig() override;
    QCoro::Task<EngineConfig> updateConfig(EngineConfigUpdate update) override;

    // Never throw: null / false on any failure.
    QCoro::Task<std::optional<Profile>> getProfile() override;
    QCoro::Task<bool> updateProfile(QJsonObject changes) override;
    QCoro::Task<void> deleteProfile() override;

private:
    enum class Deadline { Default, ModelSwitch, LongUpload };

    // A request as built when the operation starts (the base is read then).
    struct Outgoing
    {
        QByteArray verb;
        QUrl url;
        std::optional<QByteArray> json;         // sent as application/json
        std::function<QHttpMultiPart *()> form; // multipart, built when the request goes out
    };

    struct Response
    {
        int status = 0;
        QByteArray reason;
        QByteArray body;
        bool ok() const { return status >= 200 && status < 300; }
    };

    // base + path (+ "?" + query); both already percent-encoded where they hold an id.
    QUrl endpoint(const QString &path, const QString &query = {}) const;
    Outgoing outgoing(QByteArray verb, const QString &path, const QString &query = {}) const;
    // The request wrapper: whole-request time-out, optional bearer token.
    QCoro::Task<Response> send(Outgoing request, Deadline deadline = Deadline::Default);
    // send, then the body as a JSON object; a non-success throws its detail or the fallback.
    QCoro::Task<QJsonObject> sendForObject(Outgoing request, QString fallback,
                                           Deadline deadline = Deadline::Default);

    QNetworkAccessManager &m_network;
    KeyValueStore &m_storage;
    DiagnosticsLog &m_log;
    AccessTokenSource *m_tokens;
    QString m_apiBase = QStringLiteral("http://localhost:8080");
    Timing m_timing;
};
