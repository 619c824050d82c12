#pragma once

#include "appservices.h"
#include "uiregistry.h"

#include <functional>
#include <memory>

class EngineConfigClient;
class EngineSettingsStore;
class EngineStarter;
class ModelStoreView;

// The composition root of the interface layer: the services every layer uses (its base)
// plus every feature's long-lived objects, each built once here at construction, and the
// registry of what the features show. Everything here dies with an interface reload; what
// must survive lives in ShellContext.
class AppContext : public AppServices
{
    Q_OBJECT
public:
    // Test seams; anything left empty gets the production default.
    struct Options : AppServices::Options
    {
        std::function<std::unique_ptr<EngineStarter>()> engineStarter;
        std::function<ModelStoreView *()> modelStore;  // the context takes ownership
        EngineConfigClient *engineConfig = nullptr;    // not owned; null: no engine settings
        std::function<UiRegistry(AppContext &)> views; // null: registerViews
    };

    AppContext(ShellContext shell, Options options, QObject *parent = nullptr);
    ~AppContext() override;

    ModelStoreView &modelStore() { return *m_modelStore; }
    EngineStarter &engineStarter() { return *m_engineStarter; }
    EngineSettingsStore &engineSettings() { return *m_engineSettings; }

    // The pages, frames, settings tabs and title-bar items of every feature.
    const UiRegistry &registry() const { return m_registry; }

private:
    std::unique_ptr<EngineStarter> m_engineStarter;
    ModelStoreView *m_modelStore = nullptr;
    EngineSettingsStore *m_engineSettings = nullptr;
    UiRegistry m_registry;
};

// Fills the registry from the application's own views and each feature library's
// registration; the one place that knows every feature.
UiRegistry registerViews(AppContext &context);
