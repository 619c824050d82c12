#include "sidecarenginestarter.h"

#include "diagnosticslog.h"
#include "enginesupervisor.h"
#include "tavroerror.h"

#include <QDebug>
#include <QJsonObject>

SidecarEngineStarter::SidecarEngineStarter(EngineSupervisor &supervisor, DiagnosticsLog &log,
                                           ReadyCallback onReady, QObject *parent)
    : QObject(parent), m_supervisor(&supervisor), m_log(log), m_onReady(std::move(onReady))
{
    // Every engine the supervisor starts later (a restart after a crash, on another port) is
    // handed on too: the client must not keep calling the dead one until a reload.
    connect(&supervisor, &EngineSupervisor::engineStateChanged, this,
            [this](const EngineRunState &state) {
                if (!m_started || state.status != EngineRunState::Status::Ready || !state.port ||
                    state.port == m_handedPort || !m_supervisor)
                    return;
                const QString apiBase = m_supervisor->engineBaseUrl();
                hand(apiBase, *state.port);
                m_log.info(QStringLiteral("[App] engine restarted; api base configured"),
                           QJsonObject{{QStringLiteral("port"), *state.port},
                                       {QStringLiteral("apiBase"), apiBase}});
            });
}

void SidecarEngineStarter::hand(const QString &apiBase, quint16 port)
{
    m_handedPort = port;
    if (m_onReady)
        m_onReady(apiBase, port);
}

QCoro::Task<> SidecarEngineStarter::start()
{
    QPointer<SidecarEngineStarter> self(this);
    if (!m_supervisor)
        throw TavroError(QStringLiteral("The engine supervisor is gone"));
    const quint16 port = co_await m_supervisor->startEngine();
    // An interface reload may have destroyed us while the engine started; the next
    // interface adopts that engine.
    if (!self || !m_supervisor)
        throw TavroError(
            QStringLiteral("The engine start was abandoned: the interface was closed"));
    qInfo().noquote() << "[App] Engine started on port:" << port;
    const QString apiBase = m_supervisor->engineBaseUrl();
    m_started = true;
    hand(apiBase, port);
    m_log.info(QStringLiteral("[App] engine ready; api base configured"),
               QJsonObject{{QStringLiteral("port"), port}, {QStringLiteral("apiBase"), apiBase}});
}
