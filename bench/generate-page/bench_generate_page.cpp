// Measures the interface's event loop while the generate page shows a running job, in one run
// here: a scripted engine on its own thread streams a job of N chunks, one progress event every
// few milliseconds (a fast engine's pace), and the page is on screen with its progress card
// animating, the generation store persisting, and the script editor holding a long script.
// Prints the longest stall and the 99th percentile of the loop's turn gaps, next to an idle
// loop's on the same machine. Each progress event names its chunk's audio, as the reference
// engine's do, and the page plays the result while it streams: with a test sound server
// (pulseaudio) on the machine, the time from Generate until the first samples have left for
// it is printed too. Usage: bench_generate_page [chunks, default 400] [gap ms, 5]

#include "analytics.h"
#include "audioplayer.h"
#include "diagnosticslog.h"
#include "engineclient.h"
#include "eventloopstallprobe.h"
#include "exportflow.h"
#include "fakeshellservices.h"
#include "fixedtokensource.h"
#include "generatepage.h"
#include "generationcontroller.h"
#include "generationstore.h"
#include "i18n.h"
#include "keyvaluestore.h"
#include "loopbackhttpserver.h"
#include "manualmodelstore.h"
#include "mediafetch.h"
#include "nullsoundserver.h"
#include "router.h"
#include "settingsstore.h"
#include "testclips.h"
#include "theme.h"
#include "titlestore.h"
#include "toastservice.h"
#include "voicestore.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <cstdio>

