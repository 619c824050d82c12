/*
 * Exercises CloudClient end to end against a LocalCloud service: sign-up with a mailed
 * confirmation, password and browser sign-in, session restore, token refresh, sign-out, user
 * updates, storage uploads and function calls. Each test builds clients over the shared
 * KeyValueStore and KeyValueSecretStore members and waits on their coroutine calls through
 * awaitTask. Each result is then checked three ways: what the call returned or threw as a
 * CloudError, which auth events an EventLog recorded, and what session JSON the client left in
 * storage. init must run before startCloud or makeClient, since both use the objects it creates.
 */
#include "cloudclient.h"
#include "keyvaluesecretstore.h"
#include "keyvaluestore.h"
#include "localcloud.h"
#include "networkaccess.h"
#include "tavroerror.h"

#include "awaittask.h"

#include <QCoroTask>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

namespace {

const QString Email = QStringLiteral("ada@example.com");
const QString Password = QStringLiteral("correct-horse-1");
const QString SeedUser = Email + QLatin1Char(':') + Password;
const QUrl AppCallback(QStringLiteral("tavrospeech://auth/callback"));

// Used wherever a call is expected to succeed; if the task throws instead, the exception leaves
// the test function.
template <typename T> T await(QCoro::Task<T> task)
{
    return awaitTask(std::move(task));
}

// Runs the task and answers the CloudError it ends with (the test fails if it succeeds).
template <typename T> std::optional<CloudError> failureOf(QCoro::Task<T> task)
{
    // Only CloudError is caught here; any other exception type still propagates to the caller.
    try {
        awaitTask(std::move(task));
    } catch (const CloudError &e) {
        return e;
    }
    // An empty optional means the task finished without throwing; callers turn that into a failure
    // with QVERIFY.
    return std::nullopt;
}

using Page = LocalCloud::Page;

// The service sends tokens back after the '#' as query-style pairs, such as
// access_token=…&refresh_token=…. Reading the fragment FullyEncoded keeps the percent-escapes, so
// QUrlQuery splits only on the real & and = separators.
QUrlQuery fragmentOf(const QUrl &url)
{
    return QUrlQuery(url.fragment(QUrl::FullyEncoded));
}

// Records every session change of a client.
struct EventLog
{
    explicit EventLog(CloudClient &client)
    {
        // Using the client as the context object ties the connection's lifetime to the client's.
        QObject::connect(&client, &CloudClient::authStateChanged, &client,
                         [this](const QString &event, const std::optional<CloudSession> &session) {
                             events.append(event);
                             sessions.append(session);
                         });
    }
    // events and sessions are appended together, so index i of each list describes the same
    // emission.
    QStringList events;
    QList<std::optional<CloudSession>> sessions;
};

} // namespace

// A keychain that keeps and reads secrets but refuses to remove one (a locked or broken
// collection does this).
class RemovalRefusingSecrets : public KeyValueSecretStore
{
public:
    using KeyValueSecretStore::KeyValueSecretStore;
    // The co_return after the throw is unreachable, but it is what makes this body a coroutine
    // returning the task type the override must return.
    QCoro::Task<void> removeSecret(QString) override
    {
        throw TavroError(QStringLiteral("the keychain refused to delete the item"));
        co_return;
    }
};

// Qt Test runs each private slot below as one test, calling init before it and cleanup after it.
class TestCloudClient : public QObject
{
    Q_OBJECT

    // A fresh service (and data folder) for each test.
    std::unique_ptr<LocalCloud> m_cloud;
    // m_secrets is built over *m_storage; a test that swaps the store rebuilds m_secrets from the
    // new one.
    std::unique_ptr<KeyValueStore> m_storage;
    std::unique_ptr<KeyValueSecretStore> m_secrets;
    // The application's access point; the local service is on loopback, so it lets it through.
    NetworkAccess m_network{{}};

