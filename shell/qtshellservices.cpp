#include "qtshellservices.h"

#include "linuxupdater.h"

#include "mainwindow.h"
#include "qtchildprocess.h"
#include "shellpolicy.h"
#include "tavroerror.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>
#include <QWindow>

#include <utility>

#include <QCoro/QCoroSignal>

QtShellServices::QtShellServices(MainWindow *window, QStringList startupLinks, QObject *parent)
    : ShellServices(parent), m_window(window), m_startupLinks(std::move(startupLinks))
{
    connect(qApp, &QCoreApplication::aboutToQuit, this, &QtShellServices::terminateChildren);
}

QtShellServices::~QtShellServices()
{
    terminateChildren();
}

QCoro::Task<QStringList> QtShellServices::openDialog(OpenDialogOptions options)
{
    // Not deleted on close: QCoro resumes this coroutine through a queued call after the
    // dialog has finished, and the chosen files are read from it then.
    QPointer<QFileDialog> dialog = new QFileDialog(m_window, options.title, options.defaultPath);
    if (options.directory) {
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
    } else if (options.save) {
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        if (!options.defaultPath.isEmpty())
            dialog->selectFile(options.defaultPath);
    }
    if (!options.directory) {
        if (!options.save)
            dialog->setFileMode(options.multiple ? QFileDialog::ExistingFiles
                                                 : QFileDialog::ExistingFile);
        QStringList filters;
        for (const DialogFilter &filter : options.filters) {
            QStringList patterns;
            for (const QString &extension : filter.extensions)
                patterns << QStringLiteral("*.") + extension;
            filters << QStringLiteral("%1 (%2)").arg(filter.name, patterns.join(u' '));
        }
        if (!filters.isEmpty())
            dialog->setNameFilters(filters);
        if (options.save && !options.filters.isEmpty()) {
            // A name typed without an extension takes the chosen format's.
            const auto suffixOf = [options](const QString &filter) {
                for (const DialogFilter &candidate : options.filters) {
                    if (filter.startsWith(candidate.name + QStringLiteral(" (")) &&
                        !candidate.extensions.isEmpty())
                        return candidate.extensions.constFirst();
                }
                return QString();
            };
            dialog->setDefaultSuffix(options.filters.constFirst().extensions.value(0));
            QObject::connect(dialog.data(), &QFileDialog::filterSelected, dialog.data(),
                             [dialog = dialog.data(), suffixOf](const QString &filter) {
                                 dialog->setDefaultSuffix(suffixOf(filter));
                             });
        }
    }
    dialog->open();
    QPointer<QtShellServices> self(this);
    const auto result = co_await qCoro(dialog.data(), &QFileDialog::finished);
    if (dialog)
        dialog->deleteLater();
    // Under X11 the window manager hands the keyboard back to the main window while Qt still
    // counts the closing dialog as modal: Qt passes that focus on to the dialog, which is gone,
    // and then believes no window of ours is active, so keys go nowhere until a click. A
    // request to activate changes nothing there (the window already has the X focus).
    if (self && m_window && m_window->isVisible() && !m_window->isActiveWindow() &&
        QGuiApplication::applicationState() == Qt::ApplicationActive)
        QApplication::setActiveWindow(m_window);
    if (!self || !dialog || result != QDialog::Accepted)
        co_return QStringList{};
    const QStringList chosen = dialog->selectedFiles();
    // A place to save to is no file to read.
    if (!options.save) {
        for (const QString &path : chosen)
            m_readable.insert(QFileInfo(path).canonicalFilePath());
    }
    co_return chosen;
}

QCoro::Task<QByteArray> QtShellServices::readFile(QString path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (canonical.isEmpty() || !m_readable.contains(canonical))
        throw TavroError(QStringLiteral("forbidden path: %1").arg(path));
    QFile file(canonical);
    if (!file.open(QIODevice::ReadOnly))
        throw TavroError(
            QStringLiteral("failed to open file %1: %2").arg(path, file.errorString()));
    co_return file.readAll();
}

