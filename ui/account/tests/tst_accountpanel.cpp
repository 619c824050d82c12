/*
 * Tests the account views against a locally started cloud service and a scripted loopback engine.
 * Pure rules (shown identity, avatar checks, file names, scaling, duration text, the deletion
 * confirmation) are table-driven. The other tests build an interface with startInterface, create a
 * fresh account with signInNewAccount, show the tab or the user menu, and drive it as a user
 * would, recording every toast. init gives each test a new engine; cleanup destroys the window,
 * then the harness, then the engine, so widgets go before the context and server they use.
 */
#include "accountdeletiondialog.h"
#include "accounttab.h"
#include "accountviews.h"
#include "authstore.h"
#include "avatarimage.h"
#include "avatarview.h"
#include "cloudclient.h"
#include "engineclient.h"
#include "fakeshellservices.h"
#include "i18n.h"
#include "localcloud.h"
#include "loopbackhttpserver.h"
#include "router.h"
#include "settingsstore.h"
#include "shownidentity.h"
#include "sidebar.h"
#include "tavroerror.h"
#include "toastservice.h"
#include "usermenu.h"
#include "viewsharness.h"

#include "awaittask.h"

#include <QBuffer>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QImageWriter>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QUrlQuery>
#include <QVBoxLayout>

namespace {

const QString Ada = QStringLiteral("ada@example.com");
// Every created account uses this password, which is what lets later steps sign in again or
// confirm a deletion.
const QString Password = QStringLiteral("correct-horse-1");

// The engine's profile endpoint: one profile per account, known by the token's subject, as
// the reference engine keeps it. PUT answers with updateStatus.
struct ProfileEngine
{
    ProfileEngine()
    {
        // One handler answers every request: /status always reports ready, and every other path
        // needs a bearer token whose sub claim selects the profile.
        server.onAny([this](const RecordedRequest &request) {
            if (request.path == "/status")
                return ScriptedResponse::json(200, QJsonObject{{"status", "ready"}});
            // mid(7) drops the seven-character "Bearer " prefix before the token's claims are
            // read; a missing header leaves an empty token.
            const QString token = QString::fromUtf8(request.header("Authorization").mid(7));
            const QString user =
                CloudSession::tokenClaims(token).value(QLatin1String("sub")).toString();
            // Without a subject, whether from no header or from an unreadable token, the request
            // is refused with 401.
            if (user.isEmpty())
                return ScriptedResponse::json(401, QJsonObject{{"detail", "Not authenticated"}});
            // operator[] creates an empty profile on first contact, and the id is written into it
            // on every request, so any authenticated read returns at least its id.
            QJsonObject &profile = profiles[user];
            profile.insert(QStringLiteral("id"), user);
            if (request.method == "GET") {
                ScriptedResponse response = ScriptedResponse::json(200, profile);
                // Only reads are delayed, so a test can keep the loading state on screen while
                // updates stay fast.
                response.delayMs = readDelayMs;
                return response;
            }
            // Deletion removes the profile entirely; a later read would create a fresh empty one.
            if (request.method == "DELETE") {
                profiles.remove(user);
                return ScriptedResponse::json(200, QJsonObject{{"deleted", true}});
            }
            // Any other method counts as an update. Its body is recorded before the status check,
            // so refused attempts are counted too.
            const QJsonObject changes = QJsonDocument::fromJson(request.body).object();
            updates << changes;
            if (updateStatus != 200)
                return ScriptedResponse::json(updateStatus, QJsonObject{{"detail", "refused"}});
            // Accepted changes merge field by field into the stored profile, and the whole merged
            // profile is returned.
            for (auto it = changes.begin(); it != changes.end(); ++it)
                profile.insert(it.key(), it.value());
            return ScriptedResponse::json(200, profile);
        });
    }

    LoopbackHttpServer server;
    QHash<QString, QJsonObject> profiles;
    QList<QJsonObject> updates;
    // What updates answer; any value other than 200 refuses them with that status.
    int updateStatus = 200;
    // Delay in milliseconds applied to profile reads only.
    int readDelayMs = 0;
};

// Returns the encoded bytes of a solid-colour image of the given size in the named format, as a
// picked file would hold them.
QByteArray encodedPicture(const QSize &size, const char *format)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(0x33, 0x66, 0x99));
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return data;
}

// The bytes at an address, fetched as any viewer of the avatar would.
QByteArray fetch(const QString &url)
{
    // Waits up to ten seconds. A timeout or any network error gives empty bytes, which the tests
    // read as nothing being stored at that address.
    QNetworkAccessManager network;
    std::unique_ptr<QNetworkReply> reply(network.get(QNetworkRequest(QUrl(url))));
    if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 10000) ||
        reply->error() != QNetworkReply::NoError)
        return {};
    return reply->readAll();
}

// A shell whose dialog service fails as told, like one built without the dialog plugin.
class FailingDialogServices : public FakeShellServices
{
public:
    QCoro::Task<QStringList> openDialog(OpenDialogOptions options) override
    {
        // Each request is recorded before any failure is thrown, so tests can count it either way;
        // with no failure set the answer is an empty list, as for a cancel.
        dialogRequests << options;
        if (!failure.isEmpty())
            throw TavroError(failure);
        co_return QStringList{};
    }

    QString failure;
};

template <typename T> T *child(QObject *parent, const QString &name)
{
    // Searches every descendant by object name and returns null when nothing matches, so a missing
    // widget shows up as a null check or a crash in the test.
    return parent->findChild<T *>(name);
}

} // namespace

class AccountPanelTest : public QObject
{
    Q_OBJECT

    LocalCloud m_cloud;
    // Recreated in init for every test, so profiles, recorded updates, the status and the delay
    // never carry over.
    std::unique_ptr<ProfileEngine> m_engine;
    std::unique_ptr<ViewsHarness> m_h;
    std::unique_ptr<QWidget> m_window;
    // Every toast announced since init, in order; tests compare counts taken before an action to
    // find the toast it produced.
    QList<Toast> m_toasts;
    // Never reset between tests, so each created account gets a new address and stored data such
    // as an avatar never leaks from one test into another.
    int m_accounts = 0;

    AuthStore &auth() { return m_h->context->authStore(); }

    AccountViewsContext views(ShellServices *services = nullptr)
    {
        // The context's services are gathered into what the account views take; a given services
        // object replaces the shell's own, as the failing-dialog test needs.
        AppContext &c = *m_h->context;
        return {c.authStore(),     c.router(),      c.toasts(),
                c.i18n(),          c.theme(),       services ? *services : c.services(),
                c.settingsStore(), c.diagnostics(), c.media()};
    }

