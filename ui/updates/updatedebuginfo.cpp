/*
 * Fetches the release feed with the updater's own headers and records what came back (status, four
 * custom track headers, a cache status header, the manifest version and a download URL) in an
 * UpdateDebugInfo. fields() pairs that record with the local context in one ordered list of key,
 * label and formatted value, which both updateDebugRows and updateDebugText walk, so panel and
 * clipboard share order and formatting. A failure ends the fetch early with error set and later
 * fields left empty, which the formatters show as "Unavailable".
 */
#include "updatedebuginfo.h"
#include "httpexchange.h"
#include "taskabandoned.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkRequest>

#include <memory>

namespace {

// Entries 0 to 3 are read by position in fetchUpdateDebugInfo, and the whole list decides
// workerDebugHeaders.
const QList<QByteArray> TrackHeaders = {
    "x-tavro-update-track-resolved", "x-tavro-update-track-source",
    "x-tavro-update-manifest-served", "x-tavro-update-fallback-manifest"};

QString shown(const QString &value)
{
    return value.isEmpty() ? QStringLiteral("Unavailable") : value;
}

// Three states: no value gives "Unavailable", true "Yes", false "No".
QString shown(std::optional<bool> value)
{
    return !value   ? QStringLiteral("Unavailable")
           : *value ? QStringLiteral("Yes")
                    : QStringLiteral("No");
}

// Formats in the current default locale's short form; no timestamp reads "Never".
QString shownTime(std::optional<qint64> ms)
{
    if (!ms)
        return QStringLiteral("Never");
    return QLocale().toString(QDateTime::fromMSecsSinceEpoch(*ms), QLocale::ShortFormat);
}

// key names the line in the clipboard text, label the row in the panel; both point at string
// literals, so they stay valid.
struct Field
{
    const char *key;
    const char *label;
    QString value;
};

// The order of this list is the order of both the panel rows and the clipboard lines.
QList<Field> fields(const UpdateDebugInfo &info, const UpdateDebugContext &context)
{
    const QString uiState = context.availableVersion
                                ? QStringLiteral("update available: v") + *context.availableVersion
                                : QStringLiteral("no update in local UI state");
    return {
        {"session_user", "Session user", shown(context.sessionUser)},
        {"profile_user", "Profile user", shown(context.profileUser)},
        {"request_url", "Manifest endpoint", shown(info.requestUrl)},
        {"request_track_header", "Request track header", shown(info.requestTrackHeader)},
        {"authorization_attached", "Authorization attached",
         shown(std::optional<bool>(info.authorizationAttached))},
        {"worker_debug_headers", "Worker debug headers", shown(info.workerDebugHeaders)},
        {"resolved_track", "Resolved track", shown(info.resolvedTrack)},
        {"track_source", "Track source", shown(info.trackSource)},
        {"manifest_served", "Manifest served", shown(info.manifestServed)},
        {"fallback_manifest", "Fallback manifest", shown(info.fallbackManifest)},
        {"manifest_version", "Manifest version", shown(info.manifestVersion)},
        {"remote_download_url", "Remote download URL", shown(info.remoteDownloadUrl)},
        {"inferred_track_from_url", "Inferred track from URL", shown(info.inferredTrackFromUrl)},
        {"cf_cache_status", "CF cache status", shown(info.cfCacheStatus)},
        {"http_status", "HTTP status",
         info.httpStatus ? QString::number(*info.httpStatus) : shown(QString())},
        {"last_updater_success", "Last updater success", shownTime(context.lastCheckedAt)},
        {"last_debug_refresh", "Last debug refresh", shownTime(info.fetchedAt)},
        {"updater_ui_state", "Updater UI state", uiState},
    };
}

} // namespace

