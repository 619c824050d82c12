#pragma once

#include "engineerror.h"
#include "enginerecords.h"
#include "generationprogress.h"
#include "ssereader.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>

class KeyValueStore;
class QNetworkReply;

// The caller's cancel for a generation: abort() ends its stream as Cancelled.
class AbortSignal : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    bool isAborted() const { return m_aborted; }
    void abort()
    {
        if (m_aborted)
            return;
        m_aborted = true;
        Q_EMIT aborted();
    }
Q_SIGNALS:
    void aborted();

private:
    bool m_aborted = false;
};

// The job whose stream this application opened last and has not seen end, kept across
// restarts so that a job outlives the window that started it. Only the generation stream
// writes it (when the engine names the job); whoever settles the job otherwise forgets it.
class SavedJob
{
public:
    static inline const QString Key = QStringLiteral("current_job_id");

    explicit SavedJob(KeyValueStore &storage) : m_storage(storage) {}
    // Empty when there is none.
    QString id() const;
    void remember(const QString &jobId);
    void forget();

private:
    KeyValueStore &m_storage;
};

// How a generation's stream ended.
struct GenerationOutcome
{
    enum class End {
        Completed,  // the complete event: `result`
        Failed,     // the job's error event: the job is over (`kind`, `message`)
        NotStarted, // no stream: the request was refused or could not be made (`kind`, `message`)
        Cut,        // the stream closed or broke before the job's end; the job may still run
                    // (`message`: the connection's error, if any)
        Cancelled,  // the caller aborted
    };
    End end = End::Cut;
    GenerationResult result;
    EngineErrorKind kind = EngineErrorKind::Other;
    QString message;

    static GenerationOutcome ended(End end, const QString &message = {})
    {
        GenerationOutcome outcome;
        outcome.end = end;
        outcome.message = message;
        return outcome;
    }
    static GenerationOutcome completed(const GenerationResult &result)
    {
        GenerationOutcome outcome;
        outcome.end = End::Completed;
        outcome.result = result;
        return outcome;
    }
    static GenerationOutcome failure(End end, EngineErrorKind kind, const QString &message)
    {
        GenerationOutcome outcome = ended(end, message);
        outcome.kind = kind;
        return outcome;
    }
    static GenerationOutcome notStarted(const EngineError &error)
    {
        return failure(End::NotStarted, error.kind(), error.message());
    }
};

// One generation's event stream, read as it arrives: progress goes to the sink as it comes, the
// job's id is saved while the job runs, and the stream settles once with its outcome. Framing
// works on the decoded text: a blank line ("\n\n") ends an event, and what follows the last one
// waits for the next read.
class GenerationStream : public QObject
{
    Q_OBJECT
public:
    using ProgressSink = std::function<void(const GenerationProgress &)>;

    // Takes the reply of POST /generate. `abort` may be null; without headers after
    // `connectTimeoutMs` the stream gives up as NotStarted (NetworkUnavailable).
    GenerationStream(QNetworkReply *reply, KeyValueStore &storage, ProgressSink onProgress,
                     QPointer<AbortSignal> abort, int connectTimeoutMs);
    ~GenerationStream() override;

    bool isSettled() const { return m_settled; }
    // The reply went away before the stream settled (with the network access point, that is
    // with the interface): nobody is left to tell.
    bool isAbandoned() const { return m_abandoned; }
    const GenerationOutcome &outcome() const { return m_outcome; }

Q_SIGNALS:
    // Emitted once, from the event loop, when the outcome is known.
    void settled();

private:
    bool headersArrived();
    bool isSuccess() const { return m_status >= 200 && m_status < 300; }
    void onReadyRead();
    void schedulePump();
    void pump();
    void readSome();
    bool dispatch(QStringView piece);
    void onFinished();
    void endOfStream();
    void settle(GenerationOutcome outcome);

    QPointer<QNetworkReply> m_reply;
    SavedJob m_job;
    ProgressSink m_onProgress;
    QTimer m_connectTimer;
    QTimer m_pumpTimer;
    SseReader m_reader;
    int m_status = 0;
    bool m_callerCancelled = false;
    bool m_connectTimedOut = false;
    bool m_replyFinished = false;
    bool m_settled = false;
    bool m_abandoned = false;
    GenerationOutcome m_outcome;
};