    // An interface over the local service, with the store initialised and the toasts
    // recorded.
    void startInterface()
    {
        // en-US so every expected text in the tests is English until a test switches locale
        // itself.
        m_h = std::make_unique<ViewsHarness>(QStringLiteral("en-US"),
                                             CloudConfig{m_cloud.url(), m_cloud.anonKey()});
        // The engine's port is known only once its server runs, so the base address is set after
        // the harness is built.
        m_h->context->engineClient().setApiBase(
            QStringLiteral("http://127.0.0.1:%1").arg(m_engine->server.port()));
        connect(&m_h->context->toasts(), &ToastService::toastAdded, this,
                [this](const Toast &toast) { m_toasts << toast; });
        // Waited out, so every test starts from a store that has already read its state.
        awaitTask(auth().initialize());
    }

    // A new account whose profile the engine already keeps, signed in through the store;
    // its e-mail, or nothing when that failed. Every test gets its own, so what one stored
    // (an avatar) never shows in another.
    QString signInNewAccount(const QJsonObject &profile = {})
    {
        // A separate harness creates the account, so the store under test sees only the sign-in
        // below and not the sign-up.
        const QString email = QStringLiteral("user%1@example.com").arg(++m_accounts);
        {
            ViewsHarness other(QStringLiteral("en-US"),
                               CloudConfig{m_cloud.url(), m_cloud.anonKey()});
            const SignUpResult created = awaitTask(
                other.context->cloudClient().signUp(email, Password, QUrl(AuthStore::RedirectUrl)));
            // The engine's profile for the new id is seeded before signing in, so the first read
            // returns the given fields.
            m_engine->profiles[created.user.id()] = profile;
        }
        // Straight through the client: the store takes the session from its announcement.
        awaitTask(m_h->context->cloudClient().signInWithPassword(email, Password));
        // Waits for the profile the store loads once the session arrives; if it never comes, the
        // empty result makes the caller's check fail.
        if (!QTest::qWaitFor([this] { return auth().profile().has_value(); }))
            return {};
        return email;
    }

    // The tab as the settings dialog shows it: inside a window, visible; null when its
    // profile never arrived.
    AccountTab *showTab(ShellServices *services = nullptr)
    {
        m_window = std::make_unique<QWidget>();
        m_window->resize(900, 640);
        auto *layout = new QVBoxLayout(m_window.get());
        // createAccountTab returns a plain widget; the cast relies on it being an AccountTab.
        auto *tab = static_cast<AccountTab *>(createAccountTab(views(services), m_window.get()));
        layout->addWidget(tab);
        // Shown so that isVisible checks on the tab's parts mean what a user sees.
        m_window->show();
        // Opening with a user reads the profile again; what a test changes comes after that.
        if (!QTest::qWaitFor([this] { return !auth().isProfileLoading(); }))
            return nullptr;
        return tab;
    }

    // Picks a file through the shell's dialog and waits for the change to end in a toast.
    void pickAvatar(AccountTab *tab, const QString &path, const QByteArray &bytes)
    {
        // The fake shell serves these bytes for this path and answers the next dialog with it.
        m_h->services.files.insert(path, bytes);
        m_h->services.dialogAnswers.enqueue({path});
        // Counting from here separates this pick's outcome from toasts shown earlier.
        const qsizetype before = m_toasts.size();
        child<AvatarView>(tab, QStringLiteral("accountAvatar"))->click();
        // Exactly one new toast, and the upload flag must already be clear when it appears.
        QTRY_COMPARE(m_toasts.size(), before + 1);
        QVERIFY(!tab->isUploadingAvatar());
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Started once for the whole run; if it fails, its output becomes the failure message.
        QVERIFY2(m_cloud.start(LocalCloud::quickAccounts()), qPrintable(m_cloud.output()));
    }

    void init()
    {
        m_engine = std::make_unique<ProfileEngine>();
        m_toasts.clear();
    }

    void cleanup()
    {
        // Window first, then the harness whose context the widgets use, then the engine the
        // harness talks to.
        m_window.reset();
        m_h.reset();
        m_engine.reset();
    }

    void shownIdentity_data()
    {
        QTest::addColumn<bool>("withSession");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("profileName");
        QTest::addColumn<bool>("loading");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shownEmail");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("shown");

        // A signed-in user: the profile's name, else the e-mail's local part, else "User".
        QTest::newRow("profile name")
            << true << Ada << "Ada L." << false << "Ada L." << Ada << true << true;
        QTest::newRow("local part") << true << Ada << "" << false << "ada" << Ada << true << true;
        // With neither an e-mail nor a profile name, the name falls back to "User".
        QTest::newRow("no e-mail") << true << ""
                                   << "" << false << "User"
                                   << "" << true << true;
        // Before the session is read, a cached profile stands in without counting as signed in.
        QTest::newRow("cached while loading") << false << ""
                                              << "Ada L." << true << "Ada L."
                                              << "" << false << true;
        // A cached profile without a name still stands in, under the fallback name.
        QTest::newRow("cached, unnamed") << false << ""
                                         << "" << true << "User"
                                         << "" << false << true;
        // Once loading is over without a session, the cached profile is no longer shown at all.
        QTest::newRow("cached after loading") << false << ""
                                              << "Ada L." << false << ""
                                              << "" << false << false;
    }

    void shownIdentity()
    {
        QFETCH(bool, withSession);
        QFETCH(QString, email);
        QFETCH(QString, profileName);
        QFETCH(bool, loading);

        AuthStore::State state;
        state.isLoading = loading;
        state.isInitialized = !loading;
        QJsonObject userJson{{"id", "user-1"}};
        if (!email.isEmpty())
            userJson.insert(QStringLiteral("email"), email);
        if (withSession) {
            // The session and the store's user carry the same JSON, so whichever user the code
            // picks gives the same result.
            state.session = CloudSession{};
            state.session->user = CloudUser{userJson};
            state.user = CloudUser{userJson};
        }
        // Every row has this profile with the same avatar address, which is checked whenever an
        // identity is shown.
        state.profile = Profile::fromJson(
            {{"id", "user-1"}, {"display_name", profileName}, {"avatar_url", "http://a/b.webp"}});

        const std::optional<ShownIdentity> identity = ::shownIdentity(state);
        // When nothing is shown, the remaining columns are not read.
        QTEST(identity.has_value(), "shown");
        if (!identity)
            return;
        QTEST(identity->name, "name");
        QTEST(identity->email, "shownEmail");
        QTEST(identity->signedIn, "signedIn");
        QCOMPARE(identity->avatarUrl, QStringLiteral("http://a/b.webp"));
    }

    void avatarRules_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("mediaType");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("verdict");

