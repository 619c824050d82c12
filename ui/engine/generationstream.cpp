/*
 * Reads the engine's server-sent-event generation stream from a network reply and turns it into a
 * single GenerationOutcome. Reply signals, the caller's abort signal and a connect timer all lead
 * into settle, which runs once, stops both timers, detaches from the reply and emits settled on a
 * later turn. The body is drained by pump in time-bounded slices, and each complete event goes to
 * dispatch. That records the job id through SavedJob when the job starts, reports progress, and
 * ends the stream on a complete or error event. SavedJob keeps one id under a fixed storage key
 * until an error or complete event forgets it.
 */
#include "generationstream.h"

#include "enginewire.h"
#include "keyvaluestore.h"
#include "networkaccess.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QtDebug>
#include <algorithm>

namespace {

// The most read from the reply in one readSome call.
constexpr qint64 ReadChunkBytes = 16 * 1024;
// Milliseconds pump may spend per event-loop turn before handing the rest to a later turn.
constexpr qint64 TurnBudgetMs = 2;

// Truthiness of an event field: an empty string, false, 0, null or undefined is unset, while any
// array or object, even an empty one, is set.
bool isSet(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return !value.toString().isEmpty();
    case QJsonValue::Bool:
        return value.toBool();
    case QJsonValue::Double:
        return value.toDouble() != 0;
    case QJsonValue::Array:
    case QJsonValue::Object:
        return true;
    default:
        return false;
    }
}

} // namespace

QString SavedJob::id() const
{
    // With no stored job, this answers an empty string.
    return m_storage.getItem(Key).value_or(QString());
}

void SavedJob::remember(const QString &jobId)
{
    m_storage.setItem(Key, jobId);
}

void SavedJob::forget()
{
    m_storage.removeItem(Key);
}

GenerationStream::GenerationStream(QNetworkReply *reply, KeyValueStore &storage,
                                   ProgressSink onProgress, QPointer<AbortSignal> abort,
                                   int connectTimeoutMs)
    : m_reply(reply), m_job(storage), m_onProgress(std::move(onProgress))
{
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] { headersArrived(); });
    connect(reply, &QIODevice::readyRead, this, &GenerationStream::onReadyRead);
    connect(reply, &QNetworkReply::finished, this, &GenerationStream::onFinished);
    // A reply destroyed before any outcome leaves the stream abandoned with a default outcome.
    connect(reply, &QObject::destroyed, this, [this] {
        if (m_settled)
            return;
        m_abandoned = true;
        settle(GenerationOutcome{});
    });
    if (abort) {
        // The flag is set before the settled check, so a later finished signal also reads as a
        // cancel.
        connect(abort.data(), &AbortSignal::aborted, this, [this] {
            m_callerCancelled = true;
            if (m_settled)
                return;
            // While the reply is still running, abort makes finished fire, and onFinished settles
            // as Cancelled. Once the reply has finished but its body is still being pumped, the
            // stream is settled here directly.
            if (m_reply && !m_reply->isFinished())
                m_reply->abort(); // finished follows at once and settles
            else
                settle(
                    GenerationOutcome::ended(GenerationOutcome::End::Cancelled)); // body still read
        });
    }
    m_pumpTimer.setSingleShot(true);
    // A zero-interval single shot runs pump on the next turn of the event loop, not inside the
    // signal.
    m_pumpTimer.setInterval(0);
    connect(&m_pumpTimer, &QTimer::timeout, this, &GenerationStream::pump);
    m_connectTimer.setTimerType(Qt::PreciseTimer);
    m_connectTimer.setSingleShot(true);
    // Only a known HTTP status stops this timer. Aborting the reply leads onFinished to see no
    // headers with m_connectTimedOut set, which gives NetworkUnavailable.
    connect(&m_connectTimer, &QTimer::timeout, this, [this] {
        m_connectTimedOut = true;
        if (m_reply)
            m_reply->abort();
    });
    // A negative timeout is clamped, so -5 fires on the next turn.
    m_connectTimer.start(std::max(connectTimeoutMs, 0));
    // A reply that finished before these connections will not emit finished again, so it is
    // handled now.
    if (reply->isFinished())
        onFinished();
}

GenerationStream::~GenerationStream()
{
    letGoOfReply(m_reply, this);
}

bool GenerationStream::headersArrived()
{
    // The status is taken once, when the first valid value appears; later calls only report
    // whether it is known.
    if (m_status == 0 && m_reply) {
        const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid()) {
            m_status = status.toInt();
            m_connectTimer.stop();
        }
    }
    return m_status != 0;
}

void GenerationStream::onReadyRead()
{
    // An error body is read whole when the reply finishes.
    if (!m_settled && headersArrived() && isSuccess())
        schedulePump();
}

// Reading waits for the event loop's next turn: a burst delivers many pieces of the body in
// one turn, and reading them all there would freeze the interface.
void GenerationStream::schedulePump()
{
    // Many readyRead signals in one turn queue just one pump.
    if (!m_pumpTimer.isActive())
        m_pumpTimer.start();
}

// Reads what has arrived, a few milliseconds' worth per turn of the event loop.
void GenerationStream::pump()
{
    if (m_settled || !m_reply)
        return;
    QElapsedTimer turn;
    turn.start();
    // With 40 KiB waiting, 16 KiB chunks are read until 2 ms have passed; any bytes left wait for
    // the next turn.
    while (m_reply->bytesAvailable() > 0) {
        readSome();
        if (m_settled)
            return;
        if (turn.elapsed() >= TurnBudgetMs && m_reply->bytesAvailable() > 0) {
            schedulePump();
            return;
        }
    }
    // The stream ends only after the reply finished and every arrived byte was read.
    if (m_replyFinished)
        endOfStream();
}

