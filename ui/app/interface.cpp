/*
 * Builds the interface layer over the shell. It creates a fresh AppContext, logs the start of the
 * bootstrap with the executable path and user agent, and installs DiagnosticHooks that also
 * forward each reported error to analytics as an "$exception" event. It then builds AppRoot from a
 * RouteViews set, by default the production one from defaultRouteViews. If construction throws a
 * std::exception, the error is logged and a fatal start window takes the root's place.
 */
#include "interface.h"

#include "analytics.h"
#include "appcontext.h"
#include "approot.h"
#include "bootstrap.h"
#include "diagnostichooks.h"
#include "diagnosticslog.h"
#include "dragstrip.h"
#include "historypage.h"
#include "loadingindicator.h"
#include "mainlayout.h"
#include "routeviews.h"
#include "shellcontext.h"
#include "shellservices.h"
#include "toastarea.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QVBoxLayout>

RouteViews defaultRouteViews()
{
    RouteViews views;
    views.mainFrame = [](AppContext &context, QWidget *page, QWidget *parent) {
        auto *layout = new MainLayout(context, page, parent);
        // setPage swaps the page inside the existing MainLayout, so navigating between routes
        // keeps the frame instead of rebuilding it.
        return RouteFrame{layout, [layout](QWidget *next) { layout->setPage(next); }};
    };
    // Only "/history" is registered here; any other path gets no page.
    views.pages.insert(QStringLiteral("/history"),
                       [](AppContext &context, QWidget *parent) -> QWidget * {
                           return new HistoryPage(context.titleStore(), context.i18n(), parent);
                       });
    views.startupScreen = [](AppContext &context, QWidget *parent) -> QWidget * {
        auto *screen = new QWidget(parent);
        screen->setObjectName(QStringLiteral("startupScreen"));
        auto *layout = new QVBoxLayout(screen);
        // The stretches above and below keep the indicator centred vertically.
        layout->addStretch();
        layout->addWidget(
            new LoadingIndicator(context.theme(), QStringLiteral("Starting engine..."), screen));
        layout->addStretch();
        // Over everything else, so the window can be moved while the engine starts.
        new DragStrip(context.services(), screen);
        return screen;
    };
    views.toastArea = [](AppContext &context, QWidget *parent) -> QWidget * {
        return new ToastArea(context.toasts(), context.theme(), parent);
    };
    // authFrame and modelDialog are left empty, so their places stay empty.
    return views;
}

QWidget *buildInterface(ShellContext &shell)
{
    return buildInterfaceWith(shell, defaultRouteViews());
}

QWidget *buildInterfaceWith(ShellContext &shell, RouteViews views)
{
    auto context = std::make_unique<AppContext>(shell);
    DiagnosticsLog &log = context->diagnostics();
    log.info(
        QStringLiteral("frontend bootstrap started"),
        QJsonObject{{QStringLiteral("href"), QCoreApplication::applicationFilePath()},
                    {QStringLiteral("userAgent"), userAgentText(shell.services.appVersion())}});
    Analytics &analytics = context->analytics();
    auto hooks = std::make_unique<DiagnosticHooks>(
        log, [&analytics](const QString &type, const QString &message) {
            analytics.capture(QStringLiteral("$exception"),
                              {{QStringLiteral("$exception_type"), type},
                               {QStringLiteral("$exception_message"), message}});
        });
    // If AppRoot's constructor throws, context and hooks are still owned by the locals here, so
    // log remains usable inside the catch. Only std::exception is caught; anything else propagates
    // to the caller.
    try {
        auto *root = new AppRoot(*context, std::move(views));
        // The context and hooks move into the root only after it is fully built.
        root->adopt(std::move(context), std::move(hooks));
        return root;
    } catch (const std::exception &error) {
        log.error(QStringLiteral("fatal frontend bootstrap error"), LogDetail::fromError(error));
        return createFatalStartWindow(LogDetail::serialiseError(error));
    }
}
