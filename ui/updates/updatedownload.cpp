/*
 * Runs the download of a known update for the version block, one object per store, which is found
 * or made by of. updateNow re-checks with fresh headers, then asks the shell's updater to download
 * and install the release, feeding its progress events into onProgress. onProgress turns byte
 * counts into a percentage and a sampled speed. Each run takes a new number in m_download, and
 * progress and the final outcome are applied only while that number is still current. cancel marks
 * the run so that its outcome brings no toast, and every state change emits changed for the
 * widgets to redraw.
 */
#include "updatedownload.h"

#include "i18n.h"
#include "shellservices.h"
#include "taskabandoned.h"
#include "tavroerror.h"
#include "toastservice.h"
#include "updatestore.h"

#include <QDateTime>
#include <QPointer>
#include <QtDebug>

UpdateDownload &UpdateDownload::of(UpdateStore &store, ShellServices &services,
                                   ToastService &toasts, I18n &i18n,
                                   std::function<qint64()> clockMs)
{
    // Only direct children of the store are searched, and a new object is parented to the store,
    // so all blocks built for one store share a single download that lives as long as the store;
    // the services, toasts, i18n and clock passed on later calls are not used.
    if (auto *existing = store.findChild<UpdateDownload *>(QString(), Qt::FindDirectChildrenOnly))
        return *existing;
    return *new UpdateDownload(store, services, toasts, i18n, std::move(clockMs), &store);
}

UpdateDownload::UpdateDownload(UpdateStore &store, ShellServices &services, ToastService &toasts,
                               I18n &i18n, std::function<qint64()> clockMs, QObject *parent)
    : QObject(parent), m_store(store), m_services(services), m_toasts(toasts), m_i18n(i18n),
      m_clock(std::move(clockMs))
{}

qint64 UpdateDownload::now() const
{
    // An injected clock is used when one was given; otherwise wall-clock milliseconds.
    return m_clock ? m_clock() : QDateTime::currentMSecsSinceEpoch();
}

QString UpdateDownload::formatBytes(qint64 bytes)
{
    // Below 1024 the count is printed as whole bytes; 1536 gives 1536 / 1024 = 1.5, shown as "1.5
    // KB", and 1048576 gives "1.0 MB", with one decimal place for both larger units.
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(bytes);
    if (bytes < 1024 * 1024)
        return QStringLiteral("%1 KB").arg(double(bytes) / 1024.0, 0, 'f', 1);
    return QStringLiteral("%1 MB").arg(double(bytes) / (1024.0 * 1024.0), 0, 'f', 1);
}

QCoro::Task<> UpdateDownload::updateNow()
{
    // Without a known update there is nothing to fetch, so the call is only logged.
    if (!m_store.state().availableUpdate) {
        qCritical().noquote() << "No update available to download";
        co_return;
    }
    // Watches for this object being destroyed while the coroutine is suspended; it is handed to
    // endIfGone after every await.
    QPointer<UpdateDownload> self(this);
    // A fresh look: the known update may be gone, and the download needs the service's own
    // description of the release.
    std::optional<UpdateRelease> found;
    try {
        const UpdateHeaders headers = co_await m_store.headers();
        endIfGone(self);
        Updater *service = m_services.updater();
        if (!service)
            throw TavroError(QStringLiteral("No updater configured"));
        found = co_await service->check(headers);
    } catch (const std::exception &error) {
        endIfGone(self);
        qCritical().noquote() << "Update re-check failed:" << error.what();
        m_toasts.error(m_i18n.t(QStringLiteral("settings.updateError")),
                       QString::fromUtf8(error.what()));
        co_return;
    }
    endIfGone(self);
    // The re-check found no release: the handle and the store's known update are dropped, and the
    // user is told they have the latest version.
    if (!found) {
        m_handle.reset();
        m_store.clearAvailableUpdate();
        m_toasts.success(m_i18n.t(QStringLiteral("settings.latestVersion")));
        co_return;
    }

    // A fresh run gets a new number, a cleared cancel flag and a reset state, so totals and
    // percent from an earlier run do not carry over; the speed sample starts at zero bytes now.
    m_handle = found;
    const quint64 download = ++m_download;
    m_cancelled = false;
    m_state = State{};
    m_state.isDownloading = true;
    m_state.newVersion = found->version;
    m_sampleAt = now();
    m_sampleBytes = 0;
    Q_EMIT changed();

    QString failure;
    try {
        const UpdateHeaders headers = co_await m_store.headers();
        endIfGone(self);
        Updater *service = m_services.updater();
        if (!service)
            throw TavroError(QStringLiteral("No updater configured"));
        // An event is applied only while this object exists, this run is still the latest and it
        // was not cancelled; events from a stale or cancelled download are dropped.
        const auto progress = [self, download](const UpdateProgress &event) {
            if (self && self->m_download == download && !self->m_cancelled)
                self->onProgress(event);
        };
        const UpdateRelease release = *found;
        co_await service->downloadAndInstall(release, headers, progress);
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
        // An exception with an empty message still counts as a failure, because an empty failure
        // string means success below.
        if (failure.isEmpty())
            failure = QStringLiteral("Unknown error");
    }
    endIfGone(self);
    // A newer press of "Update Now" owns the state now.
    if (download != m_download)
        co_return;
    // Read after the last await, so a cancel made during the download is seen.
    const bool cancelled = m_cancelled;
    m_handle.reset();
    if (failure.isEmpty()) {
        // A cancelled download that completed anyway keeps the state cancel already set: not
        // downloading and marked canceled.
        if (!cancelled) {
            m_state.isDownloading = false;
            m_state.isReadyToInstall = true;
            Q_EMIT changed();
            m_toasts.success(m_i18n.t(QStringLiteral("settings.updateDownloaded")));
        }
        co_return;
    }
    qCritical().noquote() << "Update download failed:" << failure;
    // A cancelled run's failure is logged but not toasted; in both cases the state is closed off
    // as no longer downloading.
    if (!cancelled)
        m_toasts.error(m_i18n.t(QStringLiteral("settings.updateError")), failure);
    m_state.isDownloading = false;
    Q_EMIT changed();
}

