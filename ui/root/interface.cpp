/*
 * Builds the interface layer over a shell and returns its top widget. A bootstrap log records the
 * start. Then an AppContext is made, along with diagnostic hooks that report exceptions to
 * analytics and an AppRoot that takes ownership of both. Any std::exception thrown along the way
 * is logged through the bootstrap log and answered with the fatal start window instead of a root.
 */
#include "interface.h"

#include "appinfo.h"
#include "approot.h"
#include "diagnostichooks.h"
#include "diagnosticslog.h"
#include "fatalstartwindow.h"
#include "shellcontext.h"
#include "shellservices.h"

#include <QCoreApplication>
#include <QJsonObject>

QWidget *buildInterface(ShellContext &shell)
{
    AppContext::Options options;
    // The production entry point takes the engine mode from the environment; tests call
    // buildInterfaceWith with options of their own.
    options.engine = AppContext::EngineMode::FromEnvironment;
    return buildInterfaceWith(shell, options);
}

QWidget *buildInterfaceWith(ShellContext &shell, AppContext::Options options)
{
    // A log of its own, so that a failure while building the context is still recorded.
    DiagnosticsLog bootstrapLog(shell.persistentStorage, &shell.commands);
    // Written once per build; the reload test counts these entries and checks their userAgent.
    bootstrapLog.info(
        QStringLiteral("frontend bootstrap started"),
        QJsonObject{{QStringLiteral("href"), QCoreApplication::applicationFilePath()},
                    {QStringLiteral("userAgent"), userAgentText(shell.services.appVersion())}});
    try {
        auto context = std::make_unique<AppContext>(shell, std::move(options));
        Analytics &analytics = context->analytics();
        // The lambda holds a reference into the context, so the hooks must not outlive it; both go
        // to the same root below.
        auto hooks = std::make_unique<DiagnosticHooks>(
            context->diagnostics(), [&analytics](const QString &type, const QString &message) {
                analytics.capture(QStringLiteral("$exception"),
                                  {{QStringLiteral("$exception_type"), type},
                                   {QStringLiteral("$exception_message"), message}});
            });
        const UiRegistry registry = context->registry();
        auto *root = new AppRoot(*context, registry);
        // The context and hooks stay owned by unique_ptrs until the root is fully built, so a
        // throw from AppRoot's constructor frees them.
        root->adopt(std::move(context), std::move(hooks));
        return root;
    } catch (const std::exception &error) {
        bootstrapLog.error(QStringLiteral("fatal frontend bootstrap error"),
                           LogDetail::fromError(error));
        // The serialised error, e.g. "TavroError: catalogue unavailable\n", is what the window
        // shows.
        return createFatalStartWindow(LogDetail::serialiseError(error));
    }
}
