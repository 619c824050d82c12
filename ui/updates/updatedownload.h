#pragma once

#include "updater.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class I18n;
class ShellServices;
class ToastService;
class UpdateStore;

// The General tab's download of a known update: the re-check, the download with its
// progress and speed, cancel, and the restart into it. Lives as long as the update store, so
// a download outlasts the settings that started it and is shown again when they reopen.
class UpdateDownload : public QObject
{
    Q_OBJECT
public:
    struct State
    {
        bool isDownloading = false;
        qint64 downloadedBytes = 0;
        qint64 totalBytes = 0;
        int progressPercent = 0;
        bool isProgressDeterminate = false;
        QString speed = QStringLiteral("0 KB");
        bool canceled = false;
        QString newVersion;
        bool isReadyToInstall = false;
    };

    UpdateDownload(UpdateStore &store, ShellServices &services, ToastService &toasts, I18n &i18n,
                   std::function<qint64()> clockMs = {}, QObject *parent = nullptr);

    // The store's download, made on first use (the first block shown builds it with its
    // services and clock).
    static UpdateDownload &of(UpdateStore &store, ShellServices &services, ToastService &toasts,
                              I18n &i18n, std::function<qint64()> clockMs = {});

    const State &state() const { return m_state; }

    // Checks again, then downloads and installs what the check found. Never throws.
    QCoro::Task<> updateNow();
    // The outcome of the running download is no longer shown; the service is told to stop.
    void cancel();
    void restartNow();

    // "1023 B", "1.5 KB", "1.0 MB".
    static QString formatBytes(qint64 bytes);

Q_SIGNALS:
    void changed();

private:
    void onProgress(const UpdateProgress &event);
    qint64 now() const;

    UpdateStore &m_store;
    ShellServices &m_services;
    ToastService &m_toasts;
    I18n &m_i18n;
    std::function<qint64()> m_clock;
    State m_state;
    std::optional<UpdateRelease> m_handle;
    // Each download has its number; a cancelled one's outcome is not shown.
    quint64 m_download = 0;
    bool m_cancelled = false;
    qint64 m_sampleAt = 0;
    qint64 m_sampleBytes = 0;
};
