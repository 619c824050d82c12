/*
 * Runs one audio export as a coroutine. run() restores the last folder and format from the
 * key-value store, asks the shell for a save path, and resolves the format from the chosen name.
 * It then shows a cancellable progress dialog while awaiting exportAudio, and reports the result
 * in a toast. The store is updated before the export starts. A QPointer to itself is checked after
 * every co_await, because the object can be destroyed while suspended. Each path ends in done(),
 * which clears m_running, closes the progress dialog and emits finished.
 */
#include "exportflow.h"

#include "audioexport.h"
#include "i18n.h"
#include "keyvaluestore.h"
#include "shellservices.h"
#include "taskabandoned.h"
#include "toastservice.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QProgressDialog>
#include <QStandardPaths>
#include <QtDebug>

namespace {

// Any error not listed falls to the generic reason. Cancellation never gets here, since run()
// shows no message for it.
QString reasonKey(AudioExportError error)
{
    switch (error) {
    case AudioExportError::SourceUnreadable:
        return QStringLiteral("export.reason.sourceUnreadable");
    case AudioExportError::TargetUnwritable:
        return QStringLiteral("export.reason.targetUnwritable");
    case AudioExportError::FormatUnsupported:
        return QStringLiteral("export.reason.formatUnsupported");
    default:
        return QStringLiteral("export.reason.failed");
    }
}

// The format the chosen name asks for by its extension; none when it names no format.
std::optional<AudioFormat> formatOfName(const QString &path)
{
    // The suffix is lowercased first, so "take.WAV" is matched as "wav".
    const QString suffix = QFileInfo(path).suffix().toLower();
    for (const AudioFormatInfo &info : audioFormats()) {
        if (suffix == info.extension)
            return info.format;
    }
    return std::nullopt;
}

} // namespace

ExportFlow::ExportFlow(ShellServices &shell, KeyValueStore &persistent, I18n &i18n,
                       ToastService &toasts, QObject *parent)
    : QObject(parent), m_shell(shell), m_persistent(persistent), m_i18n(i18n), m_toasts(toasts)
{}

ExportFlow::~ExportFlow()
{
    closeProgress();
}