void UpdateDownload::onProgress(const UpdateProgress &event)
{
    if (event.kind == UpdateProgress::Kind::Started) {
        // The total comes from the first Started event that carries a positive length and is never
        // replaced afterwards.
        if (m_state.totalBytes <= 0 && event.contentLength && *event.contentLength > 0)
            m_state.totalBytes = *event.contentLength;
    } else if (event.kind == UpdateProgress::Kind::Progress) {
        m_state.downloadedBytes += event.chunkLength;
    }
    m_state.isProgressDeterminate = m_state.totalBytes > 0;
    if (m_state.isProgressDeterminate) {
        // For example, 3,000,000 of 4,000,000 bytes gives 75. The share is capped at 100 and never
        // lowered, so a smaller later figure leaves the bar where it was.
        const int share =
            int(std::min<qint64>(100, m_state.downloadedBytes * 100 / m_state.totalBytes));
        m_state.progressPercent = std::max(m_state.progressPercent, share);
    }
    const qint64 at = now();
    // Speed is resampled at most every 500 ms; 600,000 more bytes over 1,200 ms gives 500,000
    // bytes per second, shown as "488.3 KB".
    if (at - m_sampleAt >= 500) {
        const double seconds = double(at - m_sampleAt) / 1000.0;
        const double perSecond =
            std::max(0.0, double(m_state.downloadedBytes - m_sampleBytes) / seconds);
        m_state.speed = formatBytes(qint64(perSecond));
        m_sampleAt = at;
        m_sampleBytes = m_state.downloadedBytes;
    }
    Q_EMIT changed();
}

void UpdateDownload::cancel()
{
    // Sets the flag that the progress callback and updateNow check, updates the state and tells
    // the user at once; the service is asked to stop only while a release handle is held, that is,
    // from the re-check's result until the download ends.
    m_cancelled = true;
    m_state.isDownloading = false;
    m_state.canceled = true;
    Q_EMIT changed();
    m_toasts.info(m_i18n.t(QStringLiteral("settings.downloadCanceled")));
    if (m_handle) {
        if (Updater *service = m_services.updater())
            service->cancelDownload();
        else
            qWarning().noquote() << "Failed to close updater resource:"
                                 << "no updater";
        m_handle.reset();
    }
}

void UpdateDownload::restartNow()
{
    try {
        // A failed relaunch is logged and shown as a toast, and the download state is left as it
        // is.
        m_services.restart();
    } catch (const std::exception &error) {
        qCritical().noquote() << "Relaunch failed:" << error.what();
        m_toasts.error(m_i18n.t(QStringLiteral("settings.restartFailed")));
    }
}
