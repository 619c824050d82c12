/*
 * Tests for the update flow: the platform gate, the track and authorization headers, the debug
 * report, UpdateStore checks and timers, the title-bar UpdateButton, the VersionBlock and
 * UpdateDownload. initTestCase starts a LocalCloud that serves a stable manifest and a beta
 * manifest written into a temporary directory; the restart test later publishes a signed package
 * into that same directory. Most tests run against the harness's ScriptedUpdater through the
 * Updates helper, whose clock field the test moves by hand to set timestamps and download speed.
 * Asynchronous work runs to its end through awaitTask, or through runDetached when the test has to
 * act while a download is still pending.
 */
#include "asynctask.h"
#include "authstore.h"
#include "cloudsession.h"
#include "engineclient.h"
#include "i18n.h"
#include "linuxupdater.h"
#include "localcloud.h"
#include "loopbackhttpserver.h"
#include "networkaccess.h"
#include "qtshellservices.h"
#include "settingsstore.h"
#include "signedrelease.h"
#include "toastservice.h"
#include "updatebutton.h"
#include "updatedebuginfo.h"
#include "updatedownload.h"
#include "updategate.h"
#include "updateheaders.h"
#include "updatestore.h"
#include "versionblock.h"
#include "viewsharness.h"

#include "awaittask.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

namespace {

// Seeded into the local cloud at startup; only this account is registered as a beta tester.
const QString Tester = QStringLiteral("tester@example.com");
const QString Other = QStringLiteral("other@example.com");
const QString Password = QStringLiteral("release-pass-1");

// Header names are matched without regard to case, and the first match wins; a missing header
// gives an empty array.
QByteArray headerOf(const UpdateHeaders &headers, const QByteArray &name)
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

// A minimal release that carries only a version and a URL.
UpdateRelease releaseOf(const QString &version)
{
    UpdateRelease release;
    release.version = version;
    release.url = QUrl(QStringLiteral("http://127.0.0.1:9/package.tar.gz"));
    return release;
}

// The engine's profile endpoint: one profile per account, known by the token's subject.
struct ProfileEngine
{
    ProfileEngine()
    {
        // Strips the 7-character "Bearer " prefix and reads the token's sub claim; without a
        // token, or with one that has no subject, the answer is 401.
        server.onAny([this](const RecordedRequest &request) {
            const QString user =
                CloudSession::tokenClaims(QString::fromUtf8(request.header("Authorization").mid(7)))
                    .value(QLatin1String("sub"))
                    .toString();
            if (user.isEmpty())
                return ScriptedResponse::json(401, QJsonObject{{"detail", "Not authenticated"}});
            // An account with no stored profile gets an empty object, and every answer carries the
            // user id as "id".
            QJsonObject profile = profiles.value(user);
            profile.insert(QStringLiteral("id"), user);
            return ScriptedResponse::json(200, profile);
        });
    }
    LoopbackHttpServer server;
    // Keyed by user id; a test fills in an entry after signing in and before refreshing the
    // profile.
    QHash<QString, QJsonObject> profiles;
};

// What the toast service was asked to show.
struct ToastLog
{
    explicit ToastLog(ToastService &toasts)
        : connection(QObject::connect(&toasts, &ToastService::toastAdded, &toasts,
                                      [this](const Toast &toast) { shown << toast; }))
    {}
    // Disconnects explicitly because the lambda captures this and must not outlive the log.
    ~ToastLog() { QObject::disconnect(connection); }
    // Copying is deleted because a copy would share the connection, whose lambda points at the
    // original.
    ToastLog(const ToastLog &) = delete;
    ToastLog &operator=(const ToastLog &) = delete;
    // Texts of one kind, in the order they were shown.
    QStringList texts(Toast::Kind kind) const
    {
        QStringList found;
        for (const Toast &toast : shown) {
            if (toast.kind == kind)
                found << toast.text;
        }
        return found;
    }
    QMetaObject::Connection connection;
    QList<Toast> shown;
};

// An update store over the harness's scripted updater, with a clock the test moves.
struct Updates
{
    // The toast log is declared before the store and is connected first, so it records every toast
    // the store or the download posts.
    explicit Updates(ViewsHarness &h, bool gateOpen = true, UpdateStore::Options options = {})
        : toasts(h.context->toasts())
    {
        // The store and the download both read the same clock, so a change to clock moves both at
        // once.
        options.now = [this] { return clock; };
        store = std::make_unique<UpdateStore>(gateOpen, h.services, h.context->toasts(),
                                              h.context->i18n(), h.context->diagnostics(), nullptr,
                                              options);
        download = std::make_unique<UpdateDownload>(*store, h.services, h.context->toasts(),
                                                    h.context->i18n(), [this] { return clock; });
    }
    // Counts in milliseconds; the download test adds 100 and treats it as well within 500 ms.
    qint64 clock = 1'000'000;
    ToastLog toasts;
    std::unique_ptr<UpdateStore> store;
    std::unique_ptr<UpdateDownload> download;
};

} // namespace

class UpdatesTest : public QObject
{
    Q_OBJECT

