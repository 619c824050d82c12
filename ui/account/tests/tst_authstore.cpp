#include "authstore.h"
#include "cloudclient.h"
#include "deeplinkhandler.h"
#include "engineclient.h"
#include "generationstore.h"
#include "keyvaluestore.h"
#include "localcloud.h"
#include "loopbackhttpserver.h"
#include "router.h"
#include "toastservice.h"
#include "viewsharness.h"

#include "awaittask.h"

#include <QDateTime>
#include <QDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QMutex>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>

namespace {

const QString Ada = QStringLiteral("ada@example.com");
const QString Bob = QStringLiteral("bob@example.com");
const QString Password = QStringLiteral("correct-horse-1");

// Everything written to the console while a test runs, to look for token values.
QStringList g_console;
QMutex g_consoleMutex;
QtMessageHandler g_previousHandler = nullptr;

void recordConsole(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        QMutexLocker lock(&g_consoleMutex);
        g_console << message;
    }
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

// What a text field hands over: text on the heap, freed once the caller lets go of it (a
// literal's text never is, which would hide a use after free).
QString typed(const QString &text)
{
    return QString::fromUtf8(text.toUtf8());
}

int consoleLinesContaining(const QString &text)
{
    QMutexLocker lock(&g_consoleMutex);
    return int(std::count_if(g_console.cbegin(), g_console.cend(),
                             [&text](const QString &line) { return line.contains(text); }));
}

// The engine's profile endpoint as the reference engine keeps it: one profile per account,
// known by the token's subject. PUT answers with updateStatus.
struct ProfileEngine
{
    ProfileEngine()
    {
        server.onAny([this](const RecordedRequest &request) {
            const QString user =
                CloudSession::tokenClaims(QString::fromUtf8(request.header("Authorization").mid(7)))
                    .value(QLatin1String("sub"))
                    .toString();
            if (user.isEmpty())
                return ScriptedResponse::json(401, QJsonObject{{"detail", "Not authenticated"}});
            QJsonObject &profile = profiles[user];
            profile.insert(QStringLiteral("id"), user);
            if (request.method == "GET") {
                ScriptedResponse answer = ScriptedResponse::json(200, profile);
                answer.delayMs = getDelayMs;
                return answer;
            }
            if (request.method == "DELETE") {
                profiles.remove(user);
                return ScriptedResponse::json(200, QJsonObject{{"deleted", true}});
            }
            if (updateStatus != 200)
                return ScriptedResponse::json(updateStatus, QJsonObject{{"detail", "refused"}});
            const QJsonObject changes = QJsonDocument::fromJson(request.body).object();
            for (auto it = changes.begin(); it != changes.end(); ++it)
                profile.insert(it.key(), it.value());
            return ScriptedResponse::json(200, profile);
        });
    }
    LoopbackHttpServer server;
    QHash<QString, QJsonObject> profiles;
    int updateStatus = 200;
    int getDelayMs = 0;
};

QString userIdOf(LocalCloud &cloud, const QString &email)
{
    // The local service answers a sign-in with the user; a throwaway client keeps the
    // store under test out of it.
    ViewsHarness h(QStringLiteral("en-US"), CloudConfig{cloud.url(), cloud.anonKey()});
    return awaitTask(h.context->cloudClient().signInWithPassword(email, Password)).user.id();
}

} // namespace

class AuthStoreTest : public QObject
{
    Q_OBJECT

    LocalCloud m_cloud;
    ProfileEngine *m_engine = nullptr;

    std::unique_ptr<ViewsHarness> harness()
    {
        auto h = std::make_unique<ViewsHarness>(QStringLiteral("en-US"),
                                                CloudConfig{m_cloud.url(), m_cloud.anonKey()});
        h->context->engineClient().setApiBase(engineBase());
        return h;
    }

