/*
 * Starts one LocalCloud with a seeded user and one engine process that points at it, and shares
 * both across the whole test case. The test then checks that the engine's /profile endpoint
 * accepts only a bearer token the cloud issued to a CloudClient. initTestCase must start the cloud
 * before startEngine, since the engine's environment carries the cloud's address and anon key.
 */
#include "awaittask.h"
#include "cloudclient.h"
#include "keyvaluesecretstore.h"
#include "keyvaluestore.h"
#include "localcloud.h"
#include "networkaccess.h"
#include "readyprocess.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString Email = QStringLiteral("grace@example.com");
const QString Password = QStringLiteral("compiler-1952");

struct Answer
{
    int status = 0;
    QJsonObject json;
};

// Blocks for up to 20 s; on timeout it returns a default Answer with status 0, which fails the
// callers' comparisons.
Answer getProfile(quint16 enginePort, const QString &accessToken)
{
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/profile").arg(enginePort)));
    // An empty token sends no Authorization header at all.
    if (!accessToken.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + accessToken.toUtf8());
    // The reply is declared after network, so it is destroyed first.
    std::unique_ptr<QNetworkReply> reply(network.get(request));
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    if (!finished.wait(20000))
        return {};
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
            QJsonDocument::fromJson(reply->readAll()).object()};
}

} // namespace

// The engine accepts exactly the sessions this client holds: it checks the bearer token with
// the same cloud service.
class TestCloudEngine : public QObject
{
    Q_OBJECT

    LocalCloud m_cloud;
    QTemporaryDir m_engineHome;
    std::unique_ptr<tavro::testing::ReadyProcess> m_engine;
    quint16 m_enginePort = 0;

    bool startEngine()
    {
        tavro::testing::ReadyProcess::Options engine;
        engine.program = TAVRO_ENGINE_BINARY;
        // Port 0 lets the engine choose a free port, which waitReady reports; 0 from it means the
        // engine never became ready.
        engine.args = {"--port", "0"};
        engine.env = {{"TAVRO_ENGINE_HOME", m_engineHome.path().toStdString()},
                      {"TAVRO_CLOUD_URL", m_cloud.url().toString().toStdString()},
                      {"TAVRO_CLOUD_ANON_KEY", m_cloud.anonKey().toStdString()}};
        m_engine = std::make_unique<tavro::testing::ReadyProcess>(std::move(engine));
        m_enginePort = quint16(m_engine->waitReady());
        return m_enginePort != 0;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_cloud.start({QStringLiteral("--seed-user"), Email + QLatin1Char(':') + Password,
                                QStringLiteral("--hash-iterations"), QStringLiteral("1000")}),
                 qPrintable(m_cloud.output()));
        QVERIFY(startEngine());
    }
    void cleanupTestCase() { m_engine.reset(); }

    void profileNeedsTheClientsSession()
    {
        KeyValueStore storage;
        KeyValueSecretStore secrets(storage);
        NetworkAccess network({m_cloud.url()});
        CloudClient client(CloudConfig{m_cloud.url(), m_cloud.anonKey()}, secrets, network);
        const CloudSession session = awaitTask(client.signInWithPassword(Email, Password));

        const Answer signedIn = getProfile(m_enginePort, session.accessToken);
        QCOMPARE(signedIn.status, 200);
        QCOMPARE(signedIn.json.value(QLatin1String("id")).toString(), session.user.id());

        // Both a missing token and an altered one are refused with 401.
        QCOMPARE(getProfile(m_enginePort, {}).status, 401);
        QCOMPARE(getProfile(m_enginePort, session.accessToken + QStringLiteral("x")).status, 401);
    }
};

QTEST_GUILESS_MAIN(TestCloudEngine)
#include "tst_cloudengine.moc"
