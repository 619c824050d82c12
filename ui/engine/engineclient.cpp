/*
 * Talks to the engine's HTTP interface. Each public method builds an Outgoing request (a verb, a
 * URL under the current base, and JSON or a factory for a multipart form), sends it through send,
 * and turns the reply into a record or an EngineError. send may attach a session token, applies
 * one of three time budgets that include the token lookup, and runs the call through exchange.
 * sendForObject adds the rule that a failing status or a body that is not an object becomes an
 * error carrying the engine's text or a fallback. Generation instead requires a token, posts
 * directly and hands the reply to a GenerationStream. QPointer guards after awaits turn a
 * destroyed client into TaskAbandoned.
 */
#include "engineclient.h"

#include "accesstokensource.h"
#include "diagnosticslog.h"
#include "enginewire.h"
#include "httpexchange.h"
#include "keyvaluestore.h"
#include "networkaccess.h"
#include "taskabandoned.h"

#include <QElapsedTimer>
#include <QHttpMultiPart>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMimeDatabase>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QtDebug>

#include <QCoro/QCoroSignal>

#include <chrono>
#include <memory>

namespace {

struct FormPart
{
    QString name;
    QByteArray data;
    std::optional<QString> fileName; // set for file parts
    // Empty means buildForm looks the type up from the file name's extension.
    QString contentType;
};

// The optional token step: whatever goes wrong, the request goes out without a token.
QCoro::Task<std::optional<QString>> optionalToken(AccessTokenSource *source, int capMs, QString url)
{
    std::optional<QString> token;
    if (source) {
        // The wait is capped at capMs; a time-out, an error or a missing token all leave token
        // empty, and the request still goes out.
        const TokenOutcome outcome = co_await tokenWithin(*source, capMs);
        if (outcome.timedOut)
            qWarning().noquote() << "[API] Session fetch timed out after"
                                 << QString::number(capMs) + u"ms";
        else if (outcome.error)
            qWarning().noquote() << "[API] Failed to get session:" << messageOf(outcome.error);
        else
            token = outcome.token;
    }
    // Every call logs one line saying whether a token went with the request.
    if (token)
        qDebug().noquote() << "[API] Injected Supabase token into request for:" << url;
    else
        qWarning().noquote() << "[API] No session for request (or timed out):" << url;
    co_return token;
}

// The strict token step of generation: no token, no request.
QCoro::Task<QString> strictToken(AccessTokenSource *source, int capMs)
{
    // Built up front because both a time-out and an unrecognised token error end in this same
    // message.
    const EngineError cannotVerify = EngineError::coded(
        EngineErrorKind::NetworkUnavailable,
        QStringLiteral("Unable to verify login session. Please check your network."));
    if (!source)
        throw EngineError::coded(
            EngineErrorKind::NetworkUnavailable,
            QStringLiteral("Unable to initialize auth client. Please check your network."));
    const TokenOutcome outcome = co_await tokenWithin(*source, capMs);
    if (outcome.timedOut)
        throw cannotVerify;
    if (outcome.error) {
        // The account client's own verdict stands when it is one generation acts on.
        const EngineError failure(messageOf(outcome.error));
        // Only an auth-required or network-unavailable kind passes through unchanged; any other
        // kind is replaced by cannotVerify.
        if (failure.kind() == EngineErrorKind::AuthRequired ||
            failure.kind() == EngineErrorKind::NetworkUnavailable)
            throw failure;
        throw cannotVerify;
    }
    // A lookup that finished without an error but also without a token is treated as nobody being
    // signed in.
    if (!outcome.token)
        throw EngineError::coded(
            EngineErrorKind::AuthRequired,
            QStringLiteral("Unable to access login session. Please sign in again."));
    co_return *outcome.token;
}

// A success whose body is no JSON object is as useless to the caller as a failure.
QJsonObject objectOf(const QByteArray &body, const QString &fallback)
{
    // A parse error and valid JSON that is an array or a scalar both end in the same fallback
    // error.
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw EngineError(fallback);
    return document.object();
}

// An id as one path segment (or one query value) whatever it holds. QUrl decodes "%2E", so a
// segment of dots alone cannot be sent as one segment at all.
std::optional<QString> segment(const QString &id)
{
    // An empty id would address the collection itself, and "." or ".." a different path, so these
    // are refused. Any other id is percent-encoded whole, so a "/" inside it becomes %2F and stays
    // within one segment.
    if (id.isEmpty() || id == u"." || id == u"..")
        return std::nullopt;
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

QString pathWithId(const QString &before, const QString &id, const QString &fallback,
                   const QString &after = {})
{
    const std::optional<QString> encoded = segment(id);
    // A refused id fails with the method's own fallback message before any request is made.
    if (!encoded)
        throw EngineError(fallback);
    return before + *encoded + after;
}

// Form data as a browser writes it: quotes and line breaks in a file name are escaped.
QByteArray dispositionValue(const QString &text)
{
    QByteArray value = text.toUtf8();
    // Example: a file name a"b becomes a%22b, so the quoted header value stays intact.
    value.replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");
    return value;
}

QHttpMultiPart *buildForm(const QList<FormPart> &parts)
{
    // A new form is built on every call, so each factory call below yields its own form.
    auto *form = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    for (const auto &part : parts) {
        QHttpPart httpPart;
        QByteArray disposition = "form-data; name=\"" + dispositionValue(part.name) + '"';
        if (part.fileName) {
            disposition += "; filename=\"" + dispositionValue(*part.fileName) + '"';
            QString type = part.contentType;
            // The type is looked up by extension only, so "clip.wav" gives the database's WAV
            // type; the file's contents are not examined.
            if (type.isEmpty())
                type = QMimeDatabase()
                           .mimeTypeForFile(*part.fileName, QMimeDatabase::MatchExtension)
                           .name();
            // Only file parts get a Content-Type header; text parts are sent without one.
            httpPart.setRawHeader("Content-Type", type.toUtf8());
        }
        httpPart.setRawHeader("Content-Disposition", disposition);
        httpPart.setBody(part.data);
        form->append(httpPart);
    }
    return form;
}

// Text parts have no file name, so buildForm adds neither a filename nor a Content-Type.
FormPart textPart(const QString &name, const QString &value)
{
    return {name, value.toUtf8(), std::nullopt, {}};
}

FormPart filePart(const AudioUpload &file)
{
    // The part is always named "file"; an empty content type leaves buildForm to guess one.
    return {QStringLiteral("file"), file.data, file.fileName, file.contentType};
}

// The client goes with its interface; a flow that waited on it has nobody left to tell.
TaskAbandoned clientClosed()
{
    return TaskAbandoned{};
}

EngineConfig configFromJson(const QJsonObject &json)
{
    EngineConfig config;
    // The sound flag is set only when the engine sends a boolean, otherwise the EngineConfig
    // default stays. A missing default path reads as an empty string. The configured path is set
    // only when it is a string.
    const QJsonValue sound = json.value(QLatin1String("play_sound_on_complete"));
    if (sound.isBool())
        config.play_sound_on_complete = sound.toBool();
    config.default_output_path = json.value(QLatin1String("default_output_path")).toString();
    const QJsonValue configured = json.value(QLatin1String("configured_output_path"));
    if (configured.isString())
        config.configured_output_path = configured.toString();
    return config;
}

} // namespace

// tokens may be null; optional requests then go without a token, and generation fails with the
// network-unavailable error from strictToken.
EngineClient::EngineClient(QNetworkAccessManager &network, KeyValueStore &persistentStorage,
                           DiagnosticsLog &log, AccessTokenSource *tokens, QObject *parent)
    : EngineService(parent), m_network(network), m_storage(persistentStorage), m_log(log),
      m_tokens(tokens)
{}

void EngineClient::setApiBase(const QString &url)
{
    // The log records every call, but apiBaseChanged fires only when the base actually differs.
    const bool moved = url != m_apiBase;
    m_apiBase = url;
    m_log.info(QStringLiteral("[API] base url updated"), QJsonObject{{QStringLiteral("url"), url}});
    if (moved)
        Q_EMIT apiBaseChanged(url);
}

QUrl EngineClient::endpoint(const QString &path, const QString &query) const
{
    QString text = m_apiBase + path;
    if (!query.isEmpty())
        text += u'?' + query;
    // Base, path and query are joined as plain text and then parsed tolerantly, so ids must
    // already be percent-encoded, as pathWithId does.
    return QUrl(text, QUrl::TolerantMode);
}

EngineClient::Outgoing EngineClient::outgoing(QByteArray verb, const QString &path,
                                              const QString &query) const
{
    // The request starts with no JSON body and no form; callers set one of them before sending.
    return Outgoing{std::move(verb), endpoint(path, query), std::nullopt, {}};
}

QCoro::Task<EngineClient::Response> EngineClient::send(Outgoing out, Deadline deadline)
{
    QElapsedTimer clock;
    clock.start();
    QPointer<EngineClient> self(this);
    // The configured budget governs the wait, while the time-out message reports the class's
    // nominal figure even when m_timing differs from it.
    const int budgetMs = deadline == Deadline::ModelSwitch  ? m_timing.modelSwitchTimeoutMs
                         : deadline == Deadline::LongUpload ? m_timing.longUploadTimeoutMs
                                                            : m_timing.defaultTimeoutMs;
    const int nominalMs = deadline == Deadline::ModelSwitch  ? ModelSwitchTimeoutMs
                          : deadline == Deadline::LongUpload ? LongUploadTimeoutMs
                                                             : DefaultTimeoutMs;
    const EngineError timeout(QStringLiteral("Request timeout after %1s").arg(nominalMs / 1000));

    // The time-out counts from here, so a slow session lookup uses up part of it.
    const std::optional<QString> token = co_await optionalToken(
        m_tokens, m_timing.sessionTokenCapMs, out.url.toString(QUrl::FullyEncoded));
    // The client may be destroyed during the token lookup; the task then ends as abandoned.
    if (!self)
        throw clientClosed();
    // Example: with a 30000 ms budget and 1200 ms spent on the token, 28800 ms remain for the
    // exchange; if nothing remains, the time-out is thrown without sending.
    const qint64 leftMs = budgetMs - clock.elapsed();
    if (leftMs <= 0)
        throw timeout;

    HttpCall call{out.verb, QNetworkRequest(out.url), std::move(out.json), std::move(out.form),
                  int(leftMs)};
    if (token)
        call.request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
    if (call.body)
        call.request.setHeader(QNetworkRequest::ContentTypeHeader,
                               QStringLiteral("application/json"));
    const HttpAnswer answer = co_await exchange(m_network, std::move(call));
    // A time-out inside the exchange gives the same message as one used up before it.
    if (answer.end == HttpAnswer::End::TimedOut)
        throw timeout;
    // A reply that never arrived throws with the exchange's error text; any status that did
    // arrive, failures included, is returned for the caller to judge.
    if (!answer.answered())
        throw EngineError(answer.error);
    co_return Response{answer.status, answer.reason, answer.body};
}

QCoro::Task<QJsonObject> EngineClient::sendForObject(Outgoing request, QString fallback,
                                                     Deadline deadline)
{
    const Response response = co_await send(std::move(request), deadline);
    // A failing status throws with the text engineErrorText draws from the body, using the
    // fallback when it has to.
    if (!response.ok())
        throw EngineError(engineErrorText(response.body, fallback));
    co_return objectOf(response.body, fallback);
}

namespace {

// A preview given as a path on the engine becomes an address on the current base.
void rewritePreview(Voice &voice, const QString &base)
{
    // Only previews starting with "/" are rewritten; absolute addresses and missing previews stay
    // as they are. The raw JSON copy is updated too, so both views of the voice agree.
    if (!voice.preview_url || !voice.preview_url->startsWith(u'/'))
        return;
    voice.preview_url = base + *voice.preview_url;
    voice.raw.insert(QStringLiteral("preview_url"), *voice.preview_url);
}

} // namespace

QCoro::Task<VoiceList> EngineClient::getVoices()
{
    QPointer<EngineClient> self(this);
    const QJsonObject json = co_await sendForObject(outgoing("GET", QStringLiteral("/voices")),
                                                    QStringLiteral("Failed to fetch voices"));
    if (!self)
        throw clientClosed();
    VoiceList list = VoiceList::fromJson(json);
    // The base is read after the await, so previews point at whatever base is current when the
    // reply arrives.
    const QString base = m_apiBase;
    for (Voice &voice : list.voices)
        rewritePreview(voice, base);
    co_return list;
}

QCoro::Task<Voice> EngineClient::getVoice(QString voiceId)
{
    QPointer<EngineClient> self(this);
    const QString fallback = QStringLiteral("Failed to get voice");
    const QJsonObject json = co_await sendForObject(
        outgoing("GET", pathWithId(QStringLiteral("/voices/"), voiceId, fallback)), fallback);
    if (!self)
        throw clientClosed();
    Voice voice = Voice::fromJson(json);
    rewritePreview(voice, m_apiBase);
    co_return voice;
}

QCoro::Task<> EngineClient::deleteVoice(QString voiceId)
{
    const QString fallback = QStringLiteral("Failed to delete voice");
    // Only the status matters here; a successful body is not read.
    const Response response = co_await send(
        outgoing("DELETE", pathWithId(QStringLiteral("/voices/"), voiceId, fallback)));
    if (!response.ok())
        throw EngineError(engineErrorText(response.body, fallback));
}

QCoro::Task<QJsonObject> EngineClient::updateVoice(QString voiceId, VoiceChanges changes)
{
    const QString fallback = QStringLiteral("Failed to update voice");
    Outgoing request = outgoing("PATCH", pathWithId(QStringLiteral("/voices/"), voiceId, fallback));
    QList<FormPart> parts;
    // Only fields that are present and non-empty are sent; an empty string is left out just like a
    // missing one.
    const std::pair<const char *, const std::optional<QString> &> fields[] = {
        {"name", changes.name}, {"language", changes.language}, {"gender", changes.gender}};
    for (const auto &[name, value] : fields) {
        if (value && !value->isEmpty())
            parts << textPart(QLatin1String(name), *value);
    }
    // A file with no bytes is left out as if none had been given.
    if (changes.file && !changes.file->data.isEmpty())
        parts << filePart(*changes.file);
    // The parts are copied into the factory, so it can build a fresh form each time it is called.
    request.form = [parts] { return buildForm(parts); };
    co_return co_await sendForObject(std::move(request), fallback);
}

QCoro::Task<QJsonObject> EngineClient::cloneVoice(QString name, AudioUpload file,
                                                  std::optional<QString> language,
                                                  std::optional<QString> gender)
{
    Outgoing request = outgoing("POST", QStringLiteral("/voices/clone"));
    // Name and file are always sent, even when empty; language and gender only when non-empty.
    QList<FormPart> parts{textPart(QStringLiteral("name"), name), filePart(file)};
    if (language && !language->isEmpty())
        parts << textPart(QStringLiteral("language"), *language);
    if (gender && !gender->isEmpty())
        parts << textPart(QStringLiteral("gender"), *gender);
    request.form = [parts] { return buildForm(parts); };
    // Cloning uploads audio, so it runs under the long-upload budget.
    co_return co_await sendForObject(std::move(request), QStringLiteral("Cloning failed"),
                                     Deadline::LongUpload);
}

QCoro::Task<TrimResult> EngineClient::trimAudio(AudioUpload file, double start, double end)
{
    // Plain decimal text: shortest form that reads back as the same number, no exponent.
    const QString query = u"start=" + QString::number(start, 'f', QLocale::FloatingPointShortest) +
                          u"&end=" + QString::number(end, 'f', QLocale::FloatingPointShortest);
    Outgoing request = outgoing("POST", QStringLiteral("/tools/trim"), query);
    request.form = [parts = QList<FormPart>{filePart(file)}] { return buildForm(parts); };
    const QJsonObject json = co_await sendForObject(
        std::move(request), QStringLiteral("Trim failed"), Deadline::LongUpload);
    co_return TrimResult::fromJson(json);
}

QCoro::Task<CleanupResult> EngineClient::cleanupTempFiles(QStringList names)
{
    // An empty list sends nothing and returns an empty result.
    if (names.isEmpty())
        co_return CleanupResult{};
    Outgoing request = outgoing("POST", QStringLiteral("/tools/cleanup"));
    request.json = compactJson(QJsonArray::fromStringList(names));
    const Response response = co_await send(std::move(request));
    // A failing status is reported inside the result rather than thrown.
    if (!response.ok()) {
        qCritical().noquote() << "[API] Cleanup failed:" << response.status;
        co_return CleanupResult{{}, {QStringLiteral("Cleanup request failed")}};
    }
    co_return CleanupResult::fromJson(
        objectOf(response.body, QStringLiteral("Cleanup request failed")));
}

QCoro::Task<SplitPreview> EngineClient::previewSplit(QString text)
{
    Outgoing request = outgoing("POST", QStringLiteral("/split-preview"));
    // The split is previewed with the voice id "default", whatever voice the caller has chosen.
    request.json = compactJson(QJsonObject{
        {QStringLiteral("text"), text}, {QStringLiteral("voice_id"), QStringLiteral("default")}});
    const QJsonObject json =
        co_await sendForObject(std::move(request), QStringLiteral("Failed to preview split"));
    co_return SplitPreview::fromJson(json);
}

QCoro::Task<GenerationOutcome> EngineClient::generate(GenerateRequest request,
                                                      GenerationStream::ProgressSink onProgress,
                                                      QPointer<AbortSignal> abort)
{
    using End = GenerationOutcome::End;
    QPointer<EngineClient> self(this);
    QString token;
    try {
        token = co_await strictToken(m_tokens, m_timing.sessionTokenCapMs);
    } catch (const EngineError &error) {
        // A token failure becomes a not-started outcome rather than an exception, so the caller
        // sees a generation that never began.
        co_return GenerationOutcome::notStarted(error);
    }
    if (!self)
        throw clientClosed();
    // A cancel requested during the token lookup ends here, before anything is posted.
    if (abort && abort->isAborted())
        co_return GenerationOutcome::ended(End::Cancelled);

    // A stream, not one answer: the generation stream reads the reply as it arrives.
    QNetworkRequest httpRequest(endpoint(QStringLiteral("/generate")));
    // Redirects are not followed automatically, so a redirect reply reaches the stream as it
    // stands.
    httpRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
    httpRequest.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    httpRequest.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    QNetworkReply *reply = m_network.post(httpRequest, compactJson(request.toJson()));
    // The stream is released when this coroutine ends, whichever way it ends.
    const std::unique_ptr<GenerationStream, LaterDeleter> stream(new GenerationStream(
        reply, m_storage, std::move(onProgress), abort, m_timing.generateConnectTimeoutMs));
    // The wait happens only if the stream has not settled yet, so a settlement that already
    // happened during construction is not missed.
    if (!stream->isSettled())
        co_await qCoro(stream.get(), &GenerationStream::settled);
    // An abandoned stream is passed on as TaskAbandoned rather than as an outcome.
    if (stream->isAbandoned())
        throw TaskAbandoned{};
    co_return stream->outcome();
}

QString EngineClient::savedJobId() const
{
    // The saved job is read from the same storage the generation stream was given.
    return SavedJob(m_storage).id();
}

void EngineClient::forgetSavedJob()
{
    SavedJob(m_storage).forget();
}

namespace {

// GET /status goes out with no time-out; plain, or with the session's token when it asks
// about a job (the engine answers only the account that started it).
QCoro::Task<QJsonObject> statusRequest(QNetworkAccessManager *network, QUrl url,
                                       std::optional<QString> token = std::nullopt,
                                       int timeoutMs = -1)
{
    HttpCall call{"GET", QNetworkRequest(url), std::nullopt, {}, timeoutMs};
    if (token)
        call.request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
    const HttpAnswer answer = co_await exchange(*network, std::move(call));
    if (!answer.answered())
        throw EngineError(answer.error);
    // The message carries the reply's reason phrase, for example "Status check failed: Not Found".
    const QString failed = u"Status check failed: " + QString::fromUtf8(answer.reason);
    // A failing status and a body that is not an object both throw with that message.
    if (!answer.ok())
        throw EngineError(failed);
    co_return objectOf(answer.body, failed);
}

} // namespace

QCoro::Task<EngineStatus> EngineClient::getStatus()
{
    const QJsonObject json =
        co_await statusRequest(&m_network, endpoint(QStringLiteral("/status")));
    co_return EngineStatus::fromJson(json);
}

QCoro::Task<bool> EngineClient::isReachable()
{
    // An engine that is stuck counts as gone: the question must not hang whoever asks it.
    try {
        // Any std::exception, such as the short time-out or a failing status, answers false
        // instead of propagating.
        co_await statusRequest(&m_network, endpoint(QStringLiteral("/status")), std::nullopt,
                               m_timing.reachableWithinMs);
        co_return true;
    } catch (const std::exception &) {
        co_return false;
    }
}

QCoro::Task<JobStatus> EngineClient::getJobStatus(QString jobId)
{
    QPointer<EngineClient> self(this);
    // The job id is percent-encoded as a query value; unlike pathWithId, an empty id is sent as it
    // is.
    const QString query = u"job_id=" + QString::fromLatin1(QUrl::toPercentEncoding(jobId));
    const QUrl url = endpoint(QStringLiteral("/status"), query);
    // The token is optional: without one the request still goes out, and the engine decides
    // whether to answer.
    const std::optional<QString> token = co_await optionalToken(
        m_tokens, m_timing.sessionTokenCapMs, url.toString(QUrl::FullyEncoded));
    if (!self)
        throw clientClosed();
    const QJsonObject json = co_await statusRequest(&m_network, url, token);
    co_return JobStatus::fromJson(json);
}

QCoro::Task<QJsonObject> EngineClient::cancelJob(QString jobId)
{
    const QString fallback = QStringLiteral("Failed to cancel job");
    co_return co_await sendForObject(
        outgoing("POST", pathWithId(QStringLiteral("/cancel/"), jobId, fallback)), fallback);
}

QString EngineClient::audioPathToUrl(const QString &audioPath) const
{
    // Both separators are handled, so Windows and Unix paths give the bare file name; with
    // neither, cut is -1 and the whole path is used. For example, "C:\out\a b.wav" gives "a
    // b.wav", sent as "a%20b.wav".
    const qsizetype cut = std::max(audioPath.lastIndexOf(u'/'), audioPath.lastIndexOf(u'\\'));
    const QString name = audioPath.mid(cut + 1);
    // What encodeURIComponent leaves alone: letters, digits and - _ . ! ~ * ' ( ).
    return m_apiBase + u"/audio/" + QString::fromLatin1(QUrl::toPercentEncoding(name, "!*'()"));
}

QCoro::Task<> EngineClient::openFolder(QString filePath)
{
    Outgoing request = outgoing("POST", QStringLiteral("/open-folder"));
    request.json = compactJson(QJsonObject{{QStringLiteral("path"), filePath}});
    const Response response = co_await send(std::move(request));
    if (!response.ok())
        throw EngineError(engineErrorText(response.body, QStringLiteral("Failed to open folder")));
}

QCoro::Task<ModelList> EngineClient::getModels()
{
    QPointer<EngineClient> self(this);
    const QString fallback = QStringLiteral("Failed to fetch models");
    // The fallback request is built up front, so both retry paths send the same one.
    Outgoing modelList = outgoing("GET", QStringLiteral("/model-list"));
    std::optional<Response> response;
    QString failure;
    try {
        response = co_await send(outgoing("GET", QStringLiteral("/models")));
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    // A transport failure on /models falls back to /model-list; a failure there propagates to the
    // caller.
    if (!response) {
        if (!self)
            throw clientClosed();
        m_log.warn(QStringLiteral("[API] /models request failed; trying /model-list"), failure);
        response = co_await send(modelList);
        if (!self)
            throw clientClosed();
    }
    // An error status on /models also tries /model-list; if that fails too, its own message is
    // used, with the first message as its fallback.
    if (!response->ok()) {
        const QString message = engineErrorText(response->body, fallback);
        if (!self)
            throw clientClosed();
        m_log.warn(QStringLiteral("[API] /models returned error; trying /model-list"),
                   QJsonObject{{QStringLiteral("status"), response->status},
                               {QStringLiteral("message"), message}});
        const Response second = co_await send(modelList);
        if (!second.ok())
            throw EngineError(engineErrorText(second.body, message));
        co_return ModelList::fromJson(objectOf(second.body, message));
    }
    co_return ModelList::fromJson(objectOf(response->body, fallback));
}

QCoro::Task<QJsonObject> EngineClient::downloadModel(QString modelId)
{
    const QString fallback = QStringLiteral("Download failed");
    co_return co_await sendForObject(
        outgoing("POST", pathWithId(QStringLiteral("/models/"), modelId, fallback,
                                    QStringLiteral("/download"))),
        fallback);
}

QCoro::Task<QJsonObject> EngineClient::setActiveModel(QString modelId)
{
    Outgoing request = outgoing("PUT", QStringLiteral("/models/active"));
    request.json = compactJson(QJsonObject{{QStringLiteral("model_id"), modelId}});
    // Switching models runs under the model-switch budget.
    co_return co_await sendForObject(std::move(request), QStringLiteral("Failed to switch model"),
                                     Deadline::ModelSwitch);
}

QCoro::Task<QJsonObject> EngineClient::deleteModel(QString modelId)
{
    const QString fallback = QStringLiteral("Failed to delete model");
    co_return co_await sendForObject(
        outgoing("DELETE", pathWithId(QStringLiteral("/models/"), modelId, fallback)), fallback);
}

QCoro::Task<EngineConfig> EngineClient::getConfig()
{
    const QJsonObject json = co_await sendForObject(outgoing("GET", QStringLiteral("/config")),
                                                    QStringLiteral("Failed to load config"));
    co_return configFromJson(json);
}

QCoro::Task<EngineConfig> EngineClient::updateConfig(EngineConfigUpdate update)
{
    QJsonObject changes;
    // Only the fields the update sets are sent, so the engine keeps the others; the returned
    // config comes from the engine's reply, not from the update.
    if (update.play_sound_on_complete)
        changes.insert(QStringLiteral("play_sound_on_complete"), *update.play_sound_on_complete);
    if (update.default_output_path)
        changes.insert(QStringLiteral("default_output_path"), *update.default_output_path);
    if (update.configured_output_path)
        changes.insert(QStringLiteral("configured_output_path"), *update.configured_output_path);
    Outgoing request = outgoing("POST", QStringLiteral("/config"));
    request.json = compactJson(changes);
    const QJsonObject json =
        co_await sendForObject(std::move(request), QStringLiteral("Failed to update config"));
    co_return configFromJson(json);
}

QCoro::Task<std::optional<Profile>> EngineClient::getProfile()
{
    try {
        const Response response = co_await send(outgoing("GET", QStringLiteral("/profile")));
        // A 401 means no signed-in user and gives no profile, logged at debug level only.
        if (response.status == 401) {
            qDebug().noquote() << "[Profile] Not authenticated";
            co_return std::nullopt;
        }
        if (!response.ok()) {
            qWarning().noquote() << "[Profile] Failed to get profile:" << response.status;
            co_return std::nullopt;
        }
        // Any other failure, including a body that is not an object, is logged and gives no
        // profile; only an abandoned task escapes.
        co_return Profile::fromJson(objectOf(response.body, QStringLiteral("Invalid profile")));
    } catch (const std::exception &error) {
        qWarning().noquote() << "[Profile] Failed to get profile:" << error.what();
    } catch (const TaskAbandoned &) {
        throw;
    } catch (...) {
        qWarning().noquote() << "[Profile] Failed to get profile: unknown error";
    }
    co_return std::nullopt;
}

QCoro::Task<bool> EngineClient::updateProfile(QJsonObject changes)
{
    try {
        Outgoing request = outgoing("PUT", QStringLiteral("/profile"));
        request.json = compactJson(changes);
        const Response response = co_await send(std::move(request));
        if (!response.ok()) {
            qWarning().noquote() << "[Profile] Failed to update profile:" << response.status;
            co_return false;
        }
        qInfo().noquote() << "[Profile] Updated:"
                          << compactJson(QJsonArray::fromStringList(changes.keys()));
        co_return true;
    } catch (const std::exception &error) {
        qWarning().noquote() << "[Profile] Failed to update profile:" << error.what();
    } catch (const TaskAbandoned &) {
        throw;
    } catch (...) {
        qWarning().noquote() << "[Profile] Failed to update profile: unknown error";
    }
    co_return false;
}

QCoro::Task<void> EngineClient::deleteProfile()
{
    const Response response = co_await send(outgoing("DELETE", QStringLiteral("/profile")));
    // An engine without profiles (one that keeps only the generation contract) has nothing
    // of the account to delete.
    if (response.status == 404 || response.status == 405) {
        qInfo().noquote() << "[Profile] The engine keeps no profile to delete";
        co_return;
    }
    // Any other failing status throws, and errors from send propagate too, unlike in getProfile
    // and updateProfile.
    if (!response.ok())
        throw EngineError(
            engineErrorText(response.body, QStringLiteral("Failed to delete profile")));
    qInfo().noquote() << "[Profile] Deleted";
}

#include "engineclient.moc"
