#pragma once

#include "shellservices.h"

#include <QPointer>
#include <QSet>
#include <functional>

class LinuxUpdater;
class MainWindow;
class QtChildProcess;

// The real framework services, bound to the main window.
class QtShellServices : public ShellServices
{
    Q_OBJECT
public:
    explicit QtShellServices(MainWindow *window, QStringList startupLinks,
                             QObject *parent = nullptr);
    ~QtShellServices() override;

    QCoro::Task<QStringList> openDialog(OpenDialogOptions options) override;
    QCoro::Task<QByteArray> readFile(QString path) override;
    ChildProcess *spawnSidecar(const QString &program, const QStringList &arguments) override;
    bool openUrl(const QString &url) override;
    void restart() override;
    QString appVersion() const override;
    void showWindow() override;
    void unminimizeWindow() override;
    void focusWindow() override;
    void setWindowTitle(const QString &title) override;
    void startDragging() override;
    QStringList currentDeepLinks() const override { return m_startupLinks; }
    Updater *updater() override;
    // The updater restart() starts through, so that a waiting update is put in place.
    void setUpdater(LinuxUpdater *updater);

    // Ends every child still held; runs at application exit. The children are ended
    // quietly: nobody is told of their exit, so the interface cannot answer it with a
    // restart while the application goes away.
    void terminateChildren();
    // Runs before a restart starts the new process (to hand over the single instance).
    void setBeforeRestart(std::function<void()> hook) { m_beforeRestart = std::move(hook); }
    // Where the sidecar is looked for: beside the application's executable, unless a folder
    // is given (tests run the build tree's programs from their own folder).
    static QString sidecarPath(const QString &program, const QString &folder = {});
    void setSidecarFolder(const QString &folder) { m_sidecarFolder = folder; }
    // The children started and not yet closed.
    int childCount() const { return int(m_children.size()); }

    void deliverDeepLinks(const QStringList &urls) { Q_EMIT deepLinksReceived(urls); }

private:
    void release(QtChildProcess *child);

    QPointer<MainWindow> m_window;
    QString m_sidecarFolder;
    QStringList m_startupLinks;
    // Only children that still run: a closed one is released, so restarts do not pile up.
    QList<QPointer<QtChildProcess>> m_children;
    // Files the user picked may be read; nothing else.
    QSet<QString> m_readable;
    std::function<void()> m_beforeRestart;
    QPointer<LinuxUpdater> m_updater;
};
