// Journeys across features in the real application (shell, interface, launcher, reference
// engine, local cloud service), with what happens outside it thrown in: a sign-in taken from
// inside the settings, an engine killed in the middle of a job, a generation found again in
// History after a restart.

#include "appcontext.h"
#include "approot.h"
#include "audioplayer.h"
#include "authstore.h"
#include "cloudclient.h"
#include "enginebadge.h"
#include "engineclient.h"
#include "generationstore.h"
#include "historylog.h"
#include "historypage.h"
#include "progresscard.h"
#include "router.h"
#include "settingsstore.h"
#include "toastservice.h"
#include "voicestore.h"

#include "awaittask.h"
#include "e2ehelpers.h"
#include "localcloud.h"
#include "loopbackhttpserver.h"
#include "processtree.h"
#include "signedrelease.h"

#include <QApplication>
#include <QFileInfo>
#include <QListView>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTextEdit>

#include <csignal>
#include <sys/types.h>

using namespace e2e;

// A Qt Test suite whose private slots each drive one journey against a started application; they
// share the temporary home m_home, under which each journey gives its Shell a separate instance
// directory, and the account signed up once in initTestCase on m_cloud.
class JourneysTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    // The shared account service, started in initTestCase. Journeys that need special service
    // flags start their own LocalCloud and point TAVRO_CLOUD_URL at it, restoring the old value
    // with a scope guard.
    LocalCloud m_cloud;
    // Credentials of the account created in initTestCase; the password is also reused for the
    // extra accounts that single journeys sign up.
    const QString m_email = QStringLiteral("barbara@example.com");
    const QString m_password = QStringLiteral("liskov-1939");

    // The engine behind the running application: the launcher's only child.
    static qint64 enginePid()
    {
        // Two levels are walked: the test process's children are the launchers, and each
        // launcher's children are searched for the engine.
        const QList<qint64> launchers =
            ProcessTree::liveChildrenOf(QCoreApplication::applicationPid());
        for (qint64 launcher : launchers) {
            const QList<qint64> engines = ProcessTree::liveChildrenOf(launcher);
            // A launcher with no child or with several is skipped, so 0 is returned only when no
            // launcher has exactly one live child; callers treat that as failure through engine >
            // 0.
            if (engines.size() == 1)
                return engines.first();
        }
        return 0;
    }

    // Replaces the whole script in the editor rather than appending to it.
    static void type(QWidget *window, const QString &script)
    {
        auto *input = find<QTextEdit>(window, "scriptEditorInput");
        // Selecting everything first makes the insertion overwrite the old script, so text from an
        // earlier generation does not linger.
        input->selectAll();
        input->insertPlainText(script);
    }

    // The Account tab's deletion dialog, filled in for the account: its confirm button, ready.
    QAbstractButton *deletionDialog(QWidget *window, const QString &email)
    {
        // Each wait below returns null instead of failing the test itself, so the caller's
        // QVERIFY(confirm) records the failure.
        root(window)->context().settingsStore().openSettings(SettingsStore::AccountTab);
        if (!QTest::qWaitFor([window] {
                return find(window, "accountDelete") && find(window, "accountDelete")->isVisible();
            }))
            return nullptr;
        find<QAbstractButton>(window, "accountDelete")->click();
        if (!QTest::qWaitFor([window] {
                return find(window, "deleteAccountDialog") &&
                       find(window, "deleteAccountDialog")->isVisible();
            }))
            return nullptr;
        // The typed email is the caller's account, while the password is always m_password, the
        // one every account in this suite signs up with.
        find<QLineEdit>(window, "deleteAccountEmail")->setText(email);
        find<QLineEdit>(window, "deleteAccountPassword")->setText(m_password);
        auto *confirm = find<QAbstractButton>(window, "deleteAccountConfirm");
        // The confirm button is handed back only once it is enabled; if it never enables within
        // the default wait, null is returned.
        return QTest::qWaitFor([confirm] { return confirm->isEnabled(); }) ? confirm : nullptr;
    }

    // The application started, signed in and its model active: its window, or null when a
    // step failed (the failure is recorded).
    QWidget *startReady(Shell &shell, const QString &email)
    {
        // The helpers record failures without returning a value, so each step checks
        // currentTestFailed before acting on a window that may not be ready.
        startApplication(shell);
        if (QTest::currentTestFailed())
            return nullptr;
        QWidget *window = shell.window();
        signInThroughMenu(window, email, m_password);
        if (QTest::currentTestFailed())
            return nullptr;
        waitForActiveModel(window);
        return QTest::currentTestFailed() ? nullptr : window;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        // The home is switched before anything starts, so the engine files read later
        // (engine/voices, engine/profiles.json) land under m_home.
        useTemporaryHome(m_home);
        // The service's own output is printed when it fails to start.
        QVERIFY2(startCloudForApplication(m_cloud), qPrintable(m_cloud.output()));
        QVERIFY(signUp(m_cloud, m_email, m_password));
    }

    // Signed out, the Account tab's Login leads away from the settings to the sign-in page;
    // signed in, the settings open again and the page shortcuts work.
    void aSignInTakenFromTheSettings()
    {
        // A separate instance directory per journey keeps their settings and sessions apart; only
        // the history journey reuses its own to restart.
        Shell shell(QApplication::arguments(), m_home.filePath(QStringLiteral("instance-a")));
        startApplication(shell);
        if (QTest::currentTestFailed())
            return;
        QWidget *window = shell.window();
        SettingsStore &settings = root(window)->context().settingsStore();
        // The first start offers the model; this journey does not need it yet.
        QTRY_VERIFY_WITH_TIMEOUT(
            root(window)->modelDialog() && root(window)->modelDialog()->isVisible(), 30000);
        downloadModel(window, QStringLiteral("tavro-turbo"));
        if (QTest::currentTestFailed())
            return;

        // Signed out at this point, so the Account tab shows Login rather than the account
        // details.
        settings.openSettings(SettingsStore::AccountTab);
        QTRY_VERIFY(find(window, "accountLogin") && find(window, "accountLogin")->isVisible());
        find<QAbstractButton>(window, "accountLogin")->click();
        QTRY_VERIFY(find(window, "loginPage") && find(window, "loginPage")->isVisible());
        find<QLineEdit>(window, "loginEmail")->setText(m_email);
        find<QLineEdit>(window, "loginPassword")->setText(m_password);
        find<QAbstractButton>(window, "loginSubmit")->click();
        // Up to 15 s for the service to answer and the session to be stored.
        QTRY_VERIFY_WITH_TIMEOUT(root(window)->context().authStore().session().has_value(), 15000);
        // After signing in the application lands on the generate page, not back in the settings.
        QTRY_VERIFY(find(window, "generatePage") && find(window, "generatePage")->isVisible());

        // Reopening the Account tab now shows the signed-in email, which proves the tab follows
        // the new session.
        settings.openSettings(SettingsStore::AccountTab);
        QTRY_VERIFY(find(window, "settingsDialog") && find(window, "settingsDialog")->isVisible());
        QTRY_COMPARE(find<QLabel>(window, "accountEmail")->text(), m_email);
        // Escape closes the dialog before the shortcut is tried, so the key reaches the main
        // window.
        QTest::keyClick(find(window, "settingsDialog"), Qt::Key_Escape);
        QTRY_VERIFY(!find(window, "settingsDialog")->isVisible());
        // Ctrl+2 is the page shortcut that must open the voice library.
        QTest::keyClick(window, Qt::Key_2, Qt::ControlModifier);
        QTRY_VERIFY(find(window, "voiceLibraryPage") &&
                    find(window, "voiceLibraryPage")->isVisible());
    }

    // Signed in, the application closes; the account service goes away and the access token
    // runs out. The next start says why the user is signed out, and the session comes back by
    // itself once the service answers again.
    void anOfflineStartAndTheServiceComingBack()
    {
        // A private service, because the access token lifetime has to be cut to 2 through
        // --access-ttl, which the later 2500 ms wait outlasts.
        LocalCloud cloud;
        const QStringList arguments =
            LocalCloud::quickAccounts() +
            QStringList{QStringLiteral("--access-ttl"), QStringLiteral("2")};
        QVERIFY2(cloud.start(arguments), qPrintable(cloud.output()));
        // The port is remembered so the restarted service listens where the application's
        // configured URL still points.
        const QString port = QString::number(cloud.port());
        const QByteArray url = qgetenv("TAVRO_CLOUD_URL");
        // Restores the previous URL on every exit, including the early returns after a failed
        // check, so later journeys reach m_cloud again.
        const auto restore = qScopeGuard([url] { qputenv("TAVRO_CLOUD_URL", url); });
        // Set before any Shell is built in this journey, so both application starts use the
        // private service.
        qputenv("TAVRO_CLOUD_URL", cloud.url().toString().toUtf8());
        const QString email = QStringLiteral("grace.offline@example.com");
        QVERIFY(signUp(cloud, email, m_password));
        const QString instance = m_home.filePath(QStringLiteral("instance-c"));
        {
            // This first Shell is destroyed at the end of the block, closing the application while
            // signed in and before the service stops.
            Shell shell(QApplication::arguments(), instance);
            startApplication(shell);
            if (QTest::currentTestFailed())
                return;
            signInThroughMenu(shell.window(), email, m_password);
            if (QTest::currentTestFailed())
                return;
        }
        // With the service down and the token expired, the next start cannot renew the session.
        cloud.stop();
        QTest::qWait(2500); // the stored access token runs out

        Shell shell(QApplication::arguments(), instance);
        startApplication(shell);
        if (QTest::currentTestFailed())
            return;
        QWidget *window = shell.window();
        AuthStore &auth = root(window)->context().authStore();
        const QString offline =
            QStringLiteral("You are offline: signed out until the account service can be reached.");
        // The offline notice must appear, and the session must be empty rather than kept from
        // disk.
        QTRY_VERIFY_WITH_TIMEOUT(toastShown(window, offline), 15000);
        QVERIFY(!auth.session().has_value());
        QTRY_VERIFY(window->findChild<QAction *>(QStringLiteral("userMenu:login"))->isVisible());

        // Started again on the same port with the same flags, so the running application can reach
        // it without being reconfigured.
        QVERIFY2(cloud.start(arguments + QStringList{QStringLiteral("--port"), port}),
                 qPrintable(cloud.output()));
        // No user action follows: the session has to come back by itself within 40 s.
        QTRY_VERIFY_WITH_TIMEOUT(auth.session().has_value(), 40000);
        QCOMPARE(auth.user()->email(), email);
        QTRY_VERIFY(window->findChild<QAction *>(QStringLiteral("userMenu:logout"))->isVisible());
    }

    // A cloned voice is edited: a new recording picked, the page left and opened again, then
    // saved. The engine keeps the new recording, not the old one.
    void aVoiceEditedAcrossAPageChange()
    {
        // Two recordings of the same kind, 14 s and 8 s long, so their stored sizes can tell them
        // apart.
        const QString first = m_home.filePath(QStringLiteral("journey-voice-14s.wav"));
        const QString second = m_home.filePath(QStringLiteral("journey-voice-8s.wav"));
        for (const auto &[path, seconds] : {std::pair{first, 14.0}, std::pair{second, 8.0}}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(wavOf(voiceLike(seconds, 190)));
        }
        Shell shell(QApplication::arguments(), m_home.filePath(QStringLiteral("instance-d")));
        // A null window means startReady already recorded why.
        QWidget *window = startReady(shell, m_email);
        if (!window)
            return;
        Router &router = root(window)->context().router();

        router.navigate(QStringLiteral("/clone"));
        QTRY_VERIFY(find(window, "cloneSelectFile") &&
                    find(window, "cloneSelectFile")->isVisible());
        find<QPushButton>(window, "cloneSelectFile")->click();
        QVERIFY(answerFileDialog(window, first));
        QTRY_VERIFY_WITH_TIMEOUT(
            find(window, "cloneDetails") && find(window, "cloneDetails")->isVisible(), 15000);
        auto *name = find<QLineEdit>(window, "cloneName");
        name->selectAll();
        QTest::keyClicks(name, QStringLiteral("Edith"));
        find<QPushButton>(window, "cloneSave")->click();
        QTRY_VERIFY_WITH_TIMEOUT(toastShown(window, QStringLiteral("Voice created successfully")),
                                 60000);
        QString id;
        // The lambda is called anew on each retry, rescanning the voice store until a voice named
        // Edith appears; with several, the last one's id is taken.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const Voice &voice : root(window)->context().voiceStore().voices()) {
                    if (voice.name == u"Edith")
                        id = voice.id;
                }
                return !id.isEmpty();
            }(),
            15000);
        // Where the engine keeps the cloned voice's reference recording, under the temporary home.
        const QString stored =
            m_home.filePath(QStringLiteral("engine/voices/cloned/%1/reference.wav").arg(id));
        // The 14 s recording's size; the final check wants less than three quarters of it, and an
        // 8 s file in the same format is about 8/14, roughly 57%, while a kept 14 s file stays at
        // 100%.
        const qint64 before = QFileInfo(stored).size();
        QVERIFY(before > 0);

        // The edit query opens the clone page for the existing voice instead of a new one.
        router.navigate(QStringLiteral("/clone?edit=") + id);
        QTRY_VERIFY_WITH_TIMEOUT(
            find(window, "cloneChangeFile") && find(window, "cloneChangeFile")->isVisible(), 15000);
        find<QPushButton>(window, "cloneChangeFile")->click();
        QVERIFY(answerFileDialog(window, second));
        // The shown file name confirms the new recording was taken before the page is left.
        QTRY_VERIFY_WITH_TIMEOUT(find<QLabel>(window, "cloneFileName") &&
                                     find<QLabel>(window, "cloneFileName")->text() ==
                                         QStringLiteral("journey-voice-8s.wav"),
                                 15000);
        // Leaving for the generate page and asking for plain /clone must bring back the edit of
        // the same voice, unsaved choice included.
        router.navigate(QStringLiteral("/"));
        QTRY_VERIFY(find(window, "generatePage") && find(window, "generatePage")->isVisible());
        router.navigate(QStringLiteral("/clone"));
        QTRY_COMPARE(router.currentPath(), QStringLiteral("/clone?edit=") + id);
        QTRY_VERIFY_WITH_TIMEOUT(find<QPushButton>(window, "cloneSave") &&
                                     find<QPushButton>(window, "cloneSave")->isVisible() &&
                                     find<QPushButton>(window, "cloneSave")->isEnabled(),
                                 15000);
        // Saving only after the round trip checks that the pending recording survived the page
        // change.
        find<QPushButton>(window, "cloneSave")->click();
        QTRY_VERIFY_WITH_TIMEOUT(toastShown(window, QStringLiteral("Voice updated successfully")),
                                 60000);
        // 8 s instead of 14 s of the same voice: the new recording is the one kept.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(stored).size() < before * 3 / 4, 15000);
    }

    // An account deletion that the account service fails: nothing is lost, neither the account
    // nor the engine's profile of it.
    void aDeletionTheServiceFailsLosesNothing()
    {
        // A private service whose account deletion always fails, through --fail-delete-account.
        LocalCloud cloud;
        QVERIFY2(cloud.start(LocalCloud::quickAccounts() +
                             QStringList{QStringLiteral("--fail-delete-account")}),
                 qPrintable(cloud.output()));
        const QByteArray url = qgetenv("TAVRO_CLOUD_URL");
        const auto restore = qScopeGuard([url] { qputenv("TAVRO_CLOUD_URL", url); });
        qputenv("TAVRO_CLOUD_URL", cloud.url().toString().toUtf8());
        const QString email = QStringLiteral("margaret@example.com");
        QVERIFY(signUp(cloud, email, m_password));
        Shell shell(QApplication::arguments(), m_home.filePath(QStringLiteral("instance-e")));
        startApplication(shell);
        if (QTest::currentTestFailed())
            return;
        QWidget *window = shell.window();
        signInThroughMenu(window, email, m_password);
        if (QTest::currentTestFailed())
            return;
        AppContext &context = root(window)->context();
        // Waits until the engine-side profile is loaded, so the later comparison has something to
        // compare.
        QTRY_VERIFY_WITH_TIMEOUT(context.authStore().profile().has_value(), 15000);

        QAbstractButton *confirm = deletionDialog(window, email);
        QVERIFY(confirm);
        confirm->click();
        QTRY_VERIFY_WITH_TIMEOUT(
            toastShown(window, QStringLiteral("Failed to delete account. Please try again.")),
            15000);
        // A failed deletion must leave the user signed in.
        QVERIFY(context.authStore().session().has_value());
        // The engine still keeps the account's profile, and the account still signs in.
        const std::optional<Profile> profile =
            awaitTask(context.engineClient().getProfile(), 15000);
        // The engine still answers with a profile whose id is the signed-in user's.
        QVERIFY(profile.has_value());
        QCOMPARE(profile->id, context.authStore().user()->id());
        // Made outside any try, so a refused sign-in escapes the journey as an error from
        // awaitTask.
        awaitTask(context.cloudClient().signInWithPassword(email, m_password), 15000);
    }

    // An account deletion while the engine is stuck deletes nothing; once the engine answers
    // again, the same deletion leaves nothing behind, on the engine or at the service.
    void aDeletionWhileTheEngineIsStuckThenAgain()
    {
        // A fresh account on the shared service, so deleting it leaves m_email usable by the other
        // journeys.
        const QString email = QStringLiteral("frances@example.com");
        QVERIFY(signUp(m_cloud, email, m_password));
        Shell shell(QApplication::arguments(), m_home.filePath(QStringLiteral("instance-f")));
        startApplication(shell);
        if (QTest::currentTestFailed())
            return;
        QWidget *window = shell.window();
        signInThroughMenu(window, email, m_password);
        if (QTest::currentTestFailed())
            return;
        AppContext &context = root(window)->context();
        QTRY_VERIFY_WITH_TIMEOUT(context.authStore().profile().has_value(), 15000);
        const QString userId = context.authStore().user()->id();
        // A name of the account's own, which the engine keeps on disk.
        QVERIFY(awaitTask(context.engineClient().updateProfile(QJsonObject{
                              {QStringLiteral("display_name"), QStringLiteral("Fran")}}),
                          15000));
        const QString profiles = m_home.filePath(QStringLiteral("engine/profiles.json"));
        // Reads profiles.json afresh on each call and is true only if it holds the user id; a
        // missing or unreadable file counts as not kept.
        const auto kept = [&profiles, &userId] {
            QFile file(profiles);
            return file.open(QIODevice::ReadOnly) && file.readAll().contains(userId.toUtf8());
        };
        QTRY_VERIFY_WITH_TIMEOUT(kept(), 15000);

        // The dialog is prepared before the engine is frozen, so filling it in does not depend on
        // the engine.
        QAbstractButton *confirm = deletionDialog(window, email);
        QVERIFY(confirm);

        // Taken just before freezing; the engine stays the same process, only stopped.
        const qint64 engine = enginePid();
        QVERIFY(engine > 0);
        ::kill(pid_t(engine), SIGSTOP);
        // Resumes the engine on any early return, so a failed check does not leave it stopped for
        // the later journeys.
        const auto resume = qScopeGuard([engine] { ::kill(pid_t(engine), SIGCONT); });
        // Clicked while the engine is stopped, so the deletion cannot reach it.
        confirm->click();
        const QString engineDown = QStringLiteral(
            "The voice engine is not running, so nothing was deleted. Start it and try again.");
        QTRY_VERIFY_WITH_TIMEOUT(toastShown(window, engineDown), 15000);
        ::kill(pid_t(engine), SIGCONT);
        // Nothing was deleted: the session, the account at the service and the profile on disk all
        // remain.
        QVERIFY(context.authStore().session().has_value());
        awaitTask(context.cloudClient().signInWithPassword(email, m_password), 15000);
        QVERIFY(kept());

        // The same dialog stays open; its button enables again once the first attempt is over, and
        // the deletion is repeated with the engine running.
        QTRY_VERIFY_WITH_TIMEOUT(confirm->isEnabled(), 15000);
        confirm->click();
        QTRY_VERIFY_WITH_TIMEOUT(toastShown(window, QStringLiteral("Account deleted.")), 15000);
        // The profile entry must disappear from disk.
        QTRY_VERIFY_WITH_TIMEOUT(!kept(), 15000);
        // The sign-in must throw CloudError; returning normally reaches QFAIL.
        try {
            awaitTask(context.cloudClient().signInWithPassword(email, m_password), 15000);
            QFAIL("the deleted account still signs in");
        } catch (const CloudError &) {
        }
    }

    // An update downloading while the settings are closed and opened again: its progress is
    // still shown, and once it is in, Restart Now is offered.
    void anUpdateDownloadOutlivesTheSettings()
    {
        // The scratch directory holds the feed, the installed 1.0.0 tree and the 2.0.0 tree to
        // publish.
        QTemporaryDir scratch;
        const QString feedDir = scratch.filePath(QStringLiteral("feed"));
        const QString tree = scratch.filePath(QStringLiteral("install/app"));
        const QString next = scratch.filePath(QStringLiteral("next"));
        // The system's true program serves as the executable inside both release trees.
        const QString program = QStandardPaths::findExecutable(QStringLiteral("true"));
        QVERIFY(QDir().mkpath(feedDir));
        QVERIFY(SignedRelease::makeTree(tree, QStringLiteral("1.0.0"), program));
        QVERIFY(SignedRelease::makeTree(next, QStringLiteral("2.0.0"), program));
        // Publishing writes latest.json and the package into the feed directory and returns the
        // key the updater checks them with.
        const QByteArray key =
            SignedRelease::publish(feedDir, next, QStringLiteral("2.0.0"), scratch.path());
        // The updater is handed this key as its public key only if it is exactly 32 bytes long.
        QCOMPARE(key.size(), 32);
        // Returns a published file's bytes, or an empty array when it cannot be opened.
        const auto contents = [&feedDir](const char *name) {
            QFile file(QDir(feedDir).filePath(QLatin1String(name)));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        // The release host holds the package until the test lets it go.
        LoopbackHttpServer releases;
        releases.on("GET", "/latest.json",
                    ScriptedResponse::text(200, contents("latest.json"), "application/json"));
        releases.on(
            "GET", "/tavro-2.0.0.tar.gz",
            ScriptedResponse::text(200, contents("tavro-2.0.0.tar.gz"), "application/gzip"));
        // Requests for the package are kept unanswered until releaseHeld, so the download stays in
        // progress while the settings are closed and reopened.
        releases.holdWhere(
            [](const RecordedRequest &request) { return request.path == "/tavro-2.0.0.tar.gz"; });

        // Points the application's updater at the loopback server, with the installed version
        // 1.0.0 so that 2.0.0 is offered.
        UpdaterSettings settings;
        settings.feedUrl = releases.url(QStringLiteral("/latest.json"));
        settings.publicKey = key;
        settings.installDir = tree;
        settings.currentVersion = QStringLiteral("1.0.0");
        settings.platform = UpdaterSettings::thisPlatform();
        Shell shell(QApplication::arguments(), m_home.filePath(QStringLiteral("instance-g")));
        // Set before the application starts, so it uses this feed rather than a default one.
        shell.setUpdater(settings);
        startApplication(shell);
        if (QTest::currentTestFailed())
            return;
        QWidget *window = shell.window();
        SettingsStore &store = root(window)->context().settingsStore();
        // Error toasts raised during the whole journey are gathered and must stay none.
        QList<Toast> errors;
        connect(&root(window)->context().toasts(), &ToastService::toastAdded, this,
                [&errors](const Toast &toast) {
                    if (toast.kind == Toast::Kind::Error)
                        errors << toast;
                });

        store.openSettings(SettingsStore::GeneralTab);
        QTRY_VERIFY(find(window, "updateButton") && find(window, "updateButton")->isVisible());
        auto *button = find<QPushButton>(window, "updateButton");
        // The first click checks the feed and turns the button into Update Now; the second starts
        // the download.
        button->click();
        QTRY_COMPARE_WITH_TIMEOUT(button->text(), QStringLiteral("Update Now"), 15000);
        button->click();
        // One held request shows the package download began and is stalled.
        QTRY_COMPARE_WITH_TIMEOUT(releases.heldCount(), 1, 15000);

        // Closed through the store rather than a key, then reopened on the same tab.
        store.setDialogOpen(false);
        QTRY_VERIFY(!find(window, "settingsDialog")->isVisible());
        store.openSettings(SettingsStore::GeneralTab);
        QTRY_VERIFY(find(window, "versionText") && find(window, "versionText")->isVisible());
        // The reopened tab must still show the running download rather than a fresh state.
        QCOMPARE(find<QLabel>(window, "versionText")->text(),
                 QStringLiteral("Downloading... v2.0.0"));

        // Lets the stalled package through so the download can finish.
        releases.releaseHeld();
        QTRY_COMPARE_WITH_TIMEOUT(find<QLabel>(window, "versionText")->text(),
                                  QStringLiteral("Update downloaded. Restart to apply."), 30000);
        QCOMPARE(find<QPushButton>(window, "updateButton")->text(), QStringLiteral("Restart Now"));
        QVERIFY(find(window, "updateButton")->isVisible());
        QVERIFY(errors.isEmpty());
    }

    // The engine is killed while it speaks: the job is reported (or resumed), the badge goes
    // offline and back, and the next generation works without a reload.
    void anEngineKilledInTheMiddleOfAJob()
    {
        Shell shell(QApplication::arguments(), m_home.filePath(QStringLiteral("instance-b")));
        QWidget *window = startReady(shell, m_email);
        if (!window)
            return;
        GenerationStore &generation = root(window)->context().generationStore();
        auto *badge = window->findChild<EngineBadge *>();
        auto *generate = find<QPushButton>(window, "generateButton");

        // The script grows sentence by sentence until it reaches 4900 characters: sentences 1 to 9
        // take 46 characters each, 10 to 99 take 47 and from 100 on 48, so the loop stops after
        // sentence 105 at 4932.
        QString script;
        for (int i = 1; script.size() < 4900; ++i)
            script += QStringLiteral("Sentence %1 keeps the engine busy for a while. ").arg(i);
        type(window, script);
        QTRY_VERIFY_WITH_TIMEOUT(generate->isEnabled(), 15000);
        generate->click();
        auto *card = find<ProgressCard>(window, "progressCard");
        // The engine is killed only once the card is visible and its text is under 200 characters.
        QTRY_VERIFY_WITH_TIMEOUT(card->isVisible() && card->shownText().size() < 200, 30000);
        // Connected after the click, so only error toasts raised after the kill are counted.
        QList<Toast> errors;
        connect(&root(window)->context().toasts(), &ToastService::toastAdded, this,
                [&errors](const Toast &toast) {
                    if (toast.kind == Toast::Kind::Error)
                        errors << toast;
                });
        // SIGKILL gives the engine no chance to finish or report the job itself.
        const qint64 engine = enginePid();
        QVERIFY(engine > 0);
        ::kill(pid_t(engine), SIGKILL);

        // Told (or given the result of the resumed job), not left spinning; the engine comes
        // back by itself.
        QTRY_VERIFY_WITH_TIMEOUT(!generation.state().isGenerating, 60000);
        // Either an error was shown or the resumed job delivered audio; neither means the job was
        // left spinning.
        QVERIFY(!errors.isEmpty() || generation.state().audioPath.has_value());
        QTRY_VERIFY_WITH_TIMEOUT(badge->state() == EngineBadge::State::Ready, 60000);
        // A new engine process, not the killed one, must be running.
        QTRY_VERIFY(enginePid() > 0 && enginePid() != engine);
        // The model has to be active again before the next generation is tried.
        waitForActiveModel(window);

        type(window, QStringLiteral("Back again after the crash."));
        QTRY_VERIFY_WITH_TIMEOUT(generate->isEnabled() && generate->isVisible(), 15000);
        // The count must rise past this value, which shows a new generation rather than the
        // earlier one.
        const int before = generation.state().generationCount;
        generate->click();
        QTRY_VERIFY_WITH_TIMEOUT(generation.state().generationCount > before, 60000);
        auto *player = find<AudioPlayer>(window, "audioPlayer");
        // The player must show a file, and the file must exist on disk.
        QTRY_VERIFY_WITH_TIMEOUT(player->isVisible() && !player->filePath().isEmpty(), 15000);
        QVERIFY(QFile::exists(player->filePath()));
    }

    // What was made is kept: a generation is listed in History, exported as MP3 and FLAC
    // (the original left as it was), used again on the generate page, and still listed after
    // the application restarts.
    void aGenerationKeptInHistoryExportedAndUsedAgain()
    {
        const QString script = QStringLiteral("History keeps what you made.");
        // The generated file's path, kept outside the block to look the entry up after the
        // restart.
        QString made;
        {
            // The block ends by destroying this Shell, which closes the application before it is
            // started again on the same instance directory.
            Shell shell(QApplication::arguments(), m_home.filePath(QStringLiteral("instance-h")));
            QWidget *window = startReady(shell, m_email);
            if (!window)
                return;
            GenerationStore &generation = root(window)->context().generationStore();
            type(window, script);
            auto *generate = find<QPushButton>(window, "generateButton");
            QTRY_VERIFY_WITH_TIMEOUT(generate->isEnabled() && generate->isVisible(), 15000);
            const int before = generation.state().generationCount;
            generate->click();
            QTRY_VERIFY_WITH_TIMEOUT(generation.state().generationCount > before, 60000);
            // An empty path when no audio was produced, which the existence check then rejects.
            made = generation.state().audioPath.value_or(QString());
            QVERIFY(QFile::exists(made));
            // The generated file's bytes, compared after both exports to show it was left as it
            // was.
            const QByteArray original = [&] {
                QFile file(made);
                return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
            }();

            find<QAbstractButton>(window, "nav:/history")->click();
            QTRY_VERIFY(find(window, "historyPage") && find(window, "historyPage")->isVisible());
            auto *list = find<QListView>(window, "historyList");
            QTRY_VERIFY(list->model()->rowCount() > 0);
            // The first History row must carry the script just generated.
            QCOMPARE(list->model()->index(0, 0).data().toString(), script);

            for (const QString &name : {QStringLiteral("kept.mp3"), QStringLiteral("kept.flac")}) {
                const QString target = m_home.filePath(name);
                QWidget *page = find(window, "historyPage");
                // The export button is looked up inside the History page, where the entry is
                // shown.
                page->findChild<QAbstractButton *>(QStringLiteral("audioExport"))->click();
                QVERIFY(answerFileDialog(window, target));
                QTRY_VERIFY_WITH_TIMEOUT(toastShown(window, QStringLiteral("Exported ") + name),
                                         30000);
                QFile file(target);
                QVERIFY(file.open(QIODevice::ReadOnly));
                const QByteArray head = file.read(4);
                // FLAC files begin with the bytes fLaC; MP3 files begin with an ID3 tag or a frame
                // sync byte of 0xFF. The first bytes are printed as hex when neither matches.
                QVERIFY2(name.endsWith(u".flac")
                             ? head == "fLaC"
                             : head.startsWith("ID3") || quint8(head.at(0)) == 0xFF,
                         head.toHex().constData());
            }
            QFile again(made);
            QVERIFY(again.open(QIODevice::ReadOnly));
            QCOMPARE(again.readAll(), original);

            // The script has moved on since; the entry brings its own back.
            generation.setDraftText(QStringLiteral("Something else entirely."));
            // The entry's Use Again must put its own script back in place of the newer draft.
            find<QAbstractButton>(window, "historyUseAgain")->click();
            QTRY_VERIFY(find(window, "generatePage") && find(window, "generatePage")->isVisible());
            QCOMPARE(generation.state().draftText, script);
        }

        // The same instance directory, so the restarted application reads the history written
        // before.
        Shell shell(QApplication::arguments(), m_home.filePath(QStringLiteral("instance-h")));
        startApplication(shell);
        if (QTest::currentTestFailed())
            return;
        QWidget *window = shell.window();
        HistoryLog &history = root(window)->context().history();
        // Waits until the history is tied to an account again, which comes with the session
        // restored from disk.
        QTRY_VERIFY_WITH_TIMEOUT(!history.account().isEmpty(), 15000);
        // The entry is found by the path of the generated file and must still carry the script and
        // a voice name.
        const std::optional<HistoryEntry> kept = history.entry(made);
        QVERIFY(kept);
        QCOMPARE(kept->text, script);
        QVERIFY(!kept->voiceName.isEmpty());
    }
};

// Runs the private slots in declaration order, initTestCase first, so the shared account exists
// before any journey signs in.
QTEST_MAIN(JourneysTest)
#include "tst_journeys.moc"
