/*
 * Qt Test cases that check which URLs a NetworkAccess built from a list of origins lets through,
 * and what happens to the rest. A message handler is installed in init and removed in cleanup, so
 * each test sees only the warnings it caused and can count refusal log lines. The get coroutine
 * issues a GET and resumes once the reply has finished. awaitTask drives that coroutine to its end
 * and hands back the reply, which each test then owns through a unique_ptr.
 */
#include "awaittask.h"
#include "loopbackhttpserver.h"
#include "networkaccess.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTest>

#include <QCoro/QCoroNetworkReply>

namespace {

// Warning texts captured since the last init; tests filter it for the refusal prefix.
QStringList g_warnings;
QtMessageHandler g_previous = nullptr;

// Runs for every message while a test is active and forwards each one to the handler saved in
// g_previous, so output still appears as usual.
void captureWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg)
        g_warnings << message;
    g_previous(type, context, message);
}

// Suspends on the reply until it finishes; the caller receives the reply and must delete it.
QCoro::Task<QNetworkReply *> get(QNetworkAccessManager &network, QUrl url)
{
    QNetworkReply *reply = network.get(QNetworkRequest(url));
    co_await reply;
    co_return reply;
}

// Paths are present on two entries, yet the rows below admit other paths on those hosts, so only
// scheme, host and port decide: the cloud entry ends in /auth/v1 while /rest/v1/x passes.
const QList<QUrl> ConfiguredOrigins{
    QUrl(QStringLiteral("https://cloud.example.test/auth/v1")),
    QUrl(QStringLiteral("https://analytics.example.test")),
    QUrl(QStringLiteral("https://releases.example.test/latest.json"))};

} // namespace

class NetworkTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        g_warnings.clear();
        // Saving the previous handler lets captureWarnings forward to it and lets cleanup put it
        // back.
        g_previous = qInstallMessageHandler(captureWarnings);
    }
    void cleanup() { qInstallMessageHandler(g_previous); }

    void allowList_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("allowed");
        // Loopback is admitted over http on any port and any 127.x address, by name and as ::1,
        // without being listed in ConfiguredOrigins.
        QTest::newRow("engine on loopback") << "http://127.0.0.1:51234/status" << true;
        QTest::newRow("loopback range") << "http://127.8.9.10:80/" << true;
        QTest::newRow("localhost") << "http://localhost:9/x" << true;
        QTest::newRow("loopback v6") << "http://[::1]:9/x" << true;
        QTest::newRow("cloud") << "https://cloud.example.test/rest/v1/x" << true;
        // Port 443 written out is the https default, so it matches; 8443 below does not.
        QTest::newRow("cloud, explicit port") << "https://cloud.example.test:443/x" << true;
        QTest::newRow("analytics") << "https://analytics.example.test/capture/" << true;
        QTest::newRow("release feed host") << "https://releases.example.test/pkg.tar" << true;
        QTest::newRow("cloud, other port") << "https://cloud.example.test:8443/" << false;
        QTest::newRow("cloud, other scheme") << "http://cloud.example.test/" << false;
        // Hosts must match exactly: neither a sub-domain nor a name that merely starts with a
        // configured host is admitted.
        QTest::newRow("sub-domain") << "https://x.cloud.example.test/" << false;
        QTest::newRow("lookalike") << "https://cloud.example.test.evil.test/" << false;
        QTest::newRow("foreign") << "https://evil.example.test/" << false;
        QTest::newRow("private address") << "http://192.168.1.1/" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("other scheme on loopback") << "ftp://127.0.0.1/" << false;
    }
    void allowList()
    {
        QFETCH(QString, url);
        QFETCH(bool, allowed);
        NetworkAccess network(ConfiguredOrigins);
        QCOMPARE(network.isAllowed(QUrl(url)), allowed);
    }

    void foreignRequestsFailAtOnceAndAreLoggedOncePerOrigin()
    {
        LoopbackHttpServer engine;
        engine.on("GET", "/status", ScriptedResponse::json(200, QJsonObject{{"status", "ok"}}));
        NetworkAccess network(ConfiguredOrigins);
        QSignalSpy refused(&network, &NetworkAccess::refused);

        std::unique_ptr<QNetworkReply> ok(
            awaitTask(get(network, engine.url(QStringLiteral("/status")))));
        QCOMPARE(ok->error(), QNetworkReply::NoError);
        QCOMPARE(ok->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        // One request recorded here is the baseline that the check at the end compares against,
        // proving refused URLs never reached the engine.
        QCOMPARE(engine.requests().size(), 1);

        for (const char *address : {"https://evil.example.test/a?token=secret",
                                    "https://evil.example.test/b", "http://other.example.test/"}) {
            std::unique_ptr<QNetworkReply> reply(
                awaitTask(get(network, QUrl(QString::fromLatin1(address)))));
            QCOMPARE(reply->error(), QNetworkReply::ContentAccessDenied);
            // A refused reply comes back finished with ContentAccessDenied rather than waiting on
            // a connection.
            QVERIFY(reply->isFinished());
        }
        QCOMPARE(refused.size(), 3);
        const QStringList logged = g_warnings.filter(QStringLiteral("[Network] Refused"));
        QCOMPARE(logged.size(), 2);
        // The logged origin carries the port 443 even though the URL did not spell it out.
        QVERIFY(logged.first().contains(QStringLiteral("https://evil.example.test:443")));
        // Only the origin is logged, so the token in the first URL's query must not appear.
        QVERIFY2(!logged.join(u'\n').contains(QStringLiteral("secret")), "a query reached the log");
        QCOMPARE(engine.requests().size(), 1);
    }

    void allowedOriginsReachTheNetwork()
    {
        // Names that cannot resolve: what matters is that the request left, not its answer.
        NetworkAccess network(ConfiguredOrigins);
        for (const QUrl &origin : ConfiguredOrigins) {
            std::unique_ptr<QNetworkReply> reply(awaitTask(get(network, origin)));
            // Any other error, such as a failed name lookup, shows the request was let out.
            QVERIFY2(reply->error() != QNetworkReply::ContentAccessDenied,
                     qPrintable(origin.toString()));
        }
        QVERIFY(g_warnings.filter(QStringLiteral("[Network] Refused")).isEmpty());
    }
};

QTEST_GUILESS_MAIN(NetworkTest)
#include "tst_network.moc"
