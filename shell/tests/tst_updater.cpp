/*
 * Tests the Linux updater against a local release service and scripted loopback servers. Before
 * each test a fresh installed tree at version 1.0.0 is built. A test then publishes a manifest
 * into the folder the service serves and drives check, downloadAndInstall and startInstalled,
 * comparing snapshots of the tree before and after. One Ed25519 key signs the 2.0.0 package that
 * initTestCase builds once, and settings hands its public key to the updater. The probe program
 * copied into every tree writes a report file naming its version, which is how the outcome of a
 * restart is observed.
 */
#include "linuxupdater.h"
#include "localcloud.h"
#include "loopbackhttpserver.h"
#include "networkaccess.h"
#include "tavroerror.h"

#include "awaittask.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <openssl/evp.h>

#include <unistd.h>

#include <memory>

namespace {

// One Ed25519 key pair, as the maker would hold it.
class SigningKey
{
public:
    // OpenSSL generates a new key for each instance and the unique_ptr frees it, so every
    // signature in a run matches the public key that settings hands the updater.
    SigningKey() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {}

    QByteArray publicKey() const
    {
        // A raw Ed25519 public key is 32 bytes; length is passed in as the buffer size and comes
        // back as the bytes written.
        QByteArray raw(32, '\0');
        size_t length = size_t(raw.size());
        EVP_PKEY_get_raw_public_key(m_key.get(), reinterpret_cast<unsigned char *>(raw.data()),
                                    &length);
        return raw;
    }

    QByteArray sign(const QByteArray &message) const
    {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                        &EVP_MD_CTX_free);
        // An Ed25519 signature is 64 bytes. It is returned as base64 because that is the form
        // publish puts into the manifest.
        QByteArray signature(64, '\0');
        size_t length = size_t(signature.size());
        // Ed25519 hashes internally, so no digest is named and signing goes through the one-shot
        // EVP_DigestSign rather than separate update and final calls.
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, m_key.get());
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char *>(signature.data()), &length,
                       reinterpret_cast<const unsigned char *>(message.constData()),
                       size_t(message.size()));
        return signature.toBase64();
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> m_key;
};

// An unopenable file reads as empty, so a report that never appeared parses to an empty object and
// yields an empty version.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString &path, const QByteArray &data)
{
    // Parent folders are created first, so writes into a not yet existing feed or tree folder
    // succeed.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // True only when every byte was written.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// An application tree as a release lays it out: the program and its release file.
bool makeTree(const QString &folder, const QString &version)
{
    // engine-data holds the version text, which lets a test tell which tree's files are in place
    // after a restart.
    QDir().mkpath(folder + QStringLiteral("/binaries"));
    const QString program = folder + QStringLiteral("/tavro_speech");
    // QFile::copy does not overwrite an existing file, so any old program is removed first.
    QFile::remove(program);
    // Short-circuits: the first failing step makes the whole tree count as not built.
    return QFile::copy(QStringLiteral(TAVRO_PROBE_PATH), program) &&
           writeAll(folder + QStringLiteral("/binaries/engine-data"), version.toUtf8()) &&
           writeAll(folder + u'/' + LinuxUpdater::ReleaseFile,
                    QJsonDocument(QJsonObject{{QStringLiteral("version"), version}}).toJson());
}

// The package of a tree: its contents, gzip'd and tarred.
QByteArray makePackage(const QString &scratch, const QString &version)
{
    // Each version gets its own scratch tree and archive, so building one version never disturbs
    // another.
    const QString tree = scratch + QStringLiteral("/tree-") + version;
    const QString package =
        scratch + QStringLiteral("/package-") + version + QStringLiteral(".tar.gz");
    if (!makeTree(tree, version))
        return {};
    QProcess tar;
    // With -C tree and ".", entries are stored relative to the tree's root, so the package unpacks
    // as the tree itself rather than inside a tree-2.0.0 folder.
    tar.start(QStringLiteral("tar"),
              {QStringLiteral("-czf"), package, QStringLiteral("-C"), tree, QStringLiteral(".")});
    // A tar that runs past 30 s or exits non-zero yields an empty array, which initTestCase
    // rejects.
    if (!tar.waitForFinished(30000) || tar.exitCode() != 0)
        return {};
    return readAll(package);
}

// A listing of every file with its contents: equal listings, untouched trees.
QByteArray snapshot(const QString &folder)
{
    QByteArray listing;
    QDir dir(folder);
    QStringList files;
    // The lambda takes itself as a parameter because a lambda cannot name itself to recurse;
    // entries come sorted by name and hidden files are included, so equal trees list in equal
    // order.
    const auto addFrom = [&](const auto &self, const QString &path) -> void {
        const QDir here(path);
        for (const QFileInfo &entry : here.entryInfoList(
                 QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name)) {
            if (entry.isDir())
                self(self, entry.filePath());
            else
                files << entry.filePath();
        }
    };
    addFrom(addFrom, folder);
    for (const QString &file : std::as_const(files))
        listing += dir.relativeFilePath(file).toUtf8() + ':' + readAll(file).toBase64() + '\n';
    return listing;
}

// Sent with every check and download; one test confirms it reaches even a package host on another
// origin.
UpdateHeaders stableTrack()
{
    return {{"x-tavro-update-track", "stable"}};
}

} // namespace

class UpdaterTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_root;
    // The folder the service serves under /releases (it is started with --releases m_feed);
    // publish writes latest.json here.
    QString m_feed;
    QString m_install; // the parent of the installed tree
    QString m_tree;
    SigningKey m_key;
    LocalCloud m_cloud;
    // Built once in initTestCase and reused by every test as the served bytes and as the input to
    // signing.
    QByteArray m_package; // version 2.0.0

    // The manifest has one platform entry, keyed by this system's platform. The url may be
    // relative, in which case it resolves against the feed URL as the first install test expects,
    // or absolute on another server.
    void publish(const QString &version, const QString &url, const QByteArray &signature)
    {
        const QJsonObject entry{{QStringLiteral("url"), url},
                                {QStringLiteral("signature"), QString::fromLatin1(signature)}};
        const QJsonObject manifest{
            {QStringLiteral("version"), version},
            {QStringLiteral("platforms"), QJsonObject{{UpdaterSettings::thisPlatform(), entry}}}};
        QVERIFY(
            writeAll(m_feed + QStringLiteral("/latest.json"), QJsonDocument(manifest).toJson()));
    }

    UpdaterSettings
    settings(const QString &feedPath = QStringLiteral("/releases/latest.json")) const
    {
        UpdaterSettings s;
        // The default path reaches the latest.json that publish writes into m_feed.
        s.feedUrl = m_cloud.url().resolved(QUrl(feedPath));
        s.publicKey = m_key.publicKey();
        s.installDir = m_tree;
        // Matches the tree init builds, so a feed announcing 1.0.0 offers nothing newer.
        s.currentVersion = QStringLiteral("1.0.0");
        s.platform = UpdaterSettings::thisPlatform();
        return s;
    }

    // Starts the tree's program the way a restart does and answers the version it reports.
    QString startAndReport(LinuxUpdater &updater, const QString &name)
    {
        const QString report = m_root.filePath(name + QStringLiteral(".report"));
        QFile::remove(report);
        // The report path is passed as --report; the probe writes the report in one piece, so its
        // existence means it is complete.
        if (!updater.startInstalled(m_tree + QStringLiteral("/tavro_speech"),
                                    {QStringLiteral("--report"), report})) {
            return QStringLiteral("(not started)");
        }
        // Polls every 20 ms for up to 20 s. On timeout the read is empty and the version returned
        // is an empty string, which fails the caller's comparison.
        QDeadlineTimer deadline(20000);
        while (!QFileInfo::exists(report) && !deadline.hasExpired())
            QTest::qWait(20);
        const QJsonObject answer = QJsonDocument::fromJson(readAll(report)).object();
        return answer.value(QLatin1String("version")).toString();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        m_feed = m_root.filePath(QStringLiteral("feed"));
        m_install = m_root.filePath(QStringLiteral("install"));
        m_tree = m_install + QStringLiteral("/app");
        QVERIFY(QDir().mkpath(m_feed));
        // The package is the 2.0.0 tree, built once for all tests.
        m_package = makePackage(m_root.path(), QStringLiteral("2.0.0"));
        QVERIFY(!m_package.isEmpty());
        // Placed in the feed, so the service serves it at /releases/tavro-2.0.0.tar.gz.
        QVERIFY(writeAll(m_feed + QStringLiteral("/tavro-2.0.0.tar.gz"), m_package));
        QVERIFY2(m_cloud.start({QStringLiteral("--releases"), m_feed}),
                 qPrintable(m_cloud.output()));
    }

    void init()
    {
        // Each test starts from a freshly built 1.0.0 tree, whatever an earlier test staged or
        // swapped in.
        QDir(m_install).removeRecursively();
        QVERIFY(makeTree(m_tree, QStringLiteral("1.0.0")));
    }

    void versionsCompareNumericallyWithPreReleasesFirst_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        // order is the expected sign of compareVersions(a, b); 99 marks input the comparison
        // rejects with an empty result.
        QTest::addColumn<int>("order");
        QTest::newRow("numeric, not text") << "1.10.0"
                                           << "1.9.0" << 1;
        QTest::newRow("missing parts are zero") << "2.0"
                                                << "2.0.0" << 0;
        QTest::newRow("leading v") << "v2.1.0"
                                   << "2.1.0" << 0;
        QTest::newRow("pre-release before release") << "2.0.0-beta.1"
                                                    << "2.0.0" << -1;
        QTest::newRow("pre-release after the last release") << "2.0.0-beta.1"
                                                            << "1.9.9" << 1;
        QTest::newRow("numeric pre-release parts") << "2.0.0-beta.10"
                                                   << "2.0.0-beta.9" << 1;
        QTest::newRow("alpha before beta") << "2.0.0-alpha"
                                           << "2.0.0-beta" << -1;
        QTest::newRow("build metadata ignored") << "2.0.0+abc"
                                                << "2.0.0" << 0;
        QTest::newRow("not a version") << "latest"
                                       << "1.0.0" << 99;
        QTest::newRow("empty") << ""
                               << "1.0.0" << 99;
    }
    void versionsCompareNumericallyWithPreReleasesFirst()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, order);
        const auto compared = LinuxUpdater::compareVersions(a, b);
        if (order == 99) {
            QVERIFY(!compared);
            return;
        }
        QVERIFY(compared);
        QCOMPARE(*compared, order);
        // Swapping the arguments must negate the result; a row with order 0 therefore checks
        // equality in both directions.
        QCOMPARE(*LinuxUpdater::compareVersions(b, a), -order);
    }

    void aNewerReleaseIsDownloadedVerifiedAndStartedAtRestart()
    {
        // Announcing 1.0.0, equal to the running version, must yield no release.
        publish(QStringLiteral("1.0.0"), QStringLiteral("tavro-2.0.0.tar.gz"),
                m_key.sign(m_package));
        NetworkAccess network;
        LinuxUpdater updater(settings(), network);
        QVERIFY(!awaitTask(updater.check(stableTrack())));

        publish(QStringLiteral("2.0.0"), QStringLiteral("tavro-2.0.0.tar.gz"),
                m_key.sign(m_package));
        const auto release = awaitTask(updater.check(stableTrack()));
        QVERIFY(release);
        QCOMPARE(release->version, QStringLiteral("2.0.0"));
        // The relative url in the manifest resolves against /releases/latest.json, giving
        // /releases/tavro-2.0.0.tar.gz on the service.
        QCOMPARE(release->url,
                 m_cloud.url().resolved(QUrl(QStringLiteral("/releases/tavro-2.0.0.tar.gz"))));

        const QByteArray before = snapshot(m_tree);
        QList<UpdateProgress> events;
        awaitTask(updater.downloadAndInstall(*release, stableTrack(),
                                             [&events](const UpdateProgress &e) { events << e; }));
        // At least Started, one Progress and Finished. The loop below requires every middle event
        // to be Progress and their chunk lengths to add up exactly to the package size.
        QVERIFY(events.size() >= 3);
        QCOMPARE(events.first().kind, UpdateProgress::Kind::Started);
        QCOMPARE(events.first().contentLength, std::optional<qint64>(m_package.size()));
        QCOMPARE(events.last().kind, UpdateProgress::Kind::Finished);
        qint64 received = 0;
        for (qsizetype i = 1; i + 1 < events.size(); ++i) {
            QCOMPARE(events.at(i).kind, UpdateProgress::Kind::Progress);
            received += events.at(i).chunkLength;
        }
        QCOMPARE(received, m_package.size());
        // Nothing changes before the restart.
        QCOMPARE(snapshot(m_tree), before);
        QCOMPARE(updater.stagedVersion(), QStringLiteral("2.0.0"));

        // Starting the installed program swaps in the staged tree; the probe's report and
        // engine-data both have to read 2.0.0 afterwards.
        QCOMPARE(startAndReport(updater, QStringLiteral("restart")), QStringLiteral("2.0.0"));
        QCOMPARE(readAll(m_tree + QStringLiteral("/binaries/engine-data")), QByteArray("2.0.0"));
        // The new version confirmed its start, so the old tree is gone with the workspace.
        QTRY_VERIFY(!QFileInfo::exists(LinuxUpdater::workspaceFor(m_tree)));
        QVERIFY(updater.stagedVersion().isEmpty());
    }

    // The feed's origin gets the session token; a package the feed places on another origin is
    // fetched without it, and still installs on its signature.
    void theSessionTokenNeverLeavesTheFeedsOrigin()
    {
        // Two servers, and so two origins, separate the feed host from the package host.
        LoopbackHttpServer feed;
        LoopbackHttpServer packages;
        packages.on("GET", "/tavro-2.0.0.tar.gz",
                    ScriptedResponse::text(200, m_package, "application/gzip"));
        const QJsonObject entry{
            {QStringLiteral("url"), packages.url(QStringLiteral("/tavro-2.0.0.tar.gz")).toString()},
            {QStringLiteral("signature"), QString::fromLatin1(m_key.sign(m_package))}};
        feed.on("GET", "/latest.json",
                ScriptedResponse::json(
                    200, QJsonObject{{QStringLiteral("version"), QStringLiteral("2.0.0")},
                                     {QStringLiteral("platforms"),
                                      QJsonObject{{UpdaterSettings::thisPlatform(), entry}}}}));
        UpdaterSettings s = settings();
        s.feedUrl = feed.url(QStringLiteral("/latest.json"));
        NetworkAccess network;
        LinuxUpdater updater(s, network);
        UpdateHeaders headers = stableTrack();
        // The session token rides alongside the track header for both the check and the download.
        headers.append(qMakePair(QByteArray("Authorization"), QByteArray("Bearer session-token")));

        const auto release = awaitTask(updater.check(headers));
        QVERIFY(release);
        awaitTask(updater.downloadAndInstall(*release, headers, {}));
        QCOMPARE(updater.stagedVersion(), QStringLiteral("2.0.0"));

        const QList<RecordedRequest> asked = feed.requestsTo("/latest.json");
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.first().header("authorization"), QByteArray("Bearer session-token"));
        const QList<RecordedRequest> fetched = packages.requestsTo("/tavro-2.0.0.tar.gz");
        QCOMPARE(fetched.size(), 1);
        // Only the track header may reach the package host; the token must be absent there.
        QVERIFY(!fetched.first().headers.contains("authorization"));
        QCOMPARE(fetched.first().header("x-tavro-update-track"), QByteArray("stable"));
    }

    void aBadPackageLeavesTheInstalledTreeRunnable_data()
    {
        QTest::addColumn<QString>("announced");
        QTest::addColumn<QString>("source"); // "feed", or "truncated" from a loopback server
        QTest::addColumn<bool>("goodSignature");
        QTest::addColumn<QString>("failure");
        QTest::newRow("bad signature") << "2.0.0"
                                       << "feed" << false << "not signed";
        // The signature is valid, but the package's release file says 2.0.0 while the feed claims
        // 3.0.0.
        QTest::newRow("feed lies about the version")
            << "3.0.0"
            << "feed" << true << "holds version 2.0.0, not 3.0.0";
        QTest::newRow("truncated download") << "2.0.0"
                                            << "truncated" << true << "broke off";
    }
    void aBadPackageLeavesTheInstalledTreeRunnable()
    {
        QFETCH(QString, announced);
        QFETCH(QString, source);
        QFETCH(bool, goodSignature);
        QFETCH(QString, failure);

        // Registered for every row but fetched only when source is "truncated"; the other rows use
        // the service's relative url.
        LoopbackHttpServer truncating;
        ScriptedResponse cut;
        cut.streamed = true; // closes after half, though the header promises all of it
        cut.headers << qMakePair(QByteArray("Content-Length"),
                                 QByteArray::number(m_package.size()));
        cut.pieces << ScriptedResponse::Piece{0, m_package.left(m_package.size() / 2)};
        truncating.on("GET", "/tavro-2.0.0.tar.gz", cut);
        const QString url = source == u"feed"
                                ? QStringLiteral("tavro-2.0.0.tar.gz")
                                : truncating.url(QStringLiteral("/tavro-2.0.0.tar.gz")).toString();
        // For a bad signature the key signs the package plus one extra byte, so the signature
        // cannot match the bytes served.
        publish(announced, url, m_key.sign(goodSignature ? m_package : m_package + "x"));

        NetworkAccess network;
        LinuxUpdater updater(settings(), network);
        const QByteArray before = snapshot(m_tree);
        const auto release = awaitTask(updater.check(stableTrack()));
        QVERIFY(release);
        try {
            awaitTask(updater.downloadAndInstall(*release, stableTrack(), {}));
            QFAIL("the update was installed");
        } catch (const TavroError &error) {
            // Each row has to fail with its own message fragment, not merely throw.
            QVERIFY2(error.message().contains(failure), qPrintable(error.message()));
        }
        // A failure leaves the tree byte for byte as it was, stages nothing and leaves the
        // workspace empty; entryList of a missing folder is empty as well, so the workspace may
        // also be absent.
        QCOMPARE(snapshot(m_tree), before);
        QVERIFY(updater.stagedVersion().isEmpty());
        const QString workspace = LinuxUpdater::workspaceFor(m_tree);
        QVERIFY(QDir(workspace).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
        // The untouched 1.0.0 program must still start and report its own version.
        QCOMPARE(startAndReport(updater, QStringLiteral("after-failure")), QStringLiteral("1.0.0"));
    }

    void withoutAKeyOrAFeedNothingIsInstalled()
    {
        publish(QStringLiteral("2.0.0"), QStringLiteral("tavro-2.0.0.tar.gz"),
                m_key.sign(m_package));
        UpdaterSettings keyless = settings();
        // Without a key the check still finds the release, but installing has to throw before any
        // workspace is created.
        keyless.publicKey.clear();
        NetworkAccess network;
        LinuxUpdater updater(keyless, network);
        const auto release = awaitTask(updater.check(stableTrack()));
        QVERIFY(release);
        QVERIFY_THROWS_EXCEPTION(
            TavroError, awaitTask(updater.downloadAndInstall(*release, stableTrack(), {})));
        QVERIFY(!QFileInfo::exists(LinuxUpdater::workspaceFor(m_tree)));

        UpdaterSettings unconfigured = settings();
        // Without a feed URL the check throws this exact message.
        unconfigured.feedUrl.clear();
        LinuxUpdater none(unconfigured, network);
        try {
            awaitTask(none.check(stableTrack()));
            QFAIL("a check without a feed succeeded");
        } catch (const TavroError &error) {
            QCOMPARE(error.message(), QStringLiteral("No updater configured"));
        }
    }

    void aTreeTheUserCannotWriteIsReportedWithoutAFetch()
    {
        publish(QStringLiteral("2.0.0"), QStringLiteral("tavro-2.0.0.tar.gz"),
                m_key.sign(m_package));
        // Each manifest fetch adds this path to the service's log, so counting it counts fetches.
        const QString marker = QStringLiteral("/releases/latest.json");
        // The service logs each request in order: once a request of ours shows, every
        // earlier one has, and the count is settled.
        const auto settledLog = [this](const QString &path) {
            // A browser-style request for a marker path; once the marker shows in the output,
            // every earlier request has been logged.
            LocalCloud::browserGet(m_cloud.url().resolved(QUrl(path)));
            return QTest::qWaitFor([&] { return m_cloud.output().contains(path); }, 10000);
        };
        QVERIFY(settledLog(QStringLiteral("/releases/before")));
        const qsizetype fetchesBefore = m_cloud.output().count(marker);
        // Installed by someone else: readable, not writable, as a package manager leaves it.
        const auto readOnly = QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                              QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
        const auto writable = readOnly | QFile::WriteOwner;
        // The temporary root keeps owner write access while install and tree become read-only.
        for (const QString &folder : {m_root.path(), m_install, m_tree})
            QVERIFY(QFile::setPermissions(folder, folder == m_root.path() ? writable : readOnly));
        // The superuser may write anywhere; the check runs as an ordinary user then.
        const bool asRoot = ::geteuid() == 0;
        if (asRoot)
            QCOMPARE(::seteuid(65534), 0);
        QString message;
        try {
            NetworkAccess network;
            LinuxUpdater updater(settings(), network);
            awaitTask(updater.check(stableTrack()));
        } catch (const TavroError &error) {
            message = error.message();
        }
        if (asRoot)
            QCOMPARE(::seteuid(0), 0);
        // Write access is restored so the next test's init can delete and rebuild the tree.
        for (const QString &folder : {m_install, m_tree})
            QFile::setPermissions(folder, writable);
        QVERIFY2(message.contains(QStringLiteral("package manager")), qPrintable(message));
        QVERIFY(settledLog(QStringLiteral("/releases/after")));
        // An unchanged count shows the check failed before the manifest was fetched.
        QCOMPARE(m_cloud.output().count(marker), fetchesBefore);
    }
};

// The updater needs no widgets, so the test runs without a GUI application.
QTEST_GUILESS_MAIN(UpdaterTest)
#include "tst_updater.moc"
