/*
 * Builds the interface layer's long-lived objects. Each Options seam supplies an object when set,
 * otherwise the production default is used.
 */
#include "appcontext.h"

#include "enginesettingsstore.h"
#include "enginestarter.h"
#include "modelstoreview.h"

AppContext::AppContext(ShellContext shell, Options options, QObject *parent)
    : AppServices(shell, options, parent),
      m_engineStarter(options.engineStarter ? options.engineStarter()
                                            : std::make_unique<ImmediateEngineStarter>())
{
    m_modelStore = options.modelStore ? options.modelStore() : new ModelStoreView;
    // Parenting to the context makes it own a model store from the factory or the default alike.
    m_modelStore->setParent(this);
    m_engineSettings = new EngineSettingsStore(options.engineConfig, this);
    // Built last: registerViews reads the context at registration, so every member must already
    // exist.
    m_registry = options.views ? options.views(*this) : registerViews(*this);
}

// Defined here, where enginestarter.h is included, so the unique_ptr can delete the complete
// EngineStarter type.
AppContext::~AppContext() = default;
