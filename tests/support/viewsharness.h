#pragma once

#include "appcontext.h"
#include "cloudconfig.h"
#include "fakeengineconfigclient.h"
#include "keyvaluesecretstore.h"
#include "manualmodelstore.h"
#include "testshell.h"
#include "theme.h"

#include <memory>

// A system colour scheme the test decides.
class FixedColorScheme : public SystemColorScheme
{
public:
    using SystemColorScheme::SystemColorScheme;
    bool prefersDark() const override { return dark; }
    bool dark = false;
};

// The interface's composition root over a fake shell, as the views see it in the app: a
// catalogue filled by hand and the engine's config answered from memory.
struct ViewsHarness
{
    // With a cloud configuration the account client talks to that service (a LocalCloud);
    // without one it has none and every account action fails as unconfigured. The session
    // is kept in the persistent storage.
    explicit ViewsHarness(const QString &systemLanguage = QStringLiteral("en-US"),
                          std::optional<CloudConfig> cloud = std::nullopt)
    {
        options.systemLanguage = systemLanguage;
        options.systemColorScheme = &scheme;
        options.analytics = Analytics::Config{};
        options.modelStore = [this] { return models = new ManualModelStore; };
        options.engineConfig = &config;
        options.cloud = cloud.value_or(CloudConfig{});
        options.secrets = [this] { return std::make_unique<KeyValueSecretStore>(persistent); };
        context = std::make_unique<AppContext>(shell.context, options);
    }

    // An interface reload: the context is built again over the same shell.
    void rebuild()
    {
        context.reset();
        context = std::make_unique<AppContext>(shell.context, options);
    }

    TestShell shell;
    FakeShellServices &services = shell.services;
    KeyValueStore &persistent = shell.persistent;
    KeyValueStore &session = shell.session;
    FixedColorScheme scheme;
    FakeEngineConfigClient config;
    ManualModelStore *models = nullptr;
    AppContext::Options options;
    std::unique_ptr<AppContext> context;
};
