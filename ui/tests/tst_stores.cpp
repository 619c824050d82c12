/*
 * Qt Test cases for the UI's state objects: settings dialog state, page titles with translation,
 * routing history, toasts and analytics. The analytics tests point Analytics at a CaptureServer, a
 * loopback HTTP server that records the JSON bodies posted to /capture/, and check what was
 * persisted in a KeyValueStore. Analytics emits sent for each event it puts on the wire, which
 * lets tests tell silence from a send that is still in flight.
 */
#include "analytics.h"
#include "i18n.h"
#include "keyvaluestore.h"
#include "loopbackhttpserver.h"
#include "networkaccess.h"
#include "router.h"
#include "settingsstore.h"
#include "titlestore.h"
#include "toastservice.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

namespace {

// The analytics host: a loopback peer that answers every capture with 200.
struct CaptureServer
{
    // Every POST to /capture/ is answered 200 with an empty JSON object.
    CaptureServer() { http.on("POST", "/capture/", ScriptedResponse::json(200, QJsonObject{})); }
    // The host is handed to Analytics without a trailing slash.
    QString url() const { return http.url().toString(QUrl::StripTrailingSlash); }
    // Bodies come back in the order the requests were recorded; a body that is not a JSON object
    // yields an empty object.
    QList<QJsonObject> bodies() const
    {
        QList<QJsonObject> found;
        for (const RecordedRequest &request : http.requestsTo("/capture/"))
            found << QJsonDocument::fromJson(request.body).object();
        return found;
    }
    LoopbackHttpServer http;
    // Built with an empty origin list; the capture server listens on loopback.
    NetworkAccess network{{}};
};

} // namespace

class StoresTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void settingsStoreOpensOnTheRightTab()
    {
        SettingsStore store;
        QSignalSpy changed(&store, &SettingsStore::changed);
        // A fresh store starts on the account tab with the dialog closed.
        QCOMPARE(store.activeTab(), QStringLiteral("account"));
        QVERIFY(!store.isDialogOpen());

        store.openSettings(QStringLiteral("general"));
        QVERIFY(store.isDialogOpen());
        QCOMPARE(store.activeTab(), QStringLiteral("general"));
        store.openSettings(QStringLiteral("model"));
        QCOMPARE(store.activeTab(), QStringLiteral("model"));

        // Closing keeps the tab; opening without one goes back to the account tab.
        store.setDialogOpen(false);
        QCOMPARE(store.activeTab(), QStringLiteral("model"));
        store.openSettings();
        QCOMPARE(store.activeTab(), QStringLiteral("account"));
        // Four changes: the two openSettings calls with a tab, the close, and the openSettings
        // without one.
        QCOMPARE(changed.count(), 4);

        store.setActiveTab(QStringLiteral("appearance"));
        // An unknown tab is ignored, so the tab set just before stays active.
        store.setActiveTab(QStringLiteral("nonsense"));
        QCOMPARE(store.activeTab(), QStringLiteral("appearance"));

        store.openModelDialog();
        QVERIFY(store.isModelDialogOpen());
        store.setModelDialogOpen(false);
        QVERIFY(!store.isModelDialogOpen());
        // The fixed list of valid tabs that setActiveTab accepts.
        QCOMPARE(SettingsStore::tabs(),
                 (QStringList{QStringLiteral("account"), QStringLiteral("appearance"),
                              QStringLiteral("general"), QStringLiteral("model")}));
    }

    void titleStoreSignalsChanges()
    {
        TitleStore titles;
        QSignalSpy changed(&titles, &TitleStore::changed);
        QVERIFY(titles.title().isEmpty());
        titles.setTitle(QStringLiteral("History"));
        // Setting the same text again emits nothing, so the count stays at 1.
        titles.setTitle(QStringLiteral("History"));
        QCOMPARE(titles.title(), QStringLiteral("History"));
        QCOMPARE(changed.count(), 1);
    }

    // A page names itself once, when shown; a change of language while it stays open must
    // not leave the old language's name in the title bar.
    void aTitleGivenByKeyFollowsTheLanguage()
    {
        KeyValueStore storage;
        // Titles set by key are looked up through this I18n, starting in en-US.
        I18n i18n(storage, QStringLiteral("en-US"));
        TitleStore titles(&i18n);
        titles.setTitleKey(QStringLiteral("nav.history"));
        QCOMPARE(titles.title(), QStringLiteral("History"));
        // Changing the locale re-resolves the stored key without a new setTitleKey.
        i18n.setLocale(QStringLiteral("zh"));
        QCOMPARE(titles.title(), QString::fromUtf8("历史记录"));
        // A plain text stays what it is.
        titles.setTitle(QStringLiteral("Other"));
        i18n.setLocale(QStringLiteral("en"));
        QCOMPARE(titles.title(), QStringLiteral("Other"));
    }

    void routerHistory()
    {
        Router router;
        QSignalSpy changed(&router, &Router::pathChanged);
        QCOMPARE(router.currentPath(), QStringLiteral("/"));
        router.navigate(QStringLiteral("/voices"));
        // Navigating to the current path again is ignored: three calls, two pathChanged signals,
        // and no duplicate in history.
        router.navigate(QStringLiteral("/voices"));
        router.navigate(QStringLiteral("/auth/update-password"));
        QCOMPARE(changed.count(), 2);
        QCOMPARE(router.history(), (QStringList{QStringLiteral("/"), QStringLiteral("/voices"),
                                                QStringLiteral("/auth/update-password")}));
        // back reports success and steps to the previous entry.
        QVERIFY(router.back());
        QCOMPARE(router.currentPath(), QStringLiteral("/voices"));
        // match is exact: a trailing slash or an empty path does not match.
        QVERIFY(Router::match(QStringLiteral("/history")));
        QVERIFY(!Router::match(QStringLiteral("/history/")));
        QVERIFY(!Router::match(QString()));
    }

    void toastsCarryKindDurationAndAction()
    {
        ToastService toasts;
        QSignalSpy added(&toasts, &ToastService::toastAdded);
        bool clicked = false;
        // Each call returns an id; ids of separate toasts differ.
        const int first = toasts.success(QStringLiteral("Logged in successfully"));
        const int second = toasts.error(QStringLiteral("Login failed."),
                                        {QStringLiteral("Retry"), [&] { clicked = true; }}, 8000);
        toasts.info(QStringLiteral("Processing..."));
        QCOMPARE(added.count(), 3);
        QVERIFY(first != second);
        const Toast a = added.at(0).at(0).value<Toast>();
        const Toast b = added.at(1).at(0).value<Toast>();
        QCOMPARE(a.kind, Toast::Kind::Success);
        QCOMPARE(a.durationMs, 4000);
        QVERIFY(a.action.label.isEmpty());
        QCOMPARE(b.kind, Toast::Kind::Error);
        QCOMPARE(b.durationMs, 8000);
        b.action.callback();
        QVERIFY(clicked);
        QCOMPARE(added.at(2).at(0).value<Toast>().kind, Toast::Kind::Info);
    }

    void analyticsIsSilentWithoutKey()
    {
        KeyValueStore storage;
        CaptureServer server;
        // An empty key turns analytics off: capture, identify and reset then send nothing, emit
        // nothing and write nothing to storage.
        Analytics off({QString(), server.url()}, server.network, &storage);
        QSignalSpy sent(&off, &Analytics::sent);
        off.capture(QStringLiteral("settings_tab_changed"),
                    {{QStringLiteral("tab"), QStringLiteral("general")}});
        off.identify(QStringLiteral("user-1"));
        off.reset();
        QVERIFY(!off.isEnabled());
        // Every event goes out right after `sent`: none announced, none on the way.
        QCOMPARE(sent.count(), 0);
        QVERIFY(server.http.requests().isEmpty());
        QVERIFY(storage.keys().isEmpty());

        // A key alone is not enough: a file URL as host also leaves analytics disabled.
        Analytics badHost({QStringLiteral("key"), QStringLiteral("file:///etc")}, server.network,
                          &storage);
        QVERIFY(!badHost.isEnabled());
    }

    void analyticsSendsEventsAndIdentity()
    {
        KeyValueStore storage;
        CaptureServer server;
        Analytics analytics({QStringLiteral("phc_test"), server.url()}, server.network, &storage,
                            QStringLiteral("2.2.8"));
        QVERIFY(analytics.isEnabled());
        // An anonymous id exists before any identify call.
        const QString anonymous = analytics.distinctId();
        QVERIFY(!anonymous.isEmpty());

        analytics.capture(QStringLiteral("settings_tab_changed"),
                          {{QStringLiteral("tab"), QStringLiteral("model")}});
        // The POST goes out asynchronously, so QTRY_COMPARE spins the event loop until the body
        // arrives.
        QTRY_COMPARE(server.bodies().size(), 1);
        QJsonObject body = server.bodies().first();
        QCOMPARE(body.value(QStringLiteral("api_key")).toString(), QStringLiteral("phc_test"));
        QCOMPARE(body.value(QStringLiteral("event")).toString(),
                 QStringLiteral("settings_tab_changed"));
        QCOMPARE(body.value(QStringLiteral("distinct_id")).toString(), anonymous);
        QCOMPARE(body.value(QStringLiteral("properties"))
                     .toObject()
                     .value(QStringLiteral("tab"))
                     .toString(),
                 QStringLiteral("model"));

        // identify posts an $identify event under the new id and carries the earlier anonymous id
        // in its properties.
        analytics.identify(QStringLiteral("user-1"),
                           {{QStringLiteral("email"), QStringLiteral("a@example.com")}});
        QTRY_COMPARE(server.bodies().size(), 2);
        body = server.bodies().at(1);
        QCOMPARE(body.value(QStringLiteral("event")).toString(), QStringLiteral("$identify"));
        QCOMPARE(body.value(QStringLiteral("distinct_id")).toString(), QStringLiteral("user-1"));
        QCOMPARE(body.value(QStringLiteral("properties"))
                     .toObject()
                     .value(QStringLiteral("$anon_distinct_id"))
                     .toString(),
                 anonymous);

        // The next run of the app keeps the identity; sign-out makes a new anonymous one.
        Analytics nextRun({QStringLiteral("phc_test"), server.url()}, server.network, &storage);
        // The second instance shares the storage, so it reads the identified id back.
        QCOMPARE(nextRun.distinctId(), QStringLiteral("user-1"));
        nextRun.reset();
        // reset makes an id that is neither the user's nor the first anonymous one.
        QVERIFY(nextRun.distinctId() != QStringLiteral("user-1") &&
                nextRun.distinctId() != anonymous);
    }

    void analyticsToAnUnreachableHostFailsQuietly()
    {
        KeyValueStore storage;
        // Listening and then leaving the scope frees a port that is known to be unused, so
        // connecting to it is refused.
        quint16 closedPort = 0;
        {
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost);
            closedPort = probe.serverPort();
        }
        NetworkAccess network;
        Analytics analytics(
            {QStringLiteral("k"), QStringLiteral("http://127.0.0.1:%1").arg(closedPort)}, network,
            &storage);
        QSignalSpy sent(&analytics, &Analytics::sent);
        QSignalSpy ended(&network, &QNetworkAccessManager::finished);
        analytics.capture(QStringLiteral("folder_opened"));
        // sent is emitted synchronously as the request leaves, before any connection result.
        QCOMPARE(sent.count(), 1);
        // The refused connection ends the request and costs nothing visible.
        QTRY_COMPARE(ended.count(), 1);
    }

    void analyticsConfigFromEnvironment()
    {
        // Values come from the environment; they are removed right after reading so later tests do
        // not see them.
        qputenv("TAVRO_ANALYTICS_KEY", "env-key");
        qputenv("TAVRO_ANALYTICS_HOST", "https://analytics.invalid");
        const Analytics::Config config = Analytics::Config::fromBuildAndEnvironment();
        qunsetenv("TAVRO_ANALYTICS_KEY");
        qunsetenv("TAVRO_ANALYTICS_HOST");
        QCOMPARE(config.key, QStringLiteral("env-key"));
        QCOMPARE(config.host, QStringLiteral("https://analytics.invalid"));
    }
};

QTEST_GUILESS_MAIN(StoresTest)
#include "tst_stores.moc"
