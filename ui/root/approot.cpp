/*
 * Hosts the whole interface and steers start-up: the constructor wires the stores' signals and
 * chooses between the start-up screen and showing the route at once, then `beginStartup` runs the
 * `startup` coroutine exactly once, after the first paint or a grace timer. `startup` starts the
 * engine, marks it ready, ends the start-up phase and fills the model catalogue, or records a
 * start error. `showRoute` turns the router's path into a page, wrapped in the main or sign-in
 * frame, and reuses a frame that is already showing. The model dialog follows the settings store's
 * open flag and is opened automatically from snapshots of the catalogue's state.
 */
#include "approot.h"

#include "appcontext.h"
#include "asynctask.h"
#include "authstore.h"
#include "cloudclient.h"
#include "deeplinkhandler.h"
#include "diagnostichooks.h"
#include "diagnosticslog.h"
#include "enginestarter.h"
#include "i18n.h"
#include "modelstoreview.h"
#include "retirewidget.h"
#include "router.h"
#include "settingsstore.h"
#include "shellservices.h"
#include "themeapplier.h"
#include "updatestore.h"

#include <QApplication>
#include <QClipboard>
#include <QDebug>
#include <QDialog>
#include <QEvent>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

AppRoot::AppRoot(AppContext &context, UiRegistry registry, QWidget *parent)
    : QWidget(parent), m_context(context), m_views(std::move(registry))
{
    setObjectName(QStringLiteral("appRoot"));
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);

    // Parented to this widget, so it lives and dies with the root; no pointer is kept.
    new ThemeApplier(context.theme(), this);

    updateWindowTitle();
    connect(&context.i18n(), &I18n::localeChanged, this, &AppRoot::updateWindowTitle);
    connect(&context.router(), &Router::pathChanged, this, &AppRoot::showRoute);
    connect(&context.settingsStore(), &SettingsStore::changed, this, &AppRoot::updateModelDialog);
    connect(&context.modelStore(), &ModelStoreView::changed, this,
            &AppRoot::maybeAutoOpenModelDialog);

    // Only a sidecar start is worth a screen of its own; otherwise the pages show at once.
    m_starting = context.engineStarter().usesSidecar();
    // With a sidecar but no registered start-up screen, the route area stays empty until
    // `finishStartup`.
    if (m_starting && m_views.startupScreen) {
        m_startupScreen = m_views.startupScreen(this);
        m_layout->addWidget(m_startupScreen);
    }
    if (m_views.toastArea)
        m_toastArea = m_views.toastArea(this);

    // While starting, `showRoute` returns at once anyway; `finishStartup` shows the route later.
    if (!m_starting)
        showRoute();

    // The account: restored beside the engine's start, not after it.
    AuthStore &auth = context.authStore();
    connect(&auth, &AuthStore::browserUnavailable, this, &AppRoot::showSignInAddress);
    connect(&context.cloudClient(), &CloudClient::authStateChanged, this,
            [](const QString &event, const std::optional<CloudSession> &) {
                if (event == AuthEvent::PasswordRecovery)
                    qInfo().noquote() << "[App] Password recovery event detected";
            });
    // Not awaited: the session is restored while the engine starts, and `runDetached` reports any
    // failure to diagnostics.
    runDetached(auth.initialize(), context.diagnostics(), QStringLiteral("[Auth] initialize"));
    m_deepLinks = new DeepLinkHandler(context, this, DeepLinkHandler::Options{}, this);
    m_deepLinks->start();
    // The engine's spawn must not hold up the window's first paint: a shown window starts
    // once the start-up screen has painted (or after a short grace, should no paint come);
    // one that is not shown (tests) at the next turn of the loop.
    QTimer::singleShot(0, this, [this] {
        // Both branches, and every later paint, can reach `beginStartup`; its flag lets only the
        // first call through.
        if (m_startupScreen && window()->isVisible()) {
            m_startupScreen->installEventFilter(this);
            QTimer::singleShot(500, this, &AppRoot::beginStartup);
        } else {
            beginStartup();
        }
    });
}

bool AppRoot::eventFilter(QObject *watched, QEvent *event)
{
    // Deferred to the next loop turn so the paint that triggered it is allowed to finish first.
    if (watched == m_startupScreen && event->type() == QEvent::Paint)
        QTimer::singleShot(0, this, &AppRoot::beginStartup);
    return QWidget::eventFilter(watched, event);
}

void AppRoot::beginStartup()
{
    // Called from the paint filter, the 500 ms timer and the zero-delay timer, so it must run only
    // once.
    if (m_startupBegun)
        return;
    m_startupBegun = true;
    runDetached(startup(), m_context.diagnostics(), QStringLiteral("[App] start-up"));
    m_context.updateStore().scheduleStartupCheck();
}

