/*
 * Fills the UiRegistry with widget factories: pages keyed by exact route path, the main and auth
 * frames, the startup screen, the toast area, the title-bar items, the settings tabs and, when
 * engine models exist, the model dialog. Every factory captures the AppContext by reference,
 * directly or through authViews and accountViews, and fetches stores from it only when a widget is
 * built. The returned registry must therefore not be used once that context is gone.
 */
#include "accountviews.h"
#include "appcontext.h"
#include "asynctask.h"
#include "authstore.h"
#include "authviews.h"
#include "buildsettings.h"
#include "cloneformstore.h"
#include "clonepage.h"
#include "enginebadge.h"
#include "engineclient.h"
#include "engineindicator.h"
#include "generatepage.h"
#include "generationstore.h"
#include "historypage.h"
#include "loadingindicator.h"
#include "mainlayout.h"
#include "modeldialogs.h"
#include "modelsetup.h"
#include "modelstore.h"
#include "openfolder.h"
#include "router.h"
#include "settingsappearancetab.h"
#include "settingsgeneraltab.h"
#include "settingsstore.h"
#include "toastarea.h"
#include "updatebutton.h"
#include "updatestore.h"
#include "versionblock.h"
#include "voicelibrarypage.h"

#include <QPointer>

// A feature library adds itself here and nowhere else outside its own folder: its pages by
// route path, its settings tab's content, its title-bar items, each a factory capturing the
// long-lived objects AppContext built for it.
UiRegistry registerViews(AppContext &context)
{
    UiRegistry registry;
    // The layout gets its title-bar and settings items from context.registry() at the time it is
    // built, not from the local registry being filled. The RouteFrame's setter lets the router put
    // the next page into the same layout instead of rebuilding the frame.
    registry.mainFrame = [&context](QWidget *page, QWidget *parent) {
        auto *layout = new MainLayout(context, context.modelStore(), context.registry().frameItems,
                                      page, parent);
        return RouteFrame{layout, [layout](QWidget *next) { layout->setPage(next); }};
    };
    registry.startupScreen = [&context](QWidget *parent) {
        return createStartupScreen(context.theme(), context.services(), parent);
    };
    registry.toastArea = [&context](QWidget *parent) -> QWidget * {
        return new ToastArea(context.toasts(), context.theme(), &context.i18n(), parent);
    };

    // The account: the sign-in pages in their own frame, the Account tab, the user menu.
    const auto authViews = [&context] {
        return AuthViewsContext{context.authStore(),  context.router(), context.toasts(),
                                context.i18n(),       context.theme(),  context.services(),
                                context.diagnostics()};
    };
    const auto accountViews = [&context] {
        return AccountViewsContext{
            context.authStore(),     context.router(),      context.toasts(),
            context.i18n(),          context.theme(),       context.services(),
            context.settingsStore(), context.diagnostics(), context.media()};
    };
    registry.authFrame = [authViews](QWidget *page, QWidget *parent) {
        return createAuthFrame(page, authViews(), parent);
    };
    // The five sign-in routes share one factory shape. The path is captured by value so that
    // createAuthPage knows which page to make.
    for (const QString &path :
         {QStringLiteral("/auth/login"), QStringLiteral("/auth/register"),
          QStringLiteral("/auth/forgot-password"), QStringLiteral("/auth/update-password"),
          QStringLiteral("/auth/callback")}) {
        registry.pages.insert(path, [authViews, path](QWidget *parent) {
            return createAuthPage(path, authViews(), parent);
        });
    }
    registry.frameItems.sidebarFooter = [accountViews](QWidget *parent) {
        return createUserMenu(accountViews(), parent);
    };

    // The generate page sits at the root path "/"; its dependencies go in as one braced aggregate.
    registry.pages.insert(QStringLiteral("/"), [&context](QWidget *parent) -> QWidget * {
        return new GeneratePage(
            {context.generationController(), context.generationStore(), context.voiceStore(),
             context.modelStore(), context.engineClient(), context.i18n(), context.theme(),
             context.toasts(), context.router(), context.titleStore(), context.analytics(),
             context.media(), context.diagnostics(), context.services(), context.exportFlow()},
            parent);
    });
    registry.pages.insert(QStringLiteral("/voices"), [&context](QWidget *parent) -> QWidget * {
        // The QPointer turns the callback into a no-op if the generation store is deleted before a
        // voice is picked.
        QPointer<GenerationStore> generation(&context.generationStore());
        return new VoiceLibraryPage(
            context.voiceStore(), context.engineClient(), context.i18n(), context.theme(),
            context.toasts(), context.router(), context.titleStore(), context.media(),
            context.diagnostics(),
            [generation](const QString &voiceId) {
                if (generation)
                    generation->setSelectedVoice(voiceId);
            },
            parent);
    });
    registry.pages.insert(QStringLiteral("/clone"), [&context](QWidget *parent) -> QWidget * {
        return new ClonePage({context.cloneFormStore(), context.voiceStore(),
                              context.engineClient(), context.services(), context.i18n(),
                              context.theme(), context.toasts(), context.router(),
                              context.titleStore(), context.media(), context.diagnostics(),
                              context.analytics()},
                             parent);
    });
    registry.pages.insert(QStringLiteral("/history"), [&context](QWidget *parent) -> QWidget * {
        QPointer<GenerationStore> generation(&context.generationStore());
        QPointer<Router> router(&context.router());
        // Reusing an entry loads it into the generation store and then moves to "/". Each step is
        // skipped if its object is gone. The trailing {} leaves the last field at its default.
        return new HistoryPage(
            {context.history(),
             context.exportFlow(),
             context.i18n(),
             context.theme(),
             context.toasts(),
             context.titleStore(),
             context.diagnostics(),
             context.analytics(),
             [generation, router](const HistoryEntry &entry) {
                 if (generation)
                     generation->reuse(entry);
                 if (router)
                     router->navigate(QStringLiteral("/"));
             },
             [&context](const QString &path) {
                 // Opening a folder is launched without being awaited; diagnostics and the
                 // "[History] open folder" label go with the task.
                 runDetached(openFolderOrSay(context.engineClient(), context.toasts(),
                                             context.i18n(), path),
                             context.diagnostics(), QStringLiteral("[History] open folder"));
             },
             {}},
            parent);
    });

    FrameItems &frame = registry.frameItems;
    frame.titleBarItems << [&context](QWidget *parent) -> QWidget * {
        // The indicator is a child of the badge, so it lives and dies with it.
        auto *badge = new EngineBadge(context.i18n(), context.theme(), parent);
        new EngineIndicator(context.engineClient(), context.diagnostics(), badge);
        return badge;
    };
    frame.titleBarItems << [&context](QWidget *parent) -> QWidget * {
        return new UpdateButton(context.updateStore(), context.settingsStore(), context.i18n(),
                                parent);
    };
    // Without engine models, modelDialog stays empty and no Models tab is added. The dialog
    // dereferences modelSetup() on the assumption that it exists whenever engineModels() does.
    if (ModelStore *models = context.engineModels()) {
        registry.modelDialog = [&context, models](QWidget *parent) -> QWidget * {
            return new ModelDownloadDialog(*models, *context.modelSetup(), context.i18n(),
                                           context.theme(), context.diagnostics(), parent);
        };
        // Tabs are appended in this order: Models (when present), Account, Appearance, General.
        frame.settingsTabs << qMakePair(
            SettingsStore::ModelTab,
            WidgetFactory([&context, models](QWidget *parent) -> QWidget * {
                return new ModelsTab(*models, context.toasts(), context.i18n(), context.theme(),
                                     context.diagnostics(), parent);
            }));
    }
    frame.settingsTabs << qMakePair(SettingsStore::AccountTab,
                                    WidgetFactory([accountViews](QWidget *parent) {
                                        return createAccountTab(accountViews(), parent);
                                    }));
    frame.settingsTabs << qMakePair(
        SettingsStore::AppearanceTab, WidgetFactory([&context](QWidget *parent) -> QWidget * {
            return new SettingsAppearanceTab(context.theme(), context.i18n(), parent);
        }));
    frame.settingsTabs << qMakePair(
        SettingsStore::GeneralTab, WidgetFactory([&context](QWidget *parent) -> QWidget * {
            auto *tab = new SettingsGeneralTab(context.engineSettings(), context.services(),
                                               context.i18n(), context.diagnostics(),
                                               BuildSettings::supportEmail(), parent);
            AuthStore &auth = context.authStore();
            // showBeta captures the auth store by reference.
            const auto showBeta = [tab, &auth] { tab->setBetaTester(auth.isBetaTester()); };
            // The tab is the connection's context object, so the connection ends when the tab is
            // destroyed. The direct call just after sets the initial state.
            QObject::connect(&auth, &AuthStore::changed, tab, showBeta);
            showBeta();
            // The gate is checked only when the tab is built; a gate that opens later adds no
            // version block to an existing tab.
            if (context.updateStore().isGateOpen()) {
                tab->setVersionBlock(new VersionBlock(context.updateStore(), context.services(),
                                                      context.toasts(), context.i18n(), auth,
                                                      context.diagnostics()));
            }
            return tab;
        }));
    return registry;
}