void GenerationStream::readSome()
{
    const QByteArray bytes = m_reply->read(ReadChunkBytes);
    if (bytes.isEmpty())
        return;
    // The callback returns false to stop the reader once dispatch ends the stream or the stream is
    // settled.
    m_reader.feed(bytes, [this](QStringView piece) { return dispatch(piece) && !m_settled; });
}

// One complete piece; false when the stream is finished.
bool GenerationStream::dispatch(QStringView piece)
{
    const SseData data = readSseData(piece);
    if (data.kind == SseData::Kind::Other)
        return true;
    // A malformed piece is logged and skipped; the stream goes on.
    if (data.kind == SseData::Kind::Malformed) {
        qWarning().noquote() << "Failed to parse SSE event:" << data.error;
        return true;
    }
    const QJsonObject &event = data.event;
    const QJsonValue error = event.value(QLatin1String("error"));
    // An error event ends the stream even mid-generation. Its text is the string itself or the
    // compact JSON, and its kind is classified from that text.
    if (isSet(error)) {
        m_job.forget();
        const QString message =
            error.isString() ? error.toString() : QString::fromUtf8(compactJson(error));
        settle(GenerationOutcome::failure(GenerationOutcome::End::Failed,
                                          EngineErrors::kindOf(message), message));
        return false;
    }
    const QString type = event.value(QLatin1String("type")).toString();
    if (type == u"start") {
        const QJsonValue jobId = event.value(QLatin1String("job_id"));
        if (isSet(jobId)) {
            // A numeric id is written as text, so 42 becomes "42".
            const QString id =
                jobId.isString() ? jobId.toString() : QString::number(jobId.toDouble());
            m_job.remember(id);
            qInfo().noquote() << "[SSE] Job started:" << id;
        }
    } else if (type == u"progress" && m_onProgress) {
        // Missing fields read as 0 or an empty string.
        const GenerationProgress progress{
            event.value(QLatin1String("chunk_index")).toInt(),
            event.value(QLatin1String("total_chunks")).toInt(),
            event.value(QLatin1String("text")).toString(),
            event.value(QLatin1String("language")).toString(),
            event.value(QLatin1String("chunk_audio_path")).toString()};
        try {
            m_onProgress(progress);
        } catch (const std::exception &thrown) {
            // Nothing may be thrown into the event loop: the stream ends as a failed read would.
            settle(GenerationOutcome::failure(GenerationOutcome::End::Failed,
                                              EngineErrorKind::Other,
                                              QString::fromUtf8(thrown.what())));
            return false;
        }
    } else if (type == u"complete") {
        m_job.forget();
        settle(GenerationOutcome::completed(GenerationResult{event}));
        return false;
    }
    // Event types other than these are ignored.
    return true;
}

void GenerationStream::onFinished()
{
    if (m_settled)
        return;
    m_connectTimer.stop();
    using End = GenerationOutcome::End;
    // Order matters: a caller's cancel wins over any network error the abort produced, and a
    // missing status is checked before the body is read.
    if (m_callerCancelled) {
        settle(GenerationOutcome::ended(End::Cancelled));
        return;
    }
    if (!headersArrived()) {
        if (m_connectTimedOut)
            settle(GenerationOutcome::notStarted(EngineError::coded(
                EngineErrorKind::NetworkUnavailable,
                QStringLiteral("Unable to verify account status, please check network"))));
        else
            settle(GenerationOutcome::notStarted(
                EngineError(EngineErrorKind::Other, m_reply->errorString())));
        return;
    }
    if (!isSuccess()) {
        // A non-success status reads the whole error body for the engine's detail.
        settle(GenerationOutcome::notStarted(
            EngineError(engineErrorText(m_reply->readAll(), QStringLiteral("Generation failed")))));
        return;
    }
    // 204 and 205 carry no body, so no events can follow.
    if (m_status == 204 || m_status == 205) {
        settle(GenerationOutcome::notStarted(
            EngineError(EngineErrorKind::Other, QStringLiteral("No response body"))));
        return;
    }
    m_replyFinished = true;
    // Bytes may still be unread, so pump drains them and then calls endOfStream.
    schedulePump();
}

// Everything that arrived has been read: closed (or broken off) without a complete or error
// event. Text after the last blank line is dropped.
void GenerationStream::endOfStream()
{
    // The text is kept only for transport errors; a clean close without a complete event ends as
    // Cut with no message.
    settle(GenerationOutcome::ended(GenerationOutcome::End::Cut, isTransportError(m_reply->error())
                                                                     ? m_reply->errorString()
                                                                     : QString()));
}

void GenerationStream::settle(GenerationOutcome outcome)
{
    if (m_settled)
        return;
    m_settled = true;
    m_outcome = std::move(outcome);
    m_connectTimer.stop();
    m_pumpTimer.stop();
    if (m_reply) {
        // Disconnecting stops later readyRead or finished signals from re-entering the stream
        // after it has settled.
        m_reply->disconnect(this);
        if (!m_reply->isFinished())
            m_reply->abort();
    }
    // Resume the waiting coroutine from the event loop, not from inside the reply's signal.
    QMetaObject::invokeMethod(this, &GenerationStream::settled, Qt::QueuedConnection);
}
