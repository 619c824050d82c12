#pragma once

#include "updater.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <optional>

class QNetworkAccessManager;

// What the release feed answers to the updater's own headers, fetched directly, for beta
// testers to see which track they get and why.
struct UpdateDebugInfo
{
    QString requestUrl;
    QString requestTrackHeader;
    bool authorizationAttached = false;
    std::optional<int> httpStatus;
    QString resolvedTrack;
    QString trackSource;
    QString manifestServed;
    QString fallbackManifest;
    QString manifestVersion;
    QString remoteDownloadUrl;
    QString inferredTrackFromUrl;
    QString cfCacheStatus;
    std::optional<bool> workerDebugHeaders;
    std::optional<qint64> fetchedAt; // milliseconds since the epoch
    QString error;
};

// What the panel shows beside the fetched answer.
struct UpdateDebugContext
{
    QString sessionUser;
    QString profileUser;
    std::optional<qint64> lastCheckedAt;
    std::optional<QString> availableVersion;
};

// GET the feed with the headers, uncached. Never throws: a failure is recorded as the error.
QCoro::Task<UpdateDebugInfo> fetchUpdateDebugInfo(QNetworkAccessManager &network, QUrl feedUrl,
                                                  UpdateHeaders headers, qint64 now);

// The panel's rows: label and value, formatted ("Unavailable", "Yes"/"No", "Never").
QList<QPair<QString, QString>> updateDebugRows(const UpdateDebugInfo &info,
                                               const UpdateDebugContext &context);
// The text "Copy Debug Info" puts on the clipboard.
QString updateDebugText(const UpdateDebugInfo &info, const UpdateDebugContext &context);
