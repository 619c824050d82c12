#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <atomic>
#include <memory>

class I18n;
class KeyValueStore;
class QProgressDialog;
class ShellServices;
class ToastService;

// Saving a clip in the format the user needs (WAV, FLAC, Ogg Vorbis, Opus, MP3), from the
// generate page's player and from History alike: a save dialog through the shell that starts
// in the last folder with the last format, the conversion on a worker thread with a progress
// bar that can cancel it, and a message that says how it went. The original is never
// changed. One export at a time.
class ExportFlow : public QObject
{
    Q_OBJECT
public:
    static inline const QString FolderKey = QStringLiteral("tavro-export-folder");
    static inline const QString FormatKey = QStringLiteral("tavro-export-format");

    ExportFlow(ShellServices &shell, KeyValueStore &persistent, I18n &i18n, ToastService &toasts,
               QObject *parent = nullptr);
    ~ExportFlow() override;

    // Asks where to save `source` (suggesting `baseName`), then exports. Never throws but for
    // an interface that is going away; every outcome is shown to the user.
    QCoro::Task<> run(QString source, QString baseName);
    bool isRunning() const { return m_running; }

Q_SIGNALS:
    // The export's end: the file written, or empty when it failed or was cancelled.
    void finished(const QString &target);

private:
    void showProgress(const QString &name, std::shared_ptr<std::atomic_bool> cancel);
    void closeProgress();

    ShellServices &m_shell;
    KeyValueStore &m_persistent;
    I18n &m_i18n;
    ToastService &m_toasts;
    QPointer<QProgressDialog> m_progress;
    bool m_running = false;
};
