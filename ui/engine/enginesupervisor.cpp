/*
 * Starts the engine and keeps it running. A start first tries to adopt the port the shell kept, if
 * an engine answers there. Otherwise it spawns the sidecar with port 0 and waits for a ready line
 * on its stdout that names the port. Every state change goes through update, which notifies
 * listeners and settles each pending Waiter with the port or the error; callers who start while a
 * start is under way join as waiters instead of spawning again. A nonzero exit, or an adopted
 * engine that misses two probes in a row, schedules a restart after a doubling delay, up to
 * maxRestarts. Coroutines guard themselves with QPointer because the supervisor can be destroyed
 * mid-await; their waiters then end as abandoned.
 */
#include "enginesupervisor.h"

#include "asynctask.h"
#include "childprocess.h"
#include "diagnosticslog.h"
#include "httpexchange.h"
#include "shellcommands.h"
#include "shellpolicy.h"
#include "shellservices.h"
#include "taskabandoned.h"
#include "tavroerror.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <QCoro/QCoroSignal>

#include <cmath>
#include <utility>

using namespace std::chrono_literals;

namespace {

// Text after this marker, up to a repeat of it if there is one, is parsed as the ready event's
// JSON; text before it is ignored.
const QString ReadyMarker = QStringLiteral("EVENT:READY::");

// The one signal a waiting start listens to. It belongs to the waiting coroutine, not to
// the supervisor, so the wait still ends (by the signal or its time-out) when an interface
// reload destroys the supervisor halfway through a start.
class StartSettled : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    void settled();
};

QString abandonedMessage()
{
    return QStringLiteral("The engine start was abandoned: the interface was closed");
}

} // namespace

QString EngineRunState::statusName(Status status)
{
    switch (status) {
    case Status::Stopped:
        return QStringLiteral("stopped");
    case Status::Starting:
        return QStringLiteral("starting");
    case Status::Ready:
        return QStringLiteral("ready");
    case Status::Error:
        return QStringLiteral("error");
    }
    return {};
}

// One caller waiting for a start to end. update sets either port or error and removes the waiter
// from m_waiters; the destructor sets gone. So a waiter is settled at most once. It is shared so
// that the waiting coroutine keeps it, and its signal, alive after the supervisor has let go of
// it.
struct EngineSupervisor::Waiter
{
    StartSettled signal;
    std::optional<quint16> port;
    std::optional<QString> error;
    bool gone = false;

    bool isSettled() const { return port || error || gone; }
};

// Output of one spawned process; a line may arrive in pieces.
struct EngineSupervisor::OutputBuffers
{
    // Each holds the text after the last newline until later output completes the line.
    QString out;
    QString err;
};

EngineSupervisor::EngineSupervisor(ShellCommands &commands, ShellServices &services,
                                   DiagnosticsLog &log, QNetworkAccessManager &network,
                                   Options options, QObject *parent)
    : QObject(parent), m_commands(commands), m_services(services), m_log(log), m_network(network),
      m_options(options)
{
    // Probes an adopted engine, which has no child process to report its exit. m_watching drops a
    // tick while the previous probe is still out.
    m_watch = new QTimer(this);
    m_watch->setInterval(m_options.watchInterval);
    connect(m_watch, &QTimer::timeout, this, [this] {
        if (!m_watching)
            runDetached(watchAdopted(), m_log, QStringLiteral("[Engine] adopted engine watch"));
    });
    // Single-shot, so one exit schedules one restart. The delay is set per start in
    // scheduleRestart.
    m_restartTimer = new QTimer(this);
    m_restartTimer->setSingleShot(true);
    m_restartTimer->setTimerType(Qt::PreciseTimer);
    connect(m_restartTimer, &QTimer::timeout, this,
            [this] { runDetached(autoRestart(), m_log, QStringLiteral("[Engine] auto-restart")); });
}

EngineSupervisor::EngineSupervisor(ShellCommands &commands, ShellServices &services,
                                   DiagnosticsLog &log, QNetworkAccessManager &network,
                                   QObject *parent)
    : EngineSupervisor(commands, services, log, network, Options{}, parent)
{}

EngineSupervisor::~EngineSupervisor()
{
    // Without this, waiting starts would sit until their time-out; settling them as gone makes
    // them throw the abandoned message at once.
    for (const std::shared_ptr<Waiter> &waiter : std::exchange(m_waiters, {})) {
        waiter->gone = true;
        Q_EMIT waiter->signal.settled();
    }
}

