#include "sidecarenginestarter.h"

#include "diagnosticslog.h"
#include "enginesupervisor.h"
#include "tavroerror.h"

#include <QDebug>
#include <QJsonObject>

SidecarEngineStarter::SidecarEngineStarter(EngineSupervisor &supervisor, DiagnosticsLog &log,
                                           ReadyCallback onReady, QObject *parent)
    : QObject(parent), m_supervisor(&supervisor), m_log(log), m_onReady(std::move(onReady))
{}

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
    if (m_onReady)
        m_onReady(apiBase, port);
    m_log.info(QStringLiteral("[App] engine ready; api base configured"),
               QJsonObject{{QStringLiteral("port"), port}, {QStringLiteral("apiBase"), apiBase}});
}
