/*
 * Tests the model store, the start-up activation and the models tab against a loopback HTTP server
 * that is scripted to answer the engine's model endpoints, reached through a real engine client.
 * Each test builds an Engine fixture and scripts replies, either one fixed reply per route or a
 * sequence taken in order. It then drives refreshModels or startDownload through awaitTask and
 * checks the store's state, the recorded requests, the toasts and the widgets. The polling tests
 * depend on the store's own poll timer consuming the later scripted replies, so they wait with
 * QTRY macros instead of calling refresh again.
 */
#include "awaittask.h"
#include "diagnosticslog.h"
#include "engineclient.h"
#include "loopbackhttpserver.h"
#include "modelcard.h"
#include "modeldialogs.h"
#include "modelsetup.h"
#include "modelstore.h"
#include "networkaccess.h"
#include "settingsstore.h"
#include "testshell.h"
#include "toastservice.h"
#include "viewsharness.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

namespace {

// Builds one model entry. The extra fields are filled in first, and id, display_name and status
// are inserted afterwards, so they override the same keys in extra. display_name is always the id
// itself.
QJsonObject model(const QString &id, const QString &status, QJsonObject extra = {})
{
    extra.insert(QStringLiteral("id"), id);
    extra.insert(QStringLiteral("display_name"), id);
    extra.insert(QStringLiteral("status"), status);
    return extra;
}

// Wraps models in a 200 reply. Both ids default to a null QJsonValue, so the keys are still
// present in the JSON, holding null instead of an id.
ScriptedResponse list(const QJsonArray &models, const QJsonValue &active = QJsonValue(),
                      const QJsonValue &preferred = QJsonValue())
{
    return ScriptedResponse::json(200,
                                  QJsonObject{{QStringLiteral("models"), models},
                                              {QStringLiteral("active_model_id"), active},
                                              {QStringLiteral("preferred_model_id"), preferred}});
}

// The engine's model endpoints on a scripted loopback peer, seen through the real client.
struct Engine
{
    Engine()
    {
        // The base URL is taken without a trailing slash, so request paths such as /models append
        // cleanly.
        client.setApiBase(server.url().toString(QUrl::StripTrailingSlash));
        // Every activation succeeds by default. A test that wants a refusal re-scripts this route.
        server.on("PUT", "/models/active", ScriptedResponse::json(200, QJsonObject{}));
    }
    // Lists the model_id of each recorded PUT to /models/active, in the order requestsTo gives
    // them. A body that is not a JSON object yields an empty string for that request.
    QStringList activated() const
    {
        QStringList ids;
        for (const RecordedRequest &request : server.requestsTo("/models/active"))
            ids << QJsonDocument::fromJson(request.body).object().value("model_id").toString();
        return ids;
    }

    // Members are built in declaration order. Each one passed by reference to a later constructor
    // therefore exists before it is used: network and log before client, and client before store.
    LoopbackHttpServer server;
    TestShell shell;
    NetworkAccess network{{}};
    DiagnosticsLog log{shell.persistent, nullptr};
    EngineClient client{network, shell.persistent, log, nullptr};
    ModelStore store{client, log};
};

} // namespace

class ModelStoreTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void downloadsReportedByTheEngineArePolledUntilTheyEnd()
    {
        Engine e;
        // A download nobody started in this run joins the set and starts the poll; the
        // poll ends on the first refresh with nothing left downloading.
        e.server.onSequence("GET", "/models",
                            {list({model("tavro-turbo", "downloading")}),
                             list({model("tavro-turbo", "downloading")}),
                             list({model("tavro-turbo", "ready")})});
        // This first refresh consumes the first scripted reply, and the store itself starts the
        // poll because a model reports downloading.
        awaitTask(e.store.refreshModels());
        QCOMPARE(e.store.downloadingIds(), QSet<QString>{QStringLiteral("tavro-turbo")});
        QVERIFY(e.store.isPolling());
        // The poll consumes the second reply (still downloading) and then the third (ready), and
        // stops after the third.
        QTRY_VERIFY_WITH_TIMEOUT(!e.store.isPolling(), 5000);
        QVERIFY(e.store.downloadingIds().isEmpty());
        QVERIFY(e.store.hasReadyModel());
        // One explicit refresh plus two poll requests. A fourth would mean the poll kept asking
        // after the download ended.
        QCOMPARE(e.server.requestsTo("/models").size(), 3);
    }

    // An engine slower than the poll's interval is asked once at a time, not again at every
    // tick while its answer is on its way.
    void aSlowEngineIsPolledOneRequestAtATime()
    {
        Engine e;
        e.server.on("GET", "/models", list({model("tavro-turbo", "downloading")}));
        awaitTask(e.store.refreshModels());
        QVERIFY(e.store.isPolling());
        // From here on, every /models request is kept unanswered, so the poll's next request stays
        // in flight.
        e.server.holdWhere(
            [](const RecordedRequest &request) { return request.path == "/models"; });
        QTRY_COMPARE(e.server.heldCount(), 1);
        // Several ticks pass with the answer held: still the one request.
        QSignalSpy ticks(&e.store.pollTimer(), &QTimer::timeout);
        // Waits for at least three timer ticks. The timeout allows five poll intervals, so the
        // wait is bounded by the store's own interval.
        QTRY_VERIFY_WITH_TIMEOUT(ticks.size() >= 3, 5 * ModelStore::PollIntervalMs);
        QCOMPARE(e.server.heldCount(), 1);
        // The hold is cleared and the script switched to ready before the held request is
        // released, so the poll can see the download end and stop.
        e.server.holdWhere({});
        e.server.on("GET", "/models", list({model("tavro-turbo", "ready")}));
        e.server.releaseHeld();
        QTRY_VERIFY_WITH_TIMEOUT(!e.store.isPolling(), 5000);
    }

    void aStartedDownloadCountsUntilTheEngineSaysItEnded()
    {
        Engine e;
        e.server.onSequence("GET", "/models",
                            {list({model("tavro-multilingual", "not_downloaded")}),
                             list({model("tavro-multilingual", "not_downloaded")}),
                             list({model("tavro-multilingual", "failed")})});
        e.server.on("POST", "/models/tavro-multilingual/download",
                    ScriptedResponse::json(200, QJsonObject{{"status", "started"}}));
        // The refresh takes the first reply. The poll then takes the second (not_downloaded) and
        // the third (failed).
        awaitTask(e.store.refreshModels());
        awaitTask(e.store.startDownload(QStringLiteral("tavro-multilingual")));
        // Not yet reported as downloading, but the user started it: it stays in the set.
        QCOMPARE(e.store.downloadingIds().size(), 1);
        QVERIFY(e.store.isPolling());
        // A failed status ends the download just as ready does, emptying the set and stopping the
        // poll.
        QTRY_VERIFY_WITH_TIMEOUT(e.store.downloadingIds().isEmpty(), 5000);
        QVERIFY(!e.store.isPolling());
    }

    void aRefusedDownloadIsUndone()
    {
        Engine e;
        e.server.on("GET", "/models", list({model("tavro-turbo", "not_downloaded")}));
        // A 507 with a detail message is the refusal the store must turn into an exception.
        e.server.on("POST", "/models/tavro-turbo/download",
                    ScriptedResponse::json(507, QJsonObject{{"detail", "Disk full"}}));
        awaitTask(e.store.refreshModels());
        QString message;
        try {
            awaitTask(e.store.startDownload(QStringLiteral("tavro-turbo")));
        } catch (const std::exception &error) {
            message = QString::fromUtf8(error.what());
        }
        // The thrown message is the engine's detail text, unchanged.
        QCOMPARE(message, QStringLiteral("Disk full"));
        // The id that startDownload put in the set is removed again, and no poll is left running
        // for it.
        QVERIFY(e.store.downloadingIds().isEmpty());
        QVERIFY(!e.store.isPolling());
    }

    void firstLoadFailureIsKeptLaterOnesOnlyLogged()
    {
        Engine e;
        // /models gets one failing reply, and /model-list gets a failure followed by a real list.
        e.server.onSequence("GET", "/models",
                            {ScriptedResponse::json(500, QJsonObject{{"detail", "Engine busy"}})});
        e.server.onSequence("GET", "/model-list",
                            {ScriptedResponse::json(500, QJsonObject{{"detail", "Engine busy"}}),
                             list({model("tavro-turbo", "ready")}, "tavro-turbo")});
        // With no list loaded yet, this failure is kept as error(), carrying the engine's detail,
        // and loading has ended.
        awaitTask(e.store.refreshModels());
        QCOMPARE(e.store.error(), std::optional<QString>(QStringLiteral("Engine busy")));
        QVERIFY(!e.store.isLoading());

        awaitTask(e.store.refreshModels()); // /models fails again, /model-list answers
        // The fallback list loads, which clears the kept error and sets the active model from
        // active_model_id.
        QCOMPARE(e.store.models().size(), 1);
        QVERIFY(!e.store.error());
        QCOMPARE(e.store.activeModelInfo()->id, QStringLiteral("tavro-turbo"));

        // A 500 with an empty body on the fallback as well.
        e.server.on("GET", "/model-list", ScriptedResponse::json(500, QJsonObject{}));
        awaitTask(e.store.refreshModels());
        QCOMPARE(e.store.models().size(), 1); // the known list stays
        // After a list has loaded, a failed refresh is only logged: the models stay and error()
        // stays empty.
        QVERIFY(!e.store.error());
    }

    void disabledModelsAreHiddenButCount()
    {
        Engine e;
        e.server.on(
            "GET", "/models",
            list({model("tavro-multilingual", "not_downloaded"),
                  model("tavro-turbo", "ready", {{"is_enabled", false}}),
                  model("other", "not_downloaded"), model("chatterbox-turbo", "not_downloaded")}));
        awaitTask(e.store.refreshModels());
        // The ready model is disabled, yet it still makes hasReadyModel true.
        QVERIFY(e.store.hasReadyModel());
        QStringList ordered;
        for (const ModelInfo &m : e.store.orderedEnabledModels())
            ordered << m.id;
        // The expected order differs from the order of the reply, so the store orders the enabled
        // models itself rather than keeping the engine's order. The disabled ready model is left
        // out.
        QCOMPARE(ordered, (QStringList{"chatterbox-turbo", "tavro-multilingual", "other"}));
        // active_model_id naming a model that is not ready gives no active model.
        QVERIFY(!e.store.activeModelInfo());
    }

    void automaticActivation_data()
    {
        // Each row gives the models, the preferred id sent by the engine, and the id a single PUT
        // must carry.
        QTest::addColumn<QJsonArray>("models");
        QTest::addColumn<QString>("preferred");
        QTest::addColumn<QString>("expected"); // empty: nothing activated
        // Taken together, the rows give the order of choice: a ready preferred model, then a ready
        // model with is_default, then tavro-turbo over tavro-multilingual. Disabled and not-ready
        // models are never chosen.
        QTest::newRow("preferred wins")
            << QJsonArray{model("tavro-turbo", "ready", {{"is_default", true}}),
                          model("tavro-multilingual", "ready")}
            << "tavro-multilingual"
            << "tavro-multilingual";
        QTest::newRow("then the default")
            << QJsonArray{model("tavro-turbo", "ready"),
                          model("tavro-multilingual", "ready", {{"is_default", true}})}
            << QString() << "tavro-multilingual";
        QTest::newRow("then turbo before multilingual")
            << QJsonArray{model("tavro-multilingual", "ready"), model("tavro-turbo", "ready")}
            << QString() << "tavro-turbo";
        QTest::newRow("a preferred model not ready is passed over")
            << QJsonArray{model("tavro-multilingual", "downloading"), model("tavro-turbo", "ready")}
            << "tavro-multilingual"
            << "tavro-turbo";
        QTest::newRow("disabled is never picked")
            << QJsonArray{model("tavro-turbo", "ready", {{"is_enabled", false}})} << QString()
            << QString();
        QTest::newRow("nothing ready")
            << QJsonArray{model("tavro-turbo", "not_downloaded")} << QString() << QString();
    }

    void automaticActivation()
    {
        QFETCH(QJsonArray, models);
        QFETCH(QString, preferred);
        QFETCH(QString, expected);
        Engine e;
        e.server.on(
            "GET", "/models",
            list(models, QJsonValue(), preferred.isEmpty() ? QJsonValue() : QJsonValue(preferred)));
        SettingsStore settings;
        ToastService toasts;
        ViewsHarness h; // I18n and analytics as the application has them
        // The setup is built before the refresh, so it sees the store's first list.
        ModelSetup setup(e.store, settings, toasts, h.context->analytics(), h.context->i18n(),
                         e.log, nullptr, nullptr);
        awaitTask(e.store.refreshModels());
        if (expected.isEmpty()) {
            // Nothing is expected to happen, so there is no condition to poll for. A fixed short
            // wait gives any stray activation time to reach the server.
            QTest::qWait(50);
            QVERIFY(e.activated().isEmpty());
            return;
        }
        // Activation happens after the refresh returns, so the check retries until exactly one PUT
        // carrying the expected id is recorded.
        QTRY_COMPARE(e.activated(), QStringList{expected});
        QTRY_VERIFY(setup.hasActivated());
        // Once done it never fires again in this run, whatever the list says.
        awaitTask(e.store.refreshModels());
        QTest::qWait(50);
        QCOMPARE(e.activated().size(), 1);
    }

    // The engine refuses the start-up activation: one toast, no retry at each change of the
    // list, and the download dialog does not take the running engine for an offline one.
    void aRefusedActivationIsToldOnce()
    {
        Engine e;
        e.server.on("GET", "/models", list({model("tavro-turbo", "ready")}));
        // Overrides the fixture's default success for activation with an engine failure.
        e.server.on("PUT", "/models/active",
                    ScriptedResponse::json(500, QJsonObject{{"detail", "Failed to load model"}}));
        SettingsStore settings;
        ViewsHarness h;
        // The harness's own toast service is used, so the setup's toasts reach this connection.
        ToastService &toasts = h.context->toasts();
        QList<Toast> shown;
        connect(&toasts, &ToastService::toastAdded, this,
                [&shown](const Toast &toast) { shown << toast; });
        ModelSetup setup(e.store, settings, toasts, h.context->analytics(), h.context->i18n(),
                         e.log, nullptr, nullptr);
        awaitTask(e.store.refreshModels());
        QTRY_COMPARE(e.activated().size(), 1);
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(shown.first().kind, Toast::Kind::Error);
        // Three more list changes, each one a chance for the setup to retry.
        for (int i = 0; i < 3; ++i)
            awaitTask(e.store.refreshModels());
        QTest::qWait(50);
        QCOMPARE(e.activated().size(), 1);
        QCOMPARE(shown.size(), 1);
        // The refused activation leaves the store's error() empty; the problem is reported only
        // through the toast.
        QVERIFY(!e.store.error());
        // The setup does not count the refusal as an activation, yet it does not retry either.
        QVERIFY(!setup.hasActivated());
    }

    void modelsTabShowsEnabledModelsAndReportsFinishedDownloads()
    {
        Engine e;
        ViewsHarness h;
        e.server.onSequence(
            "GET", "/models",
            {list({model("tavro-turbo", "downloading",
                         {{"download_progress",
                           QJsonObject{{"percent", 42}, {"speed_human", "3.1 MB/s"}}}}),
                   model("hidden", "ready", {{"is_enabled", false}})}),
             list({model("tavro-turbo", "ready")}, "tavro-turbo")});
        // The tab is built before the refresh, so it builds its cards from the store's first list.
        ModelsTab tab(e.store, h.context->toasts(), h.context->i18n(), h.context->theme(), e.log);
        QSignalSpy toasts(&h.context->toasts(), &ToastService::toastAdded);
        awaitTask(e.store.refreshModels());
        // Cards are found by the object name "modelCard:" followed by the model id.
        auto *card = tab.findChild<ModelCard *>(QStringLiteral("modelCard:tavro-turbo"));
        QVERIFY(card);
        QVERIFY(!tab.findChild<ModelCard *>(QStringLiteral("modelCard:hidden")));
        QCOMPARE(card->findChild<QLabel *>(QStringLiteral("downloadPercent"))->text(),
                 QStringLiteral("42%"));
        QCOMPARE(card->findChild<QLabel *>(QStringLiteral("downloadSpeed"))->text(),
                 QStringLiteral("3.1 MB/s"));

        // The poll takes the second reply. The model is then ready and active, and the tab reports
        // the finished download once.
        QTRY_VERIFY_WITH_TIMEOUT(!e.store.isPolling(), 5000);
        QCOMPARE(toasts.size(), 1);
        QCOMPARE(toasts.first().first().value<Toast>().text,
                 QStringLiteral("Model downloaded successfully"));
        // The pointer is the same, so the card was updated in place and not rebuilt when the list
        // changed.
        QCOMPARE(tab.findChild<ModelCard *>(QStringLiteral("modelCard:tavro-turbo")), card);
        QVERIFY(card->data().active);
    }

    // A download started from a card says so at once, and its outcome replaces that toast
    // instead of standing beside it.
    void aDownloadsToastGivesWayToItsOutcome()
    {
        Engine e;
        ViewsHarness h;
        e.server.on("GET", "/models", list({model("tavro-turbo", "not_downloaded")}));
        e.server.on("POST", "/models/tavro-turbo/download",
                    ScriptedResponse::json(200, QJsonObject{{"status", "downloading"}}));
        ModelsTab tab(e.store, h.context->toasts(), h.context->i18n(), h.context->theme(), e.log);
        tab.show();
        awaitTask(e.store.refreshModels());
        // Holds only the toasts currently on screen: added toasts are inserted by id and dismissed
        // ones removed.
        QMap<int, QString> showing;
        connect(&h.context->toasts(), &ToastService::toastAdded, this,
                [&showing](const Toast &t) { showing.insert(t.id, t.text); });
        connect(&h.context->toasts(), &ToastService::toastDismissed, this,
                [&showing](int id) { showing.remove(id); });
        // Scripted after the first refresh, so what follows the click sees downloading first and
        // then ready.
        e.server.onSequence("GET", "/models",
                            {list({model("tavro-turbo", "downloading")}),
                             list({model("tavro-turbo", "ready")}, "tavro-turbo")});
        auto *card = tab.findChild<ModelCard *>(QStringLiteral("modelCard:tavro-turbo"));
        // The action button becomes visible only after the card appears, so the check retries.
        QTRY_VERIFY(card->findChild<QPushButton *>(QStringLiteral("modelAction"))->isVisible());
        card->findChild<QPushButton *>(QStringLiteral("modelAction"))->click();
        QTRY_COMPARE(showing.values(), QStringList{QStringLiteral("Downloading...")});
        QTRY_VERIFY_WITH_TIMEOUT(card->isReady(), 5000);
        // Only the success text remains, which shows the downloading toast was dismissed rather
        // than left beside it.
        QTRY_COMPARE(showing.values(),
                     QStringList{QStringLiteral("Model downloaded successfully")});
    }

    // A downloaded model other than the active one can be deleted from its card; the first
    // press only asks, the second sends the request, and the card offers the download again.
    void modelsTabDeletesAModelOnTheSecondPress()
    {
        Engine e;
        ViewsHarness h;
        e.server.on("GET", "/models",
                    list({model("tavro-turbo", "ready"), model("tavro-multilingual", "ready")},
                         "tavro-turbo"));
        // The engine's answer to the delete request, naming the model's new status.
        e.server.on("DELETE", "/models/tavro-multilingual",
                    ScriptedResponse::json(200, QJsonObject{{"status", "not_downloaded"}}));
        ModelsTab tab(e.store, h.context->toasts(), h.context->i18n(), h.context->theme(), e.log);
        tab.show();
        QSignalSpy toasts(&h.context->toasts(), &ToastService::toastAdded);
        awaitTask(e.store.refreshModels());
        // Returns the delete button of the card for id, or null when there is no such card.
        auto deleteOf = [&tab](const char *id) {
            auto *card =
                tab.findChild<ModelCard *>(QStringLiteral("modelCard:") + QLatin1String(id));
            return card ? card->findChild<QPushButton *>(QStringLiteral("modelDelete")) : nullptr;
        };
        QPushButton *remove = deleteOf("tavro-multilingual");
        QVERIFY(remove);
        QTRY_VERIFY(remove->isVisible()); // new cards show a turn later
        // The active model's card has a delete button, but it is hidden.
        QVERIFY(deleteOf("tavro-turbo") && !deleteOf("tavro-turbo")->isVisible()); // in use

        remove->click();
        // The first press only turns the button into a confirmation.
        QCOMPARE(remove->text(), QStringLiteral("Delete?"));
        QTest::qWait(50);
        // After a short wait, still no request, so the first press sent nothing.
        QVERIFY(e.server.requestsTo("/models/tavro-multilingual").isEmpty());
        // Re-scripted before the second press, so a refresh after the delete sees the model as not
        // downloaded.
        e.server.on(
            "GET", "/models",
            list({model("tavro-turbo", "ready"), model("tavro-multilingual", "not_downloaded")},
                 "tavro-turbo"));
        remove->click();
        // Exactly one DELETE for the second press.
        QTRY_COMPARE(e.server.requestsTo("/models/tavro-multilingual").size(), 1);
        QTRY_COMPARE(toasts.size(), 1);
        QCOMPARE(toasts.first().first().value<Toast>().kind, Toast::Kind::Success);
        // With the model gone, the delete button hides and the download action is offered again.
        QVERIFY(!remove->isVisible());
        auto *card = tab.findChild<ModelCard *>(QStringLiteral("modelCard:tavro-multilingual"));
        QVERIFY(card->findChild<QPushButton *>(QStringLiteral("modelAction"))->isVisible());
    }
};

// The class declares Q_OBJECT inside this source file, so its moc output is included here.
QTEST_MAIN(ModelStoreTest)
#include "tst_modelstore.moc"
