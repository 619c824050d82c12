/*
 * Builds the long-lived interface services in dependency order. It first settles the analytics
 * configuration, because the allowed network origins include its host, then picks the network
 * access point, then the services that use it. Most services are QObject children; the destructor
 * deletes them before the members.
 */
#include "appservices.h"

#include "buildsettings.h"
#include "diagnosticslog.h"
#include "i18n.h"
#include "networkaccess.h"
#include "router.h"
#include "settingsstore.h"
#include "shellservices.h"
#include "theme.h"
#include "titlestore.h"
#include "toastservice.h"

AppServices::AppServices(ShellContext shell, Options options, QObject *parent)
    : QObject(parent), m_shell(shell),
      m_diagnostics(std::make_unique<DiagnosticsLog>(shell.persistentStorage, &shell.commands))
{
    // Chosen first: both the allowed origins and Analytics depend on it.
    const Analytics::Config analytics =
        options.analytics ? *options.analytics : Analytics::Config::fromBuildAndEnvironment();
    // Precedence is the injected network, then the shell's, then a new NetworkAccess owned by this
    // object.
    if (options.network) {
        m_network = options.network;
    } else if (shell.network) {
        // The shell's, which the updater shares and which outlives this interface.
        for (const QUrl &origin : configuredOrigins(analytics))
            shell.network->allow(origin);
        m_network = shell.network;
    } else {
        m_network = new NetworkAccess(configuredOrigins(analytics), this);
    }
    // I18n comes before TitleStore, which takes it.
    m_i18n = new I18n(shell.persistentStorage, options.systemLanguage, this);
    m_theme = new Theme(shell.persistentStorage, options.systemColorScheme, this);
    m_toasts = new ToastService(this);
    m_router = new Router(this);
    // MediaFetch and Analytics take the network, so it must be chosen above.
    m_media = std::make_unique<MediaFetch>(*m_network);
    m_analytics = new Analytics(analytics, *m_network, &shell.persistentStorage,
                                shell.services.appVersion(), this);
    m_titleStore = new TitleStore(m_i18n, this);
    m_settingsStore = new SettingsStore(this);
}

AppServices::~AppServices()
{
    // The children (stores, services) go with QObject; the log last, as they may log.
    while (!children().isEmpty())
        delete children().constFirst();
}

QList<QUrl> AppServices::configuredOrigins(const Analytics::Config &analytics)
{
    // The analytics host is trimmed here as in Analytics, so both see the same origin.
    return {QUrl(BuildSettings::cloudUrl()), QUrl(analytics.host.trimmed()),
            QUrl(BuildSettings::releaseFeedUrl())};
}
