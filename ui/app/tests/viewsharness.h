/*
 * Builds the real AppContext over fake shell commands, services, storage, a fixed colour scheme
 * and a hand-filled model catalogue, so view tests see the services as the app wires them. The
 * harness owns every fake as a member and hands them to AppContext by reference or pointer; tests
 * then drive the catalogue through models and the engine settings through config.
 */
#pragma once

#include "appcontext.h"
#include "enginestate.h"
#include "fakeengineconfigclient.h"
#include "fakeshellservices.h"
#include "keyvaluestore.h"
#include "modelstoreview.h"
#include "shellcommands.h"
#include "shellcontext.h"
#include "theme.h"

#include <memory>

// A system colour scheme the test decides.
class FixedColorScheme : public SystemColorScheme
{
public:
    using SystemColorScheme::SystemColorScheme;
    // Answers from the dark field, which a test sets.
    bool prefersDark() const override { return dark; }
    bool dark = false;
};

// The model catalogue, filled by hand.
class ManualModelStore : public ModelStoreView
{
public:
    using ModelStoreView::ModelStoreView;
    using ModelStoreView::setState;

    // One model whose id also serves as its display name, marked ready and active, so views show a
    // usable engine.
    void setActiveReady(const QString &id)
    {
        State s;
        s.models = {ModelSummary{id, id, QStringLiteral("ready"), {}}};
        s.activeModelId = id;
        s.hasReadyModel = true;
        setState(s);
    }
    // One model that is not downloaded and no active id, so views show their no-model state;
    // loading adds the busy flag.
    void setNoModel(bool loading = false)
    {
        State s;
        s.models = {ModelSummary{QStringLiteral("tavro-turbo"), QStringLiteral("Flash"),
                                 QStringLiteral("not_downloaded"), {}}};
        s.isLoading = loading;
        setState(s);
    }
};

// The interface's composition root over a fake shell, as the views see it in the app.
struct ViewsHarness
{
    // The context is built in the body, after every member it refers to exists.
    explicit ViewsHarness(const QString &systemLanguage = QStringLiteral("en-US"))
    {
        AppContext::Options options;
        options.systemLanguage = systemLanguage;
        options.systemColorScheme = &scheme;
        options.analyticsFromEnvironment = false;
        // ShellContext is formed from the members below, so they must outlive context; context is
        // declared last and is therefore destroyed first.
        context = std::make_unique<AppContext>(ShellContext{commands, services, persistent, session}, options);
        models = new ManualModelStore;
        context->setModelStore(models);
        context->setEngineConfig(&config);
    }

    EngineState state;
    // Built from state, so state must be declared above it.
    ShellCommands commands{state};
    FakeShellServices services;
    KeyValueStore persistent;
    KeyValueStore session;
    FixedColorScheme scheme;
    FakeEngineConfigClient config;
    ManualModelStore *models = nullptr;
    std::unique_ptr<AppContext> context;
};
