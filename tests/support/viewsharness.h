#pragma once

#include "appcontext.h"
#include "fakeengineconfigclient.h"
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
    explicit ViewsHarness(const QString &systemLanguage = QStringLiteral("en-US"))
    {
        AppContext::Options options;
        options.systemLanguage = systemLanguage;
        options.systemColorScheme = &scheme;
        options.analytics = Analytics::Config{};
        options.modelStore = [this] { return models = new ManualModelStore; };
        options.engineConfig = &config;
        context = std::make_unique<AppContext>(shell.context, options);
    }

    TestShell shell;
    FakeShellServices &services = shell.services;
    KeyValueStore &persistent = shell.persistent;
    KeyValueStore &session = shell.session;
    FixedColorScheme scheme;
    FakeEngineConfigClient config;
    ManualModelStore *models = nullptr;
    std::unique_ptr<AppContext> context;
};
