/*
 * Tests EngineClient against a scripted loopback HTTP server. Each test builds a Harness that
 * points a client at the server with short time-outs and a FakeTokens source. It then scripts
 * answers per method and path, runs calls to their end through awaitTask, and checks the recorded
 * requests, the thrown messages, the generation outcomes or what was written to storage. Each
 * data-driven slot pairs with its _data table; the Op enum and run() let one table exercise every
 * plain operation. Generation tests record progress and endings through StreamLog, and the last
 * test runs the same client against a real engine binary when the build provides one.
 */
#include "accesstokensource.h"
#include "awaittask.h"
#include "diagnosticslog.h"
#include "engineclient.h"
#include "keyvaluestore.h"
#include "loopbackhttpserver.h"
#include "readyprocess.h"
#include "testshell.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <QCoro/QCoroSignal>

// Lets ScriptedResponse values sit in QTest data columns.
Q_DECLARE_METATYPE(ScriptedResponse)

// The account client as the engine client sees it: a token, no session, a failure, or a
// lookup that hangs until the test lets it go.
class FakeTokens : public QObject, public AccessTokenSource
{
    Q_OBJECT
public:
    // Token answers with token, NoSession with nullopt, Throw raises error, and Hang waits for
    // release().
    enum class Mode { Token, NoSession, Throw, Hang };

    Mode mode = Mode::Token;
    QString token = QStringLiteral("token-123");
    QString error;
    // Counts lookups; cleanupTempFiles uses it to show that an empty call never even asks for a
    // token.
    int calls = 0;
    // Lookups currently suspended in Hang; the Harness destructor waits for this to reach zero.
    int hanging = 0;

    QCoro::Task<std::optional<QString>> currentAccessToken() override
    {
        ++calls;
        switch (mode) {
        case Mode::Token:
            co_return QString(token); // QCoro moves from what co_return names
        case Mode::NoSession:
            co_return std::nullopt;
        case Mode::Throw:
            throw TavroError(error);
        case Mode::Hang:
            ++hanging;
            // Every waiting lookup resumes on the same signal, so one release() frees all of them.
            co_await qCoro(this, &FakeTokens::released);
            --hanging;
            co_return QString(token);
        }
        // Every listed mode returns from the switch above; this line only gives the coroutine a
        // final return.
        co_return std::nullopt;
    }
    void release() { Q_EMIT released(); }

Q_SIGNALS:
    void released();
};

namespace {

// A client on a scripted engine, with time-outs short enough to reach in a test.
struct Harness
{
    // Members are destroyed in reverse order, so the client goes first, before the tokens, the
    // log, the storage, the network manager and the server it uses.
    LoopbackHttpServer server;
    QNetworkAccessManager network;
    KeyValueStore storage;
    // The log writes into storage, so tests read log entries back through ringEntries(storage).
    DiagnosticsLog log{storage, nullptr};
    // Declared before the client, which keeps a pointer to it.
    FakeTokens tokens;
    EngineClient client{network, storage, log, &tokens};

    explicit Harness(int timeoutMs = 1500)
    {
        client.setApiBase(base());
        // The fourth field is the session lookup's cap, as sessionLookupCountsAgainstTheTimeout
        // shows by passing SessionTokenCapMs there. At 300 ms a hanging lookup gives up quickly,
        // while the other bounds follow timeoutMs.
        client.setTiming({timeoutMs, timeoutMs, timeoutMs, 300, timeoutMs});
    }
    // Lookups still hanging are let go, so that their coroutines end before the fake does.
    ~Harness()
    {
        tokens.release();
        // Waits up to 2 s and only warns, so the slot's own result stands either way.
        if (!QTest::qWaitFor([this] { return tokens.hanging == 0; }, 2000))
            qWarning("a token lookup is still hanging");
    }

    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.port()); }
    QStringList warningsAbout(const QString &text) const
    {
        QStringList found;
        for (const QString &entry : ringEntries(storage)) {
            // Only warn-level entries count, matched on any substring, so a test can look for a
            // log topic such as "[API] /models".
            if (entry.contains(u"[Frontend warn]") && entry.contains(text))
                found << entry;
        }
        return found;
    }
};

// Returns the exception's text, or the marker "<no error>", so a QCOMPARE against an expected
// message also fails readably when nothing threw.
template <typename T> QString failureOf(QCoro::Task<T> task, int timeoutMs = 30000)
{
    try {
        awaitTask(std::move(task), timeoutMs);
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
    return QStringLiteral("<no error>");
}

QJsonObject jsonOf(const QByteArray &body)
{
    return QJsonDocument::fromJson(body).object();
}

AudioUpload clip()
{
    // The upload's name holds a space, which the multipart rows expect to see unchanged in the
    // filename.
    return {QStringLiteral("take 1.wav"), QByteArray("RIFF....WAVEfmt "), {}};
}

// What a generation's stream reported, in order: its progress, then how it ended.
struct StreamLog
{
    QStringList calls;
    GenerationStream::ProgressSink progress()
    {
        // For ProgressEvent this records "progress 1/2 Hi. en".
        return [this](const GenerationProgress &p) {
            calls << QStringLiteral("progress %1/%2 %3 %4")
                         .arg(p.current)
                         .arg(p.total)
                         .arg(p.text, p.language);
        };
    }
    // Follows the stream to its end and logs the end; a request that never became a stream
    // (NotStarted) or an abort is answered, not logged.
    GenerationOutcome follow(QCoro::Task<GenerationOutcome> task, int timeoutMs = 30000)
    {
        const GenerationOutcome outcome = awaitTask(std::move(task), timeoutMs);
        using End = GenerationOutcome::End;
        // For CompleteEvent this records "complete /out/tavro_1.wav 1.5".
        if (outcome.end == End::Completed)
            calls << QStringLiteral("complete %1 %2")
                         .arg(outcome.result.audioPath())
                         .arg(outcome.result.duration());
        else if (outcome.end == End::Failed)
            calls << u"error " + outcome.message;
        else if (outcome.end == End::Cut && !outcome.message.isEmpty())
            calls << u"cut " + outcome.message;
        return outcome;
    }
};

GenerateRequest speech(const QString &text = QStringLiteral("Hello there."))
{
    GenerateRequest request;
    request.text = text;
    request.voice_id = QStringLiteral("sky");
    return request;
}

// The events of an ordinary run, reused by the stream tests. Each ends in a blank line, which the
// split rows below cut into on purpose with chopped(1) and a lone "\n".
const QByteArray StartEvent = ScriptedResponse::event({{"type", "start"}, {"job_id", "job-7"}});
const QByteArray ProgressEvent = ScriptedResponse::event({{"type", "progress"},
                                                          {"chunk_index", 1},
                                                          {"total_chunks", 2},
                                                          {"text", "Hi."},
                                                          {"language", "en"}});
const QByteArray CompleteEvent = ScriptedResponse::event(
    {{"type", "complete"}, {"audio_path", "/out/tavro_1.wav"}, {"duration", 1.5}});

// One entry per plain client call that the wire, id and error tables exercise.
enum class Op {
    GetVoices,
    GetVoice,
    DeleteVoice,
    UpdateVoice,
    CloneVoice,
    TrimAudio,
    CleanupTempFiles,
    PreviewSplit,
    CancelJob,
    OpenFolder,
    DownloadModel,
    SetActiveModel,
    GetConfig,
    UpdateConfig,
    GetStatus,
    GetJobStatus,
    UpdateProfile,
};

// Runs one operation to its end; the id goes wherever the operation takes one.
QCoro::Task<> run(EngineClient &client, Op op, QString id)
{
    switch (op) {
    case Op::GetVoices:
        co_await client.getVoices();
        break;
    case Op::GetVoice:
        co_await client.getVoice(id);
        break;
    case Op::DeleteVoice:
        co_await client.deleteVoice(id);
        break;
    case Op::UpdateVoice: {
        VoiceChanges changes;
        // The quotes in the name test how values are written into the multipart body.
        changes.name = QStringLiteral("Ada \"A\"");
        changes.language = QString(); // empty: left out
        changes.file = clip();
        co_await client.updateVoice(id, changes);
        break;
    }
    case Op::CloneVoice:
        co_await client.cloneVoice(QStringLiteral("Ada"), clip(), QStringLiteral("en"),
                                   std::nullopt);
        break;
    case Op::TrimAudio:
        // Start 1.5 and end 3 appear in the target as "start=1.5&end=3".
        co_await client.trimAudio(clip(), 1.5, 3);
        break;
    case Op::CleanupTempFiles: {
        // Built before the call: GCC 12 cannot keep a braced list alive across co_await.
        QStringList names;
        names << QStringLiteral("trim_1.wav") << QStringLiteral("trim_2.wav");
        co_await client.cleanupTempFiles(names);
        break;
    }
    case Op::PreviewSplit:
        co_await client.previewSplit(QStringLiteral("One. Two."));
        break;
    case Op::CancelJob:
        co_await client.cancelJob(id);
        break;
    case Op::OpenFolder:
        co_await client.openFolder(QStringLiteral("/out/tavro_1.wav"));
        break;
    case Op::DownloadModel:
        co_await client.downloadModel(id);
        break;
    case Op::SetActiveModel:
        co_await client.setActiveModel(id);
        break;
    case Op::GetConfig:
        co_await client.getConfig();
        break;
    case Op::UpdateConfig: {
        EngineConfigUpdate update;
        update.play_sound_on_complete = false;
        co_await client.updateConfig(update);
        break;
    }
    case Op::GetStatus:
        co_await client.getStatus();
        break;
    case Op::GetJobStatus:
        co_await client.getJobStatus(id);
        break;
    case Op::UpdateProfile: {
        // Profile changes go out as the raw JSON object given.
        const QJsonObject changes{{QStringLiteral("preferred_language"), QStringLiteral("zh")}};
        co_await client.updateProfile(changes);
        break;
    }
    }
}

QCoro::Task<> run(EngineClient &client, Op op)
{
    // "v1" is the id the wire table's targets expect, for example /voices/v1 and
    // /models/v1/download.
    return run(client, op, QStringLiteral("v1"));
}

} // namespace