QMetaObject::Connection
EngineSupervisor::onEngineStateChange(QObject *context,
                                      std::function<void(const EngineRunState &)> listener)
{
    // The listener hears the current state immediately, then every later change for as long as
    // context lives.
    listener(m_state);
    return connect(this, &EngineSupervisor::engineStateChanged, context, std::move(listener));
}

bool EngineSupervisor::isRestartScheduled() const
{
    return m_restartTimer->isActive();
}

QString EngineSupervisor::engineBaseUrl() const
{
    // When no port is known the URL falls back to port 8080.
    return QStringLiteral("http://127.0.0.1:%1").arg(m_state.port.value_or(8080));
}

void EngineSupervisor::update(const std::function<void(EngineRunState &)> &edit)
{
    // The edit works on a copy, so listeners only ever see whole states. A listener may destroy
    // the supervisor during the emit, hence the guard before waiters are touched.
    EngineRunState next = m_state;
    edit(next);
    m_state = next;
    QPointer<EngineSupervisor> self(this);
    Q_EMIT engineStateChanged(next);
    if (!self)
        return;
    // Only Ready with a port, or Error, settles waiters; Starting and Stopped leave them waiting.
    const bool ready = next.status == EngineRunState::Status::Ready && next.port;
    if (!ready && next.status != EngineRunState::Status::Error)
        return;
    // Each waiter keeps the outcome as it was now: by the time its coroutine resumes the
    // engine may already have moved on.
    for (const std::shared_ptr<Waiter> &waiter : std::exchange(m_waiters, {})) {
        if (ready)
            waiter->port = *next.port;
        else
            waiter->error = next.error;
        Q_EMIT waiter->signal.settled();
    }
}

QCoro::Task<quint16> EngineSupervisor::startEngine()
{
    using Status = EngineRunState::Status;
    QPointer<EngineSupervisor> self(this);
    // Already ready: the port is returned without a probe or a spawn.
    if (m_state.status == Status::Ready && m_state.port) {
        qInfo().noquote() << "[Engine] Already running on port" << *m_state.port;
        co_return *m_state.port;
    }
    // The check of a stored port counts as starting: a second caller must not spawn while
    // the first still probes.
    if (m_adopting || m_state.status == Status::Starting) {
        qInfo().noquote() << "[Engine] Already starting...";
        // A joining caller is not the owner, so its own time-out does not put the engine in Error.
        auto waiter = std::make_shared<Waiter>();
        m_waiters << waiter;
        co_return co_await awaitOutcome(waiter, false);
    }

    // Set before the first await, so a caller arriving during the probe joins as a waiter instead
    // of starting a second probe.
    m_adopting = true;
    const std::optional<quint16> adopted = co_await adoptStoredPort();
    if (!self)
        throw TavroError(abandonedMessage());
    m_adopting = false;
    // The Ready update also settles callers who joined during the probe. The watch starts because
    // no process will report this engine's exit.
    if (adopted) {
        update([&](EngineRunState &state) {
            state.port = *adopted;
            state.status = Status::Ready;
        });
        m_unanswered = 0;
        m_watch->start();
        co_return *adopted;
    }

    // Clears any error left by an earlier start.
    update([](EngineRunState &state) {
        state.status = Status::Starting;
        state.error.clear();
    });
    m_log.info(QStringLiteral("[Engine] starting bundled sidecar"));
    try {
        // spawn throws when the shell cannot report the parent PID. The Error update then also
        // settles callers who joined during the port check, and the caller gets the exception.
        spawn();
    } catch (const std::exception &error) {
        const QString message = QString::fromUtf8(error.what());
        m_log.error(QStringLiteral("[Engine] start failed"), message);
        update([&](EngineRunState &state) {
            state.status = Status::Error;
            state.error = message;
        });
        throw;
    }

    // Output is delivered through the event loop, but a ready line may still have come
    // before this point.
    if (m_state.status == Status::Ready && m_state.port)
        co_return *m_state.port;
    auto waiter = std::make_shared<Waiter>();
    m_waiters << waiter;
    co_return co_await awaitOutcome(waiter, true);
}

