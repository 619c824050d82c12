#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

class ChildProcess;
class Updater;

struct DialogFilter
{
    QString name;
    QStringList extensions; // without dots: "wav", "mp3"
};

struct OpenDialogOptions
{
    QString title;
    bool directory = false;
    bool multiple = false;
    // A save dialog: one path, which need not exist; a name typed without one of the filters'
    // extensions gets the chosen filter's. The first filter is the one chosen at the start.
    bool save = false;
    QString defaultPath;
    QList<DialogFilter> filters;
};

// The framework services the interface layer may use: the only way it reaches the
// native side besides ShellCommands. Failures are thrown as TavroError.
class ShellServices : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Chosen paths; empty when the user cancelled.
    virtual QCoro::Task<QStringList> openDialog(OpenDialogOptions options) = 0;
    virtual QCoro::Task<QByteArray> readFile(QString path) = 0;

    // Only the sidecar "binaries/lumen-core" may be spawned. The service owns the child
    // and ends it at exit.
    virtual ChildProcess *spawnSidecar(const QString &program, const QStringList &arguments) = 0;

    // http, https and mailto only: anything else could run a program. Whether the address
    // was handed to the system; never throws, as it is called from slots.
    virtual bool openUrl(const QString &url) = 0;
    // Starts the application again (into an update that waits for it) and ends this process.
    // Throws TavroError when no new process could be started; this one then keeps running.
    virtual void restart() = 0;
    virtual QString appVersion() const = 0;

    virtual void showWindow() = 0;
    virtual void unminimizeWindow() = 0;
    virtual void focusWindow() = 0;
    virtual void setWindowTitle(const QString &title) = 0;
    virtual void startDragging() = 0;

    // The links that started the application.
    virtual QStringList currentDeepLinks() const = 0;

    // The updater service; null where this shell has none.
    virtual Updater *updater() { return nullptr; }

Q_SIGNALS:
    void deepLinksReceived(const QStringList &urls);
};