// Both enums travel in data columns, which needs them registered as metatypes.
Q_DECLARE_METATYPE(Op)
Q_DECLARE_METATYPE(FakeTokens::Mode)

class TestEngineClient : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Every operation's request as the engine receives it.
    // Whether the engine answers at all, asked before a deletion: a stuck engine counts as
    // gone after a bound instead of holding the caller.
    void reachability_data()
    {
        QTest::addColumn<ScriptedResponse>("answer");
        QTest::addColumn<bool>("reachable");
        // A 200 status counts as reachable, and a refusal or a stuck answer counts as not
        // reachable.
        QTest::newRow("answers") << ScriptedResponse::json(200, QJsonObject{{"status", "ready"}})
                                 << true;
        QTest::newRow("refuses") << ScriptedResponse::text(503, "Service Unavailable") << false;
        QTest::newRow("stuck") << ScriptedResponse::hanging() << false;
    }
    void reachability()
    {
        QFETCH(ScriptedResponse, answer);
        QFETCH(bool, reachable);
        Harness h;
        EngineClient::Timing timing = h.client.timing();
        // Only the reachability bound is lowered, so the stuck row ends after 300 ms, well inside
        // the 5 s wait.
        timing.reachableWithinMs = 300;
        h.client.setTiming(timing);
        h.server.on("GET", "/status", answer);
        QCOMPARE(awaitTask(h.client.isReachable(), 5000), reachable);
    }

    // An engine that keeps only the generation contract has no profiles: its 404 or 405 on
    // DELETE /profile means nothing to delete, not a failed deletion.
    void profileDeletion_data()
    {
        QTest::addColumn<ScriptedResponse>("answer");
        QTest::addColumn<bool>("throws");
        QTest::newRow("deleted") << ScriptedResponse::json(200, QJsonObject{{"deleted", true}})
                                 << false;
        QTest::newRow("no such endpoint") << ScriptedResponse::text(404, "Not Found") << false;
        QTest::newRow("method not allowed")
            << ScriptedResponse::text(405, "Method Not Allowed") << false;
        // A 500 with a detail is the one answer that counts as a failed deletion.
        QTest::newRow("refused") << ScriptedResponse::json(500,
                                                           QJsonObject{{"detail", "disk full"}})
                                 << true;
    }
    void profileDeletion()
    {
        QFETCH(ScriptedResponse, answer);
        QFETCH(bool, throws);
        Harness h;
        h.server.on("DELETE", "/profile", answer);
        bool threw = false;
        try {
            awaitTask(h.client.deleteProfile(), 5000);
        } catch (const TavroError &error) {
            threw = true;
            // Only the refused row reaches here: the engine's detail becomes the error's message.
            QCOMPARE(error.message(), QStringLiteral("disk full"));
        }
        QCOMPARE(threw, throws);
        // One request in every row, so a 404 or a 405 is accepted and not retried.
        QCOMPARE(h.server.requestsTo("/profile").size(), 1);
    }

    void requestsOnTheWire_data()
    {
        QTest::addColumn<Op>("op");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("contentType"); // prefix; empty: no body header
        QTest::addColumn<QByteArray>("body");        // JSON compared as JSON; else parts it holds

        QTest::newRow("getVoices") << Op::GetVoices << QByteArray("GET") << QByteArray("/voices")
                                   << QByteArray() << QByteArray();
        QTest::newRow("getVoice") << Op::GetVoice << QByteArray("GET") << QByteArray("/voices/v1")
                                  << QByteArray() << QByteArray();
        QTest::newRow("deleteVoice") << Op::DeleteVoice << QByteArray("DELETE")
                                     << QByteArray("/voices/v1") << QByteArray() << QByteArray();
        // Each '|'-separated piece must appear in the body: the name's value as it was given, and
        // the file part with its filename.
        QTest::newRow("updateVoice")
            << Op::UpdateVoice << QByteArray("PATCH") << QByteArray("/voices/v1")
            << QByteArray("multipart/form-data; boundary=")
            << QByteArray("name=\"name\"|Ada \"A\"|name=\"file\"; filename=\"take 1.wav\"");
        // The language part is present here because cloneVoice was given "en".
        QTest::newRow("cloneVoice")
            << Op::CloneVoice << QByteArray("POST") << QByteArray("/voices/clone")
            << QByteArray("multipart/form-data; boundary=")
            << QByteArray("name=\"name\"|name=\"file\"|name=\"language\"");
        QTest::newRow("trimAudio")
            << Op::TrimAudio << QByteArray("POST") << QByteArray("/tools/trim?start=1.5&end=3")
            << QByteArray("multipart/form-data; boundary=")
            << QByteArray("name=\"file\"; filename=\"take 1.wav\"");
        QTest::newRow("cleanupTempFiles")
            << Op::CleanupTempFiles << QByteArray("POST") << QByteArray("/tools/cleanup")
            << QByteArray("application/json") << QByteArray(R"(["trim_1.wav","trim_2.wav"])");
        // The client adds voice_id "default", which the call itself never passes.
        QTest::newRow("previewSplit")
            << Op::PreviewSplit << QByteArray("POST") << QByteArray("/split-preview")
            << QByteArray("application/json")
            << QByteArray(R"({"text":"One. Two.","voice_id":"default"})");
        QTest::newRow("cancelJob") << Op::CancelJob << QByteArray("POST")
                                   << QByteArray("/cancel/v1") << QByteArray() << QByteArray();
        QTest::newRow("openFolder")
            << Op::OpenFolder << QByteArray("POST") << QByteArray("/open-folder")
            << QByteArray("application/json") << QByteArray(R"({"path":"/out/tavro_1.wav"})");
        // No body and no content type; the content-length check below requires an explicit 0.
        QTest::newRow("downloadModel")
            << Op::DownloadModel << QByteArray("POST") << QByteArray("/models/v1/download")
            << QByteArray() << QByteArray();
        QTest::newRow("setActiveModel")
            << Op::SetActiveModel << QByteArray("PUT") << QByteArray("/models/active")
            << QByteArray("application/json") << QByteArray(R"({"model_id":"v1"})");
        QTest::newRow("getConfig") << Op::GetConfig << QByteArray("GET") << QByteArray("/config")
                                   << QByteArray() << QByteArray();
        QTest::newRow("updateConfig: only what is set")
            << Op::UpdateConfig << QByteArray("POST") << QByteArray("/config")
            << QByteArray("application/json") << QByteArray(R"({"play_sound_on_complete":false})");
        QTest::newRow("getStatus") << Op::GetStatus << QByteArray("GET") << QByteArray("/status")
                                   << QByteArray() << QByteArray();
        // The job id goes as a query value on /status instead of as a path segment.
        QTest::newRow("getJobStatus")
            << Op::GetJobStatus << QByteArray("GET") << QByteArray("/status?job_id=v1")
            << QByteArray() << QByteArray();
        QTest::newRow("updateProfile")
            << Op::UpdateProfile << QByteArray("PUT") << QByteArray("/profile")
            << QByteArray("application/json") << QByteArray(R"({"preferred_language":"zh"})");
    }
    void requestsOnTheWire()
    {
        QFETCH(Op, op);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);

        Harness h;
        // One generic 200 for every route. Each operation here accepts it, because awaitTask would
        // throw otherwise, and the test only looks at what was sent.
        h.server.onAny([](const RecordedRequest &) {
            return ScriptedResponse::json(200, QJsonObject{{"ok", true}});
        });
        awaitTask(run(h.client, op));

        // Exactly one request per operation: no lookups or retries go out on the side.
        QCOMPARE(h.server.requests().size(), 1);
        const RecordedRequest request = h.server.requests().first();
        QCOMPARE(request.method, method);
        QCOMPARE(request.target, target);
        // An empty prefix always matches, so rows without a body header skip this check and rely
        // on the content-length check below.
        QVERIFY2(request.header("content-type").startsWith(contentType),
                 request.header("content-type").constData());
        // A POST, PUT or PATCH without a body still sends Content-Length 0.
        if (contentType.isEmpty() && method != "GET" && method != "DELETE")
            QCOMPARE(request.header("content-length"), QByteArray("0"));
        if (contentType == "application/json") {
            // Parsed documents are compared, so key order and spacing do not matter.
            QCOMPARE(QJsonDocument::fromJson(request.body), QJsonDocument::fromJson(body));
        } else if (contentType.startsWith("multipart/")) {
            for (const QByteArray &part : body.split('|'))
                QVERIFY2(request.body.contains(part), part.constData());
            // Parts without a value are left out.
            QVERIFY(!request.body.contains("name=\"language\"") || op == Op::CloneVoice);
            // No operation here sets a gender, so no gender part may appear.
            QVERIFY(!request.body.contains("name=\"gender\""));
        }
        // Only the engine's status goes out plain; every other request, a job's status too,
        // carries the session's token.
        const bool plain = op == Op::GetStatus;
        QCOMPARE(request.header("authorization"),
                 plain ? QByteArray() : QByteArray("Bearer token-123"));
    }

    // Ids reach the engine as one segment (or one query value), whatever they hold.
    void idsStayOneSegment_data()
    {
        QTest::addColumn<Op>("op");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QByteArray>("target");

        QTest::newRow("ordinary id unchanged")
            << Op::GetVoice << QStringLiteral("voice_1-a.b~") << QByteArray("/voices/voice_1-a.b~");
        QTest::newRow("slash") << Op::GetVoice << QStringLiteral("a/b")
                               << QByteArray("/voices/a%2Fb");
        // The '/' is encoded and the dots are not, so the segment reads "..%2Fconfig" and never
        // becomes a parent reference.
        QTest::newRow("dot segments")
            << Op::DeleteVoice << QStringLiteral("../config") << QByteArray("/voices/..%2Fconfig");
        QTest::newRow("query in a path")
            << Op::CancelJob << QStringLiteral("j?x=1") << QByteArray("/cancel/j%3Fx%3D1");
        QTest::newRow("model id") << Op::DownloadModel << QStringLiteral("a/../../b")
                                  << QByteArray("/models/a%2F..%2F..%2Fb/download");
        QTest::newRow("update") << Op::UpdateVoice << QStringLiteral("x y#z")
                                << QByteArray("/voices/x%20y%23z");
        QTest::newRow("job id in the query")
            << Op::GetJobStatus << QStringLiteral("j&job_id=other/..")
            << QByteArray("/status?job_id=j%26job_id%3Dother%2F..");
    }
    void idsStayOneSegment()
    {
        QFETCH(Op, op);
        QFETCH(QString, id);
        QFETCH(QByteArray, target);

        Harness h;
        h.server.onAny([](const RecordedRequest &) {
            return ScriptedResponse::json(200, QJsonObject{{"ok", true}});
        });
        awaitTask(run(h.client, op, id));
        QCOMPARE(h.server.requests().size(), 1);
        QCOMPARE(h.server.requests().first().target, target);
    }

    // A segment of dots alone cannot be sent as one segment (the URL layer decodes "%2E"), so
    // such an id, and an empty one, is refused before anything goes out.
    void idsThatCannotBeASegmentAreRefused()
    {
        Harness h;
        // Each of these ids makes both calls fail with the operation's own fallback text.
        for (const QString &id : {QStringLiteral(".."), QStringLiteral("."), QString()}) {
            QCOMPARE(failureOf(h.client.getVoice(id)), QStringLiteral("Failed to get voice"));
            QCOMPARE(failureOf(h.client.deleteVoice(id)), QStringLiteral("Failed to delete voice"));
        }
        // The refusal happens before any request, not as an answer from the engine.
        QVERIFY(h.server.requests().isEmpty());
    }

    void errorTexts_data()
    {
        QTest::addColumn<Op>("op");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");

        const QByteArray notJson = "<html>Service Unavailable</html>";
        QTest::newRow("detail") << Op::GetVoice << 404
                                << QByteArray(R"({"detail":"Voice not found"})")
                                << QStringLiteral("Voice not found");
        // An empty detail counts as none, so the operation's fallback text is used.
        QTest::newRow("empty detail") << Op::GetVoice << 404 << QByteArray(R"({"detail":""})")
                                      << QStringLiteral("Failed to get voice");
        // A detail that is not a string comes back as its compact JSON text.
        QTest::newRow("detail list")
            << Op::CloneVoice << 422 << QByteArray(R"({"detail":[{"msg":"name required"}]})")
            << QStringLiteral(R"([{"msg":"name required"}])");
        // With a 503 and a body that is not JSON, each operation answers with its own text; only
        // getStatus also appends a status description.
        const QList<QPair<Op, QString>> fallbacks{
            {Op::GetVoices, QStringLiteral("Failed to fetch voices")},
            {Op::DeleteVoice, QStringLiteral("Failed to delete voice")},
            {Op::UpdateVoice, QStringLiteral("Failed to update voice")},
            {Op::CloneVoice, QStringLiteral("Cloning failed")},
            {Op::TrimAudio, QStringLiteral("Trim failed")},
            {Op::PreviewSplit, QStringLiteral("Failed to preview split")},
            {Op::CancelJob, QStringLiteral("Failed to cancel job")},
            {Op::OpenFolder, QStringLiteral("Failed to open folder")},
            {Op::DownloadModel, QStringLiteral("Download failed")},
            {Op::SetActiveModel, QStringLiteral("Failed to switch model")},
            {Op::GetConfig, QStringLiteral("Failed to load config")},
            {Op::UpdateConfig, QStringLiteral("Failed to update config")},
            {Op::GetStatus, QStringLiteral("Status check failed: Service Unavailable")},
        };
        for (const auto &[op, fallback] : fallbacks)
            QTest::addRow("fallback: %s", qPrintable(fallback)) << op << 503 << notJson << fallback;
    }
    void errorTexts()
    {
        QFETCH(Op, op);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);

        Harness h;
        h.server.onAny([&](const RecordedRequest &) {
            // Served as text/html even when the body is JSON, so the detail rows show the client
            // reading detail regardless of the content type.
            ScriptedResponse response = ScriptedResponse::text(status, body, "text/html");
            return response;
        });
        QCOMPARE(failureOf(run(h.client, op)), message);
    }

    // The whole request has its time-out, named by the product's value whatever the test's.
    void timeouts_data()
    {
        QTest::addColumn<Op>("op");
        QTest::addColumn<QString>("message");
        // The expected messages name 30 s by default, 300 s for a model switch and 180 s for clone
        // and trim, while the harness's 300 ms makes them fire quickly.
        QTest::newRow("default") << Op::GetVoices << QStringLiteral("Request timeout after 30s");
        QTest::newRow("download") << Op::DownloadModel
                                  << QStringLiteral("Request timeout after 30s");
        QTest::newRow("model switch")
            << Op::SetActiveModel << QStringLiteral("Request timeout after 300s");
        QTest::newRow("clone") << Op::CloneVoice << QStringLiteral("Request timeout after 180s");
        QTest::newRow("trim") << Op::TrimAudio << QStringLiteral("Request timeout after 180s");
    }
    void timeouts()
    {
        QFETCH(Op, op);
        QFETCH(QString, message);
        Harness h(300);
        h.server.onAny([](const RecordedRequest &) { return ScriptedResponse::hanging(); });
        // The same message appears whether the operation has a body or not, so the bound applies
        // to the whole request.
        QCOMPARE(failureOf(run(h.client, op)), message);
        // The abort closed the connection.
        QTRY_COMPARE(h.server.openConnections(), 0);
    }

    // Headers in time but a body that trickles past the deadline still times out.
    void timeoutCoversTheBody()
    {
        Harness h(600);
        ScriptedResponse slow = ScriptedResponse::json(200, QJsonObject{{"voices", QJsonArray()}});
        // Headers and the first piece arrive at once and the rest after 2000 ms, past the 600 ms
        // bound, so the answer is never complete in time.
        slow.pieces = {{0, "{\"voices\""}, {2000, ":[]}"}};
        h.server.on("GET", "/voices", slow);
        QCOMPARE(failureOf(h.client.getVoices()), QStringLiteral("Request timeout after 30s"));
    }

    void transportErrorsPassThrough()
    {
        Harness h;
        // Listening and then closing frees a port that nothing is listening on, so connecting to
        // it is refused.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        h.client.setApiBase(QStringLiteral("http://127.0.0.1:%1").arg(port));
        // The transport's own text passes through, with no operation fallback around it.
        QCOMPARE(failureOf(h.client.getVoices()), QStringLiteral("Connection refused"));
        QCOMPARE(failureOf(h.client.getStatus()), QStringLiteral("Connection refused"));
        // The profile calls swallow the failure: getProfile yields no profile and updateProfile
        // yields false.
        QVERIFY(!awaitTask(h.client.getProfile()).has_value());
        QVERIFY(!awaitTask(h.client.updateProfile({{"display_name", "Ada"}})));
    }

    // The optional token of ordinary requests and the strict one of generation.
    void tokenSteps_data()
    {
        QTest::addColumn<bool>("hasSource");
        QTest::addColumn<FakeTokens::Mode>("mode");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QByteArray>("authorization");
        QTest::addColumn<QString>("generation");
        QTest::addColumn<EngineErrorKind>("kind");

        constexpr auto Auth = EngineErrorKind::AuthRequired;
        constexpr auto Network = EngineErrorKind::NetworkUnavailable;
        const QString unverified =
            QStringLiteral("NETWORK_UNAVAILABLE:Unable to verify login session. Please check "
                           "your network.");
        // authorization is the header expected on GET /voices; generation is the expected
        // NotStarted message, or empty when the stream should complete.
        QTest::newRow("signed in")
            << true << FakeTokens::Mode::Token << QString() << QByteArray("Bearer token-123")
            << QString() << EngineErrorKind::Other;
        // Without a source, ordinary requests go out with no header, but generation refuses before
        // sending.
        QTest::newRow("no account client")
            << false << FakeTokens::Mode::Token << QString() << QByteArray()
            << QStringLiteral("NETWORK_UNAVAILABLE:Unable to initialize auth client. Please "
                              "check your network.")
            << Network;
        QTest::newRow("no session")
            << true << FakeTokens::Mode::NoSession << QString() << QByteArray()
            << QStringLiteral("AUTH_REQUIRED:Unable to access login session. Please sign in again.")
            << Auth;
        // The lookup's own text is replaced by the generic unverified message.
        QTest::newRow("lookup fails")
            << true << FakeTokens::Mode::Throw << QStringLiteral("socket closed") << QByteArray()
            << unverified << Network;
        // A text that already starts with a known kind passes through, and that kind is reported.
        QTest::newRow("lookup fails with a known kind")
            << true << FakeTokens::Mode::Throw << QStringLiteral("AUTH_REQUIRED:Session expired")
            << QByteArray() << QStringLiteral("AUTH_REQUIRED:Session expired") << Auth;
        // The harness's 300 ms cap ends the hanging lookup, and it is treated like a failed one.
        QTest::newRow("lookup hangs")
            << true << FakeTokens::Mode::Hang << QString() << QByteArray() << unverified << Network;
    }
    void tokenSteps()
    {
        QFETCH(bool, hasSource);
        QFETCH(FakeTokens::Mode, mode);
        QFETCH(QString, error);
        QFETCH(QByteArray, authorization);
        QFETCH(QString, generation);
        QFETCH(EngineErrorKind, kind);

        Harness h;
        // Shares the harness's network, storage and log but has no token source.
        EngineClient tokenless(h.network, h.storage, h.log, nullptr);
        EngineClient &client = hasSource ? h.client : tokenless;
        tokenless.setApiBase(h.base());
        tokenless.setTiming(h.client.timing());
        // The mode is read at each lookup, so setting it after the clients exist still applies.
        h.tokens.mode = mode;
        h.tokens.error = error;
        h.server.on("GET", "/voices",
                    ScriptedResponse::json(200, QJsonObject{{"voices", QJsonArray()}}));
        h.server.on("POST", "/generate", ScriptedResponse::eventStream({CompleteEvent}));

        // The ordinary request succeeds in every mode; only its header differs.
        awaitTask(client.getVoices());
        QCOMPARE(h.server.requestsTo("/voices").size(), 1);
        QCOMPARE(h.server.requestsTo("/voices").first().header("authorization"), authorization);

        StreamLog log;
        const GenerationOutcome outcome = log.follow(client.generate(speech(), log.progress()));
        if (generation.isEmpty()) {
            QCOMPARE(outcome.end, GenerationOutcome::End::Completed);
            QCOMPARE(h.server.requestsTo("/generate").first().header("authorization"),
                     QByteArray("Bearer token-123"));
        } else {
            QCOMPARE(outcome.end, GenerationOutcome::End::NotStarted);
            QCOMPARE(outcome.message, generation);
            QCOMPARE(outcome.kind, kind);
            // The strict check fails before the request, so the engine never sees a generation.
            QVERIFY(h.server.requestsTo("/generate").isEmpty());
            QVERIFY(log.calls.isEmpty());
        }
    }

    // The session lookup's 3 s come out of the request's own time-out: a request that would
    // have had time left counted from when it went out still times out.
    void sessionLookupCountsAgainstTheTimeout()
    {
        Harness h;
        // Every bound is 5 s except the real session cap. The lookup hangs, so each request waits
        // out the cap and then goes out with no token.
        h.client.setTiming({5000, 5000, 5000, EngineClient::SessionTokenCapMs, 5000});
        h.tokens.mode = FakeTokens::Mode::Hang;
        ScriptedResponse late = ScriptedResponse::json(200, QJsonObject{{"voices", QJsonArray()}});
        // /voices answers 3 s after it arrives, so 3 s of lookup plus 3 s exceeds the 5 s bound
        // and times out.
        late.delayMs = 3000;
        h.server.on("GET", "/voices", late);
        ScriptedResponse soon = ScriptedResponse::json(200, QJsonObject{});
        // /config answers after 0.5 s, so 3 s plus 0.5 s fits within the same bound.
        soon.delayMs = 500;
        h.server.on("GET", "/config", soon);

        QElapsedTimer clock;
        clock.start();
        qint64 sentAfterMs = -1;
        connect(&h.server, &LoopbackHttpServer::requestReceived, this,
                [&](const RecordedRequest &) { sentAfterMs = clock.elapsed(); });
        // Both calls start before either is awaited, so their lookups overlap instead of adding
        // up.
        QCoro::Task<VoiceList> voices = h.client.getVoices();
        QCoro::Task<EngineConfig> config = h.client.getConfig();
        QCOMPARE(failureOf(std::move(voices)), QStringLiteral("Request timeout after 30s"));
        awaitTask(std::move(config)); // 3 s + 0.5 s fits
        // Coarse timers may fire up to 5 % early.
        QVERIFY2(sentAfterMs >= EngineClient::SessionTokenCapMs * 9 / 10,
                 qPrintable(QString::number(sentAfterMs)));
        // A lookup that hits the cap sends the request without a token rather than failing it.
        for (const RecordedRequest &request : h.server.requests())
            QVERIFY(request.header("authorization").isEmpty());
    }

    void profileNeverThrows_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("hang");
        QTest::addColumn<bool>("found");
        QTest::addColumn<bool>("updated");
        QTest::newRow("ok") << 200 << false << true << true;
        QTest::newRow("not signed in") << 401 << false << false << false;
        QTest::newRow("engine error") << 500 << false << false << false;
        // A hanging answer and the 300 ms harness give a time-out, which is swallowed like the
        // error statuses.
        QTest::newRow("time-out") << 200 << true << false << false;
    }
    void profileNeverThrows()
    {
        QFETCH(int, status);
        QFETCH(bool, hang);
        QFETCH(bool, found);
        QFETCH(bool, updated);

        Harness h(300);
        const QJsonObject profile{{"id", "u1"},
                                  {"display_name", "Ada"},
                                  {"preferred_language", "zh"},
                                  {"total_generations", 4},
                                  {"is_beta_tester", true}};
        h.server.onAny([&](const RecordedRequest &) {
            // Every route gets the same answer, so getProfile and updateProfile see the same
            // status.
            return hang ? ScriptedResponse::hanging()
                        : ScriptedResponse::json(
                              status, status == 200 ? profile : QJsonObject{{"detail", "nope"}});
        });
        const std::optional<Profile> got = awaitTask(h.client.getProfile());
        QCOMPARE(got.has_value(), found);
        if (found) {
            QCOMPARE(got->id, QStringLiteral("u1"));
            QCOMPARE(got->preferred_language, QStringLiteral("zh"));
            QCOMPARE(got->total_generations, 4);
            QVERIFY(got->is_beta_tester);
        }
        // updateProfile reports success only on the ok row.
        QCOMPARE(awaitTask(h.client.updateProfile({{"preferred_language", "en"}})), updated);
    }

    void modelsFallBackToModelList_data()
    {
        QTest::addColumn<QList<ScriptedResponse>>("models");
        QTest::addColumn<QList<ScriptedResponse>>("modelList");
        QTest::addColumn<QString>("result"); // the active model, or the error
        QTest::addColumn<QStringList>("warnings");
        QTest::addColumn<int>("modelListRequests");

        // A one-model list whose active id names the route that answered.
        const auto list = [](const char *active) {
            return ScriptedResponse::json(
                200, QJsonObject{{"models", QJsonArray{QJsonObject{{"id", active}}}},
                                 {"active_model_id", active}});
        };
        const QString returnedError = QStringLiteral("[API] /models returned error");
        QTest::newRow("models answers") << QList<ScriptedResponse>{list("from-models")}
                                        << QList<ScriptedResponse>{list("from-model-list")}
                                        << QStringLiteral("from-models") << QStringList() << 0;
        // The warning entry holds the path, the status and the engine's message.
        QTest::newRow("404 then model-list")
            << QList<ScriptedResponse>{ScriptedResponse::json(404,
                                                              QJsonObject{{"detail", "Not Found"}})}
            << QList<ScriptedResponse>{list("from-model-list")} << QStringLiteral("from-model-list")
            << QStringList{returnedError, QStringLiteral("\"status\":404"),
                           QStringLiteral("\"message\":\"Not Found\"")}
            << 1;
        // When both routes fail, /model-list's detail is used if it has one.
        QTest::newRow("both fail: model-list's detail")
            << QList<ScriptedResponse>{ScriptedResponse::text(500, "oops")}
            << QList<ScriptedResponse>{ScriptedResponse::json(503,
                                                              QJsonObject{{"detail", "Loading"}})}
            << QStringLiteral("Loading") << QStringList{returnedError} << 1;
        // Otherwise the first failure's detail is used.
        QTest::newRow("both fail: the first failure's text")
            << QList<ScriptedResponse>{ScriptedResponse::json(
                   500, QJsonObject{{"detail", "Catalogue broken"}})}
            << QList<ScriptedResponse>{ScriptedResponse::text(500, "oops")}
            << QStringLiteral("Catalogue broken") << QStringList{returnedError} << 1;
        // The 1000 ms harness lets /models time out, and /model-list then answers in time.
        QTest::newRow("models hangs")
            << QList<ScriptedResponse>{ScriptedResponse::hanging()}
            << QList<ScriptedResponse>{list("from-model-list")} << QStringLiteral("from-model-list")
            << QStringList{QStringLiteral("[API] /models request failed; trying /model-list"),
                           QStringLiteral("Request timeout after 30s")}
            << 1;
    }
    void modelsFallBackToModelList()
    {
        QFETCH(QList<ScriptedResponse>, models);
        QFETCH(QList<ScriptedResponse>, modelList);
        QFETCH(QString, result);
        QFETCH(QStringList, warnings);
        QFETCH(int, modelListRequests);

        Harness h(1000);
        // onSequence hands out its answers in order, one per request.
        h.server.onSequence("GET", "/models", models);
        h.server.onSequence("GET", "/model-list", modelList);
        QString got;
        try {
            // The active id on success, or the error text on failure, shares one column.
            got = awaitTask(h.client.getModels()).active_model_id.value_or(QString());
        } catch (const std::exception &error) {
            got = QString::fromUtf8(error.what());
        }
        QCOMPARE(got, result);
        QCOMPARE(h.server.requestsTo("/model-list").size(), modelListRequests);
        const QStringList logged = h.warningsAbout(QStringLiteral("[API] /models"));
        // At most one warning entry for the whole fallback, holding every expected fragment.
        QCOMPARE(logged.size(), warnings.isEmpty() ? 0 : 1);
        for (const QString &text : warnings)
            QVERIFY2(logged.first().contains(text), qPrintable(logged.first()));
    }

    void audioPathToUrl_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("suffix");
        // Only the last name after either kind of separator is kept, percent-encoded and appended
        // to the engine base under /audio/.
        QTest::newRow("windows path") << QStringLiteral("C:\\Users\\Ada\\out\\my take.wav")
                                      << QStringLiteral("/audio/my%20take.wav");
        QTest::newRow("posix path") << QStringLiteral("/home/ada/out/my take.wav")
                                    << QStringLiteral("/audio/my%20take.wav");
        QTest::newRow("mixed separators")
            << QStringLiteral("C:/out\\sub/my take.wav") << QStringLiteral("/audio/my%20take.wav");
        QTest::newRow("bare name") << QStringLiteral("a.wav") << QStringLiteral("/audio/a.wav");
        // A path ending in a separator leaves an empty name.
        QTest::newRow("trailing separator")
            << QStringLiteral("C:\\out\\") << QStringLiteral("/audio/");
        QTest::newRow("marks left alone")
            << QStringLiteral("/o/a-b_c.d!~*'().wav") << QStringLiteral("/audio/a-b_c.d!~*'().wav");
        QTest::newRow("reserved and non-ASCII")
            << QStringLiteral("/o/#?&+%名.wav")
            << QStringLiteral("/audio/%23%3F%26%2B%25%E5%90%8D.wav");
    }
    void audioPathToUrl()
    {
        QFETCH(QString, path);
        QFETCH(QString, suffix);
        Harness h;
        QCOMPARE(h.client.audioPathToUrl(path), h.base() + suffix);
    }

    void previewUrlsPointAtTheEngine()
    {
        Harness h;
        // Four shapes: a root-relative path, an absolute URL, a relative path without a leading
        // slash, and no preview at all.
        const QJsonArray voices{
            QJsonObject{{"id", "sky"}, {"preview_url", "/voices/sky/preview"}},
            QJsonObject{{"id", "abs"}, {"preview_url", "http://127.0.0.1:9/p.wav"}},
            QJsonObject{{"id", "rel"}, {"preview_url", "voices/rel.wav"}},
            QJsonObject{{"id", "none"}, {"type", "cloned"}}};
        h.server.on("GET", "/voices", ScriptedResponse::json(200, QJsonObject{{"voices", voices}}));
        h.server.on("GET", "/voices/sky", ScriptedResponse::json(200, voices.first()));

        const VoiceList list = awaitTask(h.client.getVoices());
        QCOMPARE(list.voices.size(), 4);
        // Root-relative paths get the engine base prefixed, in the record and in its raw JSON
        // alike.
        QCOMPARE(list.voices[0].preview_url, h.base() + u"/voices/sky/preview");
        QCOMPARE(list.voices[0].raw.value("preview_url").toString(),
                 h.base() + u"/voices/sky/preview");
        QCOMPARE(list.voices[1].preview_url, QStringLiteral("http://127.0.0.1:9/p.wav"));
        QCOMPARE(list.voices[2].preview_url, QStringLiteral("voices/rel.wav"));
        QVERIFY(!list.voices[3].preview_url.has_value());
        // The missing preview still leaves the voice's other fields, such as its type, readable.
        QVERIFY(list.voices[3].isCloned());

        const Voice one = awaitTask(h.client.getVoice(QStringLiteral("sky")));
        // getVoice applies the same rewrite as the list.
        QCOMPARE(one.preview_url, h.base() + u"/voices/sky/preview");
    }

    void cleanupTempFiles()
    {
        Harness h;
        // An empty list answers empty without a request or even a token lookup.
        const CleanupResult nothing = awaitTask(h.client.cleanupTempFiles({}));
        QVERIFY(nothing.deleted.isEmpty() && nothing.errors.isEmpty());
        QVERIFY(h.server.requests().isEmpty());
        QCOMPARE(h.tokens.calls, 0);

        h.server.onSequence(
            "POST", "/tools/cleanup",
            {ScriptedResponse::json(500, QJsonObject{{"detail", "disk"}}),
             ScriptedResponse::json(
                 200, QJsonObject{{"deleted", QJsonArray{"a.wav"}}, {"errors", QJsonArray()}})});
        const CleanupResult failed =
            awaitTask(h.client.cleanupTempFiles({QStringLiteral("a.wav")}));
        QVERIFY(failed.deleted.isEmpty());
        // A failed cleanup becomes an error entry, not an exception.
        QCOMPARE(failed.errors, QStringList{QStringLiteral("Cleanup request failed")});
        // The second call gets the sequence's second answer.
        const CleanupResult done = awaitTask(h.client.cleanupTempFiles({QStringLiteral("a.wav")}));
        QCOMPARE(done.deleted, QStringList{QStringLiteral("a.wav")});
    }

    void statusAndConfigRecords()
    {
        Harness h;
        h.server.on("GET", "/status",
                    ScriptedResponse::json(200, QJsonObject{{"status", "ready"},
                                                            {"active_model", "tavro-turbo"},
                                                            {"job", QJsonValue::Null}}));
        const EngineStatus status = awaitTask(h.client.getStatus());
        QVERIFY(status.canServe());
        QCOMPARE(status.active_model, QStringLiteral("tavro-turbo"));
        // A null job means no job is known for that id.
        QVERIFY(!awaitTask(h.client.getJobStatus(QStringLiteral("gone"))).job.has_value());

        h.server.on("GET", "/config",
                    ScriptedResponse::json(200, QJsonObject{{"default_output_path", ""},
                                                            {"configured_output_path", "/music"}}));
        const EngineConfig config = awaitTask(h.client.getConfig());
        QVERIFY(config.playSoundOnComplete()); // absent means on
        // With an empty default path, the configured path is the one shown.
        QCOMPARE(config.shownOutputPath(), QStringLiteral("/music"));
    }

    void setApiBaseIsLoggedAndUsed()
    {
        Harness h;
        LoopbackHttpServer other;
        other.on("GET", "/config",
                 ScriptedResponse::json(200, QJsonObject{{"play_sound_on_complete", false}}));
        const QString url = QStringLiteral("http://127.0.0.1:%1").arg(other.port());
        h.client.setApiBase(url);
        QCOMPARE(h.client.getApiBase(), url);
        QVERIFY(!awaitTask(h.client.getConfig()).playSoundOnComplete());
        // The harness's own server saw nothing, so the new base took effect at once.
        QVERIFY(h.server.requests().isEmpty());
        const QStringList ring = ringEntries(h.storage);
        // The base change is the newest entry in the log, with its URL.
        QVERIFY(ring.last().contains(u"[Frontend info] [API] base url updated"));
        QVERIFY(ring.last().contains(url));
    }

    // Events as the engine writes them, in the pieces the reads deliver.
    void streamFraming_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QString>("jobId"); // "current_job_id" afterwards; empty: removed

        const QString done = QStringLiteral("complete /out/tavro_1.wav 1.5");
        const QString progress = QStringLiteral("progress 1/2 Hi. en");
        // The start event saves the job id and complete removes it, hence an empty job id
        // afterwards.
        QTest::newRow("whole run") << QList<QByteArray>{StartEvent, ProgressEvent, CompleteEvent}
                                   << QStringList{progress, done} << QString();
        // Four reads that cut the progress event in the middle and the final blank line between
        // its two line feeds.
        QTest::newRow("event split across reads")
            << QList<QByteArray>{StartEvent + ProgressEvent.left(20), ProgressEvent.mid(20, 30),
                                 ProgressEvent.mid(50) +
                                     CompleteEvent.left(CompleteEvent.size() - 1),
                                 "\n"}
            << QStringList{progress, done} << QString();
        QTest::newRow("blank line split across reads")
            << QList<QByteArray>{ProgressEvent.chopped(1), "\n" + CompleteEvent}
            << QStringList{progress, done} << QString();
        // Several events in one read are all handed on, in order.
        QTest::newRow("two events in one read")
            << QList<QByteArray>{StartEvent + ProgressEvent + ProgressEvent, CompleteEvent}
            << QStringList{progress, progress, done} << QString();
        const QByteArray text = ScriptedResponse::event({{"type", "progress"},
                                                         {"chunk_index", 2},
                                                         {"total_chunks", 2},
                                                         {"text", "Grüße, 世界"},
                                                         {"language", "de"}});
        const qsizetype inside = text.indexOf("世") + 1; // in the middle of a character
        QTest::newRow("character split across reads")
            << QList<QByteArray>{text.left(inside), text.mid(inside)}
            << QStringList{QStringLiteral("progress 2/2 Grüße, 世界 de")} << QString();
        // A complete that carries an error ends as failed, and the progress after it is never
        // reported.
        QTest::newRow("error and complete: error wins")
            << QList<QByteArray>{StartEvent,
                                 ScriptedResponse::event(
                                     {{"type", "complete"}, {"error", "AUTH_REQUIRED:Sign in"}}),
                                 ProgressEvent}
            << QStringList{QStringLiteral("error AUTH_REQUIRED:Sign in")} << QString();
        QTest::newRow("nothing after complete")
            << QList<QByteArray>{CompleteEvent + ProgressEvent} << QStringList{done} << QString();
        // The last piece has no blank line, so it never becomes an event; the run ends with the
        // job still saved.
        QTest::newRow("ends without complete or error")
            << QList<QByteArray>{StartEvent, ProgressEvent, "data: {\"type\":\"complete\"}"}
            << QStringList{progress} << QStringLiteral("job-7");
        // Comments, "data:" with no space, bad JSON, other field names, empty events and unknown
        // types are all skipped without ending the stream.
        QTest::newRow("pieces that are not events")
            << QList<QByteArray>{StartEvent,
                                 ": keep-alive\n\n",
                                 "data:{\"type\":\"complete\",\"audio_path\":\"x\"}\n\n",
                                 "data: {not json}\n\n",
                                 "event: progress\n\n",
                                 "\n\n",
                                 ScriptedResponse::event({{"type", "unknown"}}),
                                 ProgressEvent}
            << QStringList{progress} << QStringLiteral("job-7");
        QTest::newRow("carriage returns do not end a line")
            << QList<QByteArray>{"data: {\"type\":\"complete\"}\r\n\r\n"} << QStringList()
            << QString();
    }
    void streamFraming()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(QStringList, calls);
        QFETCH(QString, jobId);

        Harness h;
        h.server.on("POST", "/generate", ScriptedResponse::eventStream(pieces, 40));
        StreamLog log;
        log.follow(h.client.generate(speech(), log.progress()));
        QCOMPARE(log.calls, calls);
        // The saved job id after the run, read as empty when it is absent.
        QCOMPARE(h.storage.getItem(SavedJob::Key).value_or(QString()), jobId);
    }

    void streamRequest()
    {
        Harness h;
        h.server.on("POST", "/generate", ScriptedResponse::eventStream({CompleteEvent}));
        GenerateRequest request = speech(QStringLiteral("RESUMING"));
        request.resume_job_id = QStringLiteral("job-7");
        request.language = QStringLiteral("en");
        request.exaggeration = 0.7;
        StreamLog log;
        log.follow(h.client.generate(request, log.progress()));

        const RecordedRequest sent = h.server.requestsTo("/generate").first();
        QCOMPARE(sent.method, QByteArray("POST"));
        QCOMPARE(sent.header("content-type"), QByteArray("application/json"));
        QCOMPARE(sent.header("authorization"), QByteArray("Bearer token-123"));
        // The body holds defaults the request never set (mode "default", speed 1, stream true)
        // alongside the optional fields it did set.
        QCOMPARE(jsonOf(sent.body), (QJsonObject{{"text", "RESUMING"},
                                                 {"voice_id", "sky"},
                                                 {"mode", "default"},
                                                 {"speed", 1},
                                                 {"stream", true},
                                                 {"resume_job_id", "job-7"},
                                                 {"language", "en"},
                                                 {"exaggeration", 0.7}}));
    }

    // Failures before the stream starts end it as not started, with the kind their code
    // names; nothing is reported as progress.
    void streamRejections_data()
    {
        QTest::addColumn<ScriptedResponse>("response");
        QTest::addColumn<QString>("message");
        QTest::addColumn<EngineErrorKind>("kind");
        QTest::newRow("detail") << ScriptedResponse::json(
                                       503, QJsonObject{{"detail", "No model is loaded"}})
                                << QStringLiteral("No model is loaded") << EngineErrorKind::Other;
        // A body without a detail falls back to "Generation failed".
        QTest::newRow("no detail") << ScriptedResponse::text(500, "Internal error")
                                   << QStringLiteral("Generation failed") << EngineErrorKind::Other;
        // A 204 gives headers but no stream to read.
        QTest::newRow("no body") << ScriptedResponse::text(204, QByteArray())
                                 << QStringLiteral("No response body") << EngineErrorKind::Other;
        // The 400 ms bound ends the wait for headers, which is reported as a network failure.
        QTest::newRow("engine too slow to answer")
            << ScriptedResponse::hanging()
            << QStringLiteral(
                   "NETWORK_UNAVAILABLE:Unable to verify account status, please check network")
            << EngineErrorKind::NetworkUnavailable;
        // The code prefix of the detail decides the kind.
        QTest::newRow("the engine's account check timed out")
            << ScriptedResponse::json(
                   503, QJsonObject{{"detail", "NETWORK_TIMEOUT: The account service did not "
                                               "answer in time"}})
            << QStringLiteral("NETWORK_TIMEOUT: The account service did not answer in time")
            << EngineErrorKind::NetworkTimeout;
        QTest::newRow("session expired")
            << ScriptedResponse::json(
                   401, QJsonObject{{"detail", "AUTH_REQUIRED: Your session has expired, please "
                                               "sign in again"}})
            << QStringLiteral("AUTH_REQUIRED: Your session has expired, please sign in again")
            << EngineErrorKind::AuthRequired;
    }
    void streamRejections()
    {
        QFETCH(ScriptedResponse, response);
        QFETCH(QString, message);
        QFETCH(EngineErrorKind, kind);
        Harness h(400);
        // A job saved earlier must survive a rejected start.
        h.storage.setItem(SavedJob::Key, QStringLiteral("job-1"));
        h.server.on("POST", "/generate", response);
        StreamLog log;
        const GenerationOutcome outcome = log.follow(h.client.generate(speech(), log.progress()));
        QCOMPARE(outcome.end, GenerationOutcome::End::NotStarted);
        QCOMPARE(outcome.message, message);
        QCOMPARE(outcome.kind, kind);
        QVERIFY(log.calls.isEmpty());
        QCOMPARE(h.storage.getItem(SavedJob::Key), QStringLiteral("job-1"));
        QTRY_COMPARE(h.server.openConnections(), 0);
    }

    // The connect time-out covers the wait for headers only: a stream may then take as long
    // as it takes.
    void connectTimeoutEndsWithTheHeaders()
    {
        Harness h(1000);
        h.server.on("POST", "/generate",
                    ScriptedResponse::eventStream({StartEvent, ProgressEvent, CompleteEvent}, 400));
        StreamLog log;
        log.follow(h.client.generate(speech(), log.progress()));
        // Both progress and complete were logged, so the stream ran to its end.
        QCOMPARE(log.calls.size(), 2);
    }

    void callerAbort_data()
    {
        QTest::addColumn<bool>("abortFirst"); // aborted before the call
        QTest::addColumn<bool>("streaming");  // headers and a start event arrive first
        QTest::newRow("already aborted") << true << false;
        QTest::newRow("while waiting for the engine") << false << false;
        QTest::newRow("while streaming") << false << true;
    }
    void callerAbort()
    {
        QFETCH(bool, abortFirst);
        QFETCH(bool, streaming);
        Harness h(5000); // the connect time-out is far off: only the caller ends the wait
        ScriptedResponse slowStream = ScriptedResponse::eventStream({});
        // The start event arrives at once and complete only after 5 s, so the abort lands
        // mid-stream.
        slowStream.pieces = {{0, StartEvent}, {5000, CompleteEvent}};
        h.server.on("POST", "/generate", streaming ? slowStream : ScriptedResponse::hanging());
        AbortSignal abort;
        if (abortFirst)
            abort.abort();
        else if (streaming) // once the start event is stored
            connect(&h.storage, &KeyValueStore::itemChanged, &abort, [&abort](const QString &key) {
                if (key == SavedJob::Key)
                    abort.abort();
            });
        else // once the engine holds the request
            connect(&h.server, &LoopbackHttpServer::requestReceived, &abort, &AbortSignal::abort);

        StreamLog log;
        const GenerationOutcome outcome =
            log.follow(h.client.generate(speech(), log.progress(), &abort), 4000);
        // A cancelled run logs nothing, even after a start event.
        QCOMPARE(outcome.end, GenerationOutcome::End::Cancelled);
        QVERIFY(log.calls.isEmpty());
        // An abort made before the call never sends the request.
        QCOMPARE(h.server.requestsTo("/generate").size(), abortFirst ? 0 : 1);
        // The engine keeps the job; the caller's cancel decides what becomes of the stored id.
        QCOMPARE(h.storage.getItem(SavedJob::Key).has_value(), streaming);
        QTRY_COMPARE(h.server.openConnections(), 0);
    }

    // A progress sink that throws must not take the event loop down: the stream ends as
    // failed, as a failed read would, and the job stays saved for a later look.
    void aThrowingProgressSinkEndsTheStream()
    {
        Harness h;
        h.server.on("POST", "/generate",
                    ScriptedResponse::eventStream({StartEvent, ProgressEvent, CompleteEvent}));
        const GenerationOutcome outcome =
            awaitTask(h.client.generate(speech(), [](const GenerationProgress &) {
                throw TavroError(QStringLiteral("view gone"));
            }));
        QCOMPARE(outcome.end, GenerationOutcome::End::Failed);
        QCOMPARE(outcome.message, QStringLiteral("view gone"));
        // The start event's job id stays saved after the failure.
        QCOMPARE(h.storage.getItem(SavedJob::Key), QStringLiteral("job-7"));
        QTRY_COMPARE(h.server.openConnections(), 0);
    }

    // The client against the reference engine: status, voices, models and a config round trip.
    void againstTheReferenceEngine()
    {
#ifndef TAVRO_ENGINE_BINARY
        QSKIP("the reference engine is not part of this build");
#else
        QTemporaryDir home;
        tavro::testing::ReadyProcess::Options start;
        start.program = TAVRO_ENGINE_BINARY;
        // Port 0 leaves the choice of port to the engine; waitReady returns the port it chose.
        start.args = {"--port", "0"};
        start.env = {{"TAVRO_ENGINE_HOME", home.path().toStdString()}};
        // Removed from the engine's environment so the run depends on no outside service.
        start.unset = {"TAVRO_CLOUD_URL"};
        tavro::testing::ReadyProcess engine(std::move(start));
        const int port = engine.waitReady();
        const QByteArray output = QByteArray::fromStdString(engine.output());
        QVERIFY2(port > 0, output.constData());

        QNetworkAccessManager network;
        KeyValueStore storage;
        DiagnosticsLog log(storage, nullptr);
        FakeTokens tokens;
        // Signed out, so the config update below is refused and getProfile answers 401.
        tokens.mode = FakeTokens::Mode::NoSession;
        EngineClient client(network, storage, log, &tokens);
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
        client.setApiBase(base);

        const EngineStatus status = awaitTask(client.getStatus());
        QVERIFY(!status.status.isEmpty());

        const VoiceList voices = awaitTask(client.getVoices());
        QVERIFY(!voices.voices.isEmpty());
        const auto sky = std::find_if(voices.voices.cbegin(), voices.voices.cend(),
                                      [](const Voice &v) { return v.id == u"sky"; });
        QVERIFY(sky != voices.voices.cend());
        // Previews exist once a model has spoken them; any there is must point at this engine.
        for (const Voice &voice : voices.voices)
            QVERIFY(!voice.preview_url || voice.preview_url->startsWith(base + u'/'));
        // A single-voice lookup agrees with the list on the name.
        QCOMPARE(awaitTask(client.getVoice(QStringLiteral("sky"))).name, sky->name);
        // The engine's own detail, not the client's fallback.
        QCOMPARE(failureOf(client.getVoice(QStringLiteral("no/such voice"))),
                 QStringLiteral("Not found"));

        const ModelList models = awaitTask(client.getModels());
        QVERIFY(!models.models.isEmpty());
        // No warning was logged, so /models answered without falling back to /model-list.
        QVERIFY(noWarnings(storage));

        const EngineConfig before = awaitTask(client.getConfig());
        QVERIFY(!before.shownOutputPath().isEmpty());
        // The settings are a signed-in user's to change: signed out, the engine refuses.
        EngineConfigUpdate update;
        update.play_sound_on_complete = !before.playSoundOnComplete();
        QVERIFY(failureOf(client.updateConfig(update)).contains(u"AUTH_REQUIRED"));
        // The refused update left the setting as it was.
        QCOMPARE(awaitTask(client.getConfig()).playSoundOnComplete(), before.playSoundOnComplete());

        // Without a session the engine answers 401, which is no profile rather than a failure.
        QVERIFY(!awaitTask(client.getProfile()).has_value());
#endif
    }

private:
    // True when the log holds no warn-level entry at all.
    static bool noWarnings(const KeyValueStore &storage)
    {
        for (const QString &entry : ringEntries(storage)) {
            if (entry.contains(u"[Frontend warn]"))
                return false;
        }
        return true;
    }
};

// The tests need an event loop but no widgets.
QTEST_GUILESS_MAIN(TestEngineClient)
#include "tst_engineclient.moc"