QCoro::Task<std::optional<quint16>> EngineSupervisor::adoptStoredPort()
{
    QPointer<EngineSupervisor> self(this);
    // If the shell cannot report the stored port, the start goes on to spawn.
    const ShellCommands::Result stored = m_commands.invoke(QStringLiteral("get_engine_port"));
    if (!stored.ok) {
        qWarning().noquote() << "[Engine] Failed to check existing port:" << stored.error;
        co_return std::nullopt;
    }
    // A value that is not a number reads as 0 and is rejected below, as is, for example, 70000.
    const int port = stored.value.toInt(0);
    // After an exit of our own engine the stored port is that engine's.
    if (port <= 0 || port > 65535 || m_exitSeen)
        co_return std::nullopt;
    // The shell keeps the port of an engine that exited in an earlier life of the interface,
    // so the port is believed only when an engine answers on it.
    const bool answers = co_await engineAnswers(quint16(port));
    if (!self)
        co_return std::nullopt;
    if (!answers) {
        qWarning().noquote() << "[Engine] Stored port" << port
                             << "does not answer; starting a new engine";
        m_log.warn(QStringLiteral("[Engine] stored port does not answer; spawning a new engine"),
                   QJsonObject{{QStringLiteral("port"), port}});
        co_return std::nullopt;
    }
    qInfo().noquote() << "[Engine] Found existing engine in shell state on port" << port;
    co_return quint16(port);
}

QCoro::Task<bool> EngineSupervisor::engineAnswers(quint16 port)
{
    // Each probe waits at most probeTimeout.
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/status").arg(port));
    const HttpAnswer answer = co_await exchange(
        m_network,
        HttpCall{
            "GET", QNetworkRequest(url), std::nullopt, {}, int(m_options.probeTimeout.count())});
    // A time-out or a failed connection counts as not answering, just like any status other than
    // 200.
    if (answer.status != 200)
        co_return false;
    // Another program may have taken the port since: only the engine's status counts.
    const QJsonObject status = answer.json();
    co_return status.value(u"status").isString();
}

void EngineSupervisor::spawn()
{
    // A launcher whose start timed out is still ours (a late ready line would still make it
    // the engine); a new start ends it, so two engines never run for one interface.
    if (ChildProcess *stale = m_state.child) {
        // Disconnecting before the kill keeps the stale launcher's closed signal from reaching
        // onProcessClosed, where a nonzero code would mark an exit and schedule a restart.
        disconnect(stale, nullptr, this, nullptr);
        stale->kill();
        m_log.warn(QStringLiteral("[Engine] ending the launcher of a start that timed out"));
        update([](EngineRunState &state) { state.child = nullptr; });
    }
    const ShellCommands::Result pid = m_commands.invoke(QStringLiteral("get_process_pid"));
    // The start fails when the shell cannot report its own process id.
    if (!pid.ok)
        throw TavroError(pid.error);
    const qint64 parentPid = pid.value.toInteger();
    qInfo().noquote() << "[Engine] Parent PID:" << parentPid;
    m_log.info(QStringLiteral("[Engine] spawning sidecar"),
               QJsonObject{{QStringLiteral("parentPid"), parentPid}});

    // With port 0 the port in use is learned only from the ready line.
    const QStringList arguments = {QStringLiteral("--port"), QStringLiteral("0"),
                                   QStringLiteral("--parent-pid"), QString::number(parentPid)};
    ChildProcess *child = m_services.spawnSidecar(ShellPolicy::SidecarProgram, arguments);
    // The two output lambdas share these buffers, and the connections keep them alive.
    auto buffers = std::make_shared<OutputBuffers>();
    connect(child, &ChildProcess::stdoutLine, this,
            [this, buffers](const QString &text) { onStdout(*buffers, text); });
    connect(child, &ChildProcess::stderrLine, this,
            [this, buffers](const QString &text) { onStderr(*buffers, text); });
    connect(child, &ChildProcess::errorOccurred, this, &EngineSupervisor::onProcessError);
    connect(child, &ChildProcess::closed, this, &EngineSupervisor::onProcessClosed);
    m_log.info(QStringLiteral("[Engine] sidecar process spawned"),
               QJsonObject{{QStringLiteral("pid"), child->pid()}});
    // Recording the child tells the next spawn that there is a launcher to end, and tells
    // watchAdopted to stop.
    update([child](EngineRunState &state) { state.child = child; });
}

QCoro::Task<quint16> EngineSupervisor::awaitOutcome(std::shared_ptr<Waiter> waiter, bool owner)
{
    QPointer<EngineSupervisor> self(this);
    // The bound runs from entry into the wait. With a 30 s bound and a settle after 10 s, the wait
    // ends at 10 s; with no settle it ends at 30 s.
    const auto deadline = std::chrono::steady_clock::now() + m_options.startTimeout;
    const QString timeout = timeoutMessage();
    while (!waiter->isSettled()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms)
            break;
        // Each wait is capped by the time left. A wake without a settle loops and re-checks the
        // time.
        co_await qCoro(&waiter->signal, &StartSettled::settled, left);
    }
    // The outcomes are checked in this order: port, then error, then abandonment. Only a wait that
    // timed out gets past them.
    if (waiter->port)
        co_return *waiter->port;
    if (waiter->error)
        throw TavroError(*waiter->error);
    if (waiter->gone || !self)
        throw TavroError(abandonedMessage());
    // A waiter that timed out was never settled, so it is still in the list and must take itself
    // out.
    m_waiters.removeAll(waiter);
    // Only the start that spawned ends the start for everyone; a caller who joined later
    // gives up alone (its own bound only matters if the spawning start never settles).
    if (owner) {
        m_log.error(QStringLiteral("[Engine] ") + timeout);
        update([&](EngineRunState &state) {
            state.status = EngineRunState::Status::Error;
            state.error = timeout;
        });
    }
    throw TavroError(timeout);
}

