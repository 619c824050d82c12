#pragma once

#include "appservices.h"
#include "cloudconfig.h"
#include "uiregistry.h"

#include <functional>
#include <memory>

class AccessTokenSource;
class AuthStore;
class CloneFormStore;
class CloudClient;
class EngineClient;
class EngineConfigClient;
class EngineSettingsStore;
class EngineStarter;
class EngineSupervisor;
class GenerationController;
class GenerationStore;
class HistoryLog;
class ExportFlow;
class ModelSetup;
class QTemporaryDir;
class ModelStore;
class ModelStoreView;
class UpdateStore;
class VoiceStore;
class SecretStore;

// The composition root of the interface layer: the services every layer uses (its base)
// plus every feature's long-lived objects, each built once here at construction, and the
// registry of what the features show. Everything here dies with an interface reload; what
// must survive lives in ShellContext.
class AppContext : public AppServices
{
    Q_OBJECT
public:
    // Where the engine comes from.
    enum class EngineMode {
        None,            // nothing is started; the client stays on its default address
        FromEnvironment, // TAVRO_ENGINE_URL names a running engine, else the sidecar is started
    };

    // Test seams; anything left empty gets the production default.
    struct Options : AppServices::Options
    {
        EngineMode engine = EngineMode::None;
        std::function<std::unique_ptr<EngineStarter>()> engineStarter;
        // A hand-filled catalogue in place of the engine's (tests of the frame); the model
        // dialog and the Models tab, which need the engine's store, are then left out.
        std::function<ModelStoreView *()> modelStore;  // the context takes ownership
        EngineConfigClient *engineConfig = nullptr;    // not owned; null: the engine client
        std::function<UiRegistry(AppContext &)> views; // null: registerViews
        std::optional<CloudConfig> cloud;              // empty: the build's and environment's
        // Where the session's tokens are kept; null: the keychain, else the persistent storage.
        std::function<std::unique_ptr<SecretStore>()> secrets;
        // How often a session the account service could not check at start is tried again.
        int sessionRetryMs = 15000;
    };

    AppContext(ShellContext shell, Options options, QObject *parent = nullptr);
    ~AppContext() override;

    EngineClient &engineClient() { return *m_engineClient; }
    // Null unless this interface starts the engine as its sidecar.
    EngineSupervisor *engineSupervisor() { return m_supervisor; }
    ModelStoreView &modelStore() { return *m_modelView; }
    // Null when a hand-filled catalogue replaced the engine's.
    ModelStore *engineModels() { return m_engineModels; }
    ModelSetup *modelSetup() { return m_modelSetup; }
    EngineStarter &engineStarter() { return *m_engineStarter; }
    EngineSettingsStore &engineSettings() { return *m_engineSettings; }

    CloudClient &cloudClient() { return *m_cloud; }
    AuthStore &authStore() { return *m_auth; }
    GenerationStore &generationStore() { return *m_generation; }
    GenerationController &generationController() { return *m_generationFlow; }
    VoiceStore &voiceStore() { return *m_voices; }
    HistoryLog &history() { return *m_history; }
    ExportFlow &exportFlow() { return *m_export; }
    // The update checker: the title bar's button and the General tab's version block.
    UpdateStore &updateStore() { return *m_updates; }
    // The clone page's unsaved form, kept in the session storage.
    CloneFormStore &cloneFormStore() { return *m_cloneForm; }

    // The pages, frames, settings tabs and title-bar items of every feature.
    const UiRegistry &registry() const { return m_registry; }

private:
    void buildAccount(const Options &options);
    void buildEngine(const Options &options);
    void buildUpdates();

    EngineClient *m_engineClient = nullptr;
    EngineSupervisor *m_supervisor = nullptr;
    std::unique_ptr<EngineStarter> m_engineStarter;
    ModelStoreView *m_modelView = nullptr;
    ModelStore *m_engineModels = nullptr;
    ModelSetup *m_modelSetup = nullptr;
    EngineSettingsStore *m_engineSettings = nullptr;
    std::unique_ptr<SecretStore> m_secrets;
    CloudClient *m_cloud = nullptr;
    std::unique_ptr<AccessTokenSource> m_tokens;
    AuthStore *m_auth = nullptr;
    GenerationStore *m_generation = nullptr;
    GenerationController *m_generationFlow = nullptr;
    VoiceStore *m_voices = nullptr;
    HistoryLog *m_history = nullptr;
    std::unique_ptr<QTemporaryDir> m_historyDir; // without a storage file
    ExportFlow *m_export = nullptr;
    UpdateStore *m_updates = nullptr;
    CloneFormStore *m_cloneForm = nullptr;
    UiRegistry m_registry;
};

// Fills the registry from the application's own views and each feature library's
// registration; the one place that knows every feature.
UiRegistry registerViews(AppContext &context);
