/*
 * Reads the release feed's manifest and decides whether it offers something newer than the running
 * version. readReleaseManifest takes the version out of the JSON and checks it against the current
 * one through compareReleaseVersions. Only after that does it look up this platform's package. The
 * comparison parses both strings with parseVersion and settles ties on the pre-release tags with
 * comparePreRelease.
 */
#include "releasemanifest.h"

#include "tavroerror.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QRegularExpression>
#include <QStringList>

namespace {

// One parsed version: the dotted numbers before the first dash, and the dot-separated tags after
// it, which are empty for a plain release.
struct Version
{
    QList<qint64> numbers;
    QStringList preRelease;
};

std::optional<Version> parseVersion(QString text)
{
    text = text.trimmed();
    if (text.startsWith(u'v') || text.startsWith(u'V'))
        text.remove(0, 1);
    // Build metadata does not order releases.
    text = text.section(u'+', 0, 0);
    const qsizetype dash = text.indexOf(u'-');
    const QString core = dash < 0 ? text : text.left(dash);
    // At most 15 digits per part, so toLongLong always fits in qint64; an empty part, as in
    // "1..2", fails the match and the whole string is rejected.
    static const QRegularExpression number(QStringLiteral("^[0-9]{1,15}$"));
    static const QRegularExpression identifier(QStringLiteral("^[0-9A-Za-z-]+$"));
    Version version;
    for (const QString &part : core.split(u'.')) {
        if (!number.match(part).hasMatch())
            return std::nullopt;
        version.numbers << part.toLongLong();
    }
    if (dash >= 0) {
        // Only the first dash splits, so "1.0.0-rc-1" has the core "1.0.0" and the single tag
        // "rc-1".
        version.preRelease = text.mid(dash + 1).split(u'.');
        for (const QString &part : std::as_const(version.preRelease)) {
            if (!identifier.match(part).hasMatch())
                return std::nullopt;
        }
    }
    return version;
}

int comparePreRelease(const QStringList &a, const QStringList &b)
{
    // A release sorts after all of its pre-releases.
    if (a.isEmpty() || b.isEmpty())
        return a.isEmpty() == b.isEmpty() ? 0 : (a.isEmpty() ? 1 : -1);
    for (qsizetype i = 0; i < std::min(a.size(), b.size()); ++i) {
        bool aNumeric = false;
        bool bNumeric = false;
        const qlonglong x = a[i].toLongLong(&aNumeric);
        const qlonglong y = b[i].toLongLong(&bNumeric);
        if (aNumeric && bNumeric) {
            if (x != y)
                return x < y ? -1 : 1;
        } else if (aNumeric != bNumeric) {
            // Numeric tags sort before text ones, so "1.0.0-1" is older than "1.0.0-alpha".
            return aNumeric ? -1 : 1;
        } else if (const int order = QString::compare(a[i], b[i]); order != 0) {
            return order < 0 ? -1 : 1;
        }
    }
    // When all the shared tags are equal, the longer list is newer, so "alpha" sorts before
    // "alpha.1".
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

} // namespace

std::optional<int> compareReleaseVersions(const QString &a, const QString &b)
{
    const auto x = parseVersion(a);
    const auto y = parseVersion(b);
    if (!x || !y)
        return std::nullopt;
    // Missing parts count as 0, so "1.2" equals "1.2.0". "1.2.0-beta.2" against "1.2.0-beta.10"
    // reaches the tags and gives -1, since 2 < 10.
    for (qsizetype i = 0; i < std::max(x->numbers.size(), y->numbers.size()); ++i) {
        const qint64 p = x->numbers.value(i, 0);
        const qint64 q = y->numbers.value(i, 0);
        if (p != q)
            return p < q ? -1 : 1;
    }
    return comparePreRelease(x->preRelease, y->preRelease);
}

std::optional<ReleaseOffer> readReleaseManifest(const QByteArray &body, const QUrl &feedUrl,
                                                const QString &currentVersion,
                                                const QString &platform)
{
    // A body that is not a JSON object yields an empty object, so the missing version throws
    // below.
    const QJsonObject manifest = QJsonDocument::fromJson(body).object();
    const QString version = manifest.value(QLatin1String("version")).toString();
    const auto order = compareReleaseVersions(version, currentVersion);
    if (!order)
        throw TavroError(QStringLiteral("The release feed names no valid version"));
    // The same or an older version is no offer, and the platform entry is not checked at all.
    if (*order <= 0)
        return std::nullopt;

    const QJsonObject entry =
        manifest.value(QLatin1String("platforms")).toObject().value(platform).toObject();
    const QUrl url =
        feedUrl.resolved(QUrl(entry.value(QLatin1String("url")).toString(), QUrl::StrictMode));
    const QByteArray signature = entry.value(QLatin1String("signature")).toString().toLatin1();
    if (!url.isValid() || (url.scheme() != u"https" && url.scheme() != u"http") ||
        signature.isEmpty()) {
        throw TavroError(QStringLiteral("The release feed offers no package for this system (%1)")
                             .arg(platform));
    }
    ReleaseOffer offer;
    offer.version = version;
    offer.notes = manifest.value(QLatin1String("notes")).toString();
    offer.date = manifest.value(QLatin1String("pub_date")).toString();
    offer.url = url;
    offer.signature = signature;
    return offer;
}
