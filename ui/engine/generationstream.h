#pragma once

#include "generationoutcome.h"
#include "generationprogress.h"
#include "ssereader.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>

class KeyValueStore;
class QNetworkReply;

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

// One generation's event stream, read as it arrives: progress goes to the sink as it comes, the
// job's id is saved while the job runs, and the stream settles once with its outcome. Framing
// works on the decoded text: a blank line ("\n\n") ends an event, and what follows the last one
// waits for the next read.
class GenerationStream : public QObject
{
    Q_OBJECT
public:
    using ProgressSink = GenerationProgressSink;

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
