/*
 * Tests the loopback HTTP server, the event-loop stall probe and awaitTask against a real
 * QNetworkAccessManager. send() is the one coroutine helper: it builds a request, awaits the
 * reply's completion and hands the finished reply to the caller, and each test wraps that reply in
 * a unique_ptr that deletes it. The server tests cover scripted answers, answer sequences, 404 for
 * unscripted paths, the request record, delays, a hanging answer and an event stream delivered in
 * separate writes. The last two tests check that the probe tells a turning loop from a blocked
 * one, and that awaitTask throws when a task outlives its limit.
 */
#include "awaittask.h"
#include "eventloopstallprobe.h"
#include "loopbackhttpserver.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroTimer>

// The shared test tools are themselves what other tests stand on: each is tried here
// against a real client over loopback.
class SupportTest : public QObject
{
    Q_OBJECT

    QNetworkAccessManager m_network;

    // The custom verb lets one helper send both POST and GET. A body adds a JSON content type, and
    // a positive time-out sets the transfer time-out, which aborts the reply with
    // OperationCanceledError as the delay test checks.
    QCoro::Task<QNetworkReply *> send(QByteArray verb, QUrl url, QByteArray body = {},
                                      int timeoutMs = 0)
    {
        QNetworkRequest request(url);
        if (!body.isEmpty())
            request.setHeader(QNetworkRequest::ContentTypeHeader,
                              QStringLiteral("application/json"));
        if (timeoutMs > 0)
            request.setTransferTimeout(timeoutMs);
        QNetworkReply *reply = m_network.sendCustomRequest(request, verb, body);
        // Resumes once the reply has finished, errors included, so callers can read its status and
        // error straight away.
        co_await reply;
        co_return reply;
    }

private Q_SLOTS:
    void scriptedAnswersAndTheRecord()
    {
        LoopbackHttpServer server;
        ScriptedResponse created = ScriptedResponse::json(201, QJsonObject{{"id", "v1"}});
        created.headers.append(qMakePair(QByteArray("X-Trace"), QByteArray("abc")));
        server.on("POST", "/voices", created);
        // The sequence answers 503 and then 200, and its last answer repeats once the sequence is
        // used up, as the third GET shows.
        server.onSequence("GET", "/status",
                          {ScriptedResponse::json(503, QJsonObject{{"detail", "starting"}}),
                           ScriptedResponse::json(200, QJsonObject{{"status", "ok"}})});

        // awaitTask turns the event loop until send() completes; the caller then owns the reply.
        std::unique_ptr<QNetworkReply> reply(
            awaitTask(send("POST", server.url(QStringLiteral("/voices?x=1")), R"({"name":"a"})")));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201);
        QCOMPARE(reply->rawHeader("X-Trace"), QByteArray("abc"));
        QCOMPARE(QJsonDocument::fromJson(reply->readAll()).object().value("id").toString(),
                 QStringLiteral("v1"));

        QList<int> statuses;
        for (int i = 0; i < 3; ++i) {
            std::unique_ptr<QNetworkReply> r(
                awaitTask(send("GET", server.url(QStringLiteral("/status")))));
            statuses << r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        }
        QCOMPARE(statuses, (QList<int>{503, 200, 200}));

        std::unique_ptr<QNetworkReply> missing(
            awaitTask(send("GET", server.url(QStringLiteral("/nope")))));
        QCOMPARE(missing->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);

        // Five requests in all: one POST, three GETs to /status and one to /nope, so unscripted
        // paths are recorded too.
        QCOMPARE(server.requests().size(), 5);
        const RecordedRequest first = server.requests().first();
        QCOMPARE(first.method, QByteArray("POST"));
        // target keeps the query string, while path drops it.
        QCOMPARE(first.target, QByteArray("/voices?x=1"));
        QCOMPARE(first.path, QByteArray("/voices"));
        QCOMPARE(first.body, QByteArray(R"({"name":"a"})"));
        QCOMPARE(first.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(server.requestsTo("/status").size(), 3);
    }

