/*
 * Tests for EngineSupervisor: it spawns the sidecar engine, reads its port from an "EVENT:READY::"
 * line on stdout, and makes concurrent starts share one spawn. The tests also cover restarts with
 * back-off after crashes, probing a port the shell already holds before adopting it, failing
 * starts, stderr logging, destroying the supervisor mid-start, and SidecarEngineStarter. FakeRig
 * pairs the supervisor with a TestShell whose fake child processes the tests feed output, exits
 * and errors by hand. When the build defines the launcher binary and bin folder, RealRig instead
 * spawns real processes through QtShellServices, and the tests check the resulting process tree.
 * Each test builds its own rig, so no state is shared between tests.
 */
#include "awaittask.h"
#include "consolecapture.h"
#include "diagnosticslog.h"
#include "enginesupervisor.h"
#include "loopbackhttpserver.h"
#include "processtree.h"
#include "qtshellservices.h"
#include "sidecarenginestarter.h"
#include "tavroerror.h"
#include "testshell.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <memory>
#include <sys/types.h>
#include <unistd.h>

using namespace std::chrono_literals;

// QTest::addColumn needs a registered metatype, so ScriptedResponse can serve as a data column in
// storedPortIsProbed_data.
Q_DECLARE_METATYPE(ScriptedResponse)
using Status = EngineRunState::Status;

namespace {

// Matches by substring, so a search counts every line that merely contains the text. The tests use
// a result of 1 to assert that a log entry appears exactly once.
int countContaining(const QStringList &lines, const QString &text)
{
    return int(std::count_if(lines.begin(), lines.end(),
                             [&](const QString &line) { return line.contains(text); }));
}

// Short timings keep the failure paths fast. With a 400ms start timeout the error reads "Engine
// startup timeout (0.4s)", as readyLines expects. The 60ms restart delay is the base that
// crashesRestartWithBackoffThenStop doubles per attempt: 60, 120, 240.
EngineSupervisor::Options quickOptions()
{
    EngineSupervisor::Options options;
    options.startTimeout = 400ms;
    options.restartDelay = 60ms;
    options.probeTimeout = 2s;
    return options;
}

// The interface side with a fake shell: tests drive the child's output by hand.
struct FakeRig
{
    // Members are built in declaration order (shell, network, log, then supervisor), so every
    // reference handed to the supervisor already exists. Destruction runs in reverse, so the
    // supervisor goes first.
    explicit FakeRig(EngineSupervisor::Options options = quickOptions())
        : supervisor(std::make_unique<EngineSupervisor>(shell.commands, shell.services, log,
                                                        network, options))
    {}

    QStringList entries() const { return shell.commands.loggedEntries(); }
    // Counts every child the fake services ever created, not just live ones, so restarts raise it.
    int spawns() const { return int(shell.services.children.size()); }
    // After a restart this points at the newest child, not the one the test fed earlier.
    FakeChildProcess *child() const { return shell.services.lastChild(); }

    TestShell shell;
    QNetworkAccessManager network;
    // The log writes through shell.commands, which is why entries() can read back the "[Frontend
    // ...]" lines.
    DiagnosticsLog log{shell.persistent, &shell.commands};
    // Held by pointer so that destroyedMidStart can destroy the supervisor while its children and
    // shell live on, as an interface reload would.
    std::unique_ptr<EngineSupervisor> supervisor;
};

#if defined(TAVRO_LAUNCHER_BINARY) && defined(TAVRO_BIN_DIR)
// A real launcher and engine need far longer to boot than the fakes. The 100ms restart delay gives
// the 100, 200, 400ms back-off checked in crashingEngineIsLeftStoppedAfterThreeRestarts.
EngineSupervisor::Options realOptions()
{
    EngineSupervisor::Options options;
    options.startTimeout = 60s;
    options.restartDelay = 100ms;
    return options;
}

// Returns the JSON object from GET /status on loopback, or an empty object when the reply does not
// finish within 10s or its body is not a JSON object. Callers only check that "status" is a
// string.
QJsonObject engineStatus(QNetworkAccessManager &network, quint16 port)
{
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/status").arg(port)));
    request.setTransferTimeout(5000);
    // Owning the reply deletes it on every return path, including the timeout.
    std::unique_ptr<QNetworkReply> reply(network.get(request));
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    // A reply that finished before the spy was attached would never signal again, so isFinished is
    // checked first.
    if (!reply->isFinished() && !finished.wait(10000))
        return {};
    return QJsonDocument::fromJson(reply->readAll()).object();
}

using ProcessTree::isGone;
using ProcessTree::liveChildrenOf;
#endif

} // namespace

