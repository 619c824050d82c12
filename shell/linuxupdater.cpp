/*
 * Updates a Linux installation that has a folder of its own by replacing the whole folder. check
 * fetches the release feed and turns an offer into an UpdateRelease; downloadAndInstall downloads
 * the package into a workspace beside the installation, verifies its Ed25519 signature, unpacks it
 * with tar, checks its version and moves it to staged. At restart startInstalled swaps staged in,
 * keeping the old tree as previous, and confirmStarted later removes it. Each coroutine checks a
 * QPointer to itself after every await, as the updater may be destroyed meanwhile.
 */
#include "linuxupdater.h"

#include "networkaccess.h"
#include "releasemanifest.h"
#include "tavroerror.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSysInfo>
#include <QtDebug>

#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroProcess>

#include <openssl/evp.h>

#include <unistd.h>

#include <memory>

namespace {

// Only this much of the feed's body is read; a longer answer is cut before parsing.
constexpr qint64 MaxManifestBytes = 1024 * 1024;
// Passed to setTransferTimeout, so a transfer idle for a minute is aborted.
constexpr int RequestTimeoutMs = 60 * 1000;

struct ReplyDeleter
{
    // deleteLater instead of delete, as the reply may still have signals or events under way.
    void operator()(QNetworkReply *reply) const { reply->deleteLater(); }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

// Entries in a folder can be created, renamed and removed only with both write and search
// permission.
bool isWritableByUs(const QString &path)
{
    // The effective user decides, as it is the one that would write.
    return ::eaccess(QFile::encodeName(path).constData(), W_OK | X_OK) == 0;
}

QString readReleaseVersion(const QString &tree)
{
    // Empty when the file is missing, unreadable or lacks a string version; at most 64 KiB is
    // read.
    QFile file(tree + u'/' + LinuxUpdater::ReleaseFile);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.read(64 * 1024))
        .object()
        .value(QLatin1String("version"))
        .toString();
}

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           a.port(a.scheme() == u"https" ? 443 : 80) == b.port(b.scheme() == u"https" ? 443 : 80);
}

// The session token goes only to where the release feed lives: a package the feed places on
// another origin is fetched without it (its Ed25519 signature vouches for it), and a request
// that carries it follows no redirect to another origin.
void applyHeaders(QNetworkRequest &request, const UpdateHeaders &headers, const QUrl &feed)
{
    const bool feedOrigin = sameOrigin(request.url(), feed);
    for (const auto &[name, value] : headers) {
        // Header names compare without case, so an authorization header in any spelling stays off
        // other origins.
        if (!feedOrigin && name.compare("authorization", Qt::CaseInsensitive) == 0)
            continue;
        request.setRawHeader(name, value);
    }
    // Other requests keep the manager's default redirect policy.
    if (feedOrigin)
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::SameOriginRedirectPolicy);
}

} // namespace

UpdaterSettings UpdaterSettings::forThisApplication(QUrl feedUrl, QByteArray publicKey)
{
    UpdaterSettings settings;
    settings.feedUrl = std::move(feedUrl);
    settings.publicKey = std::move(publicKey);
    // The tree to replace is the folder holding the running executable.
    settings.installDir = QCoreApplication::applicationDirPath();
    settings.executableName = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    settings.currentVersion = QCoreApplication::applicationVersion();
    settings.platform = thisPlatform();
    return settings;
}

QString UpdaterSettings::thisPlatform()
{
    // For example linux-x86_64; readReleaseManifest is given this to match offers against.
    return QSysInfo::kernelType() + u'-' + QSysInfo::currentCpuArchitecture();
}

QByteArray UpdaterSettings::parsePublicKey(const QString &text)
{
    // Accepts 64 hex digits or Base64 of exactly 32 bytes; anything else gives an empty array,
    // which downloadAndInstall refuses.
    const QByteArray trimmed = text.trimmed().toLatin1();
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{64}$"));
    if (hex.match(QString::fromLatin1(trimmed)).hasMatch())
        return QByteArray::fromHex(trimmed);
    const auto decoded =
        QByteArray::fromBase64Encoding(trimmed, QByteArray::AbortOnBase64DecodingErrors);
    return decoded && decoded.decoded.size() == 32 ? decoded.decoded : QByteArray();
}