    // QVERIFY2 inside a helper returns only from the helper, so a failed start does not by itself
    // stop the calling test.
    void startCloud(const QStringList &arguments)
    {
        // The slowest part of the service is its password hash; the least work it allows
        // keeps these tests quick.
        QVERIFY2(m_cloud->start(arguments + QStringList{QStringLiteral("--hash-iterations"),
                                                        QStringLiteral("1000")}),
                 qPrintable(m_cloud->output()));
    }
    // Every client made this way reads and writes the same m_secrets, so several clients in one
    // test see the same stored session.
    std::unique_ptr<CloudClient> makeClient()
    {
        return std::make_unique<CloudClient>(CloudConfig{m_cloud->url(), m_cloud->anonKey()},
                                             *m_secrets, m_network);
    }
    // Reads the raw entry the client keeps its session under, so tests can check persistence
    // directly; absence is how they prove that a sign-out cleared storage.
    std::optional<QJsonObject> storedSession() const
    {
        const auto stored = m_storage->getItem(QStringLiteral("sb-127-auth-token"));
        if (!stored)
            return std::nullopt;
        // Text that does not parse as JSON gives an empty object here, not nullopt.
        return QJsonDocument::fromJson(stored->toUtf8()).object();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A skip in initTestCase skips every test in the class.
        if (LocalCloud::defaultProgram().isEmpty())
            QSKIP("this build has no local cloud service");
    }
    // Storage and secrets are replaced along with the service, so no stored session carries over
    // between tests.
    void init()
    {
        m_cloud = std::make_unique<LocalCloud>();
        m_storage = std::make_unique<KeyValueStore>();
        m_secrets = std::make_unique<KeyValueSecretStore>(*m_storage);
    }
    // Clients are locals of each test and are already gone when this runs.
    void cleanup() { m_cloud.reset(); }

    void signUpConfirmSignInAndSignOut()
    {
        startCloud({});
        auto client = makeClient();
        EventLog log(*client);

        // A new address that still needs confirming gets its user back but no session.
        const SignUpResult created = await(client->signUp(Email, Password, AppCallback));
        QCOMPARE(created.user.email(), Email);
        QVERIFY(!created.session);
        const auto taken = failureOf(client->signUp(Email, Password, AppCallback));
        QVERIFY(taken);
        QVERIFY2(taken->message().contains(QLatin1String("User already registered")),
                 taken->what());
        // A second sign-up with the same address is refused with status 422 and the service's own
        // message.
        QCOMPARE(taken->status(), 422);

        const auto unconfirmed = failureOf(client->signInWithPassword(Email, Password));
        QVERIFY(unconfirmed);
        QCOMPARE(unconfirmed->message(), QStringLiteral("Email not confirmed"));

        // The confirmation mail's link returns to the application with a session.
        const QStringList mails = m_cloud->outbox();
        // Exactly one mail exists, the confirmation; the refused duplicate sign-up sent none.
        QCOMPARE(mails.size(), 1);
        const auto link = QRegularExpression(QStringLiteral(R"(http://\S+/auth/v1/verify\?\S+)"))
                              .match(mails.first());
        QVERIFY2(link.hasMatch(), qPrintable(mails.first()));
        const Page confirmed = LocalCloud::browserGet(QUrl(link.captured(0)));
        // Following the link yields a 303 redirect to the application's own scheme rather than a
        // page.
        QCOMPARE(confirmed.status, 303);
        QCOMPARE(confirmed.location.scheme(), QStringLiteral("tavrospeech"));

        const CloudSession session = await(client->signInWithPassword(Email, Password));
        QCOMPARE(session.user.email(), Email);
        QCOMPARE(session.user.provider(), QStringLiteral("email"));
        QVERIFY(session.expiresAt > QDateTime::currentSecsSinceEpoch());
        // The log starts with InitialSession, even though nothing was stored, and the sign-in then
        // adds SignedIn.
        QCOMPARE(log.events, (QStringList{AuthEvent::InitialSession, AuthEvent::SignedIn}));
        QCOMPARE(storedSession()->value(QLatin1String("access_token")).toString(),
                 session.accessToken);
        QCOMPARE(await(client->getSession())->accessToken, session.accessToken);

        await(client->signOut());
        QCOMPARE(log.events.last(), AuthEvent::SignedOut);
        QVERIFY(!log.sessions.last());
        QVERIFY(!storedSession());
        QVERIFY(!await(client->getSession()));
        // The service ended the session: its tokens no longer sign anyone in.
        const auto revoked =
            failureOf(client->setSession(session.accessToken, session.refreshToken));
        QVERIFY(revoked);
        // Either refusal code is accepted; a failed setSession must not bring a session back or
        // emit a new event.
        QVERIFY2(revoked->status() == 401 || revoked->status() == 403, revoked->what());
        QVERIFY(!await(client->getSession()));
        QCOMPARE(log.events.last(), AuthEvent::SignedOut);
    }