QString EngineSupervisor::timeoutMessage() const
{
    // The bound is given in seconds: 30000 ms reads "(30s)" and 1500 ms reads "(1.5s)".
    return QStringLiteral("Engine startup timeout (%1s)")
        .arg(QString::number(double(m_options.startTimeout.count()) / 1000.0));
}

namespace {

// Cuts complete lines off the front of the buffer, trimmed; blank lines are dropped.
QStringList takeLines(QString &buffer, const QString &text)
{
    // Feeding "a\nb" returns ["a"] and keeps "b"; then feeding "c\r\n" returns ["bc"], with
    // trimmed removing the carriage return.
    buffer += text;
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype nl = buffer.indexOf(u'\n'); nl >= 0; nl = buffer.indexOf(u'\n', start)) {
        const QString line = buffer.mid(start, nl - start).trimmed();
        start = nl + 1;
        if (!line.isEmpty())
            lines << line;
    }
    buffer.remove(0, start);
    return lines;
}

} // namespace

void EngineSupervisor::onStdout(OutputBuffers &buffers, const QString &text)
{
    const QStringList lines = takeLines(buffers.out, text);
    // onReadyLine calls update, whose listeners may destroy the supervisor, and with it these
    // buffers.
    QPointer<EngineSupervisor> self(this);
    for (const QString &line : lines) {
        qInfo().noquote() << "[Engine stdout]" << line;
        // Status lines and everything else are only for the console.
        if (line.contains(ReadyMarker))
            onReadyLine(line);
        if (!self)
            return;
    }
}

void EngineSupervisor::onStderr(OutputBuffers &buffers, const QString &text)
{
    for (const QString &line : takeLines(buffers.err, text)) {
        qInfo().noquote() << "[Engine stderr]" << line;
        const QString lower = line.toLower();
        // Lines containing "error" or "traceback", in any case, also go to the diagnostics log as
        // errors.
        if (lower.contains(u"error") || lower.contains(u"traceback"))
            m_log.error(QStringLiteral("[Engine] stderr"), line);
    }
}

void EngineSupervisor::onReadyLine(const QString &line)
{
    // For "EVENT:READY::{\"port\":5123}", the JSON is {"port":5123}.
    QString json = line.mid(line.indexOf(ReadyMarker) + ReadyMarker.size());
    if (const qsizetype second = json.indexOf(ReadyMarker); second >= 0)
        json.truncate(second);
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        qCritical().noquote() << "[Engine] Failed to parse ready event:" << parseError.errorString()
                              << "Line:" << line;
        m_log.warn(QStringLiteral("[Engine] failed to parse ready event"),
                   QJsonObject{{QStringLiteral("line"), line},
                               {QStringLiteral("error"), parseError.errorString()}});
        return;
    }
    const QJsonValue value = document.object().value(u"port");
    const double number = value.toDouble(0);
    // A port that is missing, fractional, below 1 or above 65535 is ignored without a log entry.
    // The start then keeps waiting until its time-out.
    if (!value.isDouble() || number != std::floor(number) || number < 1 || number > 65535)
        return;
    const auto port = quint16(number);
    qInfo().noquote() << "[Engine] Ready on port" << port;
    m_log.info(QStringLiteral("[Engine] ready event received"),
               QJsonObject{{QStringLiteral("port"), port}});
    // A fresh ready line makes the stored port trustworthy again for a later adoption check.
    m_exitSeen = false;
    QPointer<EngineSupervisor> self(this);
    update([port](EngineRunState &state) {
        state.port = port;
        state.status = EngineRunState::Status::Ready;
    });
    if (!self)
        return;
    // Saving the port in the shell lets a later life of the interface adopt this engine through
    // get_engine_port.
    const ShellCommands::Result stored = m_commands.invoke(
        QStringLiteral("set_engine_port"), QJsonObject{{QStringLiteral("port"), port}});
    if (!stored.ok)
        qCritical().noquote() << "[Engine] Failed to sink state:" << stored.error;
}