LinuxUpdater::LinuxUpdater(UpdaterSettings settings, NetworkAccess &network, QObject *parent)
    : Updater(parent), m_settings(std::move(settings)), m_network(network)
{
    // The feed's origin is allowed from the start; download allows a package's other origin when
    // the feed points there.
    m_network.allow(m_settings.feedUrl);
}

LinuxUpdater::~LinuxUpdater() = default;

QString LinuxUpdater::workspaceFor(const QString &installDir)
{
    // cleanPath drops a trailing slash, so /opt/app/ gives the hidden sibling /opt/.app-update, in
    // the same parent as the tree it replaces.
    const QFileInfo tree(QDir::cleanPath(installDir));
    return tree.dir().absolutePath() + QStringLiteral("/.") + tree.fileName() +
           QStringLiteral("-update");
}

void LinuxUpdater::requireReplaceableTree() const
{
    const QFileInfo tree(QDir::cleanPath(m_settings.installDir));
    // The folder and the executable in it must both exist.
    if (!tree.isDir() || !QFileInfo(tree.filePath() + u'/' + m_settings.executableName).isFile())
        throw TavroError(QStringLiteral("The folder Tavro Speech runs from could not be found."));
    // Both the tree and the folder holding it are renamed into at restart.
    if (!isWritableByUs(tree.filePath()) || !isWritableByUs(tree.dir().absolutePath())) {
        throw TavroError(QStringLiteral(
            "Tavro Speech was installed by your system's package manager, in a folder you "
            "cannot change. Update it through your system's software updates."));
    }
    // A folder shared with other programs (a system "bin") must never be swapped whole.
    const QStringList own = {m_settings.executableName, QStringLiteral("binaries"),
                             QStringLiteral("tavro-cloud"), ReleaseFile};
    // Hidden entries count too; any name outside the four listed means the folder is shared.
    const QStringList entries =
        QDir(tree.filePath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        if (!own.contains(entry)) {
            throw TavroError(QStringLiteral(
                "Tavro Speech shares its folder with other programs, so it cannot update "
                "itself. Install the new version the way this one was installed."));
        }
    }
}

QCoro::Task<std::optional<UpdateRelease>> LinuxUpdater::check(UpdateHeaders headers)
{
    if (m_settings.feedUrl.isEmpty())
        throw TavroError(QStringLiteral("No updater configured"));
    // Before anything is fetched: an installation that cannot be replaced learns nothing
    // from the feed.
    requireReplaceableTree();

    // After each co_await only this pointer tells whether the updater still exists.
    QPointer<LinuxUpdater> self(this);
    QNetworkRequest request(m_settings.feedUrl);
    applyHeaders(request, headers, m_settings.feedUrl);
    request.setTransferTimeout(RequestTimeoutMs);
    // AlwaysNetwork keeps a cached feed from hiding a new release.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    ReplyPtr reply(m_network.get(request));
    co_await qCoro(reply.get()).waitForFinished();
    if (!self)
        throw TavroError(QStringLiteral("The updater was closed"));

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Status 0 means no HTTP answer arrived at all, so the reply's error text says why.
    if (status == 0) {
        throw TavroError(QStringLiteral("The release feed could not be reached: ") +
                         reply->errorString());
    }
    if (status < 200 || status >= 300)
        throw TavroError(QStringLiteral("The release feed answered HTTP %1").arg(status));
    // An empty result from readReleaseManifest is reported as no update.
    const auto offer = readReleaseManifest(reply->read(MaxManifestBytes), m_settings.feedUrl,
                                           m_settings.currentVersion, m_settings.platform);
    if (!offer)
        co_return std::nullopt;
    UpdateRelease release;
    release.version = offer->version;
    release.currentVersion = m_settings.currentVersion;
    release.notes = offer->notes;
    release.date = offer->date;
    release.url = offer->url;
    release.signature = offer->signature;
    co_return release;
}