    void wrongPasswordThenTooManyRequests()
    {
        // A seeded user already exists and is confirmed, so the only refusal here is the wrong
        // password.
        startCloud({QStringLiteral("--seed-user"), SeedUser});
        auto client = makeClient();
        EventLog log(*client);

        const auto wrong =
            failureOf(client->signInWithPassword(Email, QStringLiteral("nope-nope")));
        QVERIFY(wrong);
        QCOMPARE(wrong->message(), QStringLiteral("Invalid login credentials"));
        QCOMPARE(wrong->status(), 400);

        std::optional<CloudError> last;
        // The service decides when rate limiting begins, so the loop allows up to 10 tries and
        // stops at the first 429 or at an unexpected success.
        for (int attempt = 0; attempt < 10; ++attempt) {
            last = failureOf(client->signInWithPassword(Email, QStringLiteral("nope-nope")));
            if (!last || last->status() == 429)
                break;
        }
        QVERIFY(last);
        QCOMPARE(last->status(), 429);
        QVERIFY(!last->message().isEmpty());
        // Failed sign-ins emit nothing beyond the startup InitialSession and store nothing.
        QCOMPARE(log.events, QStringList{AuthEvent::InitialSession});
        QVERIFY(!storedSession());
    }

    void browserSignInReturnsTokensForSetSession()
    {
        startCloud({});
        auto client = makeClient();
        EventLog log(*client);

        // Only builds the address synchronously; the browser round trip below is what signs in.
        const QUrl authorize = client->signInWithOAuth(QStringLiteral("google"), AppCallback);
        QVERIFY(m_cloud->url().isParentOf(authorize));
        QCOMPARE(authorize.path(), QStringLiteral("/auth/v1/authorize"));
        QCOMPARE(
            QUrlQuery(authorize).queryItemValue(QStringLiteral("redirect_to"), QUrl::FullyDecoded),
            AppCallback.toString());
        QVERIFY(log.events.isEmpty()); // produced the address, touched nothing

        const Page page = LocalCloud::browserGet(authorize);
        QCOMPARE(page.status, 200);
        // continueLink picks the next link from the provider page, standing in for the user's
        // click.
        const QUrl next = LocalCloud::continueLink(page, authorize);
        QVERIFY2(next.isValid() && !next.isEmpty(), page.body.constData());
        const Page returned = LocalCloud::browserGet(next);
        QCOMPARE(returned.status, 303);
        // Tokens come back as a fragment on the application's callback address.
        QVERIFY(returned.location.toString().startsWith(AppCallback.toString() + QLatin1Char('#')));
        const QUrlQuery tokens = fragmentOf(returned.location);

        const CloudSession session =
            await(client->setSession(tokens.queryItemValue(QStringLiteral("access_token")),
                                     tokens.queryItemValue(QStringLiteral("refresh_token"))));
        QCOMPARE(session.user.provider(), QStringLiteral("google"));
        QVERIFY(!session.user.email().isEmpty());
        // The client's expiresAt must equal the expires_at value handed back in the fragment.
        QCOMPARE(session.expiresAt,
                 tokens.queryItemValue(QStringLiteral("expires_at")).toLongLong());
        QCOMPARE(log.events.last(), AuthEvent::SignedIn);
        QCOMPARE(storedSession()->value(QLatin1String("refresh_token")).toString(),
                 session.refreshToken);

        // Tokens that are not the service's are refused and change nothing.
        const auto forged = failureOf(
            client->setSession(QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjQxMDI0NDQ4MDB9.c2ln"),
                               QStringLiteral("rt")));
        QVERIFY(forged);
        QVERIFY(forged->status() == 401 || forged->status() == 403);
        QCOMPARE(await(client->getSession())->accessToken, session.accessToken);
        // A string that is not in token form is refused as well.
        QVERIFY(failureOf(client->setSession(QStringLiteral("not-a-jwt"), QStringLiteral("rt"))));
    }

