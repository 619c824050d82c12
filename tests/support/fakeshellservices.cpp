#include "fakeshellservices.h"

#include "shellpolicy.h"
#include "tavroerror.h"

#include <QFile>

QCoro::Task<QStringList> FakeShellServices::openDialog(OpenDialogOptions options)
{
    dialogRequests << options;
    co_return dialogAnswers.isEmpty() ? QStringList{} : dialogAnswers.dequeue();
}

QCoro::Task<QByteArray> FakeShellServices::readFile(QString path)
{
    if (files.contains(path))
        co_return files.value(path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw TavroError(QStringLiteral("failed to read file %1: %2").arg(path, file.errorString()));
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

void FakeShellServices::openUrl(const QString &url)
{
    if (!ShellPolicy::isOpenableUrl(url))
        throw TavroError(QStringLiteral("refusing to open %1").arg(url));
    openedUrls << url;
}