    void delaysAndAHangingAnswer()
    {
        LoopbackHttpServer server;
        ScriptedResponse slow = ScriptedResponse::json(200, QJsonObject{});
        // The 300 ms delay falls between the 100 ms and 5000 ms transfer time-outs below, so the
        // first request must time out and the second must succeed.
        slow.delayMs = 300;
        server.on("GET", "/slow", slow);
        server.on("GET", "/hang", ScriptedResponse::hanging());

        // A client's transfer time-out fires on the delayed answer, not on a quick one.
        std::unique_ptr<QNetworkReply> timedOut(
            awaitTask(send("GET", server.url(QStringLiteral("/slow")), {}, 100)));
        QCOMPARE(timedOut->error(), QNetworkReply::OperationCanceledError);
        std::unique_ptr<QNetworkReply> waited(
            awaitTask(send("GET", server.url(QStringLiteral("/slow")), {}, 5000)));
        QCOMPARE(waited->error(), QNetworkReply::NoError);

        std::unique_ptr<QNetworkReply> hung(
            awaitTask(send("GET", server.url(QStringLiteral("/hang")), {}, 200)));
        QCOMPARE(hung->error(), QNetworkReply::OperationCanceledError);
        // The hanging answer never replies, yet the request is still recorded once.
        QCOMPARE(server.requestsTo("/hang").size(), 1);
    }

    void anEventStreamArrivesInItsPieces()
    {
        LoopbackHttpServer server;
        // An event split inside its data line, then two events in one piece.
        server.on("POST", "/generate",
                  ScriptedResponse::eventStream({"data: {\"type\":\"st", "art\"}\n\n",
                                                 "data: {\"a\":1}\n\ndata: {\"b\":2}\n\n"},
                                                50));
        QNetworkRequest request(server.url(QStringLiteral("/generate")));
        std::unique_ptr<QNetworkReply> reply(m_network.post(request, QByteArray("{}")));
        QList<QByteArray> reads;
        // Each readyRead drains what has arrived, so reads holds one entry per delivery.
        connect(reply.get(), &QNetworkReply::readyRead, this, [&] { reads << reply->readAll(); });
        QTRY_VERIFY(reply->isFinished());
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QCOMPARE(reply->header(QNetworkRequest::ContentTypeHeader).toString(),
                 QStringLiteral("text/event-stream"));
        QCOMPARE(
            reads.join(),
            QByteArray("data: {\"type\":\"start\"}\n\ndata: {\"a\":1}\n\ndata: {\"b\":2}\n\n"));
        // Three pieces were scripted; fewer reads would mean they reached the client merged.
        QVERIFY2(reads.size() >= 3, "the pieces were not written apart");
    }

    void stallProbeSeesABlockedLoopOnly()
    {
        EventLoopStallProbe probe;
        probe.start();
        // Awaiting a 150 ms timer through awaitTask keeps the loop processing events, so the probe
        // counts many turns.
        awaitTask([]() -> QCoro::Task<> {
            QTimer timer;
            timer.start(150);
            co_await timer;
        }());
        probe.stop();
        // The awaited wait kept the loop turning.
        QVERIFY(probe.turns() > 10);

        probe.start();
        // The zero-delay single shot blocks the loop for 200 ms once qWait starts processing
        // events, so the longest gap must span that block.
        QTimer::singleShot(0, [] { QThread::msleep(200); });
        QTest::qWait(50);
        probe.stop();
        QVERIFY2(probe.longestGapMs() >= 200, qPrintable(QString::number(probe.longestGapMs())));
    }

    void awaitTaskGivesUpOnAStuckTask()
    {
        bool threw = false;
        try {
            // A 10 s timer against a 100 ms limit: awaitTask must throw runtime_error rather than
            // wait for the timer.
            awaitTask(
                []() -> QCoro::Task<> {
                    QTimer timer;
                    timer.start(10000);
                    co_await timer;
                }(),
                100);
        } catch (const std::runtime_error &) {
            threw = true;
        }
        QVERIFY(threw);
    }
};

// Uses a core application without a GUI, which is enough for networking and timers.
QTEST_GUILESS_MAIN(SupportTest)
#include "tst_support.moc"
