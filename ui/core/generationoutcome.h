#pragma once

#include "engineerror.h"
#include "enginerecords.h"

#include <QObject>
#include <QString>
#include <functional>

struct GenerationProgress;

// Where a generation's progress events go as they arrive.
using GenerationProgressSink = std::function<void(const GenerationProgress &)>;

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