    void sessionSurvivesARestartAndUserUpdates()
    {
        startCloud({QStringLiteral("--seed-user"), SeedUser});
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("storage.json"));
        // A file-backed store lets the session outlive the objects that wrote it.
        m_storage = std::make_unique<KeyValueStore>(file);
        m_secrets = std::make_unique<KeyValueSecretStore>(*m_storage);
        // A throwaway client signs in; only its stored session remains.
        const CloudSession signedIn = await(makeClient()->signInWithPassword(Email, Password));

        m_secrets.reset();
        m_storage.reset(); // writes the file before the next store reads it
        m_storage = std::make_unique<KeyValueStore>(file);
        m_secrets = std::make_unique<KeyValueSecretStore>(*m_storage);
        auto client = makeClient();
        EventLog log(*client);
        // A new client over the reread file restores the session and reports it once as
        // InitialSession.
        const auto restored = await(client->getSession());
        QVERIFY(restored);
        QCOMPARE(restored->accessToken, signedIn.accessToken);
        QCOMPARE(restored->user.id(), signedIn.user.id());
        QCOMPARE(log.events, QStringList{AuthEvent::InitialSession});
        QVERIFY(log.sessions.first());

        UserAttributes names;
        names.data = {{QStringLiteral("full_name"), QStringLiteral("Ada Lovelace")}};
        const CloudUser updated = await(client->updateUser(names));
        QCOMPARE(updated.userMetadata().value(QLatin1String("full_name")).toString(),
                 QStringLiteral("Ada Lovelace"));
        QCOMPARE(log.events.last(), AuthEvent::UserUpdated);
        // The updated metadata is also written into the stored session, under
        // user.user_metadata.full_name.
        QCOMPARE(storedSession()
                     ->value(QLatin1String("user"))
                     .toObject()
                     .value(QLatin1String("user_metadata"))
                     .toObject()
                     .value(QLatin1String("full_name"))
                     .toString(),
                 QStringLiteral("Ada Lovelace"));

        UserAttributes password;
        password.password = QStringLiteral("another-pass-2");
        await(client->updateUser(password));
        // A separate client signs in with the new password, which shows that the service changed
        // it.
        QVERIFY(await(makeClient()->signInWithPassword(Email, QStringLiteral("another-pass-2")))
                    .accessToken.size() > 0);

