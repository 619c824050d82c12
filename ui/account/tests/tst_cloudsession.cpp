/*
 * Tests the cloud configuration (session storage key, environment override, same-origin checks),
 * the session's JSON round trip and its expiry taken from the token, and the store that picks
 * between a keychain and key-value storage. ScriptedSecretStore counts every call and can be made
 * to throw SecretStoreUnavailable on every call. That lets the fallback tests show that the first
 * refusal switches the store over for good, and that a working keychain absorbs secrets left in
 * storage. The await helper lets each test body run a coroutine to its end and use its result in
 * ordinary comparisons.
 */
#include "cloudconfig.h"
#include "cloudsession.h"
#include "fallbacksecretstore.h"
#include "keychainsecretstore.h"
#include "keyvaluesecretstore.h"
#include "keyvaluestore.h"

#include "awaittask.h"

#include <QCoroTask>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Hands the task to awaitTask and returns what it yields, with T deduced from the task, so a test
// can write await(store.readSecret(k)) inline.
template <typename T> T await(QCoro::Task<T> task)
{
    return awaitTask(std::move(task));
}

// Builds a three-part dot-joined token: base64url of a fixed header, base64url of the compact
// claims JSON, and the literal "sig". The last part is no real signature, so the tests that use it
// pass only because tokenExpiry reads the claims without checking one.
QString unsignedToken(const QJsonObject &claims)
{
    const auto part = [](const QByteArray &bytes) {
        // URL-safe alphabet with the '=' padding dropped, as token segments are written; for
        // example, 2 input bytes give 3 characters rather than 3 plus '='.
        return QString::fromLatin1(
            bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    };
    return part(R"({"alg":"HS256","typ":"JWT"})") + QLatin1Char('.') +
           part(QJsonDocument(claims).toJson(QJsonDocument::Compact)) + QStringLiteral(".sig");
}

// A keychain stand-in: works, or answers every call as a machine without a keychain does.
class ScriptedSecretStore : public SecretStore
{
public:
    explicit ScriptedSecretStore(bool available) : m_available(available) {}

    // Each operation counts the call before check(), so a call that throws is still counted; the
    // fallback test relies on that when it expects exactly 1.
    QCoro::Task<std::optional<QString>> readSecret(QString key) override
    {
        ++calls;
        check();
        // A present key yields a value even when that value is empty; only an absent key yields
        // nullopt.
        co_return items.contains(key) ? std::optional(items.value(key)) : std::nullopt;
    }
    QCoro::Task<void> writeSecret(QString key, QString value) override
    {
        ++calls;
        check();
        items.insert(key, value);
        co_return;
    }
    QCoro::Task<void> removeSecret(QString key) override
    {
        ++calls;
        check();
        items.remove(key);
        co_return;
    }

    // Public so a test can see what reached the keychain side and what did not.
    QHash<QString, QString> items;
    // Counts readSecret, writeSecret and removeSecret calls alike, whether or not they threw.
    int calls = 0;

private:
    // Throws SecretStoreUnavailable on every call when constructed unavailable, which is the
    // signal FallbackSecretStore reacts to.
    void check() const
    {
        if (!m_available)
            throw SecretStoreUnavailable(QStringLiteral("no keychain service"));
    }
    bool m_available;
};

} // namespace

