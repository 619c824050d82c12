#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

// Request headers sent with every check and download (the release track, the session).
using UpdateHeaders = QList<QPair<QByteArray, QByteArray>>;

// A release the feed offers that is newer than the running version.
struct UpdateRelease
{
    QString version; // as the feed names it
    QString currentVersion;
    QString notes;
    QString date;
    QUrl url;             // this system's package
    QByteArray signature; // the package's signature, as the feed publishes it
};

// What a download reports while it runs: Started once (with the size when the server names
// it), Progress for each piece received, Finished once the update waits for a restart.
struct UpdateProgress
{
    enum class Kind { Started, Progress, Finished };
    Kind kind = Kind::Progress;
    std::optional<qint64> contentLength;
    qint64 chunkLength = 0;
};

// The shell's updater service: finds a newer release on the release feed, downloads and
// verifies it and sets it up to replace the installed application at the next restart.
// Failures are thrown as TavroError with a message fit to show.
class Updater : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    using ProgressHandler = std::function<void(const UpdateProgress &)>;

    // Nothing when the feed offers nothing newer than the running version. Whether a release
    // is newer is decided here; callers show its version as it stands.
    virtual QCoro::Task<std::optional<UpdateRelease>> check(UpdateHeaders headers) = 0;
    // Returns once the release is downloaded, verified and waits for a restart.
    virtual QCoro::Task<> downloadAndInstall(UpdateRelease release, UpdateHeaders headers,
                                             ProgressHandler onProgress) = 0;
    // Abandons a download that is still running; it then fails. Never throws.
    virtual void cancelDownload() = 0;
};
