#pragma once

#include "childprocess.h"

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class DiagnosticsLog;
class QNetworkAccessManager;
class ShellCommands;
class ShellServices;
class QTimer;

// What the supervisor knows of the engine. Replaced as a whole on every change.
struct EngineRunState
{
    enum class Status { Stopped, Starting, Ready, Error };

    std::optional<quint16> port;
    // The launcher this interface spawned; null for an adopted engine.
    QPointer<ChildProcess> child;
    Status status = Status::Stopped;
    // The reason of the last failure; empty while none (cleared when a start begins).
    QString error;

    // "stopped", "starting", "ready" or "error".
    static QString statusName(Status status);
};

// Starts the voice engine through the launcher sidecar, or adopts the one an earlier life
// of the interface started, learns its port from the ready line, and restarts it after a
// crash. Everything runs on the interface's event loop.
class EngineSupervisor : public QObject
{
    Q_OBJECT
public:
    struct Options
    {
        // How long a spawned engine has to print its ready line.
        std::chrono::milliseconds startTimeout{60000};
        // Restart n waits restartDelay * 2^(n-1).
        std::chrono::milliseconds restartDelay{1000};
        int maxRestarts = 3;
        // How long a stored port's engine has to answer GET /status before it counts as gone.
        std::chrono::milliseconds probeTimeout{3000};
        // An adopted engine is no child of ours, so no exit tells when it dies: its /status
        // is asked this often, and two unanswered asks in a row count as its exit.
        std::chrono::milliseconds watchInterval{5000};
    };

    // Every reference must outlive the supervisor.
    EngineSupervisor(ShellCommands &commands, ShellServices &services, DiagnosticsLog &log,
                     QNetworkAccessManager &network, Options options, QObject *parent = nullptr);
    EngineSupervisor(ShellCommands &commands, ShellServices &services, DiagnosticsLog &log,
                     QNetworkAccessManager &network, QObject *parent = nullptr);
    ~EngineSupervisor() override;

    // Starts or adopts the engine and answers its port; throws TavroError when the start
    // fails or times out. Concurrent calls share one start.
    QCoro::Task<quint16> startEngine();
    EngineRunState getEngineState() const { return m_state; }
    // Calls the listener at once with the current state and then after every change, until
    // the returned connection is disconnected or the context is destroyed.
    QMetaObject::Connection
    onEngineStateChange(QObject *context, std::function<void(const EngineRunState &)> listener);
    // "http://127.0.0.1:<port>", or port 8080 while no port is known.
    QString engineBaseUrl() const;
    // A restart after an unexpected exit waits for its back-off. Without one, nothing starts
    // an engine again but a caller.
    bool isRestartScheduled() const;

Q_SIGNALS:
    void engineStateChanged(const EngineRunState &state);

private:
    struct Waiter;
    struct OutputBuffers;

    // Replaces the state with an edited copy, tells the listeners, then settles the waiting
    // starts when the engine became ready or failed.
    void update(const std::function<void(EngineRunState &)> &edit);
    QCoro::Task<std::optional<quint16>> adoptStoredPort();
    QCoro::Task<bool> engineAnswers(quint16 port);
    // Spawns the launcher; throws what the pid query or the spawn threw.
    void spawn();
    QCoro::Task<quint16> awaitOutcome(std::shared_ptr<Waiter> waiter, bool owner);
    void onStdout(OutputBuffers &buffers, const QString &text);
    void onStderr(OutputBuffers &buffers, const QString &text);
    void onReadyLine(const QString &line);
    void onProcessError(const QString &message);
    void onProcessClosed(int code);
    QCoro::Task<> autoRestart();
    // After an unexpected exit: the next start, after the back-off, unless restarts ran out.
    void scheduleRestart(int code);
    QCoro::Task<> watchAdopted();
    QString timeoutMessage() const;

    ShellCommands &m_commands;
    ShellServices &m_services;
    DiagnosticsLog &m_log;
    QNetworkAccessManager &m_network;
    const Options m_options;

    EngineRunState m_state;
    // Callers waiting for the start in progress to end.
    QList<std::shared_ptr<Waiter>> m_waiters;
    // While the stored port is being checked (the status is still "stopped").
    bool m_adopting = false;
    int m_restarts = 0;
    // Set when an engine of this interface has exited: the shell's stored port then names
    // that engine, until a new ready line replaces it.
    bool m_exitSeen = false;
    QTimer *m_watch = nullptr;
    QTimer *m_restartTimer = nullptr;
    bool m_watching = false; // a probe of the adopted engine is under way
    int m_unanswered = 0;
};
