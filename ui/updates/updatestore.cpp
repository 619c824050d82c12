/*
 * Holds the update state and runs checks against the shell's updater. Every change goes through
 * setState, which applies it and emits changed, so widgets redraw after each step. checkForUpdate
 * and refreshDebugInfo each refuse to overlap with themselves by testing a flag in the state, and
 * after each await they check that the store still exists. A delayed first check starts the
 * periodic one, and the checks and their timers do nothing while the gate is closed.
 */
#include "updatestore.h"

#include "asynctask.h"
#include "i18n.h"
#include "shellservices.h"
#include "taskabandoned.h"
#include "tavroerror.h"
#include "toastservice.h"

#include <QDateTime>
#include <QTimer>
#include <QtDebug>

UpdateStore::UpdateStore(bool gateOpen, ShellServices &services, ToastService &toasts, I18n &i18n,
                         DiagnosticsLog &log, HeaderSource headers, Options options,
                         QObject *parent)
    : QObject(parent), m_gateOpen(gateOpen), m_services(services), m_toasts(toasts), m_i18n(i18n),
      m_log(log), m_headers(std::move(headers)), m_options(std::move(options))
{}

UpdateStore::~UpdateStore() = default;

namespace {

// Not deleted at once: the timer may be the one whose signal is being delivered.
void dropTimer(QPointer<QTimer> &timer)
{
    if (timer) {
        timer->stop();
        timer->deleteLater();
    }
    timer = nullptr;
}

} // namespace

qint64 UpdateStore::now() const
{
    return m_options.now ? m_options.now() : QDateTime::currentMSecsSinceEpoch();
}

void UpdateStore::setState(const std::function<void(State &)> &change)
{
    change(m_state);
    Q_EMIT changed();
}

Updater *UpdateStore::updater() const
{
    return m_services.updater();
}

QCoro::Task<UpdateHeaders> UpdateStore::headers()
{
    // Without a header source only the stable track header is sent, with no token.
    if (!m_headers)
        co_return UpdateHeaders{{"x-tavro-update-track", "stable"}};
    co_return co_await m_headers();
}

void UpdateStore::clearAvailableUpdate()
{
    setState([](State &s) { s.availableUpdate.reset(); });
}

void UpdateStore::setAvailableUpdate(const QString &version)
{
    setState([&version](State &s) { s.availableUpdate = AvailableUpdate{version}; });
}

QCoro::Task<> UpdateStore::checkForUpdate(bool silent)
{
    // A closed gate or a check already running makes this a no-op, which keeps the timers and the
    // button from sending overlapping requests.
    if (!m_gateOpen || m_state.isChecking)
        co_return;
    QPointer<UpdateStore> self(this);
    setState([](State &s) { s.isChecking = true; });
    std::optional<UpdateRelease> found;
    QString failure;
    try {
        const UpdateHeaders sent = co_await headers();
        endIfGone(self);
        Updater *service = updater();
        if (!service)
            throw TavroError(QStringLiteral("No updater configured"));
        found = co_await service->check(sent);
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    endIfGone(self);
    if (!failure.isEmpty()) {
        qWarning().noquote() << "[UpdateStore] Update check failed:" << failure;
        if (!silent)
            m_toasts.error(m_i18n.t(QStringLiteral("settings.updateError")), failure);
        // On failure the known update and the last check time are kept; only isChecking is
        // cleared.
        setState([](State &s) { s.isChecking = false; });
        co_return;
    }
    const qint64 checkedAt = now();
    // A success replaces the known update, clearing it when nothing newer was found, and stamps
    // the time of the check.
    setState([&found, checkedAt](State &s) {
        s.availableUpdate = found ? std::optional(AvailableUpdate{found->version}) : std::nullopt;
        s.lastCheckedAt = checkedAt;
        s.isChecking = false;
    });
    // Only a manual check announces that the version is current; a found update shows up in the
    // version block, not as a toast.
    if (!found && !silent)
        m_toasts.success(m_i18n.t(QStringLiteral("settings.latestVersion")));
}

void UpdateStore::scheduleStartupCheck()
{
    if (!m_gateOpen)
        return;
    // Rescheduling first drops any pending startup timer, so only one delayed check waits.
    dropTimer(m_startupTimer);
    m_startupTimer = new QTimer(this);
    m_startupTimer->setSingleShot(true);
    // The first check runs after the delay (5 s by default), then hands over to the periodic timer
    // (every 4 hours by default).
    connect(m_startupTimer, &QTimer::timeout, this, [this] {
        qInfo().noquote() << "[UpdateStore] Startup update check (delayed)";
        runDetached(checkForUpdate(true), m_log, QStringLiteral("[UpdateStore] startup check"));
        startPeriodicCheck();
    });
    m_startupTimer->start(m_options.startupDelayMs);
}

void UpdateStore::startPeriodicCheck()
{
    if (!m_gateOpen)
        return;
    // A repeating timer; any previous one is dropped first so that periodic checks never double
    // up.
    dropTimer(m_periodicTimer);
    m_periodicTimer = new QTimer(this);
    connect(m_periodicTimer, &QTimer::timeout, this, [this] {
        qInfo().noquote() << "[UpdateStore] Periodic update check";
        runDetached(checkForUpdate(true), m_log, QStringLiteral("[UpdateStore] periodic check"));
    });
    m_periodicTimer->start(m_options.periodMs);
}

void UpdateStore::stopPeriodicCheck()
{
    dropTimer(m_startupTimer);
    dropTimer(m_periodicTimer);
}

QCoro::Task<> UpdateStore::refreshDebugInfo()
{
    // Ignored while a refresh is already running.
    if (m_state.isRefreshingDebug)
        co_return;
    QPointer<UpdateStore> self(this);
    setState([](State &s) { s.isRefreshingDebug = true; });
    const UpdateHeaders sent = co_await headers();
    endIfGone(self);
    UpdateDebugInfo info;
    // Without a network manager no request is made; the debug info records the feed URL, the time
    // and a "No network" error instead.
    if (m_options.network) {
        info = co_await fetchUpdateDebugInfo(*m_options.network, m_options.feedUrl, sent, now());
    } else {
        info.requestUrl = m_options.feedUrl.toString();
        info.fetchedAt = now();
        info.error = QStringLiteral("No network");
    }
    endIfGone(self);
    setState([&info](State &s) {
        s.debugInfo = info;
        s.isRefreshingDebug = false;
    });
}
