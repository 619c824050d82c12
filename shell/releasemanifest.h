#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

// -1, 0 or 1 as version `a` is older than, the same as or newer than `b` ("1.2.3",
// "v2.0.0-beta.1", build metadata ignored); nothing when either is not a version.
std::optional<int> compareReleaseVersions(const QString &a, const QString &b);

// What the release feed's latest.json offers this system.
struct ReleaseOffer
{
    QString version;
    QString notes;
    QString date;
    QUrl url;             // this system's package, resolved against the feed
    QByteArray signature; // as the feed publishes it
};

// Reads a manifest the feed answered: nothing when it offers nothing newer than
// `currentVersion`; throws TavroError when it names no valid version or no usable package for
// `platform` (an http or https address and a signature).
std::optional<ReleaseOffer> readReleaseManifest(const QByteArray &body, const QUrl &feedUrl,
                                                const QString &currentVersion,
                                                const QString &platform);