// QTest runs each private slot as one test case; the "_data" slots supply rows to their namesakes.
class TestEngineSupervisor : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The ready marker is split across two stdout chunks. The supervisor must buffer partial lines
    // and parse only complete ones.
    void launchAndReadyLineSplitAcrossEvents()
    {
        FakeRig rig;
        ConsoleCapture console;
        QList<Status> seen;
        rig.supervisor->onEngineStateChange(
            this, [&seen](const EngineRunState &state) { seen << state.status; });
        // Before any engine has reported a port, the base URL falls back to port 8080.
        QCOMPARE(rig.supervisor->engineBaseUrl(), QStringLiteral("http://127.0.0.1:8080"));

        auto start = rig.supervisor->startEngine();
        QCOMPARE(rig.spawns(), 1);
        QCOMPARE(rig.child()->program(), QStringLiteral("binaries/lumen-core"));
        // "--port 0" leaves the choice of port to the engine, and the parent pid passed is this
        // test process's own.
        QCOMPARE(rig.child()->arguments(),
                 QStringList({QStringLiteral("--port"), QStringLiteral("0"),
                              QStringLiteral("--parent-pid"),
                              QString::number(QCoreApplication::applicationPid())}));
        // The status turns Starting synchronously inside startEngine, before any output arrives.
        QCOMPARE(rig.supervisor->getEngineState().status, Status::Starting);

        // The chunk ends in the middle of the marker, so no ready line is complete yet and the
        // status stays Starting.
        rig.child()->feedStdout(QStringLiteral("booting\nnoise before EVENT:REA"));
        QCOMPARE(rig.supervisor->getEngineState().status, Status::Starting);
        // The CRLF ending is accepted; the echoed console line on 136 carries no carriage return.
        rig.child()->feedStdout(QStringLiteral("DY::{\"port\": 51234}\r\n"));
        QCOMPARE(awaitTask(std::move(start), 5000), quint16(51234));

        const EngineRunState state = rig.supervisor->getEngineState();
        QCOMPARE(state.status, Status::Ready);
        QCOMPARE(state.port, std::optional<quint16>(51234));
        QCOMPARE(state.child.data(), rig.child());
        QCOMPARE(rig.shell.engineState.port(), std::optional<quint16>(51234));
        QCOMPARE(rig.supervisor->engineBaseUrl(), QStringLiteral("http://127.0.0.1:51234"));
        // The first reported state is Stopped, then Starting, and the last is Ready.
        QCOMPARE(seen.first(), Status::Stopped);
        QCOMPARE(seen.last(), Status::Ready);
        QVERIFY(seen.contains(Status::Starting));

        const QStringList lines = console.lines();
        // Each complete stdout line is echoed with the "[Engine stdout]" prefix, including the
        // line whose tail held the ready event.
        QVERIFY(lines.contains(QStringLiteral("[Engine stdout] booting")));
        QVERIFY(lines.contains(
            QStringLiteral("[Engine stdout] noise before EVENT:READY::{\"port\": 51234}")));
        QVERIFY(lines.contains(QStringLiteral("[Engine] Ready on port 51234")));
        const QStringList entries = rig.entries();
        QCOMPARE(countContaining(entries, QStringLiteral("[Engine] starting bundled sidecar")), 1);
        QCOMPARE(
            countContaining(entries, QStringLiteral("[Engine] spawning sidecar {\"parentPid\":")),
            1);
        QCOMPARE(countContaining(entries,
                                 QStringLiteral("[Engine] sidecar process spawned {\"pid\":4242}")),
                 1);
        QCOMPARE(countContaining(entries,
                                 QStringLiteral("[Engine] ready event received {\"port\":51234}")),
                 1);
    }

    // The port column gives the expected ready port, and 0 means the start must time out.
    // parseWarning says whether a "failed to parse ready event" entry is expected. Text as a port,
    // 0, a port above 65535, a STATUS event and a line with no line feed all fail silently. A
    // missing or broken object warns. A second marker cuts the first object short, so 5002 wins
    // over 9.
    void readyLines_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("port"); // 0: the line changes nothing
        QTest::addColumn<bool>("parseWarning");
        QTest::newRow("plain") << "EVENT:READY::{\"port\": 5001}\n" << 5001 << false;
        QTest::newRow("second marker ends the object")
            << "EVENT:READY::{\"port\": 5002}EVENT:READY::{\"port\": 9}\n"
            << 5002 << false;
        QTest::newRow("port 0") << "EVENT:READY::{\"port\": 0}\n" << 0 << false;
        QTest::newRow("port as text") << "EVENT:READY::{\"port\": \"5003\"}\n" << 0 << false;
        QTest::newRow("port out of range") << "EVENT:READY::{\"port\": 70000}\n" << 0 << false;
        QTest::newRow("no object") << "EVENT:READY::\n" << 0 << true;
        QTest::newRow("broken object") << "EVENT:READY::{\"port\": 5\n" << 0 << true;
        QTest::newRow("status line") << "EVENT:STATUS::{\"port\": 5004}\n" << 0 << false;
        QTest::newRow("no line feed yet") << "EVENT:READY::{\"port\": 5005}" << 0 << false;
    }

    // A line without a usable port leaves the start to its time-out; a late ready line
    // still makes the engine ready.
    void readyLines()
    {
        QFETCH(QString, line);
        QFETCH(int, port);
        QFETCH(bool, parseWarning);
        FakeRig rig;
        auto start = rig.supervisor->startEngine();
        rig.child()->feedStdout(line);
        // Rows with a usable port end here, once the start task resolves to that port.
        if (port) {
            QCOMPARE(awaitTask(std::move(start), 5000), quint16(port));
            return;
        }
        // awaitTask rethrows the TavroError that ended the start task.
        try {
            awaitTask(std::move(start), 5000);
            QFAIL("the start did not time out");
        } catch (const TavroError &error) {
            QCOMPARE(error.message(), QStringLiteral("Engine startup timeout (0.4s)"));
        }
        QCOMPARE(rig.supervisor->getEngineState().status, Status::Error);
        QCOMPARE(rig.supervisor->getEngineState().error,
                 QStringLiteral("Engine startup timeout (0.4s)"));
        // The timeout is logged once, at error level.
        QCOMPARE(
            countContaining(rig.entries(),
                            QStringLiteral("[Frontend error] [Engine] Engine startup timeout")),
            1);
        QCOMPARE(countContaining(rig.entries(), QStringLiteral("failed to parse ready event")),
                 parseWarning ? 1 : 0);
        // A failed start writes no port to the shell.
        QCOMPARE(rig.shell.engineState.port(), std::nullopt);

        // The leading line feed closes any line still buffered from the row, so the 5099 line
        // stands on its own. Even after the timeout, a ready line still moves the state to Ready
        // with the latest port.
        rig.child()->feedStdout(QStringLiteral("\nEVENT:READY::{\"port\": 5099}\n"));
        QCOMPARE(rig.supervisor->getEngineState().status, Status::Ready);
        QCOMPARE(rig.supervisor->getEngineState().port, std::optional<quint16>(5099));
    }

    // A second start while one is starting joins it rather than spawning. A start after ready
    // returns the running port, so only one child is ever created.
    void concurrentStartsShareOneSpawn()
    {
        FakeRig rig;
        ConsoleCapture console;
        auto first = rig.supervisor->startEngine();
        auto second = rig.supervisor->startEngine();
        QCOMPARE(rig.spawns(), 1);
        QVERIFY(console.lines().contains(QStringLiteral("[Engine] Already starting...")));
        rig.child()->feedStdout(QStringLiteral("EVENT:READY::{\"port\": 40001}\n"));
        QCOMPARE(awaitTask(std::move(first), 5000), quint16(40001));
        QCOMPARE(awaitTask(std::move(second), 5000), quint16(40001));
        QCOMPARE(awaitTask(rig.supervisor->startEngine(), 5000), quint16(40001));
        QCOMPARE(rig.spawns(), 1);
        QVERIFY(console.lines().contains(QStringLiteral("[Engine] Already running on port 40001")));
    }

    void crashesRestartWithBackoffThenStop()
    {
        auto options = quickOptions();
        // Raised so that the start timeout cannot interfere with the restarts being measured.
        options.startTimeout = 10s;
        FakeRig rig(options);
        ConsoleCapture console;
        auto start = rig.supervisor->startEngine();
        rig.child()->feedStdout(QStringLiteral("EVENT:READY::{\"port\": 41000}\n"));
        QCOMPARE(awaitTask(std::move(start), 5000), quint16(41000));

        // Each pass crashes the current engine with code 1 and waits for the restart. Reaching
        // Ready does not reset the retry count, so three ready restarts still use up all three
        // attempts.
        for (int attempt = 1; attempt <= 3; ++attempt) {
            QElapsedTimer sinceCrash;
            sinceCrash.start();
            rig.child()->finish(1);
            QCOMPARE(rig.supervisor->getEngineState().status, Status::Stopped);
            QCOMPARE(rig.supervisor->getEngineState().port, std::nullopt);
            // The shell still holds the crashed engine's port; the restart must not take it.
            QCOMPARE(rig.shell.engineState.port(), std::optional<quint16>(41000 + attempt - 1));
            // The restart spawns asynchronously after its delay, hence QTRY.
            QTRY_COMPARE(rig.spawns(), attempt + 1);
            // The delay doubles per attempt from the 60ms base. For attempt 3 it is 60 << 2 =
            // 240ms, and the check accepts 216ms or more to allow for timer slack.
            const int delay = 60 << (attempt - 1);
            QVERIFY2(sinceCrash.elapsed() >= delay * 9 / 10, qPrintable(QString::number(delay)));
            QVERIFY(console.lines().contains(
                QStringLiteral("[Engine] Unexpected exit. Restarting in %1ms (Attempt %2/3)...")
                    .arg(delay)
                    .arg(attempt)));
            QCOMPARE(countContaining(
                         rig.entries(),
                         QStringLiteral("[Frontend warn] [Engine] unexpected exit; scheduling "
                                        "restart {\"code\":1,\"delay\":%1,\"retryCount\":%2}")
                             .arg(delay)
                             .arg(attempt)),
                     1);
            // Each restarted engine reports a new port, 41001 to 41003, which the next pass
            // expects the shell to hold.
            rig.child()->feedStdout(
                QStringLiteral("EVENT:READY::{\"port\": %1}\n").arg(41000 + attempt));
            QCOMPARE(rig.supervisor->getEngineState().status, Status::Ready);
        }

        // The fourth crash finds the three retries spent. It is logged once, nothing is scheduled,
        // and the state stays Stopped with four spawns in total.
        rig.child()->finish(1);
        QCOMPARE(countContaining(rig.entries(),
                                 QStringLiteral("[Engine] max retries reached {\"code\":1}")),
                 1);
        QVERIFY(console.lines().contains(
            QStringLiteral("[Engine] Custom backend crashed and max retries reached.")));
        QVERIFY(!rig.supervisor->isRestartScheduled());
        QCOMPARE(rig.spawns(), 4);
        QCOMPARE(rig.supervisor->getEngineState().status, Status::Stopped);
        // One "process closed" entry is logged per exit, four in all.
        QCOMPARE(countContaining(rig.entries(), QStringLiteral("[Engine] process closed")), 4);
    }

    // A port in the shell is taken only when an engine answers GET /status on it.
    void storedPortIsProbed_data()
    {
        // Only a 200 JSON answer carrying a "status" string is taken for the engine. A 404, other
        // JSON, or a reply that hangs past the probe timeout makes the supervisor spawn instead.
        QTest::addColumn<ScriptedResponse>("answer");
        QTest::addColumn<bool>("adopted");
        QTest::newRow("engine answers")
            << ScriptedResponse::json(
                   200, QJsonObject{{QStringLiteral("status"), QStringLiteral("idle")}})
            << true;
        QTest::newRow("another program") << ScriptedResponse::text(404, "Not Found") << false;
        QTest::newRow("not the engine's answer")
            << ScriptedResponse::json(200, QJsonObject{{QStringLiteral("ok"), true}}) << false;
        QTest::newRow("hangs") << ScriptedResponse::hanging() << false;
    }

    void storedPortIsProbed()
    {
        QFETCH(ScriptedResponse, answer);
        QFETCH(bool, adopted);
        LoopbackHttpServer server;
        server.on("GET", "/status", answer);
        auto options = quickOptions();
        // Short enough that the hanging row falls back to a spawn well within the test's waits.
        options.probeTimeout = 300ms;
        FakeRig rig(options);
        // The shell holds this port before the start, as after an interface reload.
        rig.shell.engineState.setPort(server.port());

        auto start = rig.supervisor->startEngine();
        if (adopted) {
            QCOMPARE(awaitTask(std::move(start), 5000), server.port());
            QCOMPARE(rig.spawns(), 0);
            QCOMPARE(rig.supervisor->getEngineState().status, Status::Ready);
            // An adopted engine has no child process attached to the state.
            QVERIFY(rig.supervisor->getEngineState().child.isNull());
            return;
        }
        // The spawn happens only after the probe fails, which is asynchronous, hence QTRY.
        QTRY_COMPARE(rig.spawns(), 1);
        QCOMPARE(countContaining(rig.entries(),
                                 QStringLiteral("[Frontend warn] [Engine] stored port does not "
                                                "answer; spawning a new engine {\"port\":%1}")
                                     .arg(server.port())),
                 1);
        rig.child()->feedStdout(QStringLiteral("EVENT:READY::{\"port\": 42500}\n"));
        QCOMPARE(awaitTask(std::move(start), 5000), quint16(42500));
        // The new engine's port replaces the stale one in the shell.
        QCOMPARE(rig.shell.engineState.port(), std::optional<quint16>(42500));
    }

    // An engine adopted after a reload is no child of ours: when its port stops answering,
    // it is taken for dead and a new one is started, as after a crash.
    void anAdoptedEngineThatStopsAnsweringIsReplaced()
    {
        auto server = std::make_unique<LoopbackHttpServer>();
        server->on("GET", "/status",
                   ScriptedResponse::json(
                       200, QJsonObject{{QStringLiteral("status"), QStringLiteral("ready")}}));
        const quint16 port = server->port();
        auto options = quickOptions();
        options.probeTimeout = 300ms;
        // The adopted engine is polled at this interval; these watches are the only way to notice
        // it dying, since no child exit reports it.
        options.watchInterval = 100ms;
        FakeRig rig(options);
        rig.shell.engineState.setPort(port);
        QCOMPARE(awaitTask(rig.supervisor->startEngine(), 5000), port);
        // Answered watches change nothing: the adoption's probe, then three watches.
        QTRY_VERIFY(server->requestsTo("/status").size() >= 4);
        QCOMPARE(rig.spawns(), 0);
        QCOMPARE(rig.supervisor->getEngineState().status, Status::Ready);

        // Destroying the server closes the port, so the next watch gets no answer.
        server.reset();
        QTRY_COMPARE_WITH_TIMEOUT(rig.spawns(), 1, 5000);
        // The loss is logged once, and the replacement follows the normal spawn path.
        QCOMPARE(countContaining(rig.entries(), QStringLiteral("adopted engine stopped answering")),
                 1);
        rig.child()->feedStdout(QStringLiteral("EVENT:READY::{\"port\": 42600}\n"));
        QTRY_COMPARE(rig.supervisor->getEngineState().port, std::optional<quint16>(42600));
        QCOMPARE(rig.supervisor->getEngineState().status, Status::Ready);
    }

    // A start that timed out leaves its launcher (a late ready line still counts), but a new
    // start ends it first: never two engines for one interface.
    void aStartAfterATimeOutEndsTheOldLauncher()
    {
        FakeRig rig;
        try {
            awaitTask(rig.supervisor->startEngine(), 5000);
            QFAIL("the start did not time out");
        } catch (const TavroError &) {
        }
        QPointer<FakeChildProcess> first = rig.child();
        QVERIFY(first && !first->killed());
        // The retry kills the old child before spawning the second one.
        auto retry = rig.supervisor->startEngine();
        QCOMPARE(rig.spawns(), 2);
        QVERIFY(first->killed());
        first->feedStdout(QStringLiteral("EVENT:READY::{\"port\": 5101}\n"));
        // Output from the killed launcher is ignored, so its ready line changes nothing.
        QCOMPARE(rig.supervisor->getEngineState().status, Status::Starting);
        first->finish(1); // its end is not a crash to restart from
        rig.child()->feedStdout(QStringLiteral("EVENT:READY::{\"port\": 5102}\n"));
        QCOMPARE(awaitTask(std::move(retry), 5000), quint16(5102));
        // The killed launcher's exit code 1 schedules no restart.
        QVERIFY(!rig.supervisor->isRestartScheduled());
        QCOMPARE(rig.spawns(), 2);
    }

    // Exit code 0 is logged at info level and triggers no restart, even though the engine's port
    // still answers.
    void orderlyExitRestartsNothing()
    {
        // The "engine" really answers on its port, so only the exit tells that it is gone.
        LoopbackHttpServer engine;
        engine.on("GET", "/status",
                  ScriptedResponse::json(
                      200, QJsonObject{{QStringLiteral("status"), QStringLiteral("ready")}}));
        FakeRig rig;
        auto start = rig.supervisor->startEngine();
        rig.child()->feedStdout(QStringLiteral("EVENT:READY::{\"port\": %1}\n").arg(engine.port()));
        QCOMPARE(awaitTask(std::move(start), 5000), engine.port());
        rig.child()->finish(0);
        QCOMPARE(
            countContaining(rig.entries(), QStringLiteral("[Frontend info] [Engine] process closed "
                                                          "{\"code\":0}")),
            1);
        QVERIFY(!rig.supervisor->isRestartScheduled());
        QCOMPARE(rig.spawns(), 1);
        // A caller's retry spawns anew: the port the shell still holds is the exited engine's.
        auto retry = rig.supervisor->startEngine();
        QCOMPARE(rig.spawns(), 2);
        // The stored port is not even probed once its engine has exited.
        QVERIFY(engine.requestsTo("/status").isEmpty());
        rig.child()->feedStdout(QStringLiteral("EVENT:READY::{\"port\": 42001}\n"));
        QCOMPARE(awaitTask(std::move(retry), 5000), quint16(42001));
    }

    // "spawn" makes the fake services refuse to spawn. "pid" makes every shell command fail.
    // "process" reports a process error after a successful spawn, with a second start joined to
    // it. The entry column gives the log text expected before the message.
    void failuresEndTheStart_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("entry");
        QTest::newRow("spawn refused") << "spawn"
                                       << "[Engine] start failed";
        QTest::newRow("pid query fails") << "pid"
                                         << "[Engine] start failed";
        QTest::newRow("process error") << "process"
                                       << "[Engine] process error";
    }

    void failuresEndTheStart()
    {
        QFETCH(QString, failure);
        QFETCH(QString, entry);
        FakeRig rig;
        const QString message = QStringLiteral("it broke");
        if (failure == u"spawn")
            rig.shell.services.spawnFailure = message;
        // Every command fails, the stored-port check too: that one is only a warning.
        if (failure == u"pid")
            rig.shell.commands.failure = message;
        auto start = rig.supervisor->startEngine();
        // Only the process-error row has a second start, joined while the first is still waiting.
        std::optional<QCoro::Task<quint16>> joined;
        if (failure == u"process") {
            joined.emplace(rig.supervisor->startEngine());
            rig.child()->fail(message);
        }
        // Every waiting start must be rejected with the same message. The null entry stands for
        // the joined start in rows that have none.
        for (auto *task : {&start, joined ? &*joined : nullptr}) {
            if (!task)
                continue;
            try {
                awaitTask(std::move(*task), 5000);
                QFAIL("the start succeeded");
            } catch (const TavroError &error) {
                QCOMPARE(error.message(), message);
            }
        }
        QCOMPARE(rig.supervisor->getEngineState().status, Status::Error);
        QCOMPARE(rig.supervisor->getEngineState().error, message);
        // The failure is logged once, as the entry text followed by the message.
        QCOMPARE(countContaining(rig.entries(), entry + QStringLiteral(" it broke")), 1);
        // Only the process-error row gets as far as a spawned child.
        QCOMPARE(rig.spawns(), failure == u"process" ? 1 : 0);
    }

    // Stderr arrives in chunks that split "Traceback" across two feeds and mix CRLF and LF
    // endings. Lines are rebuilt before handling.
    void stderrErrorsReachTheLog()
    {
        FakeRig rig;
        ConsoleCapture console;
        auto start = rig.supervisor->startEngine();
        rig.child()->feedStderr(QStringLiteral("loading voices\n  \nTrace"));
        rig.child()->feedStderr(QStringLiteral("back (most recent call last):\r\n"));
        rig.child()->feedStderr(QStringLiteral("ValueError: bad pack\n"));
        const QStringList entries = rig.entries();
        // Only the traceback and ValueError lines become error entries; "loading voices" is echoed
        // to the console but not logged.
        QCOMPARE(countContaining(entries, QStringLiteral("[Frontend error] [Engine] stderr")), 2);
        QCOMPARE(countContaining(
                     entries, QStringLiteral("[Engine] stderr Traceback (most recent call last):")),
                 1);
        QCOMPARE(countContaining(entries, QStringLiteral("[Engine] stderr ValueError: bad pack")),
                 1);
        QVERIFY(console.lines().contains(QStringLiteral("[Engine stderr] loading voices")));
        // Three console lines: the whitespace-only line is not echoed.
        QCOMPARE(countContaining(console.lines(), QStringLiteral("[Engine stderr]")), 3);
        rig.child()->feedStdout(QStringLiteral("EVENT:READY::{\"port\": 43000}\n"));
        // Stderr output does not fail the start; a later ready line still completes it.
        QCOMPARE(awaitTask(std::move(start), 5000), quint16(43000));
    }

    // An interface reload destroys the supervisor halfway through a start: every waiting
    // start ends instead of hanging.
    void destroyedMidStart()
    {
        auto options = quickOptions();
        // A long timeout ensures the starts end because the supervisor is destroyed, not because
        // they timed out.
        options.startTimeout = 60s;
        FakeRig rig(options);
        auto first = rig.supervisor->startEngine();
        auto second = rig.supervisor->startEngine();
        rig.supervisor.reset();
        for (auto *task : {&first, &second}) {
            try {
                awaitTask(std::move(*task), 5000);
                QFAIL("the start succeeded");
            } catch (const TavroError &error) {
                QVERIFY2(error.message().contains(u"abandoned"), qPrintable(error.message()));
            }
        }
        // The child's later output reaches nobody.
        rig.shell.services.lastChild()->feedStdout(QStringLiteral("EVENT:READY::{\"port\": 1}\n"));
    }

    // The callback receives the base URL and port on each ready, so it fires again after a crash
    // restart.
    void starterConfiguresTheClient()
    {
        FakeRig rig;
        QString baseUrl;
        quint16 readyPort = 0;
        SidecarEngineStarter starter(*rig.supervisor, rig.log,
                                     [&](const QString &url, quint16 port) {
                                         baseUrl = url;
                                         readyPort = port;
                                     });
        // With a fake rig the starter reports that it uses the sidecar.
        QVERIFY(starter.usesSidecar());
        auto start = starter.start();
        rig.child()->feedStdout(QStringLiteral("EVENT:READY::{\"port\": 44000}\n"));
        // The start resolves only after the callback has run and the "[App]" entry is logged.
        awaitTask(std::move(start), 5000);
        QCOMPARE(baseUrl, QStringLiteral("http://127.0.0.1:44000"));
        QCOMPARE(readyPort, quint16(44000));
        QCOMPARE(
            countContaining(rig.entries(), QStringLiteral("[App] engine ready; api base configured "
                                                          "{\"apiBase\":\"http://127.0.0.1:44000\","
                                                          "\"port\":44000}")),
            1);

        // The engine dies and the supervisor starts another on a new port: the client follows
        // it without a reload.
        rig.child()->finish(1);
        QTRY_COMPARE(rig.spawns(), 2);
        rig.child()->feedStdout(QStringLiteral("EVENT:READY::{\"port\": 44001}\n"));
        QTRY_COMPARE(baseUrl, QStringLiteral("http://127.0.0.1:44001"));
        QCOMPARE(readyPort, quint16(44001));
    }

