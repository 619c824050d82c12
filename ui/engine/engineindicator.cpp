/*
 * Polls the engine's status once on the first turn of the event loop and then every
 * PollIntervalMs, and shows the result on the badge: Ready when the engine can serve, Loading when
 * it cannot yet, Offline with the error text when the request fails. Each poll runs detached
 * through runDetached. A flag skips a tick while the previous request is still out.
 */
#include "engineindicator.h"

#include "asynctask.h"
#include "enginebadge.h"
#include "engineclient.h"

#include <QPointer>

EngineIndicator::EngineIndicator(EngineClient &client, DiagnosticsLog &log, EngineBadge *badge)
    : QObject(badge), m_client(client), m_log(log), m_badge(badge)
{
    m_timer.setInterval(PollIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &EngineIndicator::pollDetached);
    m_timer.start();
    // The first answer as soon as the loop turns, not 5 s later.
    QTimer::singleShot(0, this, &EngineIndicator::pollDetached);
}

void EngineIndicator::pollDetached()
{
    runDetached(poll(), m_log, QStringLiteral("[EngineIndicator] poll"));
}

QCoro::Task<> EngineIndicator::poll()
{
    // A status request that hangs must not pile up behind itself.
    if (m_inFlight)
        co_return;
    QPointer<EngineIndicator> self(this);
    m_inFlight = true;
    try {
        const EngineStatus status = co_await m_client.getStatus();
        // The badge owns this indicator, and either may have been destroyed while the request was
        // out. In that case no member may be touched, and m_inFlight is left as it is.
        if (!self)
            co_return;
        m_badge->setStatus(status.canServe() ? EngineBadge::State::Ready
                                             : EngineBadge::State::Loading,
                           status.active_model);
    } catch (const std::exception &error) {
        if (!self)
            co_return;
        const QString message = QString::fromUtf8(error.what());
        m_badge->setStatus(EngineBadge::State::Offline, std::nullopt,
                           message.isEmpty() ? QStringLiteral("Connection failed") : message);
    }
    m_inFlight = false;
}
