#pragma once

#include "updater.h"

#include <QPointer>
#include <QStringList>

class NetworkAccess;
class QNetworkReply;

// Where the updater looks and what it trusts.
struct UpdaterSettings
{
    QUrl feedUrl;         // the release feed's latest.json; empty: no updater configured
    QByteArray publicKey; // raw Ed25519 key (32 bytes); empty: nothing can be installed
    // The installed tree: the folder holding the executable and everything beside it.
    QString installDir;
    QString executableName = QStringLiteral("tavro_speech");
    QString currentVersion;
    QString platform; // the feed's key for this system, e.g. "linux-x86_64"

    // The running application's tree, version and platform, with the given feed and key.
    static UpdaterSettings forThisApplication(QUrl feedUrl, QByteArray publicKey);
    // A key written as base64 or hex; empty when it is neither or not 32 bytes.
    static QByteArray parsePublicKey(const QString &text);
    static QString thisPlatform();
};

// The updater for a self-contained installed tree (as release packages lay it out): a
// package is a gzip'd tar of the tree, signed with Ed25519. It is downloaded and unpacked in
// a workspace beside the tree, and replaces the tree by two renames at restart; the tree
// that ran before is kept until the new one has started once.
class LinuxUpdater : public Updater
{
    Q_OBJECT
public:
    // The file in a release tree that names its version.
    static inline const QString ReleaseFile = QStringLiteral("tavro-release.json");
    // Anything larger is not a package of ours.
    static constexpr qint64 MaxPackageBytes = qint64(2) * 1024 * 1024 * 1024;

    // Sends through `network`, which it lets reach the feed's origin, and the origin of a
    // package the feed names. The network access point must outlive the updater.
    LinuxUpdater(UpdaterSettings settings, NetworkAccess &network, QObject *parent = nullptr);
    ~LinuxUpdater() override;

    QCoro::Task<std::optional<UpdateRelease>> check(UpdateHeaders headers) override;
    QCoro::Task<> downloadAndInstall(UpdateRelease release, UpdateHeaders headers,
                                     ProgressHandler onProgress) override;
    void cancelDownload() override;

    // The application's executable inside the installed tree; a restart starts it again.
    QString installedProgram() const;
    // The version of an update that waits for a restart, or empty.
    QString stagedVersion() const;
    // Puts a waiting update in place of the installed tree and starts `program` (the
    // executable inside the tree, taken before anything moved) with `arguments`. When the
    // new version cannot be started the old tree is put back and started instead; false when
    // nothing could be started.
    bool startInstalled(const QString &program, const QStringList &arguments);

    // Called by a version that has started: the tree it replaced is no longer needed.
    static void confirmStarted(const QString &installDir);
    // Negative, zero or positive as `a` is older than, the same as or newer than `b`: dotted
    // numbers compared numerically, and a pre-release ("-beta.1") before its release.
    // Nothing when either is not a version.
    static std::optional<int> compareVersions(const QString &a, const QString &b);
    // Whether `signature` (base64) is the Ed25519 signature of the file by `publicKey`.
    static bool verifySignature(const QString &file, const QByteArray &signature,
                                const QByteArray &publicKey);
    // The workspace beside the tree where downloads, unpacking and the previous tree go.
    static QString workspaceFor(const QString &installDir);

private:
    // Throws TavroError, in words for the user, when this tree cannot be replaced here.
    void requireReplaceableTree() const;
    QCoro::Task<> download(QUrl url, UpdateHeaders headers, QString target,
                           ProgressHandler onProgress);
    QCoro::Task<> unpack(QString package, QString folder);

    UpdaterSettings m_settings;
    NetworkAccess &m_network;
    QPointer<QNetworkReply> m_download;
    bool m_cancelled = false;
    bool m_busy = false;
};