#if defined(TAVRO_LAUNCHER_BINARY) && defined(TAVRO_BIN_DIR)
    // The real launcher and reference engine, spawned by the shell's own service from the
    // build tree's bin folder (the installed layout).
    void realEngineStartsIsAdoptedAndEndsWithTheShell()
    {
        RealRig rig;
        auto supervisor = rig.makeSupervisor();
        auto first = supervisor->startEngine();
        auto second = supervisor->startEngine();
        const quint16 port = awaitTask(std::move(first), 60000);
        QCOMPARE(awaitTask(std::move(second), 5000), port);
        QVERIFY(engineStatus(rig.network, port).value(u"status").isString());
        QCOMPARE(rig.engineState.port(), std::optional<quint16>(port));

        const QList<qint64> launchers = liveChildrenOf(QCoreApplication::applicationPid());
        QCOMPARE(launchers.size(), 1);
        const QList<qint64> engines = liveChildrenOf(launchers.first());
        QCOMPARE(engines.size(), 1);

        // Interface reload: a new supervisor adopts the running engine.
        supervisor.reset();
        const int pidQueries = rig.pidQueries();
        supervisor = rig.makeSupervisor();
        QCOMPARE(awaitTask(supervisor->startEngine(), 10000), port);
        QCOMPARE(supervisor->getEngineState().status, Status::Ready);
        QVERIFY(supervisor->getEngineState().child.isNull());
        // Adoption issues no "get_process_pid" command.
        QCOMPARE(rig.pidQueries(), pidQueries);
        QCOMPARE(liveChildrenOf(QCoreApplication::applicationPid()), launchers);

        // Quitting: the shell ends the launcher, and the launcher its engine.
        rig.services->terminateChildren();
        QVERIFY(isGone(launchers.first()));
        // The launcher ends at once; its engine may take up to 10s to follow.
        QTRY_VERIFY_WITH_TIMEOUT(isGone(engines.first()), 10000);
        QVERIFY(liveChildrenOf(QCoreApplication::applicationPid()).isEmpty());
    }

    // Binding to an ephemeral port and closing it yields a port with nothing listening. The probe
    // fails, and a fresh engine takes another port.
    void staleStoredPortIsReplaced()
    {
        RealRig rig;
        QTcpServer placeholder;
        QVERIFY(placeholder.listen(QHostAddress::LocalHost));
        const quint16 stale = placeholder.serverPort();
        placeholder.close();
        rig.engineState.setPort(stale);

        auto supervisor = rig.makeSupervisor();
        const quint16 port = awaitTask(supervisor->startEngine(), 60000);
        QVERIFY(port != stale);
        QVERIFY(engineStatus(rig.network, port).value(u"status").isString());
        QCOMPARE(rig.engineState.port(), std::optional<quint16>(port));
        QCOMPARE(countContaining(rig.commands.loggedEntries(),
                                 QStringLiteral("stored port does not answer; spawning a new "
                                                "engine {\"port\":%1}")
                                     .arg(stale)),
                 1);
        QCOMPARE(rig.services->childCount(), 1);
    }

    // Killing the engine (a grandchild of this process) makes its launcher exit. That counts as
    // one crash, is restarted with retry count 1, and leaves a single new launcher while the old
    // one is released.
    void killedEngineIsRestarted()
    {
        RealRig rig;
        auto supervisor = rig.makeSupervisor();
        QVERIFY(awaitTask(supervisor->startEngine(), 60000) > 0);
        const QList<qint64> launchers = liveChildrenOf(QCoreApplication::applicationPid());
        QCOMPARE(launchers.size(), 1);
        const QList<qint64> engines = liveChildrenOf(launchers.first());
        QCOMPARE(engines.size(), 1);

        ::kill(pid_t(engines.first()), SIGKILL);
        QTRY_VERIFY_WITH_TIMEOUT(
            countContaining(rig.commands.loggedEntries(), QStringLiteral("process closed")) == 1,
            10000);
        QTRY_VERIFY_WITH_TIMEOUT(supervisor->getEngineState().status == Status::Ready, 60000);
        const quint16 restarted = *supervisor->getEngineState().port;
        QVERIFY(engineStatus(rig.network, restarted).value(u"status").isString());
        QCOMPARE(rig.engineState.port(), std::optional<quint16>(restarted));
        QCOMPARE(countContaining(rig.commands.loggedEntries(), QStringLiteral("\"retryCount\":1}")),
                 1);
        // The crashed launcher was released; only the new one is held.
        QCOMPARE(rig.services->childCount(), 1);
        const QList<qint64> now = liveChildrenOf(QCoreApplication::applicationPid());
        QCOMPARE(now.size(), 1);
        QVERIFY(now.first() != launchers.first());
    }

    // An engine that dies at once, behind a copy of the real launcher.
    void crashingEngineIsLeftStoppedAfterThreeRestarts()
    {
        QTemporaryDir install;
        QVERIFY(QDir().mkpath(install.path() + QStringLiteral("/binaries/lumen-core-lib")));
        QVERIFY(QFile::copy(QStringLiteral(TAVRO_LAUNCHER_BINARY),
                            install.path() + QStringLiteral("/binaries/lumen-core")));
        QFile engine(install.path() + QStringLiteral("/binaries/lumen-core-lib/lumen-core"));
        QVERIFY(engine.open(QIODevice::WriteOnly));
        engine.write("#!/bin/sh\necho 'fatal error: no voice model' >&2\nexit 3\n");
        engine.close();
        // Owner read and execute, so the launcher can run the script.
        engine.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);

        RealRig rig(install.path());
        auto options = realOptions();
        // The start times out after 3s while the crash restarts run on. The first start plus three
        // restarts give four spawns, four closes with code 3 and four stderr entries.
        options.startTimeout = 3s;
        auto supervisor = rig.makeSupervisor(options);
        try {
            awaitTask(supervisor->startEngine(), 20000);
            QFAIL("a crashing engine became ready");
        } catch (const TavroError &error) {
            QCOMPARE(error.message(), QStringLiteral("Engine startup timeout (3s)"));
        }
        const auto entries = [&rig] { return rig.commands.loggedEntries(); };
        QTRY_COMPARE_WITH_TIMEOUT(countContaining(entries(), QStringLiteral("max retries reached")),
                                  1, 20000);
        QCOMPARE(countContaining(entries(), QStringLiteral("max retries reached {\"code\":3}")), 1);
        QCOMPARE(countContaining(entries(), QStringLiteral("sidecar process spawned")), 4);
        QCOMPARE(countContaining(entries(), QStringLiteral("[Engine] process closed {\"code\":3}")),
                 4);
        QCOMPARE(countContaining(entries(), QStringLiteral("[Engine] stderr fatal error: no voice "
                                                           "model")),
                 4);
        // Back-off from the 100ms base: 100, 200 and 400ms for attempts 1 to 3.
        for (int attempt = 1; attempt <= 3; ++attempt)
            QCOMPARE(countContaining(entries(), QStringLiteral("\"delay\":%1,\"retryCount\":%2}")
                                                    .arg(100 << (attempt - 1))
                                                    .arg(attempt)),
                     1);
        QVERIFY(!supervisor->isRestartScheduled());
        // Once retries are exhausted, the shell holds no children and none are alive.
        QTRY_COMPARE(rig.services->childCount(), 0);
        QTRY_VERIFY(liveChildrenOf(QCoreApplication::applicationPid()).isEmpty());
        QCOMPARE(countContaining(entries(), QStringLiteral("sidecar process spawned")), 4);
    }

