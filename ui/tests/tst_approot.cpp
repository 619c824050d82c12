#include "appcontext.h"
#include "approot.h"
#include "diagnosticslog.h"
#include "enginestarter.h"
#include "fatalstartwindow.h"
#include "i18n.h"
#include "interface.h"
#include "mainlayout.h"
#include "manualmodelstore.h"
#include "postedevents.h"
#include "router.h"
#include "settingsdialog.h"
#include "settingsstore.h"
#include "tavroerror.h"
#include "testshell.h"
#include "toastservice.h"
#include "uiregistry.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <QCoro/QCoroSignal>

namespace {

using namespace std::chrono_literals;

// An engine start the test ends by hand: an empty text is success, anything else the
// failure's message.
class ManualStarter : public QObject, public EngineStarter
{
    Q_OBJECT
public:
    // Reporting a sidecar is what puts the startup screen up; fixtures without a starter show the
    // pages at once.
    bool usesSidecar() const override { return true; }
    QCoro::Task<> start() override
    {
        waiting = true;
        // qCoro with a timeout yields an empty optional if released is not emitted within 10
        // seconds.
        const auto outcome = co_await qCoro(this, &ManualStarter::released, 10s);
        if (!outcome)
            throw TavroError(QStringLiteral("Engine start timed out"));
        // For example, released("Engine did not become ready within 60 seconds") fails start()
        // with exactly that message.
        if (!outcome->isEmpty())
            throw TavroError(*outcome);
    }

    bool waiting = false;

Q_SIGNALS:
    void released(const QString &error);
};

QWidget *named(const QString &name, QWidget *parent)
{
    auto *w = new QWidget(parent);
    w->setObjectName(name);
    return w;
}

// Light stand-ins: the main frame swaps pages in place, the auth frame does not.
UiRegistry standInViews()
{
    UiRegistry views;
    views.mainFrame = [](QWidget *page, QWidget *parent) {
        QWidget *frame = named(QStringLiteral("mainFrame"), parent);
        page->setParent(frame);
        // The setter only reparents the next page, so the main frame object survives navigation.
        return RouteFrame{frame, [frame](QWidget *next) { next->setParent(frame); }};
    };
    views.authFrame = [](QWidget *page, QWidget *parent) {
        QWidget *frame = named(QStringLiteral("authFrame"), parent);
        page->setParent(frame);
        // An empty setter: every auth navigation builds a new frame.
        return RouteFrame{frame, {}};
    };
    for (const QString &path :
         {QStringLiteral("/"), QStringLiteral("/voices"), QStringLiteral("/auth/login")}) {
        views.pages.insert(
            path, [path](QWidget *parent) { return named(QStringLiteral("page") + path, parent); });
    }
    views.startupScreen = [](QWidget *parent) {
        return named(QStringLiteral("startupScreen"), parent);
    };
    views.modelDialog = [](QWidget *parent) {
        QWidget *dialog = named(QStringLiteral("modelDialog"), parent);
        dialog->setWindowFlag(Qt::Dialog);
        return dialog;
    };
    views.toastArea = [](QWidget *parent) { return named(QStringLiteral("toastArea"), parent); };
    return views;
}

struct Fixture
{
    explicit Fixture(std::unique_ptr<EngineStarter> starter = {})
    {
        AppContext::Options options;
        options.systemLanguage = QStringLiteral("en-US");
        options.analytics = Analytics::Config{};
        // The raw pointer lets tests drive the store. The lambda captures this, so a Fixture must
        // stay where it was constructed.
        options.modelStore = [this] { return models = new ManualModelStore; };
        if (starter) {
            // std::function needs a copyable callable and a unique_ptr cannot be copied, so the
            // starter is shared through a shared_ptr. The first call moves it out; any later call
            // would return null.
            auto shared = std::make_shared<std::unique_ptr<EngineStarter>>(std::move(starter));
            options.engineStarter = [shared] { return std::move(*shared); };
        }
        context = std::make_unique<AppContext>(shell.context, options);
    }

    void build() { build(standInViews()); }
    void build(UiRegistry views) { root = std::make_unique<AppRoot>(*context, std::move(views)); }

    // The diagnostics ring as kept in the shell's persistent storage.
    QStringList ring() const { return ringEntries(shell.persistent); }