QCoro::Task<> LinuxUpdater::downloadAndInstall(UpdateRelease release, UpdateHeaders headers,
                                               ProgressHandler onProgress)
{
    // Without a 32-byte key no signature could be verified, so nothing is downloaded.
    if (m_settings.publicKey.size() != 32) {
        throw TavroError(QStringLiteral("This build has no key to check updates with, so it "
                                        "cannot install them."));
    }
    requireReplaceableTree();
    // Versions that cannot be compared are refused like older or equal ones.
    const auto order = compareVersions(release.version, m_settings.currentVersion);
    if (!order || *order <= 0)
        throw TavroError(QStringLiteral("This release is not newer than the installed one"));
    // No await lies between this check and setting m_busy, so two calls cannot both pass it.
    if (m_busy)
        throw TavroError(QStringLiteral("An update is already being downloaded"));

    const QString workspace = workspaceFor(m_settings.installDir);
    const QString package = workspace + QStringLiteral("/package.part");
    const QString unpacked = workspace + QStringLiteral("/unpack");
    const QString staged = workspace + QStringLiteral("/staged");
    if (!QDir().mkpath(workspace))
        throw TavroError(QStringLiteral("The update could not be saved beside the application"));
    // Leftovers of an earlier attempt go; staged stays until a new package is ready to replace it.
    QFile::remove(package);
    QDir(unpacked).removeRecursively();

    QPointer<LinuxUpdater> self(this);
    m_busy = true;
    m_cancelled = false;
    // discard removes only the partial package and unpack folder, so an update staged earlier
    // survives a failure before the final move.
    const auto discard = [package, unpacked] {
        QFile::remove(package);
        QDir(unpacked).removeRecursively();
    };
    try {
        co_await download(release.url, headers, package, onProgress);
        if (!self)
            throw TavroError(QStringLiteral("The updater was closed"));
        // The signature covers the whole package as downloaded and is checked before tar reads it.
        if (!verifySignature(package, release.signature, m_settings.publicKey)) {
            throw TavroError(QStringLiteral("The downloaded update is not signed by the maker "
                                            "of Tavro Speech, so it was not installed."));
        }
        co_await unpack(package, unpacked);
        if (!self)
            throw TavroError(QStringLiteral("The updater was closed"));
        // The signature vouches for the package, not for the feed's words about it: an old
        // signed package announced as a new version would otherwise be a downgrade.
        const QString packaged = readReleaseVersion(unpacked);
        const auto same = compareVersions(packaged, release.version);
        if (!same || *same != 0) {
            throw TavroError(QStringLiteral("The downloaded package holds version %1, not %2 "
                                            "as announced, so it was not installed.")
                                 .arg(packaged.isEmpty() ? QStringLiteral("(none)") : packaged,
                                      release.version));
        }
        // isExecutable also fails for a missing file.
        if (!QFileInfo(unpacked + u'/' + m_settings.executableName).isExecutable())
            throw TavroError(QStringLiteral("The downloaded package holds no application"));
        // A cancel that came after the download finished still stops the install here, before
        // staged is touched.
        if (m_cancelled)
            throw TavroError(QStringLiteral("The download was cancelled"));
        // Any older staged update is removed so the rename has a free target.
        QDir(staged).removeRecursively();
        if (!QDir().rename(unpacked, staged))
            throw TavroError(QStringLiteral("The update could not be set up for the restart"));
    } catch (...) {
        discard();
        // m_busy is touched only if the updater still exists; discard uses its captured paths
        // either way.
        if (self)
            m_busy = false;
        throw;
    }
    // Only the package file goes; staged now holds the update until startInstalled.
    QFile::remove(package);
    m_busy = false;
    qInfo().noquote() << "[Updater] Version" << release.version << "waits for a restart";
    UpdateProgress finished;
    finished.kind = UpdateProgress::Kind::Finished;
    if (onProgress)
        onProgress(finished);
}

