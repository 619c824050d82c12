#pragma once

#include <QObject>
#include <memory>

#include "shellcontext.h"

class Analytics;
class DiagnosticsLog;
class EngineConfigClient;
class EngineStarter;
class I18n;
class KeyValueStore;
class ModelStoreView;
class Router;
class SettingsStore;
class ShellCommands;
class ShellServices;
class SystemColorScheme;
class Theme;
class TitleStore;
class ToastService;

// The composition root of the interface layer: builds the long-lived objects once and
// hands them out by reference. Everything here dies with an interface reload; what must
// survive lives in ShellContext.
class AppContext : public QObject
{
    Q_OBJECT
public:
    // Test seams; anything left empty gets the production default.
    struct Options
    {
        QString systemLanguage;                         // empty: QLocale's
        SystemColorScheme *systemColorScheme = nullptr; // not owned; null: the platform's
        bool analyticsFromEnvironment = true;           // false: analytics off (tests)
    };

    explicit AppContext(ShellContext shell, QObject *parent = nullptr);
    AppContext(ShellContext shell, Options options, QObject *parent = nullptr);
    ~AppContext() override;

    ShellContext &shell() { return m_shell; }
    ShellCommands &commands() { return m_shell.commands; }
    ShellServices &services() { return m_shell.services; }
    KeyValueStore &persistentStorage() { return m_shell.persistentStorage; }
    KeyValueStore &sessionStorage() { return m_shell.sessionStorage; }

    DiagnosticsLog &diagnostics() { return *m_diagnostics; }
    I18n &i18n() { return *m_i18n; }
    Theme &theme() { return *m_theme; }
    ToastService &toasts() { return *m_toasts; }
    Router &router() { return *m_router; }
    Analytics &analytics() { return *m_analytics; }
    TitleStore &titleStore() { return *m_titleStore; }
    SettingsStore &settingsStore() { return *m_settingsStore; }
    ModelStoreView &modelStore() { return *m_modelStore; }

    // Null until the engine client exists; the General tab then shows no engine settings.
    EngineConfigClient *engineConfig() { return m_engineConfig; }
    void setEngineConfig(EngineConfigClient *client) { m_engineConfig = client; }

    EngineStarter &engineStarter() { return *m_engineStarter; }
    void setEngineStarter(std::unique_ptr<EngineStarter> starter);
    // Replaces the idle catalogue with the engine-backed one (owned from here on).
    void setModelStore(ModelStoreView *store);

private:
    ShellContext m_shell;
    std::unique_ptr<DiagnosticsLog> m_diagnostics;
    I18n *m_i18n = nullptr;
    Theme *m_theme = nullptr;
    ToastService *m_toasts = nullptr;
    Router *m_router = nullptr;
    Analytics *m_analytics = nullptr;
    TitleStore *m_titleStore = nullptr;
    SettingsStore *m_settingsStore = nullptr;
    ModelStoreView *m_modelStore = nullptr;
    EngineConfigClient *m_engineConfig = nullptr;
    std::unique_ptr<EngineStarter> m_engineStarter;
};