    LocalCloud m_cloud;
    // Holds the release manifests that the local cloud serves as its release directory.
    QTemporaryDir m_feed;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_feed.isValid());
        // Writes a manifest with a version and a single linux-x86_64 entry holding a URL and a
        // signature; the parent path is created first so that beta/ exists.
        const auto publish = [](const QString &path, const QString &version, const QString &url) {
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(
                QJsonDocument(
                    QJsonObject{{"version", version},
                                {"platforms",
                                 QJsonObject{{"linux-x86_64",
                                              QJsonObject{{"url", url}, {"signature", "c2ln"}}}}}})
                    .toJson());
        };
        publish(m_feed.filePath(QStringLiteral("latest.json")), QStringLiteral("2.3.0"),
                QStringLiteral("tavro-2.3.0.tar.gz"));
        publish(m_feed.filePath(QStringLiteral("beta/latest.json")), QStringLiteral("2.4.0-beta.1"),
                QStringLiteral("tavro-2.4.0-beta.1.tar.gz"));
        // Seeds both accounts with auto-confirmation, sets 1000 hash iterations, serves m_feed as
        // the release directory and marks the first account as beta tester; the cloud's output is
        // printed if it fails to start.
        QVERIFY2(m_cloud.start({QStringLiteral("--autoconfirm"), QStringLiteral("--seed-user"),
                                Tester + u':' + Password, QStringLiteral("--seed-user"),
                                Other + u':' + Password, QStringLiteral("--hash-iterations"),
                                QStringLiteral("1000"), QStringLiteral("--releases"), m_feed.path(),
                                QStringLiteral("--beta-tester"), Tester}),
                 qPrintable(m_cloud.output()));
    }

    // Rows mix the three inputs; the "part of a word" row shows that windowsill, win64bit and
    // xwin32 do not count as Windows words.
    void theGateClosesOnWindowsWordsOnly_data()
    {
        QTest::addColumn<QString>("hint");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("userAgent");
        QTest::addColumn<bool>("windows");
        QTest::newRow("this build on Debian")
            << "debian"
            << "linux"
            << "TavroSpeech/2.2.8 Qt/6.4.2 Debian GNU/Linux 12 (bookworm)" << false;
        QTest::newRow("Windows product") << "windows"
                                         << "winnt"
                                         << "TavroSpeech/2.2.8" << true;
        QTest::newRow("browser on Win64") << ""
                                          << ""
                                          << "Mozilla/5.0 (Windows NT 10.0; Win64; x64)" << true;
        QTest::newRow("32-bit on 64-bit") << ""
                                          << "WOW64"
                                          << "" << true;
        QTest::newRow("win32 alone") << "Win32"
                                     << ""
                                     << "" << true;
        QTest::newRow("darwin is not win") << "macos"
                                           << "darwin"
                                           << "Macintosh; Intel Mac OS X" << false;
        QTest::newRow("part of a word") << ""
                                        << ""
                                        << "windowsill win64bit xwin32" << false;
        QTest::newRow("nothing known") << ""
                                       << ""
                                       << "" << false;
    }
    void theGateClosesOnWindowsWordsOnly()
    {
        QFETCH(QString, hint);
        QFETCH(QString, name);
        QFETCH(QString, userAgent);
        QFETCH(bool, windows);
        // The three inputs are joined into one text that must be lower case, trimmed and
        // single-spaced.
        const QString text = UpdateGate::platformText(hint, name, userAgent);
        QCOMPARE(text, text.toLower());
        QVERIFY(!text.startsWith(u' ') && !text.endsWith(u' ') &&
                !text.contains(QStringLiteral("  ")));
        QCOMPARE(UpdateGate::namesWindows(text), windows);
        // The gate opens only when the first flag is true and no Windows word appears; with the
        // "mas" channel it stays closed on every row.
        QCOMPARE(UpdateGate::isOpen(true, QStringLiteral("direct"), text), !windows);
        QVERIFY(!UpdateGate::isOpen(false, QStringLiteral("direct"), text));
        QVERIFY(!UpdateGate::isOpen(true, QStringLiteral("mas"), text));
    }

    // Signed out: the stable track and no token; a beta tester asks for beta, anyone else
    // for stable, both with their token. The feed resolves the same way.
    void theTrackFollowsTheSignedInBetaTester()
    {
        ProfileEngine engine;
        ViewsHarness h(QStringLiteral("en-US"), CloudConfig{m_cloud.url(), m_cloud.anonKey()});
        h.context->engineClient().setApiBase(engine.server.url().toString());
        AuthStore &auth = h.context->authStore();
        // The store must be initialized before building headers, since the signed-out state is
        // read from it.
        awaitTask(auth.initialize());
        const QUrl feed = m_cloud.url().resolved(QUrl(QStringLiteral("/releases/latest.json")));

        // Signed out, the only header is the stable track, with no Authorization.
        UpdateHeaders headers = awaitTask(buildUpdateHeaders(auth));
        QCOMPARE(headers, (UpdateHeaders{{"x-tavro-update-track", "stable"}}));
        UpdateDebugInfo info =
            awaitTask(fetchUpdateDebugInfo(h.context->network(), feed, headers, 5));
        QCOMPARE(info.requestTrackHeader, QStringLiteral("stable"));
        QVERIFY(!info.authorizationAttached);
        QCOMPARE(info.manifestVersion, QStringLiteral("2.3.0"));

        struct Account
        {
            QString email;
            bool beta;
        };
        // Each account is signed in, tested and signed out in turn, so the second starts from a
        // clean session.
        for (const Account &account : {Account{Tester, true}, Account{Other, false}}) {
            awaitTask(auth.signInWithEmail(account.email, Password));
            QTRY_VERIFY(auth.user().has_value());
            // The profile can be set only after sign-in, because it is keyed by the new user's id;
            // refreshProfile then fetches it from ProfileEngine.
            engine.profiles[auth.user()->id()] = {{"is_beta_tester", account.beta}};
            awaitTask(auth.refreshProfile());
            headers = awaitTask(buildUpdateHeaders(auth));
            const QByteArray track = account.beta ? "beta" : "stable";
            QCOMPARE(headerOf(headers, "x-tavro-update-track"), track);
            // The bearer token is the session's current access token.
            QCOMPARE(headerOf(headers, "Authorization"),
                     "Bearer " + auth.session()->accessToken.toUtf8());
            QCOMPARE(auth.isBetaTester(), account.beta);

            // The feed picks the manifest by the signed-in user, so the beta tester gets the beta
            // manifest and the other account the stable one.
            info = awaitTask(fetchUpdateDebugInfo(h.context->network(), feed, headers, 5));
            QCOMPARE(info.httpStatus, std::optional<int>(200));
            QVERIFY(info.authorizationAttached);
            QCOMPARE(info.resolvedTrack, QString::fromLatin1(track));
            QCOMPARE(info.workerDebugHeaders, std::optional<bool>(true));
            QCOMPARE(info.manifestVersion,
                     account.beta ? QStringLiteral("2.4.0-beta.1") : QStringLiteral("2.3.0"));
            QCOMPARE(info.inferredTrackFromUrl, QString::fromLatin1(track));
            QVERIFY(info.error.isEmpty());

            // The version block: the badge and the debug panel for the beta tester only; the
            // panel looks at the feed when shown and copies what it found.
            UpdateStore::Options options;
            options.network = &h.context->network();
            options.feedUrl = feed;
            // The store gets the network and the feed URL so the debug panel can fetch on its own,
            // and builds its headers from the live auth state.
            UpdateStore store(
                true, h.services, h.context->toasts(), h.context->i18n(), h.context->diagnostics(),
                [&auth] { return buildUpdateHeaders(auth); }, options);
            ToastLog toasts(h.context->toasts());
            VersionBlock block(store, h.services, h.context->toasts(), h.context->i18n(), auth,
                               h.context->diagnostics());
            block.show();
            auto *panel = block.findChild<QWidget *>(QStringLiteral("updateDebugPanel"));
            QCOMPARE(panel->isVisible(), account.beta);
            QCOMPARE(block.findChild<QWidget *>(QStringLiteral("betaBadge"))->isVisible(),
                     account.beta);
            if (account.beta) {
                // Showing the panel starts a fetch; the copy button is pressed only after the info
                // has arrived and the refresh has ended.
                QTRY_VERIFY(store.state().debugInfo.has_value());
                QTRY_VERIFY(!store.state().isRefreshingDebug);
                block.findChild<QPushButton *>(QStringLiteral("copyDebugInfo"))->click();
                const QString copied = QGuiApplication::clipboard()->text();
                // The copied text opens with a title line and then the session user's id.
                QVERIFY2(copied.startsWith(QStringLiteral("Beta Update Debug\nsession_user=") +
                                           auth.user()->id()),
                         qPrintable(copied));
                QVERIFY(copied.contains(QStringLiteral("\nresolved_track=beta\n")));
                QVERIFY(copied.contains(QStringLiteral("\nmanifest_version=2.4.0-beta.1\n")));
                QVERIFY(copied.endsWith(QStringLiteral("\ndebug_error=None")));
                QCOMPARE(toasts.texts(Toast::Kind::Success),
                         QStringList{QStringLiteral("Update debug info copied")});
            }
            awaitTask(auth.signOut());
        }
    }

    void theDebugTextRecordsFailuresAndFormatsEmptyValues()
    {
        ViewsHarness h;
        LoopbackHttpServer feed;
        // The feed answers every request with 503.
        feed.on("GET", "/latest.json", ScriptedResponse::text(503, "busy"));
        const UpdateHeaders headers{{"x-tavro-update-track", "stable"}};
        UpdateDebugInfo info = awaitTask(fetchUpdateDebugInfo(
            h.context->network(), feed.url(QStringLiteral("/latest.json")), headers, 5));
        QCOMPARE(feed.requests().size(), 1);
        QCOMPARE(feed.requests().first().header("x-tavro-update-track"), QByteArray("stable"));
        QCOMPARE(info.error, QStringLiteral("HTTP 503"));
        // A reply did arrive, so workerDebugHeaders holds false; in the no-listener case below it
        // stays empty.
        QCOMPARE(info.workerDebugHeaders, std::optional<bool>(false));

        UpdateDebugContext context;
        context.sessionUser = QStringLiteral("user-1");
        context.availableVersion = QStringLiteral("2.3.0");
        // Exactly 20 lines; values that are missing are written as Unavailable, No or Never, not
        // left blank.
        const QStringList lines = updateDebugText(info, context).split(u'\n');
        QCOMPARE(lines.size(), 20);
        QCOMPARE(lines.first(), QStringLiteral("Beta Update Debug"));
        QCOMPARE(lines.at(1), QStringLiteral("session_user=user-1"));
        QCOMPARE(lines.at(2), QStringLiteral("profile_user=Unavailable"));
        QCOMPARE(lines.at(5), QStringLiteral("authorization_attached=No"));
        QCOMPARE(lines.at(15), QStringLiteral("http_status=503"));
        QCOMPARE(lines.at(16), QStringLiteral("last_updater_success=Never"));
        // The UI state line is built from the context's availableVersion, not from the failed
        // fetch.
        QCOMPARE(lines.at(18), QStringLiteral("updater_ui_state=update available: v2.3.0"));
        QCOMPARE(lines.last(), QStringLiteral("debug_error=HTTP 503"));

        // Nobody listening: the request side is kept, every answer field is empty.
        const QUrl closed(QStringLiteral("http://127.0.0.1:9/latest.json"));
        info = awaitTask(fetchUpdateDebugInfo(h.context->network(), closed, headers, 5));
        QVERIFY(!info.error.isEmpty());
        QVERIFY(!info.httpStatus && !info.workerDebugHeaders);
        QCOMPARE(info.requestUrl, closed.toString());
        QCOMPARE(info.requestTrackHeader, QStringLiteral("stable"));
    }

    // A found update shows the title-bar button; finding the same again keeps it, finding
    // none removes it, and a failed check changes nothing.
    void checksDriveTheTitleBarButton()
    {
        ViewsHarness h;
        Updates u(h);
        ScriptedUpdater &updater = h.services.scriptedUpdater;
        UpdateButton button(*u.store, h.context->settingsStore(), h.context->i18n());
        QVERIFY(button.isHidden());

        // Finding a release shows the button and stamps lastCheckedAt with the current clock.
        updater.nextRelease = releaseOf(QStringLiteral("2.3.0"));
        awaitTask(u.store->checkForUpdate());
        QVERIFY(!button.isHidden());
        QCOMPARE(button.text(), QStringLiteral("Update"));
        QCOMPARE(button.toolTip(), QStringLiteral("New version available: v2.3.0"));
        QCOMPARE(u.store->state().lastCheckedAt, std::optional<qint64>(u.clock));
        // With no header builder given to the store, the updater still receives the stable track.
        QCOMPARE(headerOf(updater.checkHeaders.last(), "x-tavro-update-track"), "stable");

        // The clock moves so that a repeat check gets a new timestamp; finding the same version
        // keeps the button.
        u.clock += 1000;
        awaitTask(u.store->checkForUpdate());
        QVERIFY(!button.isHidden());

        updater.checkFailure = QStringLiteral("The release feed answered HTTP 500");
        u.clock += 1000;
        // The warning must be declared ignored before the call that logs it.
        QTest::ignoreMessage(
            QtWarningMsg, "[UpdateStore] Update check failed: The release feed answered HTTP 500");
        awaitTask(u.store->checkForUpdate());
        QVERIFY(!button.isHidden());
        // A failed check keeps the earlier timestamp, one step behind the clock, and an automatic
        // check posts no toast.
        QCOMPARE(u.store->state().lastCheckedAt, std::optional<qint64>(u.clock - 1000));
        QVERIFY(u.toasts.shown.isEmpty());

        updater.checkFailure.clear();
        updater.nextRelease.reset();
        // Passing false reports the outcome by toast; here no release clears the available update
        // and hides the button.
        awaitTask(u.store->checkForUpdate(false));
        QVERIFY(button.isHidden());
        QVERIFY(!u.store->state().isChecking);
        QCOMPARE(u.toasts.texts(Toast::Kind::Success),
                 QStringList{QStringLiteral("You are on the latest version")});

        updater.nextRelease = releaseOf(QStringLiteral("2.3.0"));
        awaitTask(u.store->checkForUpdate());
        // Clicking the button opens the settings dialog on its General tab.
        button.click();
        QVERIFY(h.context->settingsStore().isDialogOpen());
        QCOMPARE(h.context->settingsStore().activeTab(), SettingsStore::GeneralTab);
    }

    void aManualCheckWithoutAnUpdaterSaysSo()
    {
        ViewsHarness h;
        // The harness's services report that no updater is present.
        h.services.hasUpdater = false;
        Updates u(h);
        QTest::ignoreMessage(QtWarningMsg,
                             "[UpdateStore] Update check failed: No updater configured");
        awaitTask(u.store->checkForUpdate());
        // The default check fails silently; only the check that passes false shows the error
        // toast.
        QVERIFY(u.toasts.shown.isEmpty());
        QTest::ignoreMessage(QtWarningMsg,
                             "[UpdateStore] Update check failed: No updater configured");
        awaitTask(u.store->checkForUpdate(false));
        QCOMPARE(u.toasts.texts(Toast::Kind::Error),
                 QStringList{QStringLiteral("Failed to check for updates")});
        // The service's own words say why, e.g. that the package manager owns the install.
        QCOMPARE(u.toasts.shown.last().description, QStringLiteral("No updater configured"));
        // A check that never succeeded leaves lastCheckedAt empty.
        QVERIFY(!u.store->state().lastCheckedAt);
    }

    void aClosedGateChecksNothingAndShowsNothing()
    {
        ViewsHarness h;
        UpdateStore::Options fast;
        // 1 ms delays would fire at once if any timer were started.
        fast.startupDelayMs = 1;
        fast.periodMs = 1;
        Updates u(h, false, fast);
        h.services.scriptedUpdater.nextRelease = releaseOf(QStringLiteral("2.3.0"));
        u.store->scheduleStartupCheck();
        u.store->startPeriodicCheck();
        awaitTask(u.store->checkForUpdate(false));
        // With the gate closed, neither scheduling call creates a timer, and no check reaches the
        // updater.
        QVERIFY(u.store->findChildren<QTimer *>().isEmpty());
        QVERIFY(h.services.scriptedUpdater.checkHeaders.isEmpty());
        // Even an update set directly does not show the button while the gate is closed.
        u.store->setAvailableUpdate(QStringLiteral("2.3.0"));
        UpdateButton button(*u.store, h.context->settingsStore(), h.context->i18n());
        QVERIFY(button.isHidden());
    }

    void theStartupCheckLeadsToPeriodicChecks()
    {
        ViewsHarness h;
        UpdateStore::Options fast;
        fast.startupDelayMs = 10;
        fast.periodMs = 20;
        Updates u(h, true, fast);
        // The startup and periodic checks log these info lines; they are declared ignored before
        // the timers fire.
        QTest::ignoreMessage(QtInfoMsg, "[UpdateStore] Startup update check (delayed)");
        QTest::ignoreMessage(QtInfoMsg, "[UpdateStore] Periodic update check");
        u.store->scheduleStartupCheck();
        // At least two checks mean the delayed startup check ran and then the periodic timer fired
        // at least once.
        QTRY_VERIFY(h.services.scriptedUpdater.checkHeaders.size() >= 2);
        u.store->stopPeriodicCheck();
        // QTRY, since the timers may be removed only after the event loop runs.
        QTRY_VERIFY(u.store->findChildren<QTimer *>().isEmpty());
    }

    // Here the gate is open: the title bar gets the button, the General tab the block in
    // place of its plain version row.
    void theFrameCarriesTheUpdateViews_data()
    {
        QTest::addColumn<bool>("hasUpdater");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("check");
        // The last column is the check button's text, empty where no button should be shown.
        QTest::newRow("updater") << true << "en-US"
                                 << "Current: v2.2.8"
                                 << "Check for Updates";
        QTest::newRow("no updater: nothing to check") << false << "en-US"
                                                      << "Current: v2.2.8"
                                                      << "";
        QTest::newRow("Chinese") << true << "zh-CN"
                                 << "当前版本：v2.2.8"
                                 << "检查更新";
    }

    void theFrameCarriesTheUpdateViews()
    {
        QFETCH(bool, hasUpdater);
        QFETCH(QString, language);
        QFETCH(QString, version);
        QFETCH(QString, check);
        ViewsHarness h(language);
        h.services.hasUpdater = hasUpdater;
        QVERIFY(h.context->updateStore().isGateOpen());
        QWidget frame;
        int buttons = 0;
        // Every title-bar factory is called with the frame as parent; exactly one of them must
        // produce an UpdateButton.
        for (const WidgetFactory &item : h.context->registry().frameItems.titleBarItems)
            buttons += qobject_cast<UpdateButton *>(item(&frame)) ? 1 : 0;
        QCOMPARE(buttons, 1);

        QWidget *tab = nullptr;
        for (const auto &[id, factory] : h.context->registry().frameItems.settingsTabs) {
            if (id == SettingsStore::GeneralTab)
                tab = factory(&frame);
        }
        QVERIFY(tab);
        frame.show();
        auto *block = tab->findChild<VersionBlock *>(QStringLiteral("versionBlock"));
        QVERIFY(block && block->isVisible());
        // The plain version row is replaced by the block, not shown beside it.
        QVERIFY(!tab->findChild<QWidget *>(QStringLiteral("versionRow")));
        const auto statuses = tab->findChildren<QLabel *>(QStringLiteral("versionText"));
        QCOMPARE(statuses.size(), 1);
        QCOMPARE(statuses.first()->text(), version);
        auto *button = block->findChild<QPushButton *>(QStringLiteral("updateButton"));
        // The check button is visible only when an updater exists.
        QCOMPARE(button->isVisible(), !check.isEmpty());
        if (!check.isEmpty())
            QCOMPARE(button->text(), check);
        // Its title follows the language like the rest of the tab.
        const auto titles = block->findChildren<QLabel *>();
        const auto titled = [&titles](const QString &text) {
            return std::any_of(titles.cbegin(), titles.cend(),
                               [&text](const QLabel *label) { return label->text() == text; });
        };
        // The locale is saved and restored so the harness ends as it began; the block's labels
        // follow each setLocale without being rebuilt.
        const QString locale = h.context->i18n().locale();
        h.context->i18n().setLocale(QStringLiteral("en"));
        QVERIFY(titled(QStringLiteral("Version")));
        h.context->i18n().setLocale(QStringLiteral("zh"));
        QVERIFY(titled(QStringLiteral("版本")));
        h.context->i18n().setLocale(locale);
    }

    // The real shell services and updater under the version block: the feed offers a signed
    // second version of a stand-in application, and "Restart Now" starts it from the tree.
    void restartNowStartsTheDownloadedVersion()
    {
        QTemporaryDir root;
        const QString tree = root.filePath(QStringLiteral("install/app"));
        const QString next = root.filePath(QStringLiteral("next"));
        const QString probe = QStringLiteral(TAVRO_PROBE_PATH);
        // Two install trees with the probe program, one at the current version and one at the
        // next.
        QVERIFY(SignedRelease::makeTree(tree, QStringLiteral("2.2.8"), probe));
        QVERIFY(SignedRelease::makeTree(next, QStringLiteral("2.3.0"), probe));
        // Packaged and signed the way the maker does it, with the command-line tools.
        const QByteArray publicKey =
            SignedRelease::publish(m_feed.path(), next, QStringLiteral("2.3.0"), root.path());
        QCOMPARE(publicKey.size(), 32);
        const QString package = m_feed.filePath(QStringLiteral("tavro-2.3.0.tar.gz"));

        UpdaterSettings settings;
        // The same stable manifest path that the local cloud serves from m_feed.
        settings.feedUrl = m_cloud.url().resolved(QUrl(QStringLiteral("/releases/latest.json")));
        settings.publicKey = publicKey;
        settings.installDir = tree;
        settings.currentVersion = QStringLiteral("2.2.8");
        settings.platform = UpdaterSettings::thisPlatform();
        NetworkAccess network;
        LinuxUpdater updater(settings, network);
        // Real shell services, with the real updater attached before any store uses them.
        QtShellServices services(nullptr, {});
        services.setUpdater(&updater);

        ViewsHarness h;
        ToastLog toasts(h.context->toasts());
        UpdateStore store(true, services, h.context->toasts(), h.context->i18n(),
                          h.context->diagnostics(), nullptr, {});
        VersionBlock block(store, services, h.context->toasts(), h.context->i18n(),
                           h.context->authStore(), h.context->diagnostics());
        block.show();
        auto *status = block.findChild<QLabel *>(QStringLiteral("versionText"));
        auto *button = block.findChild<QPushButton *>(QStringLiteral("updateButton"));

        // The first click checks for an update; the same button then offers "Update Now".
        button->click();
        QTRY_COMPARE(button->text(), QStringLiteral("Update Now"));
        QVERIFY(status->text().endsWith(QStringLiteral("New version available: v2.3.0")));
        button->click();
        // The real download and verification can take a while, hence the 60 s limit.
        QTRY_COMPARE_WITH_TIMEOUT(status->text(),
                                  QStringLiteral("Update downloaded. Restart to apply."), 60000);
        // Both byte counts equal the package's size on disk, so the download was complete.
        QCOMPARE(block.download().state().totalBytes, QFileInfo(package).size());
        QCOMPARE(block.download().state().downloadedBytes, QFileInfo(package).size());
        QCOMPARE(button->text(), QStringLiteral("Restart Now"));

        const QString report = root.filePath(QStringLiteral("started.json"));
        // Set only around the click that starts the new version; the probe writes its report to
        // that path.
        qputenv("TAVRO_PROBE_REPORT", report.toLocal8Bit());
        button->click();
        qunsetenv("TAVRO_PROBE_REPORT");
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(report), 20000);
        QFile started(report);
        QVERIFY(started.open(QIODevice::ReadOnly));
        const QJsonObject answer = QJsonDocument::fromJson(started.readAll()).object();
        QCOMPARE(answer.value(QLatin1String("version")).toString(), QStringLiteral("2.3.0"));
        // Canonical paths are compared so that symlinks or relative parts in either path do not
        // matter.
        QCOMPARE(QDir(answer.value(QLatin1String("tree")).toString()).canonicalPath(),
                 QDir(tree).canonicalPath());
        QVERIFY(toasts.texts(Toast::Kind::Error).isEmpty());
        // The new version has started, so the one it replaced is gone.
        QTRY_VERIFY(!QFileInfo::exists(LinuxUpdater::workspaceFor(tree)));
    }

    void bytesAreShownInBinaryUnits_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("shown");
        // Below 1024 the count is shown as whole bytes; from there it is divided by 1024 with one
        // decimal, so 1048575 gives 1023.999 and is shown as 1024.0 KB, while 1048576 is the first
        // MB value.
        QTest::newRow("zero") << qint64(0) << "0 B";
        QTest::newRow("just below a kilobyte") << qint64(1023) << "1023 B";
        QTest::newRow("a kilobyte") << qint64(1024) << "1.0 KB";
        QTest::newRow("one and a half") << qint64(1536) << "1.5 KB";
        QTest::newRow("just below a megabyte") << qint64(1048575) << "1024.0 KB";
        QTest::newRow("a megabyte") << qint64(1048576) << "1.0 MB";
        // 157286400 / 1048576 = 150, shown as 150.0 MB.
        QTest::newRow("large") << qint64(157286400) << "150.0 MB";
    }
    void bytesAreShownInBinaryUnits()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, shown);
        QCOMPARE(UpdateDownload::formatBytes(bytes), shown);
    }

    // The version block through a download: indeterminate until a size is known, then a bar,
    // the sizes and the speed; ready to restart at the end.
    void theVersionBlockFollowsTheDownload()
    {
        ViewsHarness h;
        Updates u(h);
        ScriptedUpdater &updater = h.services.scriptedUpdater;
        updater.nextRelease = releaseOf(QStringLiteral("2.3.0"));
        awaitTask(u.store->checkForUpdate());
        // The block is built twice in this test; it reads the same test clock as the store and the
        // download.
        const auto open = [&h, &u] {
            auto block = std::make_unique<VersionBlock>(
                *u.store, h.services, h.context->toasts(), h.context->i18n(),
                h.context->authStore(), h.context->diagnostics(), [&u] { return u.clock; });
            block->show();
            return block;
        };
        std::unique_ptr<VersionBlock> block = open();
        auto *status = block->findChild<QLabel *>(QStringLiteral("versionText"));
        auto *button = block->findChild<QPushButton *>(QStringLiteral("updateButton"));
        QCOMPARE(status->text(), QStringLiteral("Current: v2.2.8 • New version available: v2.3.0"));
        QCOMPARE(button->text(), QStringLiteral("Update Now"));
        QVERIFY(block->findChild<QWidget *>(QStringLiteral("updateDebugPanel"))->isHidden());

        button->click();
        QTRY_VERIFY(updater.isDownloading());
        // One request came from the earlier check and one from the re-check that Update Now makes
        // directly.
        QCOMPARE(updater.checkHeaders.size(), 2); // the re-check bypasses the store
        QCOMPARE(status->text(), QStringLiteral("Downloading... v2.3.0"));
        QVERIFY(button->isHidden());
        auto *spinner = block->findChild<QProgressBar *>(QStringLiteral("downloadSpinner"));
        auto *bar = block->findChild<QProgressBar *>(QStringLiteral("downloadBar"));
        auto *sizes = block->findChild<QLabel *>(QStringLiteral("downloadSizes"));
        auto *speed = block->findChild<QLabel *>(QStringLiteral("downloadSpeed"));
        auto *preparing = block->findChild<QLabel *>(QStringLiteral("preparingDownload"));

        // Chunks without a size: indeterminate.
        updater.sendStarted(std::nullopt);
        updater.sendChunk(1000);
        QVERIFY(spinner->isVisible() && preparing->isVisible() && !bar->isVisible());
        QCOMPARE(preparing->text(), QStringLiteral("Preparing download..."));
        QVERIFY(!sizes->isVisible());
        QCOMPARE(block->download().state().progressPercent, 0);

        // A size after all (a second Started) makes it determinate; a later smaller share
        // never moves the bar back.
        updater.sendStarted(4096);
        u.clock += 1000;
        updater.sendChunk(1048);
        QVERIFY(bar->isVisible() && !spinner->isVisible());
        QCOMPARE(bar->value(), 50);
        QCOMPARE(sizes->text(), QStringLiteral("2.0 KB / 4.0 KB"));
        QCOMPARE(speed->text(), QStringLiteral("2.0 KB/s"));
        u.clock += 100; // within 500 ms: the speed stays
        // 3072 of 4096 bytes is 75%, while the speed keeps its last value.
        updater.sendChunk(1024);
        QCOMPARE(speed->text(), QStringLiteral("2.0 KB/s"));
        QCOMPARE(bar->value(), 75);

        // The settings close and open again while it downloads: the download goes on, and
        // the new block shows it where it is and offers the restart when it ends.
        block.reset();
        updater.sendChunk(512);
        block = open();
        status = block->findChild<QLabel *>(QStringLiteral("versionText"));
        button = block->findChild<QPushButton *>(QStringLiteral("updateButton"));
        bar = block->findChild<QProgressBar *>(QStringLiteral("downloadBar"));
        QCOMPARE(status->text(), QStringLiteral("Downloading... v2.3.0"));
        QVERIFY(bar->isVisible());
        QCOMPARE(bar->value(), 87);

        // A successful ending posts the success toast and turns the button into "Restart Now".
        updater.settleDownload();
        QTRY_COMPARE(status->text(), QStringLiteral("Update downloaded. Restart to apply."));
        QCOMPARE(button->text(), QStringLiteral("Restart Now"));
        QCOMPARE(u.toasts.texts(Toast::Kind::Success),
                 QStringList{QStringLiteral("Update downloaded. Restart to apply.")});
        button->click();
        // The scripted services count each restart request.
        QCOMPARE(h.services.restarts, 1);

        // A failing restart logs a critical message and posts an error toast.
        h.services.restartFailure = QStringLiteral("The application could not be started again");
        QTest::ignoreMessage(QtCriticalMsg,
                             "Relaunch failed: The application could not be started again");
        button->click();
        QCOMPARE(u.toasts.texts(Toast::Kind::Error),
                 QStringList{QStringLiteral("Failed to restart")});
    }

    // Cancel shows "Download canceled" and hides what the download ends with later.
    void aCancelledDownloadEndsQuietly_data()
    {
        // An empty outcome settles the download as a success; any other text settles it as a
        // failure with that message.
        QTest::addColumn<QString>("outcome"); // empty: success
        QTest::newRow("later success") << QString();
        QTest::newRow("later failure") << QStringLiteral("The download was cancelled");
    }
    void aCancelledDownloadEndsQuietly()
    {
        QFETCH(QString, outcome);
        ViewsHarness h;
        Updates u(h);
        ScriptedUpdater &updater = h.services.scriptedUpdater;
        updater.nextRelease = releaseOf(QStringLiteral("2.3.0"));
        awaitTask(u.store->checkForUpdate());
        // Started detached so the test can cancel while the download is still pending.
        runDetached(u.download->updateNow(), h.context->diagnostics());
        QTRY_VERIFY(updater.isDownloading());
        updater.sendStarted(100);
        // Cancelling reaches the updater once, clears the downloading state and posts one info
        // toast.
        u.download->cancel();
        QCOMPARE(updater.cancels, 1);
        QVERIFY(!u.download->state().isDownloading);
        QVERIFY(u.download->state().canceled);
        QCOMPARE(u.toasts.texts(Toast::Kind::Info),
                 QStringList{QStringLiteral("Download canceled")});

        if (!outcome.isEmpty())
            QTest::ignoreMessage(QtCriticalMsg,
                                 qPrintable(QStringLiteral("Update download failed: ") + outcome));
        // Whichever way the download ends afterwards, it shows no success or error toast and is
        // not ready to install.
        updater.settleDownload(outcome);
        QTRY_VERIFY(!updater.isDownloading());
        QVERIFY(!u.download->state().isReadyToInstall);
        QVERIFY(u.toasts.texts(Toast::Kind::Success).isEmpty());
        QVERIFY(u.toasts.texts(Toast::Kind::Error).isEmpty());
        // "Update Now" is still offered.
        QVERIFY(u.store->state().availableUpdate);
    }

    void updateNowRechecksFirst()
    {
        ViewsHarness h;
        Updates u(h);
        ScriptedUpdater &updater = h.services.scriptedUpdater;

        // With no known update, Update Now logs a message and never asks the updater.
        QTest::ignoreMessage(QtCriticalMsg, "No update available to download");
        awaitTask(u.download->updateNow());
        QVERIFY(updater.checkHeaders.isEmpty());

        updater.nextRelease = releaseOf(QStringLiteral("2.3.0"));
        awaitTask(u.store->checkForUpdate());
        // The re-check finds nothing, so the known update is cleared and no download starts.
        updater.nextRelease.reset();
        awaitTask(u.download->updateNow());
        QVERIFY(!u.store->state().availableUpdate);
        QVERIFY(updater.downloads.isEmpty());
        QCOMPARE(u.toasts.texts(Toast::Kind::Success),
                 QStringList{QStringLiteral("You are on the latest version")});

        // A failed download keeps the known update for another try.
        updater.nextRelease = releaseOf(QStringLiteral("2.3.0"));
        awaitTask(u.store->checkForUpdate());
        runDetached(u.download->updateNow(), h.context->diagnostics());
        QTRY_VERIFY(updater.isDownloading());
        QTest::ignoreMessage(QtCriticalMsg, "Update download failed: The download broke off");
        // A failed download posts an error toast but keeps the update, and exactly one download of
        // 2.3.0 was asked for.
        updater.settleDownload(QStringLiteral("The download broke off"));
        QTRY_VERIFY(!u.download->state().isDownloading);
        QCOMPARE(u.toasts.texts(Toast::Kind::Error),
                 QStringList{QStringLiteral("Failed to check for updates")});
        QVERIFY(u.store->state().availableUpdate);
        QCOMPARE(updater.downloads.size(), 1);
        QCOMPARE(updater.downloads.first().version, QStringLiteral("2.3.0"));
    }
};

// Runs every private slot of UpdatesTest inside its own application object.
QTEST_MAIN(UpdatesTest)
#include "tst_updates.moc"