AppRoot::~AppRoot()
{
    // Stops the update store's timer before any widget goes, so no check fires into a
    // half-destroyed interface.
    m_context.updateStore().stopPeriodicCheck();
    // The widgets first, while the context and stores they observe still exist.
    const auto widgets = findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    // Needed because the QWidget base deletes its children only after the members are destroyed,
    // which would include `m_ownedContext`.
    qDeleteAll(widgets);
}

void AppRoot::adopt(std::unique_ptr<AppContext> context, std::unique_ptr<DiagnosticHooks> hooks)
{
    // `m_ownedContext` may be the same object as `m_context`; the reference stays valid because
    // the pointer is held until this widget dies.
    m_ownedContext = std::move(context);
    m_hooks = std::move(hooks);
}

QCoro::Task<> AppRoot::startup()
{
    // The coroutine resumes after the engine's start, by which time this widget may be gone; every
    // resumption checks `self` before touching members.
    QPointer<AppRoot> self(this);
    EngineStarter &starter = m_context.engineStarter();
    std::optional<QString> failure;
    try {
        if (starter.usesSidecar())
            qInfo().noquote() << "[App] Desktop shell detected, starting engine";
        else
            qInfo().noquote() << "[App] Browser environment detected (no sidecar)";
        // Any exception, typed or not, becomes the `failure` text rather than escaping the
        // detached task.
        co_await starter.start();
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    } catch (...) {
        failure = QStringLiteral("Failed to start engine");
    }
    if (!self)
        co_return;
    if (!failure) {
        setEngineReady();
        // Called again here because `m_engineReady` has just changed the catalogue snapshot it
        // compares.
        maybeAutoOpenModelDialog();
        // The pages show as soon as the engine is up; the catalogue fills in behind them.
        finishStartup();
        try {
            // A refresh failure after a good start also falls through to the error path below,
            // where `m_starting` is already false, so `finishStartup` does not run twice and the
            // refresh is tried once more.
            co_await m_context.modelStore().refreshModels();
        } catch (const std::exception &error) {
            failure = QString::fromUtf8(error.what());
        } catch (...) {
            failure = QStringLiteral("Failed to start engine");
        }
        if (!self || !failure)
            co_return;
    }
    qCritical().noquote() << "Failed to initialize app:" << *failure;
    m_startError = *failure;
    // When no sidecar was started, the pages are already showing and there is no start-up phase to
    // end.
    if (m_starting)
        finishStartup();
    try {
        co_await m_context.modelStore().refreshModels();
    } catch (...) {
        // A second failure says nothing new; the pages report their own.
    }
}

void AppRoot::setEngineReady()
{
    // The profile refresh is sent only on the first transition to ready.
    if (m_engineReady)
        return;
    m_engineReady = true;
    qInfo().noquote() << "[App] Engine ready, refreshing profile...";
    runDetached(m_context.authStore().refreshProfile(), m_context.diagnostics(),
                QStringLiteral("[Auth] profile refresh"));
}