namespace {

ScriptedResponse job(int chunks, int gapMs, const QString &piece)
{
    QList<QByteArray> pieces{ScriptedResponse::event({{"type", "start"}, {"job_id", "bench-job"}})};
    for (int i = 1; i <= chunks; ++i) {
        pieces << ScriptedResponse::event(
            {{"type", "progress"},
             {"chunk_index", i},
             {"total_chunks", chunks},
             {"text", QStringLiteral("Sentence %1 of the script, spoken now.").arg(i)},
             {"language", "en"},
             {"chunk_audio_path", piece}});
    }
    pieces << ScriptedResponse::event(
        {{"type", "complete"}, {"audio_path", "/out/bench.wav"}, {"duration", 42.0}});
    return ScriptedResponse::eventStream(pieces, gapMs);
}

// Gaps between event-loop turns, for a percentile; the probe itself keeps only the longest.
class TurnGaps : public QObject
{
public:
    explicit TurnGaps(QObject *parent = nullptr) : QObject(parent)
    {
        m_timer.setInterval(0);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            if (m_clock.isValid())
                m_gaps << m_clock.nsecsElapsed() / 1e6;
            m_clock.restart();
        });
    }
    void start()
    {
        m_gaps.clear();
        m_clock.invalidate();
        m_timer.start();
    }
    void stop() { m_timer.stop(); }
    double percentile(double p) const
    {
        if (m_gaps.isEmpty())
            return 0;
        QList<double> sorted = m_gaps;
        std::sort(sorted.begin(), sorted.end());
        return sorted.at(std::min<qsizetype>(sorted.size() - 1, qsizetype(p * sorted.size())));
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    QList<double> m_gaps;
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const int chunks = argc > 1 ? std::max(1, std::atoi(argv[1])) : 400;
    const int gapMs = argc > 2 ? std::max(0, std::atoi(argv[2])) : 5;

    // Heard, when a sound server can be had; the pieces are a tone of a sentence's length.
    NullSoundServer sound;
    const bool hearing = sound.start() && sound.startRecording();
    QTemporaryDir pieces;
    const QString piece = pieces.filePath(QStringLiteral("chunk.wav"));
    {
        QFile file(piece);
        if (!file.open(QIODevice::WriteOnly) || file.write(toneWav(1500, 24000)) <= 0)
            qFatal("cannot write the chunk audio");
    }

    QThread serverThread;
    auto *server = new LoopbackHttpServer;
    server->on("GET", "/voices",
               ScriptedResponse::json(
                   200, QJsonObject{
                            {"voices", QJsonArray{QJsonObject{
                                           {"id", "sky"}, {"name", "Sky"}, {"type", "preset"}}}}}));
    server->on("GET", "/config",
               ScriptedResponse::json(
                   200, QJsonObject{{"play_sound_on_complete",
                                     qEnvironmentVariableIsSet("BENCH_NO_SOUND") ? false : true}}));
    server->on("POST", "/generate", job(chunks, gapMs, piece));
    const quint16 port = server->port();
    server->moveToThread(&serverThread);
    serverThread.start();

    QNetworkAccessManager network;
    MediaFetch media(network);
    KeyValueStore persistent;
    KeyValueStore session;
    DiagnosticsLog log(persistent, nullptr);
    I18n i18n(persistent, QStringLiteral("en-US"));
    Theme theme(persistent);
    Analytics analytics(Analytics::Config{}, network, nullptr);
    ToastService toasts;
    SettingsStore settings;
    Router router;
    TitleStore titles;
    FixedTokenSource tokens{QStringLiteral("bench-token")};
    ManualModelStore models;
    models.setActiveReady(QStringLiteral("tavro-turbo"),
                          QJsonObject{{"supports_exaggeration", true}});
    EngineClient client(network, persistent, log, &tokens);
    client.setApiBase(QStringLiteral("http://127.0.0.1:%1").arg(port));
    GenerationStore generation(persistent);
    VoiceStore voices(client);
    GenerationController controller({generation, voices, client, client, models, settings, toasts,
                                     i18n, analytics, persistent, session, log,
                                     [] { return true; }});
    FakeShellServices shell;
    ExportFlow exporter(shell, persistent, i18n, toasts);
    GeneratePage page({controller, generation, voices, models, client, i18n, theme, toasts, router,
                       titles, analytics, media, log, shell, exporter});
    page.resize(1280, 800);
    page.show();

    QString script;
    while (script.size() < 4800)
        script += QStringLiteral("A sentence of the script with a [laugh] tag and more words. ");
    generation.setDraftText(script);
    QEventLoop settle;
    QTimer::singleShot(500, &settle, &QEventLoop::quit);
    settle.exec();

    std::printf("Generate page while a job streams (offscreen)\n");
    {
        EventLoopStallProbe probe;
        TurnGaps gaps;
        QEventLoop idle;
        QTimer::singleShot(1000, &idle, &QEventLoop::quit);
        probe.start();
        gaps.start();
        idle.exec();
        probe.stop();
        gaps.stop();
        std::printf("idle page for 1 s: longest stall %lld ms, p99 turn gap %.2f ms\n",
                    static_cast<long long>(probe.longestGapMs()), gaps.percentile(0.99));
    }

    // The first job also loads the media back end when its result reaches the player; the
    // second shows the steady state.
    bool completed = true;
    for (const char *run : {"first job", "second job"}) {
        // Three windows, each with its own probe: the click until the engine's first progress
        // event (the page switches faces, the previous result leaves the player), the stream
        // itself, and the result arriving in the player.
        EventLoopStallProbe starting;
        EventLoopStallProbe streaming;
        EventLoopStallProbe finishing;
        TurnGaps gaps;
        QElapsedTimer clock;
        int progressUpdates = 0;
        bool streamSeen = false;
        bool lastSeen = false;
        QObject counter;
        QObject::connect(&generation, &GenerationStore::changed, &counter, [&] {
            ++progressUpdates;
            const auto &progress = generation.state().progress;
            if (!progress)
                return;
            if (progress->total == chunks && !streamSeen) {
                streamSeen = true;
                starting.stop();
                streaming.start();
            } else if (progress->current == chunks && !lastSeen) {
                lastSeen = true;
                streaming.stop();
                finishing.start();
            }
        });
        starting.start();
        gaps.start();
        // The sink's own count of the samples it has handed the sound server, looked at every
        // millisecond: the moment the first sentence leaves for the speakers.
        double firstSoundMs = -1;
        QTimer listen;
        listen.setInterval(1);
        QObject::connect(&listen, &QTimer::timeout, &listen, [&] {
            auto *player = page.findChild<AudioPlayer *>(QStringLiteral("audioPlayer"));
            if (firstSoundMs < 0 && player && player->clipPlayback() && player->position() > 0) {
                firstSoundMs = double(clock.nsecsElapsed()) / 1e6;
                listen.stop();
            }
        });
        if (hearing)
            listen.start();
        clock.start();
        controller.generate();
        QEventLoop running;
        QObject::connect(&generation, &GenerationStore::changed, &running, [&] {
            if (!generation.state().isGenerating)
                running.quit();
        });
        QTimer::singleShot(120000, &running, &QEventLoop::quit);
        running.exec();
        // The player takes the result in the turns after the store's last change.
        QEventLoop after;
        QTimer::singleShot(300, &after, &QEventLoop::quit);
        after.exec();
        finishing.stop();
        gaps.stop();
        const bool done = generation.state().audioPath.has_value();
        completed = completed && done;
        std::printf("%s: %d chunks %d ms apart, %.2f s, %d store updates%s\n", run, chunks, gapMs,
                    clock.nsecsElapsed() / 1e9, progressUpdates, done ? "" : " (INCOMPLETE)");
        if (hearing && firstSoundMs >= 0)
            std::printf("  Generate to the first samples taken by the sound server: %.0f ms "
                        "(goal < 300)\n",
                        firstSoundMs);
        else if (hearing)
            std::printf("  nothing was played\n");
        std::printf("  longest event-loop stall: while streaming %lld ms (goal <= 16); at the "
                    "start %lld ms; as the result reaches the player %lld ms; p99 turn gap "
                    "%.2f ms\n",
                    static_cast<long long>(streaming.longestGapMs()),
                    static_cast<long long>(starting.longestGapMs()),
                    static_cast<long long>(finishing.longestGapMs()), gaps.percentile(0.99));
    }

    QMetaObject::invokeMethod(
        server, [server] { delete server; }, Qt::BlockingQueuedConnection);
    serverThread.quit();
    serverThread.wait();
    return completed ? 0 : 1;
}