    QString engineBase() const
    {
        return QStringLiteral("http://127.0.0.1:%1").arg(m_engine->server.port());
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_cloud.start({QStringLiteral("--autoconfirm"), QStringLiteral("--seed-user"),
                                Ada + QLatin1Char(':') + Password, QStringLiteral("--seed-user"),
                                Bob + QLatin1Char(':') + Password,
                                QStringLiteral("--hash-iterations"), QStringLiteral("1000")}),
                 qPrintable(m_cloud.output()));
        g_previousHandler = qInstallMessageHandler(recordConsole);
    }

    void init()
    {
        m_engine = new ProfileEngine;
        QMutexLocker lock(&g_consoleMutex);
        g_console.clear();
    }

    void cleanup()
    {
        delete m_engine;
        m_engine = nullptr;
    }

    void cleanupTestCase() { qInstallMessageHandler(g_previousHandler); }

    // A first start knows nobody until the stored session has been read; a sign-in then
    // brings the user and, from the engine, the profile, and both survive a restart.
    void signInRefreshesAndPersistsTheProfile()
    {
        auto h = harness();
        AuthStore &auth = h->context->authStore();
        QVERIFY(auth.isLoading());
        QVERIFY(!auth.isInitialized());
        awaitTask(auth.initialize());
        QVERIFY(!auth.isLoading());
        QVERIFY(auth.isInitialized());
        QVERIFY(!auth.user());

        const QString adaId = userIdOf(m_cloud, Ada);
        m_engine->profiles[adaId] = {{"display_name", "Ada L."}, {"total_generations", 3}};
        awaitTask(auth.signInWithEmail(typed(Ada), typed(Password)));
        QTRY_VERIFY(auth.user().has_value());
        QCOMPARE(auth.user()->email(), Ada);
        QTRY_VERIFY(auth.profile().has_value());
        QCOMPARE(auth.profile()->display_name, QStringLiteral("Ada L."));
        QCOMPARE(auth.cachedUserId(), adaId);
        QVERIFY(!auth.isLoading());

        // The persisted shape: state and version 0; the session is not in it.
        const QJsonObject stored =
            QJsonDocument::fromJson(h->persistent.getItem(AuthStore::StorageKey)->toUtf8())
                .object();
        QCOMPARE(stored.value(QLatin1String("version")).toInt(-1), 0);
        const QJsonObject state = stored.value(QLatin1String("state")).toObject();
        QCOMPARE(state.value(QLatin1String("cachedUserId")).toString(), adaId);
        QCOMPARE(state.value(QLatin1String("profile")).toObject().value("display_name").toString(),
                 QStringLiteral("Ada L."));
        QVERIFY(!stored.contains(QLatin1String("session")) && !state.contains("session"));

        // An interface reload: the cached profile is there before the session is read,
        // then the stored session comes back.
        h->rebuild();
        AuthStore &again = h->context->authStore();
        QVERIFY(!again.session());
        QVERIFY(again.isLoading());
        QVERIFY(again.profile().has_value());
        QCOMPARE(again.profile()->display_name, QStringLiteral("Ada L."));
        // The engine is not reachable yet: the cached profile stays.
        h->context->engineClient().setApiBase(QStringLiteral("http://127.0.0.1:9"));
        awaitTask(again.initialize());
        QVERIFY(again.session().has_value());
        QCOMPARE(again.user()->email(), Ada);
        QCOMPARE(again.profile()->display_name, QStringLiteral("Ada L."));
    }

    // Signing in as someone else than the cached profile's owner drops that profile before
    // the new one arrives; sign-out keeps or clears it as asked and resets generation.
    void switchingUsersAndSigningOut()
    {
        auto h = harness();
        AuthStore &auth = h->context->authStore();
        awaitTask(auth.initialize());
        awaitTask(auth.signInWithEmail(Ada, Password));
        QTRY_VERIFY(auth.profile().has_value());
        const QString adaId = auth.user()->id();

        // Sign-out drops the account's job and result but keeps the script.
        GenerationStore &generation = h->context->generationStore();
        generation.setDraftText(QStringLiteral("Hello"));
        generation.setSelectedVoice(QStringLiteral("clone-of-ada"));
        generation.completeGeneration(QStringLiteral("/out/a.wav"), QStringLiteral("http://x/a"),
                                      1.5);
        awaitTask(auth.signOut(false));
        QVERIFY(!auth.session() && !auth.user());
        QVERIFY(auth.profile().has_value());
        QCOMPARE(auth.cachedUserId(), adaId);
        QVERIFY(!generation.state().audioPath.has_value());
        QCOMPARE(generation.state().draftText, QStringLiteral("Hello"));

        // From the moment the new user is recorded, the old user's profile is never shown.
        QList<std::optional<QString>> profileOwners;
        connect(&auth, &AuthStore::changed, this, [&] {
            if (auth.user() && auth.user()->email() == Bob)
                profileOwners << (auth.profile() ? std::optional(auth.profile()->id)
                                                 : std::nullopt);
        });
        awaitTask(auth.signInWithEmail(Bob, Password));
        QTRY_VERIFY(auth.profile().has_value());
        const QString bobId = auth.user()->id();
        QCOMPARE(auth.profile()->id, bobId);
        QCOMPARE(auth.cachedUserId(), bobId);
        QVERIFY(!profileOwners.contains(std::optional(adaId)));
        // Ada's cloned voice is hers: it does not stay chosen for Bob.
        QVERIFY(generation.state().selectedVoiceId != QStringLiteral("clone-of-ada"));

        awaitTask(auth.signOut(true));
        QVERIFY(!auth.profile());
        QVERIFY(auth.cachedUserId().isEmpty());
    }

    // Only failures that look like the network's are tried again, once.
    void networkFailureIsRetriedOnce()
    {
        auto h = std::make_unique<ViewsHarness>(
            QStringLiteral("en-US"),
            CloudConfig{QUrl(QStringLiteral("http://127.0.0.1:9")), m_cloud.anonKey()});
        AuthStore &auth = h->context->authStore();
        try {
            awaitTask(auth.signInWithEmail(typed(Ada), typed(Password)));
            QFAIL("a sign-in with no service answered");
        } catch (const CloudError &error) {
            QVERIFY2(error.message().toLower().contains(QLatin1String("network")), error.what());
        }
        QCOMPARE(consoleLinesContaining(
                     QStringLiteral("[Auth] Network error on first attempt, retrying...")),
                 1);
        QVERIFY(!auth.isLoading());

        auto good = harness();
        try {
            awaitTask(good->context->authStore().signInWithEmail(Ada, QStringLiteral("wrong-1")));
            QFAIL("a wrong password signed in");
        } catch (const CloudError &error) {
            QCOMPARE(error.message(), QStringLiteral("Invalid login credentials"));
        }
        QCOMPARE(consoleLinesContaining(QStringLiteral("retrying")), 1);
    }

    // The optimistic update shows at once and is undone when the engine refuses.
    // Started offline with an expired access token: shown signed out with the reason, still
    // listening, and signed in again once the service answers, without a restart.
    void anOfflineStartComesBackWhenTheServiceDoes()
    {
        LocalCloud cloud;
        const QStringList arguments{QStringLiteral("--autoconfirm"),
                                    QStringLiteral("--seed-user"),
                                    Ada + QLatin1Char(':') + Password,
                                    QStringLiteral("--hash-iterations"),
                                    QStringLiteral("1000"),
                                    QStringLiteral("--access-ttl"),
                                    QStringLiteral("1")};
        QVERIFY2(cloud.start(arguments), qPrintable(cloud.output()));
        const QString port = QString::number(cloud.port());
        ViewsHarness h(QStringLiteral("en-US"), CloudConfig{cloud.url(), cloud.anonKey()});
        h.options.sessionRetryMs = 100;
        h.rebuild();
        h.context->engineClient().setApiBase(engineBase());
        awaitTask(h.context->authStore().initialize());
        awaitTask(h.context->authStore().signInWithEmail(Ada, Password));
        QTRY_VERIFY(h.context->authStore().user());
        // The service stops, then the access token runs out (stopped first, or the client
        // would refresh it meanwhile).
        const qint64 expiresAt = h.context->authStore().session()->expiresAt;
        cloud.stop();
        QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentSecsSinceEpoch() > expiresAt, 5000);
        h.rebuild();
        h.context->engineClient().setApiBase(engineBase());
        QList<Toast> shown;
        connect(&h.context->toasts(), &ToastService::toastAdded, this,
                [&shown](const Toast &toast) { shown << toast; });
        AuthStore &auth = h.context->authStore();
        awaitTask(auth.initialize());
        QVERIFY(!auth.user());
        QVERIFY(auth.state().isServiceUnreachable);
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown.first().text, QStringLiteral("You are offline: signed out until the "
                                                    "account service can be reached."));

        QVERIFY2(cloud.start(arguments + QStringList{QStringLiteral("--port"), port}),
                 qPrintable(cloud.output()));
        QTRY_VERIFY_WITH_TIMEOUT(auth.user(), 10000);
        QCOMPARE(auth.user()->email(), Ada);
        QVERIFY(!auth.state().isServiceUnreachable);
    }

    void updateProfileRollsBackWhenRefused()
    {
        auto h = harness();
        AuthStore &auth = h->context->authStore();
        awaitTask(auth.initialize());
        awaitTask(auth.signInWithEmail(Ada, Password));
        QTRY_VERIFY(auth.profile().has_value());
        awaitTask(auth.updateProfile({{"display_name", "Countess"}}));
        QCOMPARE(auth.profile()->display_name, QStringLiteral("Countess"));

        m_engine->updateStatus = 500;
        QStringList seen;
        connect(&auth, &AuthStore::changed, this,
                [&] { seen << (auth.profile() ? auth.profile()->display_name : QString()); });
        QVERIFY(!awaitTask(auth.updateProfile({{"display_name", "Nobody"}})));
        QVERIFY(seen.contains(QStringLiteral("Nobody")));
        QCOMPARE(auth.profile()->display_name, QStringLiteral("Countess"));

        // A refresh answered after an update does not bring the old name back.
        m_engine->updateStatus = 200;
        m_engine->getDelayMs = 300;
        const qsizetype asked = m_engine->server.requestsTo("/profile").size();
        auto refresh = auth.refreshProfile();
        QTRY_COMPARE(m_engine->server.requestsTo("/profile").size(), asked + 1);
        QVERIFY(awaitTask(auth.updateProfile({{"display_name", "Ada K."}})));
        awaitTask(std::move(refresh));
        QCOMPARE(auth.profile()->display_name, QStringLiteral("Ada K."));
        awaitTask(auth.signOut(true));
    }

    // Links handled in the app root: what each malformed link says, a link delivered twice,
    // a recovery link, and a stranger's link that needs the user's consent.
    void malformedLinksAreReported_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("toast");
        QTest::newRow("no fragment") << QStringLiteral("tavrospeech://auth/callback")
                                     << QStringLiteral("No hash fragment in callback URL");
        QTest::newRow("access token only")
            << QStringLiteral("tavrospeech://auth/callback#access_token=abc")
            << QStringLiteral("Missing tokens in callback URL");
        QTest::newRow("the service's own refusal")
            << QStringLiteral("tavrospeech://auth/callback#error=access_denied&error_code="
                              "otp_expired&error_description=Email+link+is+invalid+or+has+expired")
            << QStringLiteral("The link could not be used: Email link is invalid or has expired");
        QTest::newRow("a refusal without words")
            << QStringLiteral("tavrospeech://auth/callback#error=access_denied")
            << QStringLiteral("The link could not be used: access_denied");
        QTest::newRow("other link") << QStringLiteral("tavrospeech://voices") << QString();
    }

    void malformedLinksAreReported()
    {
        QFETCH(QString, link);
        QFETCH(QString, toast);
        auto h = harness();
        QWidget window;
        DeepLinkHandler links(*h->context, &window);
        QStringList toasts;
        connect(&h->context->toasts(), &ToastService::toastAdded, this,
                [&](const Toast &t) { toasts << t.text; });
        links.start();
        QSignalSpy handled(&links, &DeepLinkHandler::linkHandled);
        h->services.deliverDeepLinks({link});
        QTRY_COMPARE(handled.size(), 1);
        QCOMPARE(toasts, toast.isEmpty() ? QStringList() : QStringList{toast});
        // The window comes to the front for every link.
        QCOMPARE(h->services.windowCalls.mid(0, 3),
                 (QStringList{QStringLiteral("show"), QStringLiteral("unminimize"),
                              QStringLiteral("focus")}));
        QVERIFY(!h->context->authStore().session());
    }

    // The links that started the application are handed over once per run: a Reload
    // Interface must not repeat a refused link's toast (or a stranger's link's question).
    void startupLinksAreDeliveredOnceAcrossReloads()
    {
        auto h = harness();
        h->services.currentLinks = {QStringLiteral("tavrospeech://auth/callback#access_token=a")};
        for (int life = 1; life <= 2; ++life) {
            if (life == 2)
                h->rebuild();
            QWidget window;
            DeepLinkHandler links(*h->context, &window);
            QStringList toasts;
            connect(&h->context->toasts(), &ToastService::toastAdded, this,
                    [&](const Toast &t) { toasts << t.text; });
            QSignalSpy handled(&links, &DeepLinkHandler::linkHandled);
            links.start();
            if (life == 1) {
                QTRY_COMPARE(handled.size(), 1);
                QCOMPARE(toasts, QStringList{QStringLiteral("Missing tokens in callback URL")});
            } else {
                QCoreApplication::processEvents();
                QCOMPARE(handled.size(), 0);
                QVERIFY(toasts.isEmpty());
            }
        }
    }

    void browserSignInLinkSignsInOnceWithoutLeakingTokens()
    {
        auto h = harness();
        AuthStore &auth = h->context->authStore();
        awaitTask(auth.initialize());
        QWidget window;
        DeepLinkHandler links(*h->context, &window);
        links.start();
        h->context->router().navigate(QStringLiteral("/auth/login"));

        awaitTask(auth.signInWithGoogle());
        QCOMPARE(h->services.openedUrls.size(), 1);
        const QUrl returned =
            LocalCloud::completeBrowserSignIn(QUrl(h->services.openedUrls.first()));
        QVERIFY(returned.toString().startsWith(AuthStore::RedirectUrl + QLatin1Char('#')));
        const QUrlQuery fragment(returned.fragment());
        const QString access = fragment.queryItemValue(QStringLiteral("access_token"));
        const QString refresh = fragment.queryItemValue(QStringLiteral("refresh_token"));

        QStringList toasts;
        QMap<int, QString> showing;
        connect(&h->context->toasts(), &ToastService::toastAdded, this, [&](const Toast &t) {
            toasts << t.text;
            showing.insert(t.id, t.text);
        });
        connect(&h->context->toasts(), &ToastService::toastDismissed, this,
                [&](int id) { showing.remove(id); });
        QSignalSpy handled(&links, &DeepLinkHandler::linkHandled);
        const QString link = returned.toString(QUrl::FullyEncoded);
        // The same link twice in a row, as a double click in the browser delivers it.
        h->services.deliverDeepLinks({link});
        h->services.deliverDeepLinks({link});
        QTRY_COMPARE(handled.size(), 2);
        QTRY_VERIFY(auth.session().has_value());
        QCOMPARE(auth.user()->provider(), QStringLiteral("google"));
        // An expected callback goes through without asking.
        QVERIFY(!window.findChild<QDialog *>(QStringLiteral("signInLinkConfirm")));
        QCOMPARE(consoleLinesContaining(QStringLiteral("[App] Attempting setSession (1/3)")), 1);
        QCOMPARE(toasts, (QStringList{QStringLiteral("Processing..."),
                                      QStringLiteral("Logged in successfully")}));
        // "Processing..." goes when the outcome comes, rather than staying beside it.
        QCOMPARE(showing.values(), QStringList{QStringLiteral("Logged in successfully")});
        QCOMPARE(h->context->router().currentPath(), QStringLiteral("/"));
        QCOMPARE(consoleLinesContaining(QStringLiteral("[App] Skipping duplicate OAuth deep link")),
                 1);

        // Delivered once more later (a restart that finds it among the start-up links): no
        // attempt and no toast.
        h->services.currentLinks = {link};
        h->session.clear(); // a new run starts with an empty session storage
        DeepLinkHandler atStart(*h->context, &window);
        QSignalSpy startHandled(&atStart, &DeepLinkHandler::linkHandled);
        atStart.start();
        QCOMPARE(startHandled.size(), 1);
        QCOMPARE(consoleLinesContaining(QStringLiteral("Skipping already-processed OAuth link")),
                 1);
        QCOMPARE(toasts.size(), 2);

        // Nothing of either token reached the console, the diagnostics log or the storage.
        QMutexLocker lock(&g_consoleMutex);
        for (const QString &secret : {access, refresh}) {
            QVERIFY(!secret.isEmpty());
            for (const QString &line : std::as_const(g_console))
                QVERIFY2(!line.contains(secret), qPrintable(line));
            for (const QString &entry : h->shell.commands.loggedEntries())
                QVERIFY2(!entry.contains(secret), qPrintable(entry));
            QVERIFY(!h->persistent.getItem(DeepLinkHandler::LastLinkKey)->contains(secret));
        }
    }

    void recoveryLinkOpensTheNewPasswordPage()
    {
        auto h = harness();
        AuthStore &auth = h->context->authStore();
        awaitTask(auth.initialize());
        QWidget window;
        DeepLinkHandler links(*h->context, &window);
        links.start();
        QStringList events;
        connect(&h->context->cloudClient(), &CloudClient::authStateChanged, this,
                [&](const QString &event) { events << event; });

        const int mailsBefore = int(m_cloud.outbox().size());
        awaitTask(auth.resetPassword(Ada));
        QCOMPARE(m_cloud.outbox().size(), mailsBefore + 1);
        const QUrl returned = m_cloud.followMailLink(mailsBefore);
        QVERIFY2(
            returned.toString().startsWith(QLatin1String("tavrospeech://auth/update-password#")),
            qPrintable(DeepLinkHandler::redacted(returned.toString())));

        QStringList toasts;
        connect(&h->context->toasts(), &ToastService::toastAdded, this,
                [&](const Toast &t) { toasts << t.text; });
        QSignalSpy handled(&links, &DeepLinkHandler::linkHandled);
        h->services.deliverDeepLinks({returned.toString(QUrl::FullyEncoded)});
        QTRY_COMPARE(handled.size(), 1);
        QVERIFY(events.contains(AuthEvent::PasswordRecovery));
        QCOMPARE(h->context->router().currentPath(), QStringLiteral("/auth/update-password"));
        QVERIFY(toasts.contains(QStringLiteral("Please set your new password")));
        QVERIFY(auth.session().has_value());
        QCOMPARE(auth.user()->email(), Ada);

        // The recovery session may set a new password (and the test puts the old one back).
        awaitTask(auth.updatePassword(QStringLiteral("another-horse-2")));
        awaitTask(auth.updatePassword(Password));
        awaitTask(auth.signOut(true));
    }

    // A sign-in link nobody here asked for asks first; declining keeps the state as it was.
    void strangersLinkAsksBeforeSwitching_data()
    {
        QTest::addColumn<bool>("accept");
        QTest::newRow("declined") << false;
        QTest::newRow("accepted") << true;
    }

    void strangersLinkAsksBeforeSwitching()
    {
        QFETCH(bool, accept);
        // The stranger's link, made on another machine.
        QUrl strangersLink;
        {
            auto other = harness();
            awaitTask(other->context->authStore().signInWithGoogle());
            strangersLink =
                LocalCloud::completeBrowserSignIn(QUrl(other->services.openedUrls.first()));
        }
        QVERIFY(strangersLink.isValid());

        auto h = harness();
        AuthStore &auth = h->context->authStore();
        awaitTask(auth.initialize());
        awaitTask(auth.signInWithEmail(Ada, Password));
        QTRY_VERIFY(auth.user().has_value());
        QVERIFY(!auth.isCallbackExpected());

        QWidget window;
        DeepLinkHandler links(*h->context, &window);
        links.start();
        QSignalSpy handled(&links, &DeepLinkHandler::linkHandled);
        h->services.deliverDeepLinks({strangersLink.toString(QUrl::FullyEncoded)});
        QDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = window.findChild<QDialog *>(QStringLiteral("signInLinkConfirm"))));
        auto *text = dialog->findChild<QLabel *>(QStringLiteral("signInLinkConfirmText"));
        QVERIFY(text->text().contains(QStringLiteral("google.user@example.com")));
        QCOMPARE(handled.size(), 0);
        dialog
            ->findChild<QPushButton *>(accept ? QStringLiteral("signInLinkAccept")
                                              : QStringLiteral("signInLinkCancel"))
            ->click();
        QTRY_COMPARE(handled.size(), 1);
        QTRY_COMPARE(auth.user()->email(),
                     accept ? QStringLiteral("google.user@example.com") : Ada);
        QCOMPARE(consoleLinesContaining(QStringLiteral("[App] Attempting setSession")),
                 accept ? 1 : 0);
        awaitTask(auth.signOut(true));
    }

    // The mark of a started flow outlives a restart and runs out after 30 minutes.
    void expectedCallbackWindow()
    {
        auto h = harness();
        AuthStore &auth = h->context->authStore();
        QVERIFY(!auth.isCallbackExpected());
        h->persistent.setItem(
            AuthStore::FlowStartedKey,
            QString::number(QDateTime::currentMSecsSinceEpoch() - 29 * 60 * 1000));
        QVERIFY(auth.isCallbackExpected());
        h->persistent.setItem(
            AuthStore::FlowStartedKey,
            QString::number(QDateTime::currentMSecsSinceEpoch() - 31 * 60 * 1000));
        QVERIFY(!auth.isCallbackExpected());
        awaitTask(auth.resetPassword(Bob));
        QVERIFY(auth.isCallbackExpected());
        auth.consumeExpectedCallback();
        QVERIFY(!auth.isCallbackExpected());
    }
};

QTEST_MAIN(AuthStoreTest)
#include "tst_authstore.moc"