QString QtShellServices::sidecarPath(const QString &program, const QString &folder)
{
    QString path =
        (folder.isEmpty() ? QCoreApplication::applicationDirPath() : folder) + u'/' + program;
#ifdef Q_OS_WIN
    path += QStringLiteral(".exe");
#endif
    return path;
}

ChildProcess *QtShellServices::spawnSidecar(const QString &program, const QStringList &arguments)
{
    if (!ShellPolicy::isSpawnAllowed(program))
        throw TavroError(
            QStringLiteral("program not allowed on the configured shell scope: %1").arg(program));
    const QString path = sidecarPath(program, m_sidecarFolder);
    const QFileInfo info(path);
    if (!info.isFile() || !info.isExecutable())
        throw TavroError(
            QStringLiteral("failed to spawn %1: no executable at %2").arg(program, path));
    auto *child = new QtChildProcess(this);
    // Connected before the caller's handlers, so these run first; the deletion is deferred,
    // so the caller's own close handler still gets a live child.
    connect(child, &ChildProcess::closed, this, [this, child] { release(child); });
    connect(child, &ChildProcess::errorOccurred, this, [this, child] {
        // A program that never ran sends no close.
        if (!child->isRunning())
            release(child);
    });
    m_children << child;
    child->start(path, arguments);
    return child;
}

void QtShellServices::release(QtChildProcess *child)
{
    m_children.removeIf([child](const QPointer<QtChildProcess> &held) { return held == child; });
    child->deleteLater();
}

void QtShellServices::terminateChildren()
{
    const QList<QPointer<QtChildProcess>> children = std::exchange(m_children, {});
    for (const QPointer<QtChildProcess> &child : children) {
        if (!child)
            continue;
        child->blockSignals(true);
        if (child->isRunning())
            child->terminateAndWait(2000);
        delete child.data();
    }
}

bool QtShellServices::openUrl(const QString &url)
{
    // Only the scheme in the console: the address may carry tokens.
    if (!ShellPolicy::isOpenableUrl(url)) {
        qWarning().noquote() << "[Shell] Refused to open an address with scheme"
                             << QUrl(url).scheme() << "(only web and mail addresses)";
        return false;
    }
    if (!QDesktopServices::openUrl(QUrl(url))) {
        qWarning().noquote() << "[Shell] The system could not open the address";
        return false;
    }
    return true;
}

void QtShellServices::restart()
{
    // Taken before an update moves the tree: the new version's executable has the same path.
    const QString program =
        m_updater ? m_updater->installedProgram() : QCoreApplication::applicationFilePath();
    QStringList arguments = QCoreApplication::arguments();
    arguments.removeFirst();
    if (m_beforeRestart)
        m_beforeRestart();
    const bool started = m_updater ? m_updater->startInstalled(program, arguments)
                                   : QProcess::startDetached(program, arguments);
    if (!started)
        throw TavroError(QStringLiteral("The application could not be started again"));
    QCoreApplication::quit();
}

Updater *QtShellServices::updater()
{
    return m_updater;
}

void QtShellServices::setUpdater(LinuxUpdater *updater)
{
    m_updater = updater;
}

QString QtShellServices::appVersion() const
{
    return QCoreApplication::applicationVersion();
}

void QtShellServices::showWindow()
{
    if (m_window)
        m_window->show();
}

void QtShellServices::unminimizeWindow()
{
    if (m_window && (m_window->windowState() & Qt::WindowMinimized))
        m_window->setWindowState(m_window->windowState() & ~Qt::WindowMinimized);
}

void QtShellServices::focusWindow()
{
    if (m_window) {
        m_window->raise();
        m_window->activateWindow();
    }
}

void QtShellServices::setWindowTitle(const QString &title)
{
    if (m_window)
        m_window->setWindowTitle(title);
}

void QtShellServices::startDragging()
{
    if (m_window && m_window->windowHandle())
        m_window->windowHandle()->startSystemMove();
}