void AppRoot::showSignInAddress(const QString &address)
{
    I18n &i18n = m_context.i18n();
    // The dialog deletes itself on close; the copy lambda holds its own copy of `address`, so the
    // text stays valid for as long as the button exists.
    auto *dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("signInAddressDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(i18n.t(QStringLiteral("auth.signIn")));
    auto *layout = new QVBoxLayout(dialog);
    auto *text = new QLabel(i18n.t(QStringLiteral("auth.openSignInAddress")), dialog);
    text->setWordWrap(true);
    auto *field = new QLineEdit(address, dialog);
    field->setObjectName(QStringLiteral("signInAddress"));
    field->setReadOnly(true);
    field->setAccessibleName(i18n.t(QStringLiteral("auth.openSignInAddress")));
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    auto *copy = new QPushButton(i18n.t(QStringLiteral("auth.copyAddress")), dialog);
    copy->setProperty("variant", QStringLiteral("primary"));
    auto *close = new QPushButton(i18n.t(QStringLiteral("common.close")), dialog);
    close->setProperty("variant", QStringLiteral("outline"));
    buttons->addWidget(close);
    buttons->addWidget(copy);
    layout->addWidget(text);
    layout->addWidget(field);
    layout->addLayout(buttons);
    connect(copy, &QPushButton::clicked, dialog,
            [address] { QApplication::clipboard()->setText(address); });
    connect(close, &QPushButton::clicked, dialog, &QDialog::close);
    dialog->open();
}

void AppRoot::finishStartup()
{
    // Read before clearing, because `showRoute` does nothing while `m_starting` is true.
    const bool wasStarting = m_starting;
    m_starting = false;
    // Deleting through the `QPointer` also nulls `m_startupScreen`, so `eventFilter` stops
    // matching it.
    if (m_startupScreen)
        delete m_startupScreen;
    if (wasStarting)
        showRoute();
    Q_EMIT startupFinished();
}

void AppRoot::updateWindowTitle()
{
    const QString title = m_context.i18n().t(QStringLiteral("app.name"));
    setWindowTitle(title);
    try {
        // A shell that throws only loses the native title; the widget title above is already set,
        // and the error is logged rather than propagated.
        m_context.services().setWindowTitle(title);
        m_context.diagnostics().info(QStringLiteral("[App] window title updated"),
                                     QJsonObject{{QStringLiteral("title"), title}});
    } catch (const std::exception &error) {
        qWarning().noquote() << "[App] Failed to update window title:" << error.what();
        m_context.diagnostics().warn(QStringLiteral("[App] failed to update window title"),
                                     LogDetail::fromError(error));
    }
}

void AppRoot::clearRoute()
{
    // Taken out of the layout first, so the layout no longer refers to it while it is retired.
    if (m_routeWidget)
        m_layout->removeWidget(m_routeWidget);
    retireWidget(m_routeWidget);
    // The page is retired separately only when a frame held it; a bare page is the route widget
    // itself and is retired once.
    if (m_page != m_routeWidget)
        retireWidget(m_page);
    m_routeWidget = nullptr;
    m_page = nullptr;
    // Makes the next `showRoute` build a new frame instead of reusing one.
    m_frameKind = -1;
    m_setPage = nullptr;
}

void AppRoot::showRoute()
{
    // Also called from the router signal during start-up; in that case the path is read later by
    // `finishStartup`.
    if (m_starting)
        return;
    const QString path = m_context.router().currentPath();
    const std::optional<Route> route = Router::match(path);
    if (!route) {
        // No fallback: only the dialog and toast areas remain.
        clearRoute();
        return;
    }

    // A page is registered under its route, without the query ("/clone?edit=<id>").
    const WidgetFactory pageFactory = m_views.pages.value(route->path);
    // A path with a route but no registered page gets an empty placeholder widget, so a frame
    // still has something to hold.
    QWidget *page = pageFactory ? pageFactory(nullptr) : new QWidget;
    // Unnamed pages are named after the full current path, query included, which differs from the
    // registry key.
    if (page->objectName().isEmpty())
        page->setObjectName(QStringLiteral("page:") + path);

    // Only the Main and Auth frames have factories; any other frame, or a missing factory, gives
    // kind -1, and the page is shown bare.
    const FrameFactory &frameFactory = route->frame == Route::Frame::Main   ? m_views.mainFrame
                                       : route->frame == Route::Frame::Auth ? m_views.authFrame
                                                                            : FrameFactory();
    const int kind = frameFactory ? int(route->frame) : -1;

    // Reuse needs the same frame kind, a page setter from that frame, and a frame widget that
    // still exists (the `QPointer` is null once it has been deleted).
    if (kind != -1 && kind == m_frameKind && m_setPage && m_routeWidget) {
        // Same frame: only the page changes, the frame keeps its state.
        QPointer<QWidget> old = m_page;
        // The new page is installed before the old one is retired, so the frame never holds a page
        // that has already been retired.
        m_setPage(page);
        m_page = page;
        retireWidget(old);
        return;
    }

    clearRoute();
    m_page = page;
    if (kind != -1) {
        RouteFrame frame = frameFactory(page, this);
        m_routeWidget = frame.widget;
        m_setPage = std::move(frame.setPage);
        m_frameKind = kind;
    } else {
        page->setParent(this);
        m_routeWidget = page;
    }
    m_layout->addWidget(m_routeWidget);
    // Added last, the new route widget would cover the toast area, so the toast area is raised
    // again.
    m_routeWidget->show();
    if (m_toastArea)
        m_toastArea->raise();
}

void AppRoot::updateModelDialog()
{
    const bool open = m_context.settingsStore().isModelDialogOpen();
    // Created lazily on the first open and then kept; later closes only hide it, so its state
    // survives between openings.
    if (open && !m_modelDialog && m_views.modelDialog)
        m_modelDialog = m_views.modelDialog(this);
    if (m_modelDialog)
        m_modelDialog->setVisible(open);
}

void AppRoot::maybeAutoOpenModelDialog()
{
    const ModelStoreView &models = m_context.modelStore();
    // For example, an engine that is ready with three models listed and none downloaded gives
    // {false, false, true, true}, and the dialog opens; after the user closes it, a refresh that
    // yields the same snapshot returns at the check below.
    const CatalogueSnapshot now{models.hasReadyModel(), models.isLoading(), m_engineReady,
                                !models.models().isEmpty()};
    // Evaluated when one of these changes, not on every refresh of the list: a dialog
    // the user closed stays closed while the picture stays the same. The list turning
    // non-empty counts too, for a catalogue that loads without a loading phase.
    if (m_lastCatalogue && *m_lastCatalogue == now)
        return;
    m_lastCatalogue = now;
    SettingsStore &settings = m_context.settingsStore();
    // The dialog is not opened for an empty list or while a model is ready, and is not reopened
    // while it is already showing.
    if ((now.isLoading || now.engineReady) && now.hasModels && !now.hasReadyModel &&
        !settings.isModelDialogOpen()) {
        qInfo().noquote() << "[App] No ready models found, opening download dialog";
        settings.openModelDialog();
    }
}