class TestCloudSession : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void storageKeyUsesTheFirstHostLabel_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("key");
        QTest::newRow("hosted project") << "https://abcdefgh.cloud.example.com"
                                        << "sb-abcdefgh-auth-token";
        QTest::newRow("loopback") << "http://127.0.0.1:54321"
                                  << "sb-127-auth-token";
        QTest::newRow("single label") << "http://localhost:8000/"
                                      << "sb-localhost-auth-token";
    }
    void storageKeyUsesTheFirstHostLabel()
    {
        QFETCH(QString, url);
        QFETCH(QString, key);
        CloudConfig config{QUrl(url), QStringLiteral("anon")};
        QCOMPARE(config.sessionStorageKey(), key);
    }

    // The variables are removed right after fromEnvironment, so later tests never see them. The
    // comparisons that follow therefore show that the config kept its own copies of the values.
    void environmentOverridesTheBuild()
    {
        qputenv("TAVRO_CLOUD_URL", "http://127.0.0.1:9999");
        qputenv("TAVRO_CLOUD_ANON_KEY", "from-env");
        const CloudConfig config = CloudConfig::fromEnvironment();
        qunsetenv("TAVRO_CLOUD_URL");
        qunsetenv("TAVRO_CLOUD_ANON_KEY");
        QCOMPARE(config.url, QUrl(QStringLiteral("http://127.0.0.1:9999")));
        QCOMPARE(config.anonKey, QStringLiteral("from-env"));
        QVERIFY(config.isValid());
        // A URL with an empty anon key is not a valid config.
        const CloudConfig keyless{QUrl(QStringLiteral("http://127.0.0.1:9999")), {}};
        QVERIFY(!keyless.isValid());
    }

    // Scheme, host and port must all match. An explicit :443 equals https's default, while http, a
    // longer host that merely starts with the same name, and port 8443 are each refused.
    void sameOriginOnly()
    {
        const CloudConfig config{QUrl(QStringLiteral("https://project.example.com")),
                                 QStringLiteral("anon")};
        QVERIFY(config.isSameOrigin(
            QUrl(QStringLiteral("https://project.example.com:443/auth/v1/user"))));
        QVERIFY(
            !config.isSameOrigin(QUrl(QStringLiteral("http://project.example.com/auth/v1/user"))));
        QVERIFY(
            !config.isSameOrigin(QUrl(QStringLiteral("https://project.example.com.evil.test/"))));
        QVERIFY(!config.isSameOrigin(QUrl(QStringLiteral("https://project.example.com:8443/"))));
    }

    // Unknown user fields such as "something_new" survive fromJson and toJson, so the output
    // equals the input exactly. The provider is read from app_metadata.
    void sessionRoundTripKeepsUnknownUserFields()
    {
        const QJsonObject user{
            {QStringLiteral("id"), QStringLiteral("u1")},
            {QStringLiteral("email"), QStringLiteral("a@example.com")},
            {QStringLiteral("app_metadata"),
             QJsonObject{{QStringLiteral("provider"), QStringLiteral("google")}}},
            {QStringLiteral("something_new"), 42}};
        const QJsonObject json{{QStringLiteral("access_token"), QStringLiteral("at")},
                               {QStringLiteral("refresh_token"), QStringLiteral("rt")},
                               {QStringLiteral("token_type"), QStringLiteral("bearer")},
                               {QStringLiteral("expires_in"), 3600},
                               {QStringLiteral("expires_at"), 1700000000},
                               {QStringLiteral("user"), user}};
        const auto session = CloudSession::fromJson(json);
        QVERIFY(session);
        QCOMPARE(session->user.provider(), QStringLiteral("google"));
        QCOMPARE(session->expiresAt, 1700000000);
        QCOMPARE(session->toJson(), json);

        // An object holding only an access token is refused.
        QVERIFY(!CloudSession::fromJson(
            QJsonObject{{QStringLiteral("access_token"), QStringLiteral("at")}}));
    }

    // With no expires_at in the answer, fromJson uses the token's exp claim. tokenExpiry gives
    // nullopt for a token without dots, for a middle part that is not base64, and for claims
    // without exp.
    void expiryComesFromTheTokenWhenTheAnswerLacksIt()
    {
        const QString token = unsignedToken(
            {{QStringLiteral("exp"), 1800000000}, {QStringLiteral("sub"), QStringLiteral("u")}});
        QCOMPARE(CloudSession::tokenExpiry(token), std::optional<qint64>(1800000000));
        const auto session =
            CloudSession::fromJson({{QStringLiteral("access_token"), token},
                                    {QStringLiteral("refresh_token"), QStringLiteral("rt")}});
        QVERIFY(session);
        QCOMPARE(session->expiresAt, 1800000000);

        QCOMPARE(CloudSession::tokenExpiry(QStringLiteral("not-a-token")), std::nullopt);
        QCOMPARE(CloudSession::tokenExpiry(QStringLiteral("a.!!!.c")), std::nullopt);
        QCOMPARE(CloudSession::tokenExpiry(
                     unsignedToken({{QStringLiteral("sub"), QStringLiteral("u")}})),
                 std::nullopt);
    }

    // The keychain refuses on its first call. The store then logs one warning, switches to storage
    // and answers that read with nullopt. The later write, read and remove all land in the
    // KeyValueStore.
    void fallbackTakesOverWhenTheKeychainHasNoService()
    {
        KeyValueStore storage;
        // The raw pointer is kept after ownership passes to the store, so that calls can be read
        // afterwards; it stays valid while store lives.
        auto *keychain = new ScriptedSecretStore(false);
        FallbackSecretStore store(std::unique_ptr<SecretStore>(keychain),
                                  std::make_unique<KeyValueSecretStore>(storage));

        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
                                               "^\\[Auth\\] No system keychain available")));
        QCOMPARE(await(store.readSecret(QStringLiteral("k"))), std::nullopt);
        QVERIFY(store.isUsingFallback());
        await(store.writeSecret(QStringLiteral("k"), QStringLiteral("v")));
        QCOMPARE(storage.getItem(QStringLiteral("k")), std::optional(QStringLiteral("v")));
        QCOMPARE(await(store.readSecret(QStringLiteral("k"))), std::optional(QStringLiteral("v")));
        await(store.removeSecret(QStringLiteral("k")));
        QCOMPARE(storage.getItem(QStringLiteral("k")), std::nullopt);
        // Once it has said no, the keychain is not asked again (and the log line came once).
        QCOMPARE(keychain->calls, 1);
    }

    // With a keychain that answers, a write lands in the keychain only. A read of a key the
    // keychain lacks but storage holds returns the storage value, copies it into the keychain and
    // deletes it from storage, and the store stays off the fallback.
    void workingKeychainKeepsSecretsOutOfStorage()
    {
        KeyValueStore storage;
        storage.setItem(QStringLiteral("old"), QStringLiteral("left by a run without keychain"));
        auto *keychain = new ScriptedSecretStore(true);
        FallbackSecretStore store(std::unique_ptr<SecretStore>(keychain),
                                  std::make_unique<KeyValueSecretStore>(storage));

        await(store.writeSecret(QStringLiteral("k"), QStringLiteral("v")));
        QCOMPARE(keychain->items.value(QStringLiteral("k")), QStringLiteral("v"));
        QCOMPARE(storage.getItem(QStringLiteral("k")), std::nullopt);

        // A secret an earlier run had to keep in storage moves into the keychain.
        QCOMPARE(await(store.readSecret(QStringLiteral("old"))),
                 std::optional(QStringLiteral("left by a run without keychain")));
        QCOMPARE(storage.getItem(QStringLiteral("old")), std::nullopt);
        QCOMPARE(keychain->items.value(QStringLiteral("old")),
                 QStringLiteral("left by a run without keychain"));
        QVERIFY(!store.isUsingFallback());
    }

    // Whatever this machine offers (a keychain, or none as on CI), the selector ends up
    // with a secret it can read back.
    void realKeychainOrItsFallbackKeepsASecret()
    {
        // Storage lives in a temporary directory, so a fallback never touches a real storage file.
        // The key carries the process id, so concurrent runs do not share a secret. The last check
        // shows that removal also left nothing in storage.
        QTemporaryDir dir;
        KeyValueStore storage(dir.filePath(QStringLiteral("storage.json")));
        FallbackSecretStore store(
            std::make_unique<KeychainSecretStore>(QStringLiteral("Tavro Speech Tests")),
            std::make_unique<KeyValueSecretStore>(storage));
        const QString key =
            QStringLiteral("tst-cloudsession-%1").arg(QCoreApplication::applicationPid());
        await(store.writeSecret(key, QStringLiteral("secret")));
        QCOMPARE(await(store.readSecret(key)), std::optional(QStringLiteral("secret")));
        await(store.removeSecret(key));
        QCOMPARE(await(store.readSecret(key)), std::nullopt);
        QCOMPARE(storage.getItem(key), std::nullopt);
    }
};

// Runs the tests under a QCoreApplication, with no GUI application.
QTEST_GUILESS_MAIN(TestCloudSession)
#include "tst_cloudsession.moc"