QCoro::Task<> LinuxUpdater::download(QUrl url, UpdateHeaders headers, QString target,
                                     ProgressHandler onProgress)
{
    QFile file(target);
    // Truncate clears a leftover file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw TavroError(QStringLiteral("The update could not be saved: ") + file.errorString());

    QPointer<LinuxUpdater> self(this);
    QNetworkRequest request(url);
    applyHeaders(request, headers, m_settings.feedUrl);
    request.setTransferTimeout(RequestTimeoutMs);
    if (!sameOrigin(url, m_settings.feedUrl) && !m_network.isAllowed(url)) {
        // The configured feed vouches for where its packages live; the package's signature
        // vouches for what arrives.
        qInfo().noquote() << "[Updater] The release feed places the package on"
                          << NetworkAccess::originOf(url);
        m_network.allow(url);
    }
    ReplyPtr reply(m_network.get(request));
    // Lets cancelDownload abort this reply; cleared once the reply finished.
    m_download = reply.get();

    bool started = false;
    qint64 received = 0;
    QString failure;
    std::optional<qint64> length;
    // Runs on every readyRead and once more after the reply finished, to collect the last data.
    const auto take = [&] {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray chunk = reply->readAll();
        // Bodies of non-2xx answers and everything after a failure are read and discarded; the
        // checks after the wait report them.
        if (status < 200 || status >= 300 || !failure.isEmpty())
            return;
        // The first accepted call announces the start with Content-Length if the server sent one;
        // the received count is later checked against it.
        if (!started) {
            started = true;
            const QVariant header = reply->header(QNetworkRequest::ContentLengthHeader);
            if (header.isValid())
                length = header.toLongLong();
            UpdateProgress event;
            event.kind = UpdateProgress::Kind::Started;
            event.contentLength = length;
            if (onProgress)
                onProgress(event);
        }
        if (chunk.isEmpty())
            return;
        received += chunk.size();
        // received is counted before writing, so the file never holds more than MaxPackageBytes.
        if (received > MaxPackageBytes || file.write(chunk) != chunk.size()) {
            failure = received > MaxPackageBytes
                          ? QStringLiteral("The update is larger than any release")
                          : QStringLiteral("The update could not be saved: ") + file.errorString();
            // Not from inside the reply's own signal: aborting finishes it at once.
            QMetaObject::invokeMethod(reply.get(), &QNetworkReply::abort, Qt::QueuedConnection);
            return;
        }
        UpdateProgress event;
        event.kind = UpdateProgress::Kind::Progress;
        event.chunkLength = chunk.size();
        if (onProgress)
            onProgress(event);
    };
    // Without a context object, take could outlive this frame, so it is disconnected right after
    // the wait.
    const auto connection = QObject::connect(reply.get(), &QNetworkReply::readyRead, take);
    co_await qCoro(reply.get()).waitForFinished();
    QObject::disconnect(connection);
    if (!self)
        throw TavroError(QStringLiteral("The updater was closed"));
    m_download.clear();
    take();
    file.close();

    // Checked first, as the abort a cancel causes also shows as a network error.
    if (m_cancelled)
        throw TavroError(QStringLiteral("The download was cancelled"));
    if (!failure.isEmpty())
        throw TavroError(failure);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 200 || status >= 300) {
        throw TavroError(status == 0 ? QStringLiteral("The update could not be downloaded: ") +
                                           reply->errorString()
                                     : QStringLiteral("The update could not be downloaded: "
                                                      "HTTP %1")
                                           .arg(status));
    }
    // A body shorter than Content-Length, say 600 of 1000 bytes, counts as broken off even when
    // the reply reports no error.
    if (reply->error() != QNetworkReply::NoError || (length && received != *length)) {
        throw TavroError(QStringLiteral("The download broke off after %1 bytes: %2")
                             .arg(received)
                             .arg(reply->errorString()));
    }
}

QCoro::Task<> LinuxUpdater::unpack(QString package, QString folder)
{
    if (!QDir().mkpath(folder))
        throw TavroError(QStringLiteral("The update could not be unpacked"));
    QPointer<LinuxUpdater> self(this);
    auto process = std::make_unique<QProcess>();
    // Merged, so the warning below shows tar's messages whichever stream they came on.
    process->setProcessChannelMode(QProcess::MergedChannels);
    // --no-same-owner leaves files owned by the user running tar; --delay-directory-restore sets
    // directory permissions after extraction, so a read-only folder in the archive can still be
    // filled.
    const QStringList arguments = {
        QStringLiteral("--extract"),       QStringLiteral("--gzip"),
        QStringLiteral("--file"),          package,
        QStringLiteral("--directory"),     folder,
        QStringLiteral("--no-same-owner"), QStringLiteral("--delay-directory-restore")};
    process->start(QStringLiteral("tar"), arguments);
    // tar is found on PATH; if it cannot start, that is reported like a failed extraction.
    const bool startedTar = co_await qCoro(*process).waitForStarted();
    const bool finished =
        startedTar && co_await qCoro(*process).waitForFinished(std::chrono::minutes(10));
    if (!self)
        throw TavroError(QStringLiteral("The updater was closed"));
    if (!finished || process->exitStatus() != QProcess::NormalExit || process->exitCode() != 0) {
        qWarning().noquote() << "[Updater] tar:"
                             << QString::fromLocal8Bit(process->readAll()).trimmed();
        throw TavroError(QStringLiteral("The update could not be unpacked"));
    }
}

void LinuxUpdater::cancelDownload()
{
    // Set even with no download running, so a cancel between download and staging is still
    // honoured.
    m_cancelled = true;
    if (m_download)
        m_download->abort();
}