QCoro::Task<> ExportFlow::run(QString source, QString baseName)
{
    // A second call during an export returns at once and emits no finished().
    if (m_running)
        co_return;
    QPointer<ExportFlow> self(this);
    m_running = true;
    // If the flow was destroyed meanwhile, done() does nothing, not even emit.
    const auto done = [self](const QString &target) {
        if (!self)
            return;
        self->m_running = false;
        self->closeProgress();
        Q_EMIT self->finished(target);
    };

    // A missing or unknown stored id falls back to MP3.
    const AudioFormat last = audioFormatFromId(m_persistent.getItem(FormatKey).value_or(QString()))
                                 .value_or(AudioFormat::Mp3);
    QString folder = m_persistent.getItem(FolderKey).value_or(QString());
    // A stored folder that no longer exists falls back to the Music location, then to the home
    // folder.
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        folder = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    if (folder.isEmpty())
        folder = QDir::homePath();

    OpenDialogOptions options;
    options.title = m_i18n.t(QStringLiteral("export.dialogTitle"));
    options.save = true;
    options.defaultPath =
        QDir(folder).filePath(baseName + u'.' + audioFormatInfo(last).extension.toString());
    // The last format first: the dialog starts with it.
    options.filters << DialogFilter{audioFormatInfo(last).label.toString(),
                                    {audioFormatInfo(last).extension.toString()}};
    for (const AudioFormatInfo &info : audioFormats()) {
        if (info.format != last)
            options.filters << DialogFilter{info.label.toString(), {info.extension.toString()}};
    }
    QStringList chosen;
    // TaskAbandoned is rethrown so a teardown keeps unwinding. Any other failure is logged and
    // leaves chosen empty, which ends the flow as a silent cancel.
    try {
        chosen = co_await m_shell.openDialog(options);
    } catch (const TaskAbandoned &) {
        throw;
    } catch (const std::exception &error) {
        qWarning().noquote() << "[Export] Save dialog failed:" << error.what();
    }
    if (!self)
        co_return;
    if (chosen.isEmpty()) {
        done(QString());
        co_return;
    }
    // Only the first chosen path is used.
    QString target = chosen.constFirst();
    std::optional<AudioFormat> format = formatOfName(target);
    // A name without a known format extension gets the last format's extension appended, so
    // "take.txt" becomes "take.txt.<ext>".
    if (!format) {
        format = last;
        target += u'.' + audioFormatInfo(last).extension.toString();
    }
    // Stored before exporting, so the folder and format are remembered even if the export then
    // fails.
    m_persistent.setItem(FolderKey, QFileInfo(target).absolutePath());
    m_persistent.setItem(FormatKey, audioFormatInfo(*format).id.toString());

    const QString name = QFileInfo(target).fileName();
    // The progress dialog's cancel sets this flag and the exporter reads it. The shared pointer
    // keeps it alive for both.
    auto cancel = std::make_shared<std::atomic_bool>(false);
    showProgress(name, cancel);
    // The callback holds its own QPointer, so it skips the update once the dialog has been
    // deleted.
    QPointer<QProgressDialog> bar = m_progress;
    const AudioExportResult result = co_await exportAudio(
        source, target, *format,
        [bar](double fraction) {
            if (bar)
                bar->setValue(int(fraction * 1000));
        },
        cancel);
    if (!self)
        co_return;
    if (result.ok()) {
        qInfo().noquote() << "[Export] Wrote" << audioFormatInfo(*format).id;
        m_toasts.success(m_i18n.t(QStringLiteral("export.done"), {{QStringLiteral("name"), name}}));
        done(target);
        co_return;
    }
    // A cancelled export ends quietly with an empty target.
    if (result.error != AudioExportError::Cancelled) {
        qWarning().noquote() << "[Export] Failed:" << result.detail;
        m_toasts.error(m_i18n.t(QStringLiteral("export.failed"),
                                {{QStringLiteral("name"), name},
                                 {QStringLiteral("reason"),
                                  m_i18n.t(reasonKey(result.error),
                                           {{QStringLiteral("format"),
                                             audioFormatInfo(*format).label.toString()}})}}),
                       {}, 10000);
    }
    done(QString());
}

void ExportFlow::showProgress(const QString &name, std::shared_ptr<std::atomic_bool> cancel)
{
    // Closes any earlier dialog first, so at most one exists.
    closeProgress();
    auto *dialog = new QProgressDialog(QApplication::activeWindow());
    dialog->setObjectName(QStringLiteral("exportProgress"));
    dialog->setWindowTitle(m_i18n.t(QStringLiteral("export.dialogTitle")));
    dialog->setLabelText(
        m_i18n.t(QStringLiteral("export.progress"), {{QStringLiteral("name"), name}}));
    dialog->setCancelButtonText(m_i18n.t(QStringLiteral("common.cancel")));
    dialog->setRange(0, 1000);
    // Window-modal blocks only the active window it is parented to.
    dialog->setWindowModality(Qt::WindowModal);
    // A short clip is done before a bar could be read; a long one shows it.
    dialog->setMinimumDuration(400);
    // With both off, reaching 1000 neither hides nor resets the bar; only closeProgress() removes
    // it.
    dialog->setAutoClose(false);
    dialog->setAutoReset(false);
    // The dialog is the connection's context, so the connection ends with it; the lambda keeps its
    // own reference to the flag.
    connect(dialog, &QProgressDialog::canceled, dialog, [cancel] { cancel->store(true); });
    m_progress = dialog;
}

void ExportFlow::closeProgress()
{
    if (m_progress) {
        // Only the cancel: a wildcard disconnect would also cut destroyed(), which the style
        // sheet's cache listens to, and the next theme change would walk a freed widget.
        QObject::disconnect(m_progress, &QProgressDialog::canceled, nullptr, nullptr);
        m_progress->deleteLater();
    }
    // Clears the pointer at once, though the dialog itself is deleted later from the event loop.
    m_progress.clear();
}
