#include "awaittask.h"
#include "cloudclient.h"
#include "keyvaluesecretstore.h"
#include "keyvaluestore.h"
#include "localcloud.h"
#include "networkaccess.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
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

Answer getProfile(quint16 enginePort, const QString &accessToken)
{
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/profile").arg(enginePort)));
    if (!accessToken.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + accessToken.toUtf8());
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
    QProcess m_engine;
    quint16 m_enginePort = 0;

    bool startEngine()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TAVRO_ENGINE_HOME"), m_engineHome.path());
        env.insert(QStringLiteral("TAVRO_CLOUD_URL"), m_cloud.url().toString());
        env.insert(QStringLiteral("TAVRO_CLOUD_ANON_KEY"), m_cloud.anonKey());
        m_engine.setProcessEnvironment(env);
        m_engine.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_engine.start(QStringLiteral(TAVRO_ENGINE_BINARY),
                       {QStringLiteral("--port"), QStringLiteral("0")});
        QByteArray output;
        QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired() && m_engine.state() != QProcess::NotRunning) {
            m_engine.waitForReadyRead(500);
            output += m_engine.readAllStandardOutput();
            const int at = output.indexOf("EVENT:READY::");
            const int end = output.indexOf('\n', at);
            if (at >= 0 && end > at) {
                const QByteArray ready = output.mid(at + 13, end - at - 13);
                m_enginePort = quint16(
                    QJsonDocument::fromJson(ready).object().value(QLatin1String("port")).toInt());
                return m_enginePort != 0;
            }
        }
        return false;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_cloud.start({QStringLiteral("--seed-user"), Email + QLatin1Char(':') + Password,
                                QStringLiteral("--hash-iterations"), QStringLiteral("1000")}),
                 qPrintable(m_cloud.output()));
        QVERIFY(startEngine());
    }
    void cleanupTestCase()
    {
        m_engine.terminate();
        if (!m_engine.waitForFinished(5000))
            m_engine.kill();
        m_engine.waitForFinished(5000);
    }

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

        QCOMPARE(getProfile(m_enginePort, {}).status, 401);
        QCOMPARE(getProfile(m_enginePort, session.accessToken + QStringLiteral("x")).status, 401);
    }
};

QTEST_GUILESS_MAIN(TestCloudEngine)
#include "tst_cloudengine.moc"