QCoro::Task<UpdateDebugInfo> fetchUpdateDebugInfo(QNetworkAccessManager &network, QUrl feedUrl,
                                                  UpdateHeaders headers, qint64 now)
{
    UpdateDebugInfo info;
    info.requestUrl = feedUrl.toString();
    info.fetchedAt = now;
    // The track header must match exactly, while authorization is matched ignoring case; a
    // repeated track header keeps the last value.
    for (const auto &[name, value] : headers) {
        if (name == "x-tavro-update-track")
            info.requestTrackHeader = QString::fromUtf8(value);
        if (name.compare("authorization", Qt::CaseInsensitive) == 0)
            info.authorizationAttached = true;
    }
    // Returns before any request, so the status, header and manifest fields stay empty.
    if (feedUrl.isEmpty()) {
        info.error = QStringLiteral("No release feed configured");
        co_return info;
    }
    HttpCall call{"GET", QNetworkRequest(feedUrl), std::nullopt, {}, 30000};
    for (const auto &[name, value] : headers)
        call.request.setRawHeader(name, value);
    // The no-cache header and AlwaysNetwork together keep both caches along the way and Qt's own
    // cache from serving a stale manifest.
    call.request.setRawHeader("Cache-Control", "no-cache");
    call.request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                              QNetworkRequest::AlwaysNetwork);
    const HttpAnswer answer = co_await exchange(network, std::move(call));
    // Checked before answered() so a timeout gets its own message instead of the generic error.
    if (answer.end == HttpAnswer::End::TimedOut) {
        info.error = QStringLiteral("Request timed out after 30 s");
        co_return info;
    }
    if (!answer.answered()) {
        info.error = answer.error;
        co_return info;
    }
    // Every status, including 4xx and 5xx, is recorded along with the headers; from here
    // httpStatus always has a value.
    info.httpStatus = answer.status;
    info.resolvedTrack = QString::fromUtf8(answer.header(TrackHeaders[0]));
    info.trackSource = QString::fromUtf8(answer.header(TrackHeaders[1]));
    info.manifestServed = QString::fromUtf8(answer.header(TrackHeaders[2]));
    info.fallbackManifest = QString::fromUtf8(answer.header(TrackHeaders[3]));
    info.cfCacheStatus = QString::fromUtf8(answer.header("cf-cache-status"));
    // True if any of the four headers is present, even empty; false, shown as "No", when none is.
    info.workerDebugHeaders =
        std::any_of(TrackHeaders.cbegin(), TrackHeaders.cend(),
                    [&answer](const QByteArray &name) { return answer.hasHeader(name); });
    // Only the first 1 MiB is parsed; invalid or cut-off JSON gives an empty object, leaving
    // version and URL empty.
    const QJsonObject manifest = QJsonDocument::fromJson(answer.body.left(1024 * 1024)).object();
    info.manifestVersion = manifest.value(QLatin1String("version")).toString();
    const QJsonObject platforms = manifest.value(QLatin1String("platforms")).toObject();
    // QJsonObject iterates keys in sorted order, so the alphabetically first platform with a
    // non-empty url wins.
    for (auto it = platforms.begin(); it != platforms.end(); ++it) {
        const QString url = it.value().toObject().value(QLatin1String("url")).toString();
        if (!url.isEmpty()) {
            info.remoteDownloadUrl = url;
            break;
        }
    }
    if (!info.remoteDownloadUrl.isEmpty()) {
        info.inferredTrackFromUrl = info.remoteDownloadUrl.contains(QLatin1String("/beta/"))
                                        ? QStringLiteral("beta")
                                        : QStringLiteral("stable");
    }
    // For example, a 404 sets error to "HTTP 404" while the parsed fields are kept.
    if (*info.httpStatus < 200 || *info.httpStatus >= 300)
        info.error = QStringLiteral("HTTP %1").arg(*info.httpStatus);
    co_return info;
}

QList<QPair<QString, QString>> updateDebugRows(const UpdateDebugInfo &info,
                                               const UpdateDebugContext &context)
{
    QList<QPair<QString, QString>> rows;
    for (const Field &field : fields(info, context))
        rows << qMakePair(QString::fromLatin1(field.label), field.value);
    return rows;
}

QString updateDebugText(const UpdateDebugInfo &info, const UpdateDebugContext &context)
{
    // Unlike the panel rows, the clipboard text also carries debug_error, written as "None" when
    // no error was recorded.
    QStringList lines{QStringLiteral("Beta Update Debug")};
    for (const Field &field : fields(info, context))
        lines << QString::fromLatin1(field.key) + u'=' + field.value;
    lines << QStringLiteral("debug_error=") +
                 (info.error.isEmpty() ? QStringLiteral("None") : info.error);
    return lines.join(u'\n');
}
