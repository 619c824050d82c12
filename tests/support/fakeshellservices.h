#pragma once

#include "childprocess.h"
#include "shellservices.h"
#include "updater.h"

#include <QHash>
#include <QPointer>
#include <QQueue>
#include <QSet>

// A child process that tests drive by hand.
class FakeChildProcess : public ChildProcess
{
    Q_OBJECT
public:
    explicit FakeChildProcess(QString program, QStringList arguments, QObject *parent = nullptr)
        : ChildProcess(parent), m_program(std::move(program)), m_arguments(std::move(arguments))
    {}

    qint64 pid() const override { return 4242; }
    void kill() override { m_killed = true; }
    void write(const QByteArray &data) override { m_written += data; }

    void feedStdout(const QString &text) { Q_EMIT stdoutLine(text); }
    void feedStderr(const QString &text) { Q_EMIT stderrLine(text); }
    void fail(const QString &message) { Q_EMIT errorOccurred(message); }
    void finish(int code) { Q_EMIT closed(code); }

    QString program() const { return m_program; }
    QStringList arguments() const { return m_arguments; }
    bool killed() const { return m_killed; }
    QByteArray written() const { return m_written; }

private:
    QString m_program;
    QStringList m_arguments;
    bool m_killed = false;
    QByteArray m_written;
};

// An updater service answered by the test: checks answer at once from the fields below; a
// download runs until the test settles it, and sends the progress the test hands it.
class ScriptedUpdater : public Updater
{
    Q_OBJECT
public:
    using Updater::Updater;

    QCoro::Task<std::optional<UpdateRelease>> check(UpdateHeaders headers) override;
    QCoro::Task<> downloadAndInstall(UpdateRelease release, UpdateHeaders headers,
                                     ProgressHandler onProgress) override;
    void cancelDownload() override { ++cancels; }

    // To the running download's progress handler.
    void sendProgress(const UpdateProgress &event);
    void sendStarted(std::optional<qint64> contentLength);
    void sendChunk(qint64 length);
    // Ends the running download: empty for success, else its failure.
    void settleDownload(const QString &failure = {}) { Q_EMIT downloadSettled(failure); }
    bool isDownloading() const { return bool(m_progress); }

    std::optional<UpdateRelease> nextRelease; // what a check finds
    QString checkFailure;                     // when set, checks fail with it
    QList<UpdateHeaders> checkHeaders;
    QList<UpdateHeaders> downloadHeaders;
    QList<UpdateRelease> downloads;
    int cancels = 0;

Q_SIGNALS:
    void downloadSettled(const QString &failure);
    void downloadBegan();

private:
    ProgressHandler m_progress;
};

// Shell services for tests: dialogs are pre-answered, spawns and window calls recorded.
class FakeShellServices : public ShellServices
{
    Q_OBJECT
public:
    using ShellServices::ShellServices;

    QCoro::Task<QStringList> openDialog(OpenDialogOptions options) override;
    QCoro::Task<QByteArray> readFile(QString path) override;
    ChildProcess *spawnSidecar(const QString &program, const QStringList &arguments) override;
    bool openUrl(const QString &url) override;
    void restart() override;
    QString appVersion() const override { return version; }
    void showWindow() override { windowCalls << QStringLiteral("show"); }
    void unminimizeWindow() override { windowCalls << QStringLiteral("unminimize"); }
    void focusWindow() override { windowCalls << QStringLiteral("focus"); }
    void setWindowTitle(const QString &title) override { windowTitle = title; }
    void startDragging() override { windowCalls << QStringLiteral("drag"); }
    QStringList currentDeepLinks() const override { return currentLinks; }
    Updater *updater() override { return hasUpdater ? &scriptedUpdater : nullptr; }

    void deliverDeepLinks(const QStringList &urls) { Q_EMIT deepLinksReceived(urls); }
    // With dialogsWait, a dialog stays open until answered here.
    void answerDialog(const QStringList &paths) { Q_EMIT dialogAnswered(paths); }
    FakeChildProcess *lastChild() const
    {
        return children.isEmpty() ? nullptr : children.last().data();
    }

    bool dialogsWait = false;
    // Answers for the next dialogs, in order; an empty list is a cancelled dialog.
    QQueue<QStringList> dialogAnswers;
    QList<OpenDialogOptions> dialogRequests;
    // Files served by readFile, as if on disk. Like the real service, readFile serves only
    // paths a dialog answered with (or listed in pickedPaths); anything else is refused.
    QHash<QString, QByteArray> files;
    QSet<QString> pickedPaths;
    // When set, openUrl reports failure, as when no browser is installed.
    bool openUrlFails = false;
    // When set, the next spawn fails with this message.
    QString spawnFailure;
    QList<QPointer<FakeChildProcess>> children;
    QStringList openedUrls;
    QStringList windowCalls;
    QString windowTitle;
    QStringList currentLinks;
    QString version = QStringLiteral("2.2.8");
    int restarts = 0;
    // When set, restart fails with it, as when the new process could not be started.
    QString restartFailure;
    ScriptedUpdater scriptedUpdater;
    bool hasUpdater = true;

Q_SIGNALS:
    void dialogAnswered(const QStringList &paths);
};
