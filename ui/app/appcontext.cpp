/*
 * Builds the interface layer's long-lived services in one constructor and hands them out. Most are
 * QObject children; the diagnostics log and engine starter are held in unique pointers. The
 * destructor deletes the children before those members, so the children can still log while being
 * destroyed. The setters ignore null, and setModelStore takes ownership of its replacement.
 */
#include "appcontext.h"

#include "analytics.h"
#include "diagnosticslog.h"
#include "enginestarter.h"
#include "i18n.h"
#include "keyvaluestore.h"
#include "modelstoreview.h"
#include "router.h"
#include "settingsstore.h"
#include "shellservices.h"
#include "theme.h"
#include "titlestore.h"
#include "toastservice.h"

// Delegates with default Options.
AppContext::AppContext(ShellContext shell, QObject *parent) : AppContext(shell, Options{}, parent)
{}

AppContext::AppContext(ShellContext shell, Options options, QObject *parent)
    : QObject(parent), m_shell(shell),
      m_diagnostics(std::make_unique<DiagnosticsLog>(shell.persistentStorage, &shell.commands)),
      m_engineStarter(std::make_unique<ImmediateEngineStarter>())
{
    m_i18n = new I18n(shell.persistentStorage, options.systemLanguage, this);
    m_theme = new Theme(shell.persistentStorage, options.systemColorScheme, this);
    m_toasts = new ToastService(this);
    m_router = new Router(this);
    // With the environment option off, analytics gets a default-constructed Config.
    m_analytics = new Analytics(options.analyticsFromEnvironment
                                    ? Analytics::Config::fromBuildAndEnvironment()
                                    : Analytics::Config{},
                                &shell.persistentStorage, shell.services.appVersion(), this);
    m_titleStore = new TitleStore(this);
    m_settingsStore = new SettingsStore(this);
    m_modelStore = new ModelStoreView(this);
}

// Each pass deletes the current first child, which also drops it from the list. This body runs
// before m_diagnostics is destroyed, so the log outlives every child.
AppContext::~AppContext()
{
    // The children (stores, services) go with QObject; the log last, as they may log.
    while (!children().isEmpty())
        delete children().constFirst();
}

// A null starter is ignored and the current one stays.
void AppContext::setEngineStarter(std::unique_ptr<EngineStarter> starter)
{
    if (starter)
        m_engineStarter = std::move(starter);
}

// Null or the same store is ignored. The new store is reparented before the old one is deleted, so
// it never goes without an owner.
void AppContext::setModelStore(ModelStoreView *store)
{
    if (!store || store == m_modelStore)
        return;
    store->setParent(this);
    delete m_modelStore;
    m_modelStore = store;
}
