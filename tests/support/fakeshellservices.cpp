/*
 * Implements the test doubles for shell services and the updater. Dialogs answer from a queue or
 * wait for answerDialog, and file reads are limited to paths a dialog returned. Spawns and URL
 * opens pass ShellPolicy before being recorded. The download coroutine stays suspended until
 * settleDownload emits downloadSettled. Tests set the public fields before the call under test and
 * read the recorded lists afterwards.
 */
#include "fakeshellservices.h"

#include "shellpolicy.h"
#include "tavroerror.h"

#include <QFile>

#include <QCoro/QCoroSignal>

QCoro::Task<QStringList> FakeShellServices::openDialog(OpenDialogOptions options)
{
    dialogRequests << options;
    QStringList answer;
    if (dialogsWait) {
        // The guard detects the fake being destroyed while the coroutine is suspended, so nothing
        // after the co_await touches a dead object.
        QPointer<FakeShellServices> self(this);
        const auto answered =
            co_await qCoro(this, &FakeShellServices::dialogAnswered, std::chrono::seconds(30));
        if (!self)
            co_return QStringList{};
        answer = answered.value_or(QStringList{});
    } else if (!dialogAnswers.isEmpty()) {
        // Without dialogsWait and with an empty queue, the answer stays an empty list.
        answer = dialogAnswers.dequeue();
    }
    // Every answered path becomes readable by readFile; a cancelled dialog adds nothing.
    for (const QString &path : answer)
        pickedPaths.insert(path);
    co_return answer;
}

QCoro::Task<QByteArray> FakeShellServices::readFile(QString path)
{
    // The pick check comes before the in-memory map, so a path present in files but never picked
    // is still refused.
    if (!pickedPaths.contains(path))
        throw TavroError(QStringLiteral("forbidden path: %1").arg(path));
    if (files.contains(path))
        co_return files.value(path);
    // A picked path that is not in files falls through to the real disk.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw TavroError(
            QStringLiteral("failed to read file %1: %2").arg(path, file.errorString()));
    co_return file.readAll();
}

ChildProcess *FakeShellServices::spawnSidecar(const QString &program, const QStringList &arguments)
{
    if (!ShellPolicy::isSpawnAllowed(program))
        throw TavroError(QStringLiteral("program not allowed: %1").arg(program));
    if (!spawnFailure.isEmpty())
        throw TavroError(std::exchange(spawnFailure, QString()));
    auto *child = new FakeChildProcess(program, arguments, this);
    children << child;
    return child;
}

bool FakeShellServices::openUrl(const QString &url)
{
    // The policy is checked first, so a URL it rejects is never recorded, even when openUrlFails
    // is false.
    if (!ShellPolicy::isOpenableUrl(url) || openUrlFails)
        return false;
    openedUrls << url;
    return true;
}

void FakeShellServices::restart()
{
    // The count rises before the failure check, so a failed restart is still counted.
    ++restarts;
    if (!restartFailure.isEmpty())
        throw TavroError(restartFailure);
}

QCoro::Task<std::optional<UpdateRelease>> ScriptedUpdater::check(UpdateHeaders headers)
{
    checkHeaders << headers;
    if (!checkFailure.isEmpty())
        throw TavroError(checkFailure);
    // A copy: QCoro moves from an lvalue handed to co_return, which would empty the script.
    const std::optional<UpdateRelease> answer = nextRelease;
    co_return answer;
}

QCoro::Task<> ScriptedUpdater::downloadAndInstall(UpdateRelease release, UpdateHeaders headers,
                                                  ProgressHandler onProgress)
{
    downloads << release;
    downloadHeaders << headers;
    // While the handler is held, isDownloading is true and sendProgress reaches it.
    m_progress = std::move(onProgress);
    QPointer<ScriptedUpdater> self(this);
    // Emitted before suspending, so a test can wait for it and then send progress or settle the
    // download.
    Q_EMIT downloadBegan();
    const auto settled =
        co_await qCoro(this, &ScriptedUpdater::downloadSettled, std::chrono::seconds(60));
    // If the updater is destroyed during the wait, the coroutine throws instead of touching
    // members.
    if (!self)
        throw TavroError(QStringLiteral("The updater went away"));
    // Cleared before the checks, so after a timeout or failure isDownloading is false and later
    // progress is dropped.
    m_progress = nullptr;
    // An empty optional means the 60-second wait ran out.
    if (!settled)
        throw TavroError(QStringLiteral("The download was never settled"));
    if (!settled->isEmpty())
        throw TavroError(*settled);
}

void ScriptedUpdater::sendProgress(const UpdateProgress &event)
{
    // Events sent while no download is running go nowhere.
    if (m_progress)
        m_progress(event);
}

void ScriptedUpdater::sendStarted(std::optional<qint64> contentLength)
{
    UpdateProgress event;
    event.kind = UpdateProgress::Kind::Started;
    event.contentLength = contentLength;
    sendProgress(event);
}

void ScriptedUpdater::sendChunk(qint64 length)
{
    UpdateProgress event;
    event.kind = UpdateProgress::Kind::Progress;
    event.chunkLength = length;
    sendProgress(event);
}