void EngineSupervisor::onProcessError(const QString &message)
{
    qCritical().noquote() << "[Engine] Process error:" << message;
    m_log.error(QStringLiteral("[Engine] process error"), message);
    // The Error update hands this message to every waiting start.
    update([&](EngineRunState &state) {
        state.status = EngineRunState::Status::Error;
        state.error = message;
        state.child = nullptr;
    });
}

void EngineSupervisor::onProcessClosed(int code)
{
    qInfo().noquote() << "[Engine] Process exited with code:" << code;
    m_log.logDiagnostic(code == 0 ? DiagnosticsLog::Level::Info : DiagnosticsLog::Level::Error,
                        QStringLiteral("[Engine] process closed"),
                        QJsonObject{{QStringLiteral("code"), code}});
    // From now on adoptStoredPort ignores the stored port, which names the engine that exited.
    m_exitSeen = true;
    QPointer<EngineSupervisor> self(this);
    update([](EngineRunState &state) {
        state.status = EngineRunState::Status::Stopped;
        state.port.reset();
        state.child = nullptr;
    });
    // A clean exit (code 0) is not restarted.
    if (!self || code == 0)
        return;
    scheduleRestart(code);
}

void EngineSupervisor::scheduleRestart(int code)
{
    // Once m_restarts reaches maxRestarts, the exit is only logged.
    if (m_restarts >= m_options.maxRestarts) {
        qCritical().noquote() << "[Engine] Custom backend crashed and max retries reached.";
        m_log.error(QStringLiteral("[Engine] max retries reached"),
                    QJsonObject{{QStringLiteral("code"), code}});
        return;
    }
    ++m_restarts;
    // The delay doubles with each attempt: with a restartDelay of 1000 ms, attempts 1, 2 and 3
    // wait 1000, 2000 and 4000 ms.
    const std::chrono::milliseconds delay = m_options.restartDelay * (1 << (m_restarts - 1));
    qWarning().noquote() << QStringLiteral("[Engine] Unexpected exit. Restarting in %1ms "
                                           "(Attempt %2/%3)...")
                                .arg(delay.count())
                                .arg(m_restarts)
                                .arg(m_options.maxRestarts);
    m_log.warn(QStringLiteral("[Engine] unexpected exit; scheduling restart"),
               QJsonObject{{QStringLiteral("code"), code},
                           {QStringLiteral("retryCount"), m_restarts},
                           {QStringLiteral("delay"), qint64(delay.count())}});
    m_restartTimer->start(delay);
}

QCoro::Task<> EngineSupervisor::watchAdopted()
{
    using Status = EngineRunState::Status;
    QPointer<EngineSupervisor> self(this);
    // The watch applies only to an adopted, ready engine. A spawned child reports its own exit
    // through closed.
    if (m_state.child || m_state.status != Status::Ready || !m_state.port) {
        m_watch->stop();
        co_return;
    }
    const quint16 port = *m_state.port;
    m_watching = true;
    const bool answers = co_await engineAnswers(port);
    if (!self)
        co_return;
    m_watching = false;
    // Only the engine watched then: a restart may have replaced it meanwhile.
    if (m_state.child || m_state.status != Status::Ready || m_state.port != port)
        co_return;
    // One missed probe is tolerated; two in a row mean the engine is gone.
    m_unanswered = answers ? 0 : m_unanswered + 1;
    if (m_unanswered < 2)
        co_return;
    m_watch->stop();
    qWarning().noquote() << "[Engine] Adopted engine on port" << port << "stopped answering";
    m_log.error(QStringLiteral("[Engine] adopted engine stopped answering"),
                QJsonObject{{QStringLiteral("port"), port}});
    // Its port now names a dead engine, like the port of an exited child.
    m_exitSeen = true;
    update([](EngineRunState &state) {
        state.status = Status::Stopped;
        state.port.reset();
    });
    // The code -1 marks, in the log, the loss of an adopted engine, which has no exit code.
    if (self)
        scheduleRestart(-1);
}

QCoro::Task<> EngineSupervisor::autoRestart()
{
    QPointer<EngineSupervisor> self(this);
    try {
        // m_exitSeen was set before the restart was scheduled, so this start skips the stored port
        // and spawns a new sidecar.
        co_await startEngine();
    } catch (const std::exception &error) {
        if (!self)
            co_return;
        qCritical().noquote() << "[Engine] Auto-restart failed:" << error.what();
        // A failed restart is only logged; scheduleRestart runs again only on a later nonzero exit
        // or a lost adopted engine.
        m_log.error(QStringLiteral("[Engine] auto-restart failed"),
                    QString::fromUtf8(error.what()));
    }
}

#include "enginesupervisor.moc"
