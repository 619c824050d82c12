#pragma once

#include "updatedebuginfo.h"
#include "updater.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

class DiagnosticsLog;
class I18n;
class QNetworkAccessManager;
class QTimer;
class ShellServices;
class ToastService;

// The update checker: whether a newer release is known, the start-up and periodic checks.
// The shell's updater answers whether a release is newer; this store only asks and shows.
// Nothing runs while the gate is closed.
class UpdateStore : public QObject
{
    Q_OBJECT
public:
    struct AvailableUpdate
    {
        QString version;
        bool operator==(const AvailableUpdate &) const = default;
    };
    struct State
    {
        std::optional<AvailableUpdate> availableUpdate;
        bool isChecking = false;
        std::optional<qint64> lastCheckedAt; // milliseconds since the epoch
        // The beta debug panel's last look at the feed.
        std::optional<UpdateDebugInfo> debugInfo;
        bool isRefreshingDebug = false;
    };
    // Builds the track and session headers sent with every check and download.
    using HeaderSource = std::function<QCoro::Task<UpdateHeaders>()>;
    struct Options
    {
        int startupDelayMs = 5000;
        int periodMs = 4 * 60 * 60 * 1000;
        std::function<qint64()> now; // null: the clock
        // For the debug panel's direct look at the feed; without them it records an error.
        QNetworkAccessManager *network = nullptr;
        QUrl feedUrl;
    };

    UpdateStore(bool gateOpen, ShellServices &services, ToastService &toasts, I18n &i18n,
                DiagnosticsLog &log, HeaderSource headers, Options options,
                QObject *parent = nullptr);
    ~UpdateStore() override;

    const State &state() const { return m_state; }
    bool isGateOpen() const { return m_gateOpen; }

    // One check; a silent one shows nothing, a manual one says how it went. Never throws.
    QCoro::Task<> checkForUpdate(bool silent = true);
    void scheduleStartupCheck();
    void startPeriodicCheck();
    void stopPeriodicCheck();

    // Fetches the feed directly with the update headers, for the beta debug panel.
    QCoro::Task<> refreshDebugInfo();
    QUrl feedUrl() const { return m_options.feedUrl; }

    // The headers for a check or download, built afresh.
    QCoro::Task<UpdateHeaders> headers();
    // The shell's updater; null where the shell has none.
    Updater *updater() const;
    // A re-check found nothing: the known update is forgotten.
    void clearAvailableUpdate();
    void setAvailableUpdate(const QString &version);

Q_SIGNALS:
    void changed();

private:
    void setState(const std::function<void(State &)> &change);
    qint64 now() const;

    bool m_gateOpen;
    ShellServices &m_services;
    ToastService &m_toasts;
    I18n &m_i18n;
    DiagnosticsLog &m_log;
    HeaderSource m_headers;
    Options m_options;
    State m_state;
    QPointer<QTimer> m_startupTimer;
    QPointer<QTimer> m_periodicTimer;
};
