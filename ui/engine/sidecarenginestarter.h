#pragma once

#include "enginestarter.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class DiagnosticsLog;
class EngineSupervisor;

// The start-up routine's engine steps inside the desktop shell: start (or adopt) the engine
// through the supervisor, then hand its address to whoever configures the HTTP client.
class SidecarEngineStarter : public QObject, public EngineStarter
{
    Q_OBJECT
public:
    using ReadyCallback = std::function<void(const QString &baseUrl, quint16 port)>;

    // The supervisor and the log must outlive the starter; onReady points the HTTP client
    // at baseUrl.
    SidecarEngineStarter(EngineSupervisor &supervisor, DiagnosticsLog &log, ReadyCallback onReady,
                         QObject *parent = nullptr);

    bool usesSidecar() const override { return true; }
    QCoro::Task<> start() override;

private:
    void hand(const QString &apiBase, quint16 port);

    QPointer<EngineSupervisor> m_supervisor;
    DiagnosticsLog &m_log;
    ReadyCallback m_onReady;
    bool m_started = false;
    std::optional<quint16> m_handedPort;
};