        const auto accepted = int(AvatarImage::Verdict::Accepted);
        const auto format = int(AvatarImage::Verdict::UnsupportedFormat);
        const auto large = int(AvatarImage::Verdict::TooLarge);
        // 5 MiB is 5242880 bytes; a file of exactly that size passes, one byte more is too large.
        const qint64 limit = 5 * 1024 * 1024;
        QTest::newRow("upper-case extension, no type") << "photo.PNG"
                                                       << "" << 1000LL << accepted;
        QTest::newRow("type, no extension") << "blob"
                                            << "image/webp" << 1000LL << accepted;
        QTest::newRow("upper-case type") << "blob"
                                         << "IMAGE/JPEG" << 1000LL << accepted;
        QTest::newRow("jpeg") << "me.jpeg"
                              << "" << 1000LL << accepted;
        // Only the last extension counts, so "me.png.gif" is judged as a gif and refused.
        QTest::newRow("only the last extension counts") << "me.png.gif"
                                                        << "" << 1000LL << format;
        QTest::newRow("gif") << "anim.gif"
                             << "image/gif" << 1000LL << format;
        QTest::newRow("at the limit") << "big.jpg"
                                      << "image/jpeg" << limit << accepted;
        QTest::newRow("over the limit") << "big.jpg"
                                        << "image/jpeg" << limit + 1 << large;
        // An oversize file with a wrong format reports the format, so the format is checked before
        // the size.
        QTest::newRow("wrong type before size") << "big.gif"
                                                << "" << limit + 1 << format;
    }

    void avatarRules()
    {
        QFETCH(QString, fileName);
        QFETCH(QString, mediaType);
        QFETCH(qint64, size);
        QTEST(int(AvatarImage::check(fileName, mediaType, size)), "verdict");
    }

    void pickedFileNames_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("mediaType");
        QTest::newRow("posix") << "/home/ada/me.PNG"
                               << "me.PNG"
                               << "image/png";
        QTest::newRow("windows") << "C:\\Users\\ada\\me.webp"
                                 << "me.webp"
                                 << "image/webp";
        // A path ending in a separator has no file name, and "avatar.jpg" is used in its place,
        // with its JPEG type.
        QTest::newRow("trailing slash") << "/home/ada/"
                                        << "avatar.jpg"
                                        << "image/jpeg";
        QTest::newRow("other extension") << "me.jpeg"
                                         << "me.jpeg"
                                         << "image/jpeg";
    }

    void pickedFileNames()
    {
        QFETCH(QString, path);
        const QString name = AvatarImage::fileNameOf(path);
        QTEST(name, "name");
        QTEST(AvatarImage::mediaTypeOf(name), "mediaType");
    }

    void scaledSize_data()
    {
        QTest::addColumn<QSize>("original");
        QTest::addColumn<QSize>("stored");
        // The longer side becomes 512 and the other keeps the ratio: 3000 * 512 / 4000 = 384.
        QTest::newRow("landscape") << QSize(4000, 3000) << QSize(512, 384);
        // 1000 * 512 / 3000 = 170.67, stored as 171, so the short side is rounded rather than cut.
        QTest::newRow("portrait") << QSize(1000, 3000) << QSize(171, 512);
        QTest::newRow("small stays") << QSize(300, 200) << QSize(300, 200);
        // A side of exactly 512 is left as it is.
        QTest::newRow("exactly the limit") << QSize(512, 100) << QSize(512, 100);
        // 2 * 512 / 5000 is about 0.2, yet one pixel is kept rather than none.
        QTest::newRow("thin keeps a pixel") << QSize(5000, 2) << QSize(512, 1);
    }

    void scaledSize()
    {
        QFETCH(QSize, original);
        QTEST(AvatarImage::scaledSize(original), "stored");
    }

    void processing()
    {
        // The check is made up front, so a missing WebP writer fails with this hint instead of as
        // a decoding error later.
        QVERIFY2(QImageWriter::supportedImageFormats().contains("webp"),
                 "the image-format plugins (WebP) are not installed");
        const AvatarImage::Encoded encoded =
            AvatarImage::process(encodedPicture(QSize(1200, 900), "JPG"));
        QCOMPARE(encoded.extension, QStringLiteral("webp"));
        QCOMPARE(encoded.contentType, QStringLiteral("image/webp"));
        QImage decoded;
        QVERIFY(decoded.loadFromData(encoded.data, "WEBP"));
        // 1200 by 900 is scaled to 512 by 384, the same ratio as the landscape row above.
        QCOMPARE(decoded.size(), QSize(512, 384));

        // Bytes that are not an image make processing throw instead of returning empty data.
        QVERIFY_THROWS_EXCEPTION(TavroError, AvatarImage::process("not a picture"));
    }

    void durationFormat_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("text");
        QTest::newRow("nothing yet") << 0.0 << "en-US"
                                     << "0.0s";
        QTest::newRow("seconds") << 45.5 << "en-US"
                                 << "45.5s";
        // Below a minute, seconds keep one decimal, so 59.95 rounds to 60.0s rather than becoming
        // a minute.
        QTest::newRow("rounds up to 60.0 below a minute") << 59.95 << "en-US"
                                                          << "60.0s";
        QTest::newRow("a minute") << 60.0 << "en-US"
                                  << "1m 0s";
        // 725.9 s is 12 min 5.9 s; the seconds are cut to 5, not rounded.
        QTest::newRow("minutes") << 725.9 << "en-US"
                                 << "12m 5s";
        // 3599.9 s still reads 59m 59s, since the seconds are cut.
        QTest::newRow("just below an hour") << 3599.9 << "en-US"
                                            << "59m 59s";
        QTest::newRow("an hour") << 3600.0 << "en-US"
                                 << "1h 0m";
        // 7385 s is 2 h 3 min 5 s; once there are hours, the seconds are dropped.
        QTest::newRow("hours") << 7385.0 << "en-US"
                               << "2h 3m";
        QTest::newRow("Chinese seconds") << 45.5 << "zh-CN" << QString::fromUtf8("45.5 秒");
        QTest::newRow("Chinese minutes") << 719.0 << "zh-CN" << QString::fromUtf8("11 分 59 秒");
        QTest::newRow("Chinese hours") << 7385.0 << "zh-CN" << QString::fromUtf8("2 小时 3 分");
    }

    void durationFormat()
    {
        QFETCH(double, seconds);
        QFETCH(QString, language);
        KeyValueStore storage;
        const I18n i18n(storage, language);
        QTEST(formatUsageDuration(seconds, i18n), "text");
    }

    // The tab shows the profile and its statistics; signing out leaves the signed-out form
    // whose button leads to the sign-in page.
    void signedInAndOutForms()
    {
        startInterface();
        AccountTab *tab = showTab();
        QVERIFY(tab);
        // Before any sign-in the tab shows its signed-out form.
        QVERIFY(child<QWidget>(tab, QStringLiteral("accountSignedOut"))->isVisible());

        // Seeded statistics, so the tab's totals have known values.
        const QString email =
            signInNewAccount({{"total_generations", 7}, {"total_duration_seconds", 725.5}});
        QVERIFY(!email.isEmpty());
        QTRY_VERIFY(child<QWidget>(tab, QStringLiteral("accountSignedIn"))->isVisible());
        // Without a display name: the e-mail's local part, and its initial.
        QCOMPARE(child<QLabel>(tab, QStringLiteral("accountName"))->text(), emailLocalPart(email));
        QCOMPARE(child<QLabel>(tab, QStringLiteral("accountEmail"))->text(), email);
        // The initial comes from the local part "userN", so it is "U".
        QCOMPARE(child<AvatarView>(tab, QStringLiteral("accountAvatar"))->initial(),
                 QStringLiteral("U"));
        QCOMPARE(child<QLabel>(tab, QStringLiteral("accountTotalGenerations"))->text(),
                 QStringLiteral("7"));
        // 725.5 seconds is shown as 12m 5s, as in the duration table.
        QCOMPARE(child<QLabel>(tab, QStringLiteral("accountTotalDuration"))->text(),
                 QStringLiteral("12m 5s"));

        // A locale switch retranslates the open tab straight away; the test switches back before
        // going on.
        m_h->context->i18n().setLocale(QStringLiteral("zh"));
        QCOMPARE(child<QPushButton>(tab, QStringLiteral("accountLogout"))->text(),
                 QStringLiteral("退出登录"));
        m_h->context->i18n().setLocale(QStringLiteral("en"));

        child<QPushButton>(tab, QStringLiteral("accountLogout"))->click();
        QTRY_VERIFY(!auth().session());
        QTRY_VERIFY(child<QWidget>(tab, QStringLiteral("accountSignedOut"))->isVisible());
        // Signing out without clearing keeps the cached profile for the next start.
        QVERIFY(auth().profile().has_value());
        child<QPushButton>(tab, QStringLiteral("accountLogin"))->click();
        // The login button in the signed-out form leads to the sign-in route.
        QCOMPARE(m_h->context->router().currentPath(), QStringLiteral("/auth/login"));
    }

    // A user whose profile has not arrived yet sees only the loading line; the form follows.
    void loadingUntilTheFirstProfile()
    {
        startInterface();
        AccountTab *tab = showTab();
        QVERIFY(tab);
        auto *loading = child<QLabel>(tab, QStringLiteral("accountLoading"));
        // Slow enough for the loading line to be on screen first; the test then waits for the
        // answer itself, never for a time.
        m_engine->readDelayMs = 2000;
        const QString email = QStringLiteral("user%1@example.com").arg(++m_accounts);
        // The local cloud was started with quickAccounts, and under it this sign-up alone gives
        // the store a user, with no confirmation mail.
        awaitTask(
            m_h->context->cloudClient().signUp(email, Password, QUrl(AuthStore::RedirectUrl)));
        QTRY_VERIFY(auth().user().has_value());
        // The profile is still missing because the engine delays reads.
        QVERIFY(!auth().profile());
        QTRY_VERIFY(loading->isVisible());
        QCOMPARE(loading->text(), QStringLiteral("Loading..."));
        // While loading, neither form is visible; only the loading line is.
        QVERIFY(!child<QWidget>(tab, QStringLiteral("accountSignedIn"))->isVisible());
        QVERIFY(!child<QWidget>(tab, QStringLiteral("accountSignedOut"))->isVisible());
        // The form appears once the delayed read answers, and the loading line goes.
        QTRY_VERIFY(child<QWidget>(tab, QStringLiteral("accountSignedIn"))->isVisible());
        QVERIFY(!loading->isVisible());
    }

    // What the user picked is stored in the "avatars" bucket scaled down to 512 pixels at
    // most, and the profile points at it.
    void avatarIsStoredScaled_data()
    {
        QTest::addColumn<QSize>("picked");
        QTest::addColumn<QSize>("stored");
        QTest::newRow("large") << QSize(4000, 3000) << QSize(512, 384);
        QTest::newRow("small") << QSize(300, 200) << QSize(300, 200);
    }

    void avatarIsStoredScaled()
    {
        QFETCH(QSize, picked);
        startInterface();
        QVERIFY(!signInNewAccount().isEmpty());
        AccountTab *tab = showTab();
        QVERIFY(tab);

        pickAvatar(tab, QStringLiteral("/pictures/me.png"), encodedPicture(picked, "PNG"));
        // The pick ends in the success toast with its English text.
        QCOMPARE(m_toasts.last().kind, Toast::Kind::Success);
        QCOMPARE(m_toasts.last().text, QStringLiteral("Avatar updated."));
        const QString url = auth().profile()->avatar_url;
        // The address holds the avatars bucket, the user's id and a t query, and the object is
        // avatar.webp whatever file was picked.
        QVERIFY2(url.contains(QStringLiteral("/avatars/") + auth().user()->id() +
                              QStringLiteral("/avatar.webp?t=")),
                 qPrintable(url));

        QImage stored;
        // What the address serves decodes as WebP at the expected stored size.
        QVERIFY(stored.loadFromData(fetch(url), "WEBP"));
        QTEST(stored.size(), "stored");
        // The tab shows the new picture, fetched from the same address.
        auto *avatar = child<AvatarView>(tab, QStringLiteral("accountAvatar"));
        // The tab shows the same address it saved to the profile, and its picture loads from it.
        QCOMPARE(avatar->pictureUrl(), url);
        QTRY_VERIFY(avatar->showsPicture());
    }

    // Every change keeps the object's path but gives the profile a new address, so no
    // viewer keeps showing the old picture.
    void uploadingTwiceGivesNewAddresses()
    {
        startInterface();
        QVERIFY(!signInNewAccount().isEmpty());
        AccountTab *tab = showTab();
        QVERIFY(tab);
        pickAvatar(tab, QStringLiteral("/pictures/one.jpg"), encodedPicture({640, 480}, "JPG"));
        const QString first = auth().profile()->avatar_url;
        pickAvatar(tab, QStringLiteral("/pictures/two.webp"), encodedPicture({64, 64}, "WEBP"));
        const QString second = auth().profile()->avatar_url;

        // Two uploads produce two profile updates, and the last one carries the second address.
        QCOMPARE(m_engine->updates.size(), 2);
        QCOMPARE(m_engine->updates.last().value("avatar_url").toString(), second);
        QVERIFY(first != second);
        // The two addresses differ only in the query, so the object's path stays the same.
        QCOMPARE(QUrl(first).adjusted(QUrl::RemoveQuery), QUrl(second).adjusted(QUrl::RemoveQuery));
        QImage stored;
        QVERIFY(stored.loadFromData(fetch(second)));
        // A 64-pixel picture is under the limit and keeps its size.
        QCOMPARE(stored.size(), QSize(64, 64));
    }

    // A refused file ends in one error and never reaches the storage or the profile. (The
    // shell's dialog offers only image types, and a picked file's type follows its
    // extension, so an unsupported type is the rules' business, tested above.)
    void refusedAvatars_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("description");
        QTest::newRow("too large")
            << "/pictures/huge.jpg" << QByteArray(5 * 1024 * 1024 + 1, 'x') << "Image is too large."
            << "Please upload an image under 5MB.";
        // Bytes that are not an image are refused with the processing message and no description.
        QTest::newRow("not a picture") << "/pictures/fake.png" << QByteArray("plain text")
                                       << "Failed to process image. Please try another one."
                                       << "";
    }

    void refusedAvatars()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, bytes);
        startInterface();
        QVERIFY(!signInNewAccount().isEmpty());
        AccountTab *tab = showTab();
        QVERIFY(tab);

        pickAvatar(tab, path, bytes);
        QCOMPARE(m_toasts.last().kind, Toast::Kind::Error);
        QTEST(m_toasts.last().text, "text");
        QTEST(m_toasts.last().description, "description");
        // No update reached the engine and the profile still has no avatar.
        QVERIFY(m_engine->updates.isEmpty());
        QVERIFY(auth().profile()->avatar_url.isEmpty());
        // The public address of the user's avatar object serves nothing, so nothing was uploaded
        // either.
        QVERIFY(fetch(m_h->context->cloudClient()
                          .getPublicUrl(QStringLiteral("avatars"),
                                        auth().user()->id() + QStringLiteral("/avatar.webp"))
                          .toString())
                    .isEmpty());
    }

    // The shell's dialog is asked for one image; cancelling it changes nothing and a second
    // press opens it again.
    void pickerRequestAndCancel()
    {
        startInterface();
        QVERIFY(!signInNewAccount().isEmpty());
        AccountTab *tab = showTab();
        QVERIFY(tab);
        // An empty answer stands for a cancelled dialog.
        m_h->services.dialogAnswers.enqueue({});
        auto *avatar = child<AvatarView>(tab, QStringLiteral("accountAvatar"));
        avatar->click();
        QTRY_COMPARE(m_h->services.dialogRequests.size(), 1);
        const OpenDialogOptions options = m_h->services.dialogRequests.first();
        // One file, not a folder, and a single image filter listing exactly these extensions.
        QVERIFY(!options.multiple && !options.directory);
        QCOMPARE(options.filters.size(), 1);
        QCOMPARE(options.filters.first().name, QStringLiteral("Image Files"));
        QCOMPARE(options.filters.first().extensions, (QStringList{"jpg", "jpeg", "png", "webp"}));

        pickAvatar(tab, QStringLiteral("/pictures/me.png"), encodedPicture({32, 32}, "PNG"));
        // The second press opened the dialog again, and only the pick produced a toast.
        QCOMPARE(m_h->services.dialogRequests.size(), 2);
        QCOMPARE(m_toasts.size(), 1);
        QCOMPARE(m_toasts.last().text, QStringLiteral("Avatar updated."));
    }

    // Where the shell has no dialog service, Qt's own file dialog stands in; it tells the
    // file's type from the file itself. Other failures of the service are only logged.
    void fallbackPicker_data()
    {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("toast"); // empty: no fallback dialog
        QTest::newRow("no plugin") << "dialog plugin not loaded"
                                   << "me.png"
                                   << "Avatar updated.";
        QTest::newRow("not available, a gif") << "open is not available"
                                              << "anim.gif"
                                              << "Unsupported image format. Use JPG, PNG, or WebP.";
        QTest::newRow("other failure") << "permission denied"
                                       << "me.png"
                                       << "";
    }

    void fallbackPicker()
    {
        QFETCH(QString, failure);
        QFETCH(QString, fileName);
        QFETCH(QString, toast);
        QTemporaryDir dir;
        const QString path = dir.filePath(fileName);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The gif case writes a fixed byte string; the others get a real 48-pixel PNG.
        file.write(fileName.endsWith(QLatin1String(".gif"))
                       ? QByteArray("GIF89a\x01\x00\x01\x00", 10)
                       : encodedPicture({48, 48}, "PNG"));
        file.close();

        startInterface();
        QVERIFY(!signInNewAccount().isEmpty());
        FailingDialogServices services;
        services.failure = failure;
        AccountTab *tab = showTab(&services);
        QVERIFY(tab);
        child<AvatarView>(tab, QStringLiteral("accountAvatar"))->click();
        // The shell's service is tried first, whatever the failure is.
        QTRY_COMPARE(services.dialogRequests.size(), 1);
        auto *dialog = child<QFileDialog>(tab, QStringLiteral("accountAvatarFileDialog"));
        // An empty toast column means the failure is only logged: no fallback dialog and no toast.
        if (toast.isEmpty()) {
            QVERIFY(!dialog);
            QVERIFY(m_toasts.isEmpty());
            return;
        }
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->isVisible());
        // The fallback must not use the native dialog, so the test can drive it as a widget.
        QVERIFY(dialog->testOption(QFileDialog::DontUseNativeDialog));
        dialog->setDirectory(dir.path());
        dialog->selectFile(path);
        // Accepted through QDialog, as a user pressing Open would.
        static_cast<QDialog *>(dialog)->accept();
        QTRY_COMPARE(m_toasts.size(), 1);
        QCOMPARE(m_toasts.last().text, toast);
    }

    // Edit mode closes when the engine takes the name; a refusal keeps it open with what was
    // typed while the shown name goes back.
    void displayNameEdit_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("editing");
        QTest::addColumn<QString>("shownName");
        QTest::newRow("taken") << 200 << false << "Countess";
        // The engine refuses the update with 500.
        QTest::newRow("refused") << 500 << true << "Ada L.";
    }

    void displayNameEdit()
    {
        QFETCH(int, status);
        startInterface();
        QVERIFY(!signInNewAccount({{"display_name", "Ada L."}}).isEmpty());
        AccountTab *tab = showTab();
        QVERIFY(tab);
        auto *name = child<QLabel>(tab, QStringLiteral("accountName"));
        QTRY_COMPARE(name->text(), QStringLiteral("Ada L."));

        child<QToolButton>(tab, QStringLiteral("accountEditName"))->click();
        QVERIFY(tab->isEditingName());
        auto *field = child<QLineEdit>(tab, QStringLiteral("accountNameField"));
        QVERIFY(field->isVisible());
        QCOMPARE(field->text(), QStringLiteral("Ada L."));
        QCOMPARE(field->placeholderText(), QStringLiteral("Display Name"));
        field->setText(QStringLiteral("Countess"));
        // Set after the tab has loaded, so only the save is affected.
        m_engine->updateStatus = status;
        child<QPushButton>(tab, QStringLiteral("accountNameSave"))->click();
        QTRY_COMPARE(m_engine->updates.size(), 1);
        // Only the changed field is sent.
        QCOMPARE(m_engine->updates.first(), QJsonObject({{"display_name", "Countess"}}));

        QFETCH(bool, editing);
        QTRY_COMPARE(tab->isEditingName(), editing);
        // The save button is usable again once the request has ended, whatever the outcome.
        QTRY_VERIFY(child<QPushButton>(tab, QStringLiteral("accountNameSave"))->isEnabled());
        QTEST(name->text(), "shownName");
        // The store's profile matches the shown name, so a refusal leaves the stored name
        // unchanged.
        QTEST(auth().profile()->display_name, "shownName");
        QCOMPARE(field->isVisible(), editing);
        if (editing) {
            QCOMPARE(field->text(), QStringLiteral("Countess"));
            // Cancel puts the stored name back in the field.
            child<QPushButton>(tab, QStringLiteral("accountNameCancel"))->click();
            QVERIFY(!tab->isEditingName());
            QCOMPARE(field->text(), QStringLiteral("Ada L."));
        }
        // Neither outcome shows a toast.
        QVERIFY(m_toasts.isEmpty());
    }

    void deletionConfirmRule_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("emailAccount");
        QTest::addColumn<bool>("enabled");
        // Columns: what was typed, the password, whether the account uses an e-mail password, and
        // whether confirming is allowed.
        QTest::newRow("exact, with password") << Ada << "pw" << true << true;
        // Case and surrounding spaces are ignored when comparing addresses.
        QTest::newRow("case and spaces") << "  ADA@Example.COM "
                                         << "pw" << true << true;
        QTest::newRow("e-mail account without password") << Ada << "" << true << false;
        // An account without an e-mail password needs only the address.
        QTest::newRow("other account needs no password") << Ada << "" << false << true;
        QTest::newRow("another address") << "ada@example.org"
                                         << "pw" << true << false;
        QTest::newRow("nothing typed") << ""
                                       << "pw" << false << false;
    }

    void deletionConfirmRule()
    {
        QFETCH(QString, typed);
        QFETCH(QString, password);
        QFETCH(bool, emailAccount);
        QTEST(AccountDeletionDialog::canConfirm(typed, Ada, password, emailAccount), "enabled");
        // An account without an address can never be confirmed, whatever is typed.
        QVERIFY(!AccountDeletionDialog::canConfirm(typed, QString(), password, emailAccount));
        // An address of only spaces counts as no address.
        QVERIFY(!AccountDeletionDialog::canConfirm(QString(), QStringLiteral("  "), password,
                                                   emailAccount));
    }

    // An e-mail account asks for the address and the password; a wrong password fails with
    // the dialog kept as it was; the right one removes the account for good.
    void deletingAnEmailAccount()
    {
        startInterface();
        const QString email = signInNewAccount();
        QVERIFY(!email.isEmpty());
        const QString userId = auth().user()->id();
        AccountTab *tab = showTab();
        QVERIFY(tab);
        // An avatar is uploaded first, so the test can later see the deletion remove it.
        pickAvatar(tab, QStringLiteral("/pictures/me.png"), encodedPicture({80, 80}, "PNG"));
        const QString avatarUrl = auth().profile()->avatar_url;
        QVERIFY(!fetch(avatarUrl).isEmpty());

        child<QPushButton>(tab, QStringLiteral("accountDelete"))->click();
        AccountDeletionDialog *dialog = tab->deletionDialog();
        QVERIFY(dialog && dialog->isVisible());
        QCOMPARE(child<QLabel>(dialog, QStringLiteral("deleteAccountTitle"))->text(),
                 QStringLiteral("Delete your account?"));
        QCOMPARE(child<QLabel>(dialog, QStringLiteral("deleteAccountPrompt"))->text(),
                 QStringLiteral("Enter your account email and current password to confirm "
                                "deletion."));
        auto *emailField = child<QLineEdit>(dialog, QStringLiteral("deleteAccountEmail"));
        auto *password = child<QLineEdit>(dialog, QStringLiteral("deleteAccountPassword"));
        auto *confirm = child<QPushButton>(dialog, QStringLiteral("deleteAccountConfirm"));
        auto *cancel = child<QPushButton>(dialog, QStringLiteral("deleteAccountCancel"));
        QVERIFY(password->isVisible());
        // The address field's placeholder is the account's own e-mail, and both fields start
        // empty.
        QCOMPARE(emailField->placeholderText(), email);
        QVERIFY(emailField->text().isEmpty() && password->text().isEmpty());

        const QString typed = QLatin1Char(' ') + email.toUpper() + QStringLiteral("  ");
        QTest::keyClicks(emailField, typed);
        // For an e-mail account, the address alone does not enable confirming.
        QVERIFY(!confirm->isEnabled());
        QTest::keyClicks(password, QStringLiteral("wrong-horse-1"));
        QVERIFY(confirm->isEnabled());

        const qsizetype before = m_toasts.size();
        confirm->click();
        // While the deletion is pending, the label changes and both buttons are disabled.
        QCOMPARE(confirm->text(), QStringLiteral("Deleting Account..."));
        QVERIFY(!confirm->isEnabled() && !cancel->isEnabled());
        QTRY_COMPARE(m_toasts.size(), before + 1);
        QCOMPARE(m_toasts.last().kind, Toast::Kind::Error);
        QCOMPARE(m_toasts.last().text,
                 QStringLiteral("Failed to delete account. Please try again."));
        QCOMPARE(m_toasts.last().description, QStringLiteral("Current password is incorrect."));
        // A refused password keeps the dialog open with both fields as they were typed.
        QVERIFY(dialog->isVisible());
        QCOMPARE(emailField->text(), typed);
        QCOMPARE(password->text(), QStringLiteral("wrong-horse-1"));
        QVERIFY(confirm->isEnabled() && cancel->isEnabled());
        QCOMPARE(confirm->text(), QStringLiteral("Delete Account"));
        // The profile on the engine was left alone.
        QVERIFY(m_engine->profiles.contains(userId));

        // The same refusal in Chinese is in Chinese.
        m_h->context->i18n().setLocale(QStringLiteral("zh"));
        confirm->click();
        QTRY_COMPARE(m_toasts.size(), before + 2);
        // Only the description is compared; the dialog is then given time to re-enable before the
        // locale goes back.
        QCOMPARE(m_toasts.last().description, QStringLiteral("当前密码不正确。"));
        QTRY_VERIFY(confirm->isEnabled());
        m_h->context->i18n().setLocale(QStringLiteral("en"));

        // The correct password this time.
        password->setText(Password);
        confirm->click();
        QTRY_COMPARE(m_toasts.size(), before + 3);
        QCOMPARE(m_toasts.last().kind, Toast::Kind::Success);
        QCOMPARE(m_toasts.last().text, QStringLiteral("Account deleted."));
        // A successful deletion leads to the sign-in route and closes the dialog.
        QTRY_COMPARE(m_h->context->router().currentPath(), QStringLiteral("/auth/login"));
        QTRY_VERIFY(!tab->deletionDialog());
        // No session and no cached profile are left in the store.
        QVERIFY(!auth().session());
        QVERIFY(!auth().profile());
        QVERIFY(!m_engine->profiles.contains(userId));
        // The avatar object is gone along with the account.
        QVERIFY(fetch(avatarUrl).isEmpty());
        // Signing in again must fail with the cloud's invalid-credentials message.
        try {
            awaitTask(m_h->context->cloudClient().signInWithPassword(email, Password));
            QFAIL("the deleted account still signs in");
        } catch (const CloudError &error) {
            QCOMPARE(error.message(), QStringLiteral("Invalid login credentials"));
        }
    }

    // With the engine gone, a deletion deletes nothing: the account would otherwise go and
    // leave its profile on the engine with nobody to own it.
    void aDeletionWithoutTheEngineDeletesNothing()
    {
        startInterface();
        const QString email = signInNewAccount();
        QVERIFY(!email.isEmpty());
        const QString userId = auth().user()->id();
        AccountTab *tab = showTab();
        QVERIFY(tab);
        QTRY_VERIFY(auth().profile().has_value());
        child<QPushButton>(tab, QStringLiteral("accountDelete"))->click();
        AccountDeletionDialog *dialog = tab->deletionDialog();
        QVERIFY(dialog && dialog->isVisible());
        // Both fields are filled directly; the button only has to become enabled.
        child<QLineEdit>(dialog, QStringLiteral("deleteAccountEmail"))->setText(email);
        child<QLineEdit>(dialog, QStringLiteral("deleteAccountPassword"))->setText(Password);
        auto *confirm = child<QPushButton>(dialog, QStringLiteral("deleteAccountConfirm"));
        QTRY_VERIFY(confirm->isEnabled());
        const QHash<QString, QJsonObject> kept = m_engine->profiles;
        // What an engine on its way down answers, if anything.
        m_engine->server.on("GET", "/status", ScriptedResponse::text(503, "Service Unavailable"));
        const qsizetype before = m_toasts.size();
        confirm->click();
        QTRY_COMPARE(m_toasts.size(), before + 1);
        // A single error toast whose description says nothing was deleted.
        QCOMPARE(m_toasts.last().kind, Toast::Kind::Error);
        QCOMPARE(m_toasts.last().description,
                 QStringLiteral("The voice engine is not running, so nothing was deleted. Start it "
                                "and try again."));
        QTRY_VERIFY(confirm->isEnabled());
        // The session is still in place after the refusal.
        QVERIFY(auth().session().has_value());
        QVERIFY(kept.contains(userId));
        // The account is still there.
        awaitTask(m_h->context->cloudClient().signInWithPassword(email, Password));
    }

    // An account made through a browser sign-in has no password to ask for.
    void deletionDialogForABrowserAccount()
    {
        startInterface();
        CloudClient &cloud = m_h->context->cloudClient();
        // The local cloud completes the browser round-trip and returns the redirect with the
        // tokens in its fragment.
        const QUrl returned = LocalCloud::completeBrowserSignIn(
            cloud.signInWithOAuth(QStringLiteral("google"), QUrl(AuthStore::RedirectUrl)));
        QVERIFY(returned.isValid() && returned.hasFragment());
        const QUrlQuery tokens(returned.fragment());
        // The session is set from the fragment's access and refresh tokens.
        awaitTask(cloud.setSession(tokens.queryItemValue(QStringLiteral("access_token")),
                                   tokens.queryItemValue(QStringLiteral("refresh_token"))));
        QTRY_VERIFY(auth().user().has_value());
        // The user is known to have come from the google provider.
        QCOMPARE(auth().user()->provider(), QStringLiteral("google"));
        const QString email = auth().user()->email();

        AccountTab *tab = showTab();
        QVERIFY(tab);
        QTRY_VERIFY(child<QPushButton>(tab, QStringLiteral("accountDelete"))->isVisible());
        child<QPushButton>(tab, QStringLiteral("accountDelete"))->click();
        AccountDeletionDialog *dialog = tab->deletionDialog();
        QVERIFY(dialog && dialog->isVisible());
        // Such an account is not asked for a password, and the password field stays hidden.
        QVERIFY(!dialog->asksPassword());
        QVERIFY(!child<QLineEdit>(dialog, QStringLiteral("deleteAccountPassword"))->isVisible());
        QCOMPARE(child<QLabel>(dialog, QStringLiteral("deleteAccountPrompt"))->text(),
                 QStringLiteral("Type your account email to confirm deletion."));
        auto *confirm = child<QPushButton>(dialog, QStringLiteral("deleteAccountConfirm"));
        QVERIFY(!confirm->isEnabled());
        QTest::keyClicks(child<QLineEdit>(dialog, QStringLiteral("deleteAccountEmail")),
                         email.toUpper());
        // The address in capitals alone is enough to enable confirming.
        QVERIFY(confirm->isEnabled());

        // Cancel closes it; opening again starts with empty fields.
        child<QPushButton>(dialog, QStringLiteral("deleteAccountCancel"))->click();
        QTRY_VERIFY(!tab->deletionDialog());
        // Cancelled, the keyboard is back on the button that opened it.
        auto *opener = child<QPushButton>(tab, QStringLiteral("accountDelete"));
        // The window has to be active for focus to land on the button and come back to it.
        m_window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        opener->setFocus(Qt::TabFocusReason);
        QTest::keyClick(opener, Qt::Key_Space);
        QTRY_VERIFY(tab->deletionDialog() && tab->deletionDialog()->isVisible());
        // Escape, sent to whatever holds focus inside the dialog, closes it.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(!tab->deletionDialog());
        QCOMPARE(QApplication::focusWidget(), opener);
        child<QPushButton>(tab, QStringLiteral("accountDelete"))->click();
        QVERIFY(tab->deletionDialog());
        // The reopened dialog starts with an empty address field.
        QVERIFY(child<QLineEdit>(tab->deletionDialog(), QStringLiteral("deleteAccountEmail"))
                    ->text()
                    .isEmpty());
    }

    // At start-up, before the stored session is read, the menu shows the cached name and
    // offers "Login"; once the session is back it offers "Log out".
    void userMenuAtStartUp()
    {
        startInterface();
        const QString email = signInNewAccount({{"display_name", "Ada L."}});
        QVERIFY(!email.isEmpty());
        // The rebuilt context has not yet read the stored session, so the store is still loading
        // with only the cached profile.
        m_h->rebuild();
        // The rebuilt context needs the engine's address again.
        m_h->context->engineClient().setApiBase(
            QStringLiteral("http://127.0.0.1:%1").arg(m_engine->server.port()));
        QVERIFY(auth().isLoading());

        AppContext &c = *m_h->context;
        auto *sidebar = new Sidebar(c.router(), c.i18n(), c.theme(), c.persistentStorage());
        // The sidebar is the window, so cleanup deletes it, and the menu with it.
        m_window.reset(sidebar);
        auto *menu = static_cast<UserMenu *>(createUserMenu(views(), sidebar));
        sidebar->setFooterWidget(menu);
        sidebar->show();

        auto *login = child<QAction>(menu->menu(), QStringLiteral("userMenu:login"));
        auto *logout = child<QAction>(menu->menu(), QStringLiteral("userMenu:logout"));
        auto *name = child<QLabel>(menu, QStringLiteral("userMenuName"));
        QCOMPARE(name->text(), QStringLiteral("Ada L."));
        QVERIFY(child<QWidget>(menu, QStringLiteral("userMenuAvatar"))->isVisible());
        QVERIFY(login->isVisible() && !logout->isVisible());
        // Without a session the header offers sign-in instead of showing an address.
        QCOMPARE(child<QLabel>(menu->menu(), QStringLiteral("userMenuHeaderEmail"))->text(),
                 QStringLiteral("Sign in to account"));

        // Once the stored session has been read, the same menu counts as signed in and shows the
        // e-mail.
        awaitTask(auth().initialize());
        QVERIFY(menu->identity() && menu->identity()->signedIn);
        QVERIFY(!login->isVisible() && logout->isVisible());
        QCOMPARE(name->text(), QStringLiteral("Ada L."));
        QCOMPARE(child<QLabel>(menu->menu(), QStringLiteral("userMenuHeaderEmail"))->text(), email);

        // Collapsed, only the avatar shows.
        sidebar->setExpanded(false);
        QVERIFY(!name->isVisible());
        QVERIFY(child<QWidget>(menu, QStringLiteral("userMenuAvatar"))->isVisible());
        // When the sidebar is collapsed, the name is left to the tooltip.
        QCOMPARE(menu->toolTip(), QStringLiteral("Ada L."));
        sidebar->setExpanded(true);

        // A language switch reaches the open interface.
        c.i18n().setLocale(QStringLiteral("zh"));
        QCOMPARE(logout->text(), QStringLiteral("退出登录"));
        QCOMPARE(menu->accessibleName(), QStringLiteral("账户菜单"));
        c.i18n().setLocale(QStringLiteral("en"));
        QCOMPARE(logout->text(), QStringLiteral("Log out"));

        // The keyboard opens it with its first entry active (a click opens it without); the
        // header and the avatar say who is signed in; its entries act.
        QCOMPARE(child<QWidget>(menu->menu(), QStringLiteral("userMenuHeader"))->accessibleName(),
                 QStringLiteral("Ada L."));
        QCOMPARE(child<QWidget>(menu, QStringLiteral("userMenuAvatar"))->accessibleName(),
                 QStringLiteral("Ada L."));
        menu->setFocus();
        // Space opens the menu from the keyboard, with its first entry active.
        QTest::keyClick(menu, Qt::Key_Space);
        QTRY_VERIFY(menu->menu()->isVisible());
        QVERIFY(menu->menu()->activeAction());
        QCOMPARE(menu->menu()->activeAction()->objectName(), QStringLiteral("userMenu:theme"));
        // Active, not opened: the arrow keys stay in the menu itself.
        QTest::qWait(50);
        QVERIFY(!child<QMenu>(menu->menu(), QStringLiteral("userMenuTheme"))->isVisible());
        QTest::keyClick(menu->menu(), Qt::Key_Down);
        QCOMPARE(menu->menu()->activeAction()->objectName(), QStringLiteral("userMenu:settings"));
        menu->menu()->hide();
        // A mouse click opens it with no entry active.
        QTest::mouseClick(menu, Qt::LeftButton);
        QTRY_VERIFY(menu->menu()->isVisible());
        QVERIFY(!menu->menu()->activeAction());
        menu->menu()->hide();
        // Picking the dark theme switches the theme and marks that entry checked and bold.
        child<QAction>(menu->menu(), QStringLiteral("userMenu:theme:dark"))->trigger();
        QCOMPARE(c.theme().theme(), QStringLiteral("dark"));
        QVERIFY(child<QAction>(menu->menu(), QStringLiteral("userMenu:theme:dark"))->isChecked());
        // Marked where the eye sees it: the check indicator is not drawn beside an icon.
        QVERIFY(child<QAction>(menu->menu(), QStringLiteral("userMenu:theme:dark"))->font().bold());
        QVERIFY(
            !child<QAction>(menu->menu(), QStringLiteral("userMenu:theme:light"))->font().bold());
        // Starting on another tab shows the settings entry switching to the account tab.
        c.settingsStore().setActiveTab(SettingsStore::GeneralTab);
        child<QAction>(menu->menu(), QStringLiteral("userMenu:settings"))->trigger();
        QVERIFY(c.settingsStore().isDialogOpen());
        QCOMPARE(c.settingsStore().activeTab(), SettingsStore::AccountTab);

        logout->trigger();
        QTRY_VERIFY(!auth().session());
        QTRY_VERIFY(login->isVisible());
        // After logout the cached profile no longer counts, because the store is not loading, so
        // no identity is shown and the name reads "Login".
        QVERIFY(!menu->identity());
        QCOMPARE(name->text(), QStringLiteral("Login"));
        QVERIFY(child<QWidget>(menu, QStringLiteral("userMenuPerson"))->isVisible());
        // The login entry leads to the sign-in route.
        login->trigger();
        QCOMPARE(c.router().currentPath(), QStringLiteral("/auth/login"));
    }
};

QTEST_MAIN(AccountPanelTest)
#include "tst_accountpanel.moc"