    TestShell shell;
    std::unique_ptr<AppContext> context;
    ManualModelStore *models = nullptr;
    std::unique_ptr<AppRoot> root; // declared last: goes first
};

AppContext::Options standInOptions()
{
    AppContext::Options options;
    options.analytics = Analytics::Config{};
    options.views = [](AppContext &) { return standInViews(); };
    return options;
}

// Two catalogue entries, neither downloaded: the state that makes the model dialog open by itself.
QList<ModelSummary> twoModelsNoneReady()
{
    return {ModelSummary{QStringLiteral("tavro-turbo"),
                         QStringLiteral("Flash"),
                         QStringLiteral("not_downloaded"),
                         {}},
            ModelSummary{QStringLiteral("tavro-multilingual"),
                         QStringLiteral("Global"),
                         QStringLiteral("not_downloaded"),
                         {}}};
}

} // namespace

class AppRootTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A null frame means the path is not a route at all. For "/design-system" the route widget and
    // the page are the same object. The last four rows show that matching is exact: no prefixes,
    // case-sensitive, and a trailing slash is not stripped.
    void routeTable_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("frame");
        QTest::addColumn<QString>("page");
        QTest::newRow("generate") << "/"
                                  << "mainFrame"
                                  << "page/";
        QTest::newRow("voices") << "/voices"
                                << "mainFrame"
                                << "page/voices";
        QTest::newRow("clone, no page yet") << "/clone"
                                            << "mainFrame"
                                            << "page:/clone";
        QTest::newRow("history") << "/history"
                                 << "mainFrame"
                                 << "page:/history";
        QTest::newRow("login") << "/auth/login"
                               << "authFrame"
                               << "page/auth/login";
        QTest::newRow("callback") << "/auth/callback"
                                  << "authFrame"
                                  << "page:/auth/callback";
        QTest::newRow("gallery, no frame") << "/design-system"
                                           << "page:/design-system"
                                           << "page:/design-system";
        QTest::newRow("unknown") << "/nowhere" << QString() << QString();
        QTest::newRow("no prefix matching") << "/voices/extra" << QString() << QString();
        QTest::newRow("case matters") << "/Voices" << QString() << QString();
        QTest::newRow("trailing slash") << "/voices/" << QString() << QString();
    }

    void routeTable()
    {
        QFETCH(QString, path);
        QFETCH(QString, frame);
        QFETCH(QString, page);
        Fixture f;
        f.build();
        f.context->router().navigate(path);
        // The router keeps even an unknown path as current.
        QCOMPARE(f.context->router().currentPath(), path);
        if (frame.isNull()) {
            QVERIFY(!f.root->routeWidget());
            QVERIFY(!f.root->page());
            // Only the dialog and toast areas stay, once the old route is gone (it goes when
            // control is back in the event loop: it may be what asked for the change).
            QVERIFY(f.root->toastArea());
            // QTRY because the old route's widgets are deleted later. The single child left is the
            // toast area; the model dialog does not exist until it is opened just below.
            QTRY_COMPARE(f.root->findChildren<QWidget *>(Qt::FindDirectChildrenOnly).size(), 1);
            f.context->settingsStore().openModelDialog();
            QVERIFY(f.root->modelDialog());
        } else {
            QVERIFY(f.root->routeWidget());
            QCOMPARE(f.root->routeWidget()->objectName(), frame);
            QCOMPARE(f.root->page()->objectName(), page);
        }
    }

    void navigationKeepsTheFrameAndReplacesThePage()
    {
        Fixture f;
        f.build();
        QPointer<QWidget> frame = f.root->routeWidget();
        QPointer<QWidget> generate = f.root->page();
        QCOMPARE(frame->objectName(), QStringLiteral("mainFrame"));

        // The page or frame a route replaces is out of sight at once and gone when control is
        // back in the event loop: the change often comes from inside it.
        f.context->router().navigate(QStringLiteral("/voices"));
        // Same frame object: the main frame's setter took the new page.
        QCOMPARE(f.root->routeWidget(), frame.data());
        QVERIFY(!generate || !generate->isVisible());
        // The QPointer turns null once the old page is deleted.
        QTRY_VERIFY(!generate);
        QCOMPARE(f.root->page()->parentWidget(), frame.data());

        f.context->router().navigate(QStringLiteral("/auth/login"));
        // An auth route needs another frame, so the main frame is replaced as a whole.
        QVERIFY(!frame || !frame->isVisible());
        QTRY_VERIFY(!frame);
        QPointer<QWidget> auth = f.root->routeWidget();
        f.context->router().navigate(QStringLiteral("/auth/register"));
        // A frame without setPage is built again.
        QTRY_VERIFY(!auth);
        QCOMPARE(f.root->routeWidget()->objectName(), QStringLiteral("authFrame"));
    }

    void startupScreenUntilTheEngineIsReady()
    {
        auto starter = std::make_unique<ManualStarter>();
        ManualStarter *manual = starter.get();
        Fixture f(std::move(starter));
        f.build();
        // The start stays pending until the test releases the starter.
        QVERIFY(f.root->isStarting());
        QVERIFY(f.root->startupScreen());
        QVERIFY(!f.root->routeWidget());

        // Released too early, the signal would come before start() is awaiting it and be lost.
        QTRY_VERIFY(manual->waiting);
        Q_EMIT manual->released(QString());
        QTRY_VERIFY(f.root->engineReady());
        QVERIFY(!f.root->startupScreen());
        QCOMPARE(f.root->routeWidget()->objectName(), QStringLiteral("mainFrame"));
        QVERIFY(f.root->startError().isEmpty());
        // A successful start refreshes the catalogue exactly once.
        QCOMPARE(f.models->refreshes, 1);
    }

    void failedStartShowsThePagesAndRefreshesOnce()
    {
        auto starter = std::make_unique<ManualStarter>();
        ManualStarter *manual = starter.get();
        Fixture f(std::move(starter));
        f.build();
        QTRY_VERIFY(manual->waiting);
        // The message becomes the root's startError verbatim; the pages still replace the startup
        // screen.
        Q_EMIT manual->released(QStringLiteral("Engine did not become ready within 60 seconds"));
        QTRY_VERIFY(!f.root->isStarting());
        QVERIFY(!f.root->engineReady());
        QCOMPARE(f.root->startError(),
                 QStringLiteral("Engine did not become ready within 60 seconds"));
        QCOMPARE(f.root->routeWidget()->objectName(), QStringLiteral("mainFrame"));
        QCOMPARE(f.models->refreshes, 1);

        // After a failed start the dialog opens only once the catalogue reports models.
        QVERIFY(!f.context->settingsStore().isModelDialogOpen());
        f.models->setModels(twoModelsNoneReady(), true);
        QVERIFY(f.context->settingsStore().isModelDialogOpen());
    }

    void withoutSidecarThePagesShowAtOnce()
    {
        Fixture f;
        f.build();
        QVERIFY(!f.root->startupScreen());
        QCOMPARE(f.root->routeWidget()->objectName(), QStringLiteral("mainFrame"));
        QTRY_VERIFY(f.root->engineReady());
        QCOMPARE(f.root->routeWidget()->objectName(), QStringLiteral("mainFrame"));
    }

    void modelDialogOpensByItselfOnce()
    {
        Fixture f;
        f.build();
        QTRY_VERIFY(f.root->engineReady());
        SettingsStore &settings = f.context->settingsStore();
        QVERIFY(!settings.isModelDialogOpen());
        // After a ready engine, a catalogue with nothing downloaded opens the dialog.
        f.models->setModels(twoModelsNoneReady());
        QVERIFY(settings.isModelDialogOpen());
        QVERIFY(f.root->modelDialog());
        QVERIFY(f.root->modelDialog()->isVisibleTo(f.root.get()));

        settings.setModelDialogOpen(false);
        QVERIFY(!f.root->modelDialog()->isVisibleTo(f.root.get()));
        // The list refreshing with the same picture does not reopen it.
        f.models->setModels(twoModelsNoneReady());
        QVERIFY(!settings.isModelDialogOpen());

        // A ready model: nothing to open.
        Fixture g;
        g.build();
        QTRY_VERIFY(g.root->engineReady());
        g.models->setModels({ModelSummary{
            QStringLiteral("tavro-turbo"), QStringLiteral("Flash"), QStringLiteral("ready"), {}}});
        QVERIFY(!g.context->settingsStore().isModelDialogOpen());
    }

    void windowTitleFollowsTheLanguage()
    {
        Fixture f;
        f.build();
        QCOMPARE(f.shell.services.windowTitle, QStringLiteral("Tavro Speech"));
        // The title change is logged with a JSON detail as the newest ring entry.
        QVERIFY(f.ring().last().contains(QStringLiteral(
            "[Frontend info] [App] window title updated {\"title\":\"Tavro Speech\"}")));
        f.context->i18n().setLocale(QStringLiteral("zh"));
        // Compared with the translation rather than a literal, so the test holds whatever the zh
        // text is.
        QCOMPARE(f.shell.services.windowTitle, f.context->i18n().t(QStringLiteral("app.name")));
    }

    void interfaceReloadKeepsSessionStorageAndEnginePort()
    {
        TestShell shell;
        // Session storage and the engine port live in the shell, which outlives both interfaces;
        // first.reset() tears down the whole first layer.
        std::unique_ptr<QWidget> first(buildInterfaceWith(shell.context, standInOptions()));
        QVERIFY(qobject_cast<AppRoot *>(first.get()));
        shell.session.setItem(QStringLiteral("mirel-clone-storage"),
                              QStringLiteral("{\"state\":{}}"));
        QVERIFY(shell.commands
                    .invoke(QStringLiteral("set_engine_port"), {{QStringLiteral("port"), 51234}})
                    .ok);
        first.reset();

        std::unique_ptr<QWidget> second(buildInterfaceWith(shell.context, standInOptions()));
        QVERIFY(qobject_cast<AppRoot *>(second.get()));
        QCOMPARE(shell.session.getItem(QStringLiteral("mirel-clone-storage")),
                 std::optional<QString>(QStringLiteral("{\"state\":{}}")));
        QCOMPARE(shell.commands.invoke(QStringLiteral("get_engine_port")).value.toInt(), 51234);

        int starts = 0;
        for (const QString &entry : shell.commands.loggedEntries()) {
            if (entry.contains(
                    QStringLiteral("[Frontend info] frontend bootstrap started {\"href\":"))) {
                ++starts;
                QVERIFY2(entry.contains(QStringLiteral("\"userAgent\":\"TavroSpeech/2.2.8 Qt/")),
                         qPrintable(entry));
            }
        }
        // One bootstrap entry per build.
        QCOMPARE(starts, 2);
    }

    void failedBuildShowsTheFatalWindow()
    {
        TestShell shell;
        AppContext::Options options = standInOptions();
        options.views = [](AppContext &) {
            UiRegistry views = standInViews();
            // Throwing from a view factory while the root is built must end in the fatal window,
            // not a crash.
            views.toastArea = [](QWidget *) -> QWidget * {
                throw TavroError(QStringLiteral("<script>alert(1)</script>"));
            };
            return views;
        };
        std::unique_ptr<QWidget> window(buildInterfaceWith(shell.context, options));
        QCOMPARE(window->objectName(), QStringLiteral("fatalStart"));
        auto *box = window->findChild<QLabel *>(QStringLiteral("fatalError"));
        QVERIFY(box);
        // Plain text format keeps the markup in the message from being interpreted.
        QCOMPARE(box->textFormat(), Qt::PlainText);
        QCOMPARE(box->text(), QStringLiteral("TavroError: <script>alert(1)</script>\n"));
        const QStringList entries = shell.commands.loggedEntries();
        QVERIFY(entries.last().contains(QStringLiteral(
            "[Frontend error] fatal frontend bootstrap error TavroError: <script>")));
    }

    void failureWhileBuildingTheContextShowsTheFatalWindow()
    {
        // As when a long-lived object cannot be built: the window says so, nothing exits.
        TestShell shell;
        AppContext::Options options = standInOptions();
        // Here the throw comes while AppContext itself is being built.
        options.modelStore = []() -> ModelStoreView * {
            throw TavroError(QStringLiteral("catalogue unavailable"));
        };
        std::unique_ptr<QWidget> window(buildInterfaceWith(shell.context, options));
        QCOMPARE(window->objectName(), QStringLiteral("fatalStart"));
        QCOMPARE(window->findChild<QLabel *>(QStringLiteral("fatalError"))->text(),
                 QStringLiteral("TavroError: catalogue unavailable\n"));
        QVERIFY(shell.commands.loggedEntries().last().contains(
            QStringLiteral("fatal frontend bootstrap error TavroError: catalogue unavailable")));
    }

    void fatalWindowShowsTheErrorLiterally()
    {
        const QString error = QStringLiteral("Error: <script>alert('x')</script> & \"more\"\n");
        std::unique_ptr<QWidget> window(createFatalStartWindow(error));
        auto *heading = window->findChild<QLabel *>(QStringLiteral("fatalHeading"));
        auto *box = window->findChild<QLabel *>(QStringLiteral("fatalError"));
        auto *paragraph = window->findChild<QLabel *>(QStringLiteral("fatalParagraph"));
        QVERIFY(heading && box && paragraph);
        QCOMPARE(heading->text(), QStringLiteral("Tavro Speech could not start"));
        QCOMPARE(box->textFormat(), Qt::PlainText);
        // Markup, quotes, an ampersand and the trailing newline all come through unchanged.
        QCOMPARE(box->text(), error);
        QVERIFY(paragraph->text().startsWith(QStringLiteral(
            "A frontend startup error was recorded. Please send the diagnostic logs from")));
    }

    void catalogueFailureAfterAGoodStartFinishesTheStartOnce()
    {
        auto starter = std::make_unique<ManualStarter>();
        ManualStarter *manual = starter.get();
        Fixture f(std::move(starter));
        // The first catalogue refresh is set to fail with this message.
        f.models->refreshFailures << QStringLiteral("Failed to fetch models");
        f.build();
        QSignalSpy finished(f.root.get(), &AppRoot::startupFinished);
        QTRY_VERIFY(manual->waiting);
        Q_EMIT manual->released(QString());
        // The start is done only after the second refresh. Draining posted events makes sure any
        // late second startupFinished would also be counted.
        QTRY_COMPARE(f.models->refreshes, 2);
        QVERIFY(drainPostedEvents());
        QCOMPARE(finished.size(), 1);
        QVERIFY(f.root->engineReady());
        // The catalogue failure is reported as the start error even though the engine is ready.
        QCOMPARE(f.root->startError(), QStringLiteral("Failed to fetch models"));
        QCOMPARE(f.root->routeWidget()->objectName(), QStringLiteral("mainFrame"));
    }

    void ctrlCommaOpensSettingsOnTheAccountTab()
    {
        Fixture f;
        // The real registry, so that MainLayout and its settings dialog are the real ones.
        f.build(f.context->registry());
        f.root->resize(1200, 800);
        f.root->show();
        QVERIFY(QTest::qWaitForWindowExposed(f.root.get()));
        // The root must be shown and active for the window shortcut to reach it.
        QApplication::setActiveWindow(f.root.get());
        auto *layout = qobject_cast<MainLayout *>(f.root->routeWidget());
        QVERIFY(layout);

        SettingsStore &settings = f.context->settingsStore();
        settings.openSettings(SettingsStore::GeneralTab);
        QTRY_VERIFY(layout->settingsDialog() && layout->settingsDialog()->isVisible());
        QTRY_COMPARE(layout->settingsDialog()->shownTab(), SettingsStore::GeneralTab);
        // openSettings with a tab lands on it while the dialog is open.
        settings.openSettings(SettingsStore::ModelTab);
        QTRY_COMPARE(layout->settingsDialog()->shownTab(), SettingsStore::ModelTab);
        settings.setDialogOpen(false);
        QTRY_VERIFY(!layout->settingsDialog()->isVisible());

        // From inside a text field too: the shortcut is not a typing key.
        auto *field = new QLineEdit(layout->page());
        field->show();
        field->setFocus();
        QTRY_VERIFY(field->hasFocus());
        QTest::keyClick(field, Qt::Key_Comma, Qt::ControlModifier);
        QTRY_VERIFY(settings.isDialogOpen());
        QCOMPARE(settings.activeTab(), SettingsStore::AccountTab);
        QTRY_COMPARE(layout->settingsDialog()->shownTab(), SettingsStore::AccountTab);
        // The shortcut consumed the key, so no comma reached the field.
        QVERIFY(field->text().isEmpty());
    }
};

QTEST_MAIN(AppRootTest)
#include "tst_approot.moc"
