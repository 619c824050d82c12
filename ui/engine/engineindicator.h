#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QTimer>

class DiagnosticsLog;
class EngineBadge;
class EngineClient;

// Keeps the title bar's engine badge current: asks the engine's status when the badge
// appears and every 5 s while it exists. A child of the badge, so leaving the working pages
// (which removes the badge) stops the polling.
class EngineIndicator : public QObject
{
    Q_OBJECT
public:
    static constexpr int PollIntervalMs = 5000;

    EngineIndicator(EngineClient &client, DiagnosticsLog &log, EngineBadge *badge);

    // One status request and its outcome on the badge.
    QCoro::Task<> poll();

private:
    void pollDetached();

    EngineClient &m_client;
    DiagnosticsLog &m_log;
    EngineBadge *m_badge;
    QTimer m_timer;
    bool m_inFlight = false;
};
