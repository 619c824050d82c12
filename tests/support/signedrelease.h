#pragma once

#include "linuxupdater.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <optional>

// A release made the way the maker makes one, with the command-line tools: an application
// tree, packed, signed with a new Ed25519 key and offered by a feed folder that the local cloud
// service serves with --releases.
namespace SignedRelease {

// The program's standard output, or nothing when it fails.
inline std::optional<QByteArray> run(const QString &program, const QStringList &arguments,
                                     const QByteArray &input = {})
{
    QProcess process;
    process.start(program, arguments);
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(60000) || process.exitCode() != 0)
        return std::nullopt;
    return process.readAllStandardOutput();
}

// An application tree: the program under the application's name and the release file.
inline bool makeTree(const QString &folder, const QString &version, const QString &program)
{
    QDir().mkpath(folder);
    QFile release(folder + u'/' + LinuxUpdater::ReleaseFile);
    return QFile::copy(program, folder + QStringLiteral("/tavro_speech")) &&
           release.open(QIODevice::WriteOnly) &&
           release.write(QJsonDocument(QJsonObject{{"version", version}}).toJson()) > 0;
}

// Packs the tree as <feed>/tavro-<version>.tar.gz, signs the package with a new key kept in
// scratch, and writes <feed>/latest.json offering it. Answers the raw public key (32 bytes),
// empty when a step failed.
inline QByteArray publish(const QString &feed, const QString &tree, const QString &version,
                          const QString &scratch)
{
    const QString name = QStringLiteral("tavro-%1.tar.gz").arg(version);
    const QString package = QDir(feed).filePath(name);
    const QString key = QDir(scratch).filePath(QStringLiteral("release-key.pem"));
    if (!run(QStringLiteral("tar"),
             {QStringLiteral("-czf"), package, QStringLiteral("-C"), tree, QStringLiteral(".")}) ||
        !run(QStringLiteral("openssl"), {QStringLiteral("genpkey"), QStringLiteral("-algorithm"),
                                         QStringLiteral("ed25519"), QStringLiteral("-out"), key}))
        return {};
    const QByteArray publicKey =
        run(QStringLiteral("openssl"),
            {QStringLiteral("pkey"), QStringLiteral("-in"), key, QStringLiteral("-pubout"),
             QStringLiteral("-outform"), QStringLiteral("DER")})
            .value_or(QByteArray())
            .right(32);
    const QByteArray signature =
        run(QStringLiteral("openssl"),
            {QStringLiteral("pkeyutl"), QStringLiteral("-sign"), QStringLiteral("-rawin"),
             QStringLiteral("-inkey"), key, QStringLiteral("-in"), package})
            .value_or(QByteArray())
            .toBase64();
    if (publicKey.size() != 32 || signature.isEmpty())
        return {};
    QFile manifest(QDir(feed).filePath(QStringLiteral("latest.json")));
    if (!manifest.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    manifest.write(
        QJsonDocument(
            QJsonObject{
                {"version", version},
                {"platforms",
                 QJsonObject{
                     {UpdaterSettings::thisPlatform(),
                      QJsonObject{{"url", name}, {"signature", QString::fromLatin1(signature)}}}}}})
            .toJson());
    return publicKey;
}

} // namespace SignedRelease
