/*
 * Builds the registry of widget factories for every feature. Each lambda captures the context by
 * reference and runs later, when its widget is placed, so the context must outlive every factory;
 * it does, since it keeps the registry. Whether a model dialog and a models settings tab exist is
 * decided once, here, by whether the context has an engine model store. Settings tabs are appended
 * in the order Model (when present), Appearance, General.
 */
#include "appcontext.h"
#include "buildsettings.h"
#include "enginebadge.h"
#include "engineclient.h"
#include "engineindicator.h"
#include "historypage.h"
#include "loadingindicator.h"
#include "mainlayout.h"
#include "modeldialogs.h"
#include "modelsetup.h"
#include "modelstore.h"
#include "settingsappearancetab.h"
#include "settingsgeneraltab.h"
#include "settingsstore.h"
#include "toastarea.h"

// A feature library adds itself here and nowhere else outside its own folder: its pages by
// route path, its settings tab's content, its title-bar items, each a factory capturing the
// long-lived objects AppContext built for it.
UiRegistry registerViews(AppContext &context)
{
    UiRegistry registry;
    // Reads context.registry() when called rather than the local registry; by then the returned
    // copy is stored in the context, so the frame gets the filled frame items.
    registry.mainFrame = [&context](QWidget *page, QWidget *parent) {
        auto *layout = new MainLayout(context, context.modelStore(), context.registry().frameItems,
                                      page, parent);
        // Swapping the page in place keeps the same MainLayout across navigation.
        return RouteFrame{layout, [layout](QWidget *next) { layout->setPage(next); }};
    };
    registry.startupScreen = [&context](QWidget *parent) {
        return createStartupScreen(context.theme(), context.services(), parent);
    };
    registry.toastArea = [&context](QWidget *parent) -> QWidget * {
        return new ToastArea(context.toasts(), context.theme(), &context.i18n(), parent);
    };

    registry.pages.insert(QStringLiteral("/history"), [&context](QWidget *parent) -> QWidget * {
        return new HistoryPage(context.titleStore(), context.i18n(), parent);
    });

    FrameItems &frame = registry.frameItems;
    frame.titleBarItems << [&context](QWidget *parent) -> QWidget * {
        // The indicator is parented to the badge, so it is deleted with it.
        auto *badge = new EngineBadge(context.i18n(), context.theme(), parent);
        new EngineIndicator(context.engineClient(), context.diagnostics(), badge);
        return badge;
    };
    // A null engineModels at registration means no model dialog and no models tab for this
    // context; models is captured by value since it is a plain pointer.
    if (ModelStore *models = context.engineModels()) {
        registry.modelDialog = [&context, models](QWidget *parent) -> QWidget * {
            return new ModelDownloadDialog(*models, *context.modelSetup(), context.i18n(),
                                           context.theme(), context.diagnostics(), parent);
        };
        // Each tab entry pairs the store's tab id with the factory that builds its content.
        frame.settingsTabs << qMakePair(
            SettingsStore::ModelTab,
            WidgetFactory([&context, models](QWidget *parent) -> QWidget * {
                return new ModelsTab(*models, context.toasts(), context.i18n(), context.theme(),
                                     context.diagnostics(), parent);
            }));
    }
    frame.settingsTabs << qMakePair(
        SettingsStore::AppearanceTab, WidgetFactory([&context](QWidget *parent) -> QWidget * {
            return new SettingsAppearanceTab(context.theme(), context.i18n(), parent);
        }));
    frame.settingsTabs << qMakePair(
        SettingsStore::GeneralTab, WidgetFactory([&context](QWidget *parent) -> QWidget * {
            // The support address comes from the build settings and may be empty.
            return new SettingsGeneralTab(context.engineSettings(), context.services(),
                                          context.i18n(), context.diagnostics(),
                                          BuildSettings::supportEmail(), parent);
        }));
    return registry;
}
