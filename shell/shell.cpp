#include "shell.h"

#include "deeplinks.h"
#include "linuxupdater.h"
#include "mainwindow.h"
#include "networkaccess.h"
#include "qtshellservices.h"
#include "singleinstance.h"

#include <QCoreApplication>
#include <QLabel>
#include <QTimer>

namespace {

// The window's size, position and maximised state, kept between runs.
const QString WindowStateKey = QStringLiteral("tavrospeech-window");

} // namespace

Shell::Shell(QStringList arguments, QString instancePath, QObject *parent)
    : QObject(parent), m_arguments(std::move(arguments)), m_commands(m_engineState),
      m_persistent(KeyValueStore::defaultFilePath()), m_network(std::make_unique<NetworkAccess>()),
      m_window(std::make_unique<MainWindow>()),
      m_services(
          std::make_unique<QtShellServices>(m_window.get(), DeepLinks::extract(m_arguments))),
      m_instance(std::make_unique<SingleInstance>(
          instancePath.isEmpty() ? SingleInstance::defaultServerPath() : instancePath)),
      m_context{m_commands, *m_services, m_persistent, m_session, m_network.get()}
{
    connect(m_instance.get(), &SingleInstance::messageReceived, this, &Shell::onSecondLaunch);
    connect(m_window.get(), &MainWindow::reloadRequested, this, [this] {
        // Not from inside the shortcut's own dispatch: the content is about to go away.
        QTimer::singleShot(0, this, &Shell::reloadInterface);
    });
    m_services->setBeforeRestart([this] { m_instance->release(); });
}

Shell::~Shell()
{
    if (m_started && m_window) {
        m_persistent.setItem(WindowStateKey, QString::fromLatin1(m_window->saveState().toBase64()));
        m_persistent.flush();
    }
    // The interface goes first: its objects may still call the services on the way out.
    if (m_window)
        m_window->setContent(nullptr);
    m_services->terminateChildren();
}

bool Shell::claimSingleInstance()
{
    QStringList forwarded = m_arguments;
    if (!forwarded.isEmpty())
        forwarded.removeFirst();
    return m_instance->claimOrForward(forwarded);
}

QWidget *Shell::buildInterface()
{
    if (m_factory)
        return m_factory(m_context);
    auto *placeholder = new QLabel(QStringLiteral("Tavro Speech"));
    placeholder->setObjectName(QStringLiteral("placeholder"));
    placeholder->setAlignment(Qt::AlignCenter);
    return placeholder;
}

void Shell::setUpdater(const UpdaterSettings &settings)
{
    m_updater = std::make_unique<LinuxUpdater>(settings, *m_network);
    m_services->setUpdater(m_updater.get());
}

void Shell::start()
{
    m_window->restoreState(QByteArray::fromBase64(
        m_persistent.getItem(WindowStateKey).value_or(QString()).toLatin1()));
    m_started = true;
    m_window->setContent(buildInterface());
    m_window->show();
    // This version runs: the one an update replaced is no longer needed to go back to.
    if (m_updater)
        LinuxUpdater::confirmStarted(QCoreApplication::applicationDirPath());
}

void Shell::reloadInterface()
{
    qInfo().noquote() << "[Shell] Reloading the interface";
    m_window->setContent(nullptr);
    m_persistent.flush();
    m_window->setContent(buildInterface());
}

void Shell::onSecondLaunch(const QStringList &arguments)
{
    const QStringList links = DeepLinks::extract(arguments);
    // The count only: a link may carry sign-in tokens.
    qInfo().noquote() << "[Shell] Second launch forwarded" << links.size() << "link(s)";
    if (!links.isEmpty())
        m_services->deliverDeepLinks(links);
    // Each step's outcome is ignored: a window that cannot take focus is still shown.
    m_services->showWindow();
    m_services->unminimizeWindow();
    m_services->focusWindow();
}
