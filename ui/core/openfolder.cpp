/*
 * Asks the engine to open a path's folder; if that throws, it logs the error and shows a
 * ten-second error toast whose action copies the path.
 */
#include "openfolder.h"

#include "engineservice.h"
#include "i18n.h"
#include "toastservice.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QtDebug>

QCoro::Task<> openFolderOrSay(EngineService &engine, ToastService &toasts, I18n &i18n, QString path)
{
    const QString failed =
        i18n.t(QStringLiteral("generate.audioPlayer.openFolderFailed"), {{"path", path}});
    const QString copy = i18n.t(QStringLiteral("generate.audioPlayer.copyPath"));
    try {
        co_await engine.openFolder(path);
    } catch (const std::exception &error) {
        qWarning().noquote() << "[Folder] Open folder failed:" << error.what();
        // The action captures path by value, so it still works after this coroutine has ended.
        toasts.error(failed,
                     ToastAction{copy, [path] { QGuiApplication::clipboard()->setText(path); }},
                     10000);
    }
}
