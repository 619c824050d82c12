#pragma once

#include "enginerecords.h"
#include "generationoutcome.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <optional>

// What the features ask of the voice engine: its voices, and generation. The engine feature
// implements it (EngineClient); the voices and generate features hold only this, so neither
// depends on how the engine is reached. Every operation throws EngineError with a message
// ready to show, but generate, which never throws and puts every ending in its outcome.
class EngineService : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // The engine's address; paths the engine answers (an audio_path) are relative to it.
    virtual QString getApiBase() const = 0;
    virtual QString audioPathToUrl(const QString &audioPath) const = 0;
    virtual QCoro::Task<> openFolder(QString filePath) = 0;

    virtual QCoro::Task<VoiceList> getVoices() = 0;
    virtual QCoro::Task<Voice> getVoice(QString voiceId) = 0;
    virtual QCoro::Task<> deleteVoice(QString voiceId) = 0;
    virtual QCoro::Task<QJsonObject> updateVoice(QString voiceId, VoiceChanges changes) = 0;
    virtual QCoro::Task<QJsonObject> cloneVoice(QString name, AudioUpload file,
                                                std::optional<QString> language,
                                                std::optional<QString> gender) = 0;
    virtual QCoro::Task<TrimResult> trimAudio(AudioUpload file, double start, double end) = 0;
    virtual QCoro::Task<CleanupResult> cleanupTempFiles(QStringList names) = 0;

    virtual QCoro::Task<SplitPreview> previewSplit(QString text) = 0;
    // Starts a job and follows its stream to the end. abort may be null.
    virtual QCoro::Task<GenerationOutcome> generate(GenerateRequest request,
                                                    GenerationProgressSink onProgress,
                                                    QPointer<AbortSignal> abort) = 0;
    // The job a stream opened and nobody has seen end (a window closed while it ran, a
    // stream cut); empty when there is none.
    virtual QString savedJobId() const = 0;
    // The saved job ended, or it no longer matters.
    virtual void forgetSavedJob() = 0;
    virtual QCoro::Task<JobStatus> getJobStatus(QString jobId) = 0;
    virtual QCoro::Task<QJsonObject> cancelJob(QString jobId) = 0;

Q_SIGNALS:
    // The engine moved to another address (a restart on a new port).
    void apiBaseChanged(const QString &url);
};