QString LinuxUpdater::installedProgram() const
{
    return QDir::cleanPath(m_settings.installDir) + u'/' + m_settings.executableName;
}

QString LinuxUpdater::stagedVersion() const
{
    // A staged tree counts only with a version newer than the running one and an executable;
    // otherwise the answer is empty and a restart keeps the current tree.
    const QString staged = workspaceFor(m_settings.installDir) + QStringLiteral("/staged");
    const QString version = readReleaseVersion(staged);
    const auto order = compareVersions(version, m_settings.currentVersion);
    return order && *order > 0 &&
                   QFileInfo(staged + u'/' + m_settings.executableName).isExecutable()
               ? version
               : QString();
}

bool LinuxUpdater::startInstalled(const QString &program, const QStringList &arguments)
{
    const QString version = stagedVersion();
    // Nothing staged: a plain start.
    if (version.isEmpty())
        return QProcess::startDetached(program, arguments);

    const QString tree = QDir::cleanPath(m_settings.installDir);
    const QString workspace = workspaceFor(tree);
    const QString staged = workspace + QStringLiteral("/staged");
    const QString previous = workspace + QStringLiteral("/previous");
    // An old previous tree from a start never confirmed is dropped to free the name.
    QDir(previous).removeRecursively();
    QDir dir;
    // Two renames swap the trees; each failure puts back what has moved and starts whatever then
    // sits at the install path.
    if (!dir.rename(tree, previous)) {
        qWarning().noquote() << "[Updater] Could not move the installed version aside";
        return QProcess::startDetached(program, arguments);
    }
    if (!dir.rename(staged, tree)) {
        qWarning().noquote() << "[Updater] Could not put version" << version << "in place";
        dir.rename(previous, tree);
        return QProcess::startDetached(program, arguments);
    }
    if (QProcess::startDetached(program, arguments)) {
        qInfo().noquote() << "[Updater] Started version" << version;
        return true;
    }
    qWarning().noquote() << "[Updater] Version" << version
                         << "did not start; going back to the installed version";
    // The trees are swapped back with staged kept, so the next restart tries the update again.
    dir.rename(tree, staged);
    dir.rename(previous, tree);
    return QProcess::startDetached(program, arguments);
}

void LinuxUpdater::confirmStarted(const QString &installDir)
{
    const QString workspace = workspaceFor(installDir);
    // With no workspace there is nothing to tidy.
    if (!QFileInfo::exists(workspace))
        return;
    if (QFileInfo::exists(workspace + QStringLiteral("/previous"))) {
        QDir(workspace + QStringLiteral("/previous")).removeRecursively();
        qInfo().noquote() << "[Updater] Removed the version this one replaced";
    }
    QDir(workspace + QStringLiteral("/unpack")).removeRecursively();
    QFile::remove(workspace + QStringLiteral("/package.part"));
    // Only when empty: an update may wait in it.
    QDir().rmdir(workspace);
}

std::optional<int> LinuxUpdater::compareVersions(const QString &a, const QString &b)
{
    return compareReleaseVersions(a, b);
}

bool LinuxUpdater::verifySignature(const QString &file, const QByteArray &signature,
                                   const QByteArray &publicKey)
{
    // The signature must be Base64 of 64 bytes and the key 32 bytes, the Ed25519 sizes; anything
    // else fails at once.
    const auto decoded = QByteArray::fromBase64Encoding(signature.trimmed(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 64 || publicKey.size() != 32)
        return false;
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return false;
    // Ed25519 signs the message in one piece; a mapping spares reading it into memory.
    const qint64 size = in.size();
    // An empty file cannot be mapped, so a zero-length message is checked against a literal
    // instead.
    const uchar *data = size > 0 ? in.map(0, size) : reinterpret_cast<const uchar *>("");
    if (!data)
        return false;
    // Both OpenSSL objects are freed on every return by their deleters.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char *>(publicKey.constData()),
                                    size_t(publicKey.size())),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    // Ed25519 takes no digest, hence the null type in EVP_DigestVerifyInit and the one-shot
    // EVP_DigestVerify over the whole mapped file; only a return of 1 counts as valid.
    return key && context &&
           EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(),
                            reinterpret_cast<const unsigned char *>(decoded.decoded.constData()),
                            size_t(decoded.decoded.size()), data, size_t(size)) == 1;
}