private:
    // What outlives an interface reload (the shell), plus an engine home of its own.
    struct RealRig
    {
        explicit RealRig(const QString &sidecarFolder = QStringLiteral(TAVRO_BIN_DIR))
            : services(std::make_unique<QtShellServices>(nullptr, QStringList{}))
        {
            services->setSidecarFolder(sidecarFolder);
            // Sets the variable for this whole test process, pointing it at this rig's own
            // temporary folder.
            qputenv("TAVRO_ENGINE_HOME", home.path().toUtf8());
        }
        // Ends the services in the destructor body, before any member is destroyed, so the home
        // folder and log still exist meanwhile.
        ~RealRig() { services.reset(); }

        std::unique_ptr<EngineSupervisor>
        makeSupervisor(EngineSupervisor::Options options = realOptions())
        {
            return std::make_unique<EngineSupervisor>(commands, *services, log, network, options);
        }
        // Counts the recorded "get_process_pid" commands, which shows whether a start spawned anew
        // or adopted.
        int pidQueries() const
        {
            return int(
                std::count_if(commands.calls.begin(), commands.calls.end(),
                              [](const auto &call) { return call.first == u"get_process_pid"; }));
        }

        QTemporaryDir home;
        EngineState engineState;
        RecordingShellCommands commands{engineState};
        KeyValueStore storage;
        DiagnosticsLog log{storage, &commands};
        QNetworkAccessManager network;
        std::unique_ptr<QtShellServices> services;
    };
#endif
};

// Creates the application and runs every test slot. The moc include is needed because the Q_OBJECT
// class lives in this .cpp file.
QTEST_MAIN(TestEngineSupervisor)
#include "tst_enginesupervisor.moc"