        const int mailsBefore = m_cloud->outbox().size();
        await(client->resetPasswordForEmail(
            Email, QUrl(QStringLiteral("tavrospeech://auth/update-password"))));
        QCOMPARE(m_cloud->outbox().size(), mailsBefore + 1);
        // The reset mail carries a recovery link.
        QVERIFY(m_cloud->outbox().last().contains(QLatin1String("type=recovery")));
    }

    // A sign-out the keychain will not remove is not undone by the next start.
    void aSignOutTheKeychainWillNotRemoveStaysSignedOut()
    {
        startCloud({QStringLiteral("--seed-user"), SeedUser});
        // The refusing keychain wraps the same m_storage, so storedSession still sees what it
        // writes.
        RemovalRefusingSecrets secrets(*m_storage);
        const auto client = [this, &secrets] {
            return std::make_unique<CloudClient>(CloudConfig{m_cloud->url(), m_cloud->anonKey()},
                                                 secrets, m_network);
        };
        auto first = client();
        await(first->signInWithPassword(Email, Password));
        // signOut must still complete even though removing the secret throws.
        await(first->signOut());
        QVERIFY(!await(first->getSession()));
        first.reset();

        auto next = client(); // the next start
        // A fresh client over the same storage must not bring the signed-out session back.
        QVERIFY(!await(next->getSession()));
    }

    void expiredSessionIsRefreshedAtStartAndBeforeItRunsOut()
    {
        // Access tokens last one second, so the stored session has expired by the time the next
        // client starts.
        startCloud({QStringLiteral("--seed-user"), SeedUser, QStringLiteral("--access-ttl"),
                    QStringLiteral("1")});
        CloudSession first;
        {
            auto client = makeClient();
            first = await(client->signInWithPassword(Email, Password));
        }
        // Waits up to 5 s for the clock to pass the session's expiry.
        QTRY_VERIFY_WITH_TIMEOUT(QDateTime::currentSecsSinceEpoch() > first.expiresAt, 5000);

        // Several callers at once share one refresh: a second use of the same refresh token
        // would be refused and sign the user out.
        auto client = makeClient();
        EventLog log(*client);
        // Both calls start before either is awaited, so they overlap the single refresh.
        auto a = client->getSession();
        auto b = client->getSession();
        const auto fromA = await(std::move(a));
        const auto fromB = await(std::move(b));
        QVERIFY(fromA && fromB);
        QVERIFY(fromA->accessToken != first.accessToken);
        QVERIFY(fromA->refreshToken != first.refreshToken);
        QCOMPARE(fromB->accessToken, fromA->accessToken);
        // TokenRefreshed comes first: the refresh happens during startup, and the initial session
        // is then reported with the new tokens.
        QCOMPARE(log.events, (QStringList{AuthEvent::TokenRefreshed, AuthEvent::InitialSession}));
        QCOMPARE(storedSession()->value(QLatin1String("refresh_token")).toString(),
                 fromA->refreshToken);

        // Left alone, the client renews the token before it runs out.
        QTRY_VERIFY_WITH_TIMEOUT(log.events.count(AuthEvent::TokenRefreshed) >= 3, 10000);
        QVERIFY(!log.events.contains(AuthEvent::SignedOut));
        const auto current = await(client->getSession());
        QVERIFY(current);
        QCOMPARE(current->user.id(), first.user.id());
        QCOMPARE(storedSession()->value(QLatin1String("refresh_token")).toString(),
                 current->refreshToken);
    }

    void revokedRefreshTokenSignsOutLocally()
    {
        // Two-second tokens make this client's next refresh, and so the revocation, happen soon.
        startCloud({QStringLiteral("--seed-user"), SeedUser, QStringLiteral("--access-ttl"),
                    QStringLiteral("2")});
        auto client = makeClient();
        EventLog log(*client);
        await(client->signInWithPassword(Email, Password));

        // Signing out everywhere from another device revokes this client's refresh token.
        KeyValueStore otherStorage;
        KeyValueSecretStore otherSecrets(otherStorage);
        // This client has its own storage, so its sign-out cannot touch the first client's stored
        // session.
        CloudClient other(CloudConfig{m_cloud->url(), m_cloud->anonKey()}, otherSecrets, m_network);
        await(other.signInWithPassword(Email, Password));
        await(other.signOut());

        // The first client learns of the revocation only when its refresh is refused, which with
        // two-second tokens falls inside 10 s.
        QTRY_VERIFY_WITH_TIMEOUT(log.events.contains(AuthEvent::SignedOut), 10000);
        QVERIFY(!log.sessions.last());
        QVERIFY(!storedSession());
        QVERIFY(!await(client->getSession()));
    }

    void avatarUploadAndAccountDeletion()
    {
        startCloud({QStringLiteral("--seed-user"), SeedUser});
        auto client = makeClient();
        const CloudSession session = await(client->signInWithPassword(Email, Password));
        // Uploads go under a folder named after the user's id.
        const QString path = session.user.id() + QStringLiteral("/avatar.webp");

        await(client->upload(QStringLiteral("avatars"), path, QByteArray("first"),
                             QStringLiteral("image/webp")));
        // Passing a length keeps the embedded zero bytes, which would end a plain C-string
        // conversion.
        const QByteArray second("RIFF\x10\0\0\0WEBPVP8 second", 20);
        // A second upload to the same path replaces the first and returns the path.
        QCOMPARE(await(client->upload(QStringLiteral("avatars"), path, second,
                                      QStringLiteral("image/webp"))),
                 path);
        const QUrl publicUrl = client->getPublicUrl(QStringLiteral("avatars"), path);
        QCOMPARE(publicUrl.toString(), m_cloud->url().toString() +
                                           QStringLiteral("/storage/v1/object/public/avatars/") +
                                           path);
        const Page avatar = LocalCloud::browserGet(publicUrl);
        QCOMPARE(avatar.status, 200);
        // The public address serves the latest bytes without any token.
        QCOMPARE(avatar.body, second);

        const auto outside =
            failureOf(client->upload(QStringLiteral("avatars"), QStringLiteral("../escape.webp"),
                                     QByteArray("x"), QStringLiteral("image/webp")));
        QVERIFY(outside);
        // A path climbing out with ".." is refused with 400.
        QCOMPARE(outside->status(), 400);

        // Without a signed-in caller the function refuses with its own message.
        KeyValueStore anonymousStorage;
        KeyValueSecretStore anonymousSecrets(anonymousStorage);
        CloudClient anonymous(CloudConfig{m_cloud->url(), m_cloud->anonKey()}, anonymousSecrets,
                              m_network);
        // The client has no session, so the function answers 401 with its own message.
        const auto refused = failureOf(anonymous.invoke(QStringLiteral("delete-account")));
        QVERIFY(refused);
        QCOMPARE(refused->status(), 401);
        QVERIFY(!refused->message().isEmpty());

        const QJsonValue deleted =
            await(client->invoke(QStringLiteral("delete-account"), {},
                                 {{"Authorization", "Bearer " + session.accessToken.toUtf8()}}));
        QCOMPARE(deleted.toObject().value(QLatin1String("success")).toBool(), true);
        // Deleting the account also removes the avatar, so its public address now gives 404.
        QCOMPARE(LocalCloud::browserGet(publicUrl).status, 404);
        const auto gone = failureOf(makeClient()->signInWithPassword(Email, Password));
        QVERIFY(gone);
        // The deleted account fails sign-in with the same message as a wrong password.
        QCOMPARE(gone->message(), QStringLiteral("Invalid login credentials"));
    }

    void failuresWithoutAnAnswerSayNetwork()
    {
        startCloud({});
        const QUrl url = m_cloud->url();
        // The service is stopped so that the address answers nothing.
        m_cloud->stop();
        CloudClient client(CloudConfig{url, QStringLiteral("k")}, *m_secrets, m_network);
        const auto failure = failureOf(client.signInWithPassword(Email, Password));
        QVERIFY(failure);
        // Status 0 marks a failure with no HTTP answer at all.
        QCOMPARE(failure->status(), 0);
        QVERIFY2(failure->message().toLower().contains(QLatin1String("network")), failure->what());

        // The unconfigured client logs a warning that is expected here; registering it first keeps
        // it from failing the test.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("not configured")));
        CloudClient unconfigured(CloudConfig{}, *m_secrets, m_network);
        QVERIFY(failureOf(unconfigured.signInWithPassword(Email, Password)));
        // Unlike signInWithPassword, which fails through its task, signInWithOAuth throws at the
        // call.
        QVERIFY_THROWS_EXCEPTION(
            CloudError, unconfigured.signInWithOAuth(QStringLiteral("google"), AppCallback));
    }

    void wrongKeyAndUnsupportedGrantCarryTheServiceMessage()
    {
        startCloud({QStringLiteral("--seed-user"), SeedUser});
        CloudClient wrongKey(CloudConfig{m_cloud->url(), QStringLiteral("not-the-key")}, *m_secrets,
                             m_network);
        const auto refused = failureOf(wrongKey.signInWithPassword(Email, Password));
        QVERIFY(refused);
        // The service refuses a client key it does not know with 401.
        QCOMPARE(refused->status(), 401);

        auto client = makeClient();
        const auto idToken =
            failureOf(client->signInWithIdToken(QStringLiteral("apple"), QStringLiteral("token")));
        QVERIFY(idToken);
        QCOMPARE(idToken->status(), 400);
        QVERIFY(!idToken->message().isEmpty());
        QVERIFY(!await(client->getSession()));
    }
};

QTEST_GUILESS_MAIN(TestCloudClient)
#include "tst_cloudclient.moc"
