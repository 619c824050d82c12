#pragma once

#include "shellcontext.h"

#include <QList>
#include <QObject>
#include <QUrl>
#include <memory>
#include <optional>

#include "analytics.h"
#include "mediafetch.h"

class DiagnosticsLog;
class I18n;
class KeyValueStore;
class QNetworkAccessManager;
class Router;
class SettingsStore;
class ShellCommands;
class ShellServices;
class SystemColorScheme;
class Theme;
class TitleStore;
class ToastService;

// The long-lived services every layer of the interface may use: the shell's seams, the
// diagnostics log, I18n, Theme, toasts, the router, analytics, the network access point and
// the frame's own stores. Built once, at construction; torn down with an interface reload.
class AppServices : public QObject
{
    Q_OBJECT
public:
    // Test seams; anything left empty gets the production default.
    struct Options
    {
        QString systemLanguage;                         // empty: QLocale's
        SystemColorScheme *systemColorScheme = nullptr; // not owned; null: the platform's
        std::optional<Analytics::Config> analytics;     // empty: the build's and environment's
        QNetworkAccessManager *network = nullptr;       // not owned; null: NetworkAccess
    };

    AppServices(ShellContext shell, Options options, QObject *parent = nullptr);
    ~AppServices() override;

    // The origins the network access point lets through besides loopback: the cloud
    // service's, the analytics host's and the release feed's, as configured.
    static QList<QUrl> configuredOrigins(const Analytics::Config &analytics);

    ShellContext &shell() { return m_shell; }
    ShellCommands &commands() { return m_shell.commands; }
    ShellServices &services() { return m_shell.services; }
    KeyValueStore &persistentStorage() { return m_shell.persistentStorage; }
    KeyValueStore &sessionStorage() { return m_shell.sessionStorage; }

    DiagnosticsLog &diagnostics() { return *m_diagnostics; }
    QNetworkAccessManager &network() { return *m_network; }
    // What widgets and players fetch their pictures and clips through.
    MediaFetch &media() { return *m_media; }
    I18n &i18n() { return *m_i18n; }
    Theme &theme() { return *m_theme; }
    ToastService &toasts() { return *m_toasts; }
    Router &router() { return *m_router; }
    Analytics &analytics() { return *m_analytics; }
    TitleStore &titleStore() { return *m_titleStore; }
    SettingsStore &settingsStore() { return *m_settingsStore; }

private:
    ShellContext m_shell;
    std::unique_ptr<DiagnosticsLog> m_diagnostics;
    QNetworkAccessManager *m_network = nullptr;
    std::unique_ptr<MediaFetch> m_media;
    I18n *m_i18n = nullptr;
    Theme *m_theme = nullptr;
    ToastService *m_toasts = nullptr;
    Router *m_router = nullptr;
    Analytics *m_analytics = nullptr;
    TitleStore *m_titleStore = nullptr;
    SettingsStore *m_settingsStore = nullptr;
};
