// Measures how the engine client reads a generation's event stream, in one run here:
//  - events per second: a scripted engine on its own thread streams N progress events and
//    a complete event as fast as loopback carries them, and the client decodes, frames,
//    parses and dispatches every one of them (three runs);
//  - the longest stall of the interface's event loop during those bursts, and while a paced
//    stream (one event every 5 ms, a fast engine's pace) is read, next to the longest stall of
//    an idle loop on the same machine.
// Usage: bench_engine_client [events per burst, default 100000]

#include "awaittask.h"
#include "diagnosticslog.h"
#include "engineclient.h"
#include "eventloopstallprobe.h"
#include "fixedtokensource.h"
#include "keyvaluestore.h"
#include "loopbackhttpserver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

QByteArray progress(int index, int total)
{
    return ScriptedResponse::event(
        {{QStringLiteral("type"), QStringLiteral("progress")},
         {QStringLiteral("chunk_index"), index},
         {QStringLiteral("total_chunks"), total},
         {QStringLiteral("text"),
          QStringLiteral("Sentence %1 of the script, with a little more text.").arg(index)},
         {QStringLiteral("language"), QStringLiteral("en")}});
}

QByteArray complete()
{
    return ScriptedResponse::event(
        {{QStringLiteral("type"), QStringLiteral("complete")},
         {QStringLiteral("audio_path"), QStringLiteral("/out/tavro_bench.wav")},
         {QStringLiteral("duration"), 12.5}});
}

// All events written at once, grouped into pieces of `perPiece` events.
ScriptedResponse burst(int events, int perPiece, qint64 &bytes)
{
    QList<QByteArray> pieces;
    QByteArray piece;
    for (int i = 1; i <= events; ++i) {
        piece += progress(i, events);
        if (i % perPiece == 0) {
            pieces << piece;
            piece.clear();
        }
    }
    pieces << piece + complete();
    bytes = 0;
    for (const QByteArray &p : pieces)
        bytes += p.size();
    return ScriptedResponse::eventStream(pieces);
}

ScriptedResponse paced(int events, int gapMs)
{
    QList<QByteArray> pieces;
    for (int i = 1; i <= events; ++i)
        pieces << progress(i, events);
    pieces << complete();
    return ScriptedResponse::eventStream(pieces, gapMs);
}

struct Outcome
{
    double seconds = 0;
    int progressEvents = 0;
    bool completed = false;
    qint64 longestStallMs = 0;
};

Outcome generate(EngineClient &client, const QString &scenario)
{
    Outcome outcome;
    GenerateRequest request;
    request.text = scenario;
    request.voice_id = QStringLiteral("sky");
    EventLoopStallProbe probe;
    QElapsedTimer clock;
    probe.start();
    clock.start();
    const GenerationOutcome end = awaitTask(
        client.generate(request, [&](const GenerationProgress &) { ++outcome.progressEvents; }),
        600000);
    outcome.completed = end.end == GenerationOutcome::End::Completed;
    if (!end.message.isEmpty())
        std::fprintf(stderr, "stream error: %s\n", qPrintable(end.message));
    outcome.seconds = double(clock.nsecsElapsed()) / 1e9;
    probe.stop();
    outcome.longestStallMs = probe.longestGapMs();
    return outcome;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int events = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
    const int perPiece = 50;
    // Under 2 s in all: the scripted server times later pieces with coarse timers, which
    // may reorder them.
    const int pacedEvents = 300;
    const int pacedGapMs = 5;

    qint64 burstBytes = 0;
    const ScriptedResponse burstResponse = burst(events, perPiece, burstBytes);
    const ScriptedResponse pacedResponse = paced(pacedEvents, pacedGapMs);

    // The engine answers from its own thread, so what the interface thread does is the
    // client's work alone.
    QThread serverThread;
    auto *server = new LoopbackHttpServer;
    server->onAny([burstResponse, pacedResponse](const RecordedRequest &request) {
        const QString text =
            QJsonDocument::fromJson(request.body).object().value(QLatin1String("text")).toString();
        return text == u"paced" ? pacedResponse : burstResponse;
    });
    const quint16 port = server->port();
    server->moveToThread(&serverThread);
    serverThread.start();

    QNetworkAccessManager network;
    KeyValueStore storage;
    DiagnosticsLog log(storage, nullptr);
    FixedTokenSource tokens{QStringLiteral("bench-token")};
    EngineClient client(network, storage, log, &tokens);
    client.setApiBase(QStringLiteral("http://127.0.0.1:%1").arg(port));

    std::printf("Event-stream reader of EngineClient over loopback\n");
    // What this machine does to an idle event loop: the floor under every stall below.
    {
        EventLoopStallProbe probe;
        QEventLoop idle;
        QTimer::singleShot(1000, &idle, &QEventLoop::quit);
        probe.start();
        idle.exec();
        probe.stop();
        std::printf("idle loop for 1 s: longest stall %lld ms\n",
                    static_cast<long long>(probe.longestGapMs()));
    }
    std::printf("burst: %d progress events + complete, %.1f MB in pieces of %d events\n", events,
                double(burstBytes) / 1e6, perPiece);
    double best = 0;
    qint64 worstStall = 0;
    bool allRead = true;
    for (int run = 1; run <= 3; ++run) {
        const Outcome outcome = generate(client, QStringLiteral("burst"));
        const double rate = (outcome.progressEvents + 1) / outcome.seconds;
        best = std::max(best, rate);
        worstStall = std::max(worstStall, outcome.longestStallMs);
        allRead = allRead && outcome.completed && outcome.progressEvents == events;
        std::printf("  run %d: %.3f s, %.0f events/s, longest event-loop stall %lld ms%s\n", run,
                    outcome.seconds, rate, static_cast<long long>(outcome.longestStallMs),
                    outcome.completed && outcome.progressEvents == events ? "" : " (INCOMPLETE)");
    }
    const Outcome pacedOutcome = generate(client, QStringLiteral("paced"));
    allRead = allRead && pacedOutcome.completed && pacedOutcome.progressEvents == pacedEvents;
    std::printf(
        "paced: %d events %d ms apart: %.2f s, longest event-loop stall %lld ms%s\n", pacedEvents,
        pacedGapMs, pacedOutcome.seconds, static_cast<long long>(pacedOutcome.longestStallMs),
        pacedOutcome.completed && pacedOutcome.progressEvents == pacedEvents
            ? ""
            : qPrintable(
                  QStringLiteral(" (INCOMPLETE: %1 events)").arg(pacedOutcome.progressEvents)));
    std::printf("best burst rate: %.0f events/s (goal >= 10000); longest stall: %lld ms in "
                "bursts, %lld ms paced (goal <= 16)\n",
                best, static_cast<long long>(worstStall),
                static_cast<long long>(pacedOutcome.longestStallMs));

    QMetaObject::invokeMethod(
        server, [server] { delete server; }, Qt::BlockingQueuedConnection);
    serverThread.quit();
    serverThread.wait();
    return allRead ? 0 : 1;
}
