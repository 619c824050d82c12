#pragma once

#include "enginestate.h"
#include "keyvaluestore.h"
#include "shellcommands.h"
#include "shellcontext.h"

#include <QObject>
#include <functional>
#include <memory>

class LinuxUpdater;
class MainWindow;
class NetworkAccess;
class QtShellServices;
struct UpdaterSettings;
class SingleInstance;
class QWidget;

// The native process: the window, the services, the commands and the state that outlive
// the interface layer.
class Shell : public QObject
{
    Q_OBJECT
public:
    using InterfaceFactory = std::function<QWidget *(ShellContext &)>;

    // `instancePath` overrides the single-instance socket (tests).
    explicit Shell(QStringList arguments, QString instancePath = {}, QObject *parent = nullptr);
    ~Shell() override;

    // False when another instance runs: the arguments went to it and this process should end.
    bool claimSingleInstance();
    void setInterfaceFactory(InterfaceFactory factory) { m_factory = std::move(factory); }
    // Gives the interface an updater service over the given feed and key.
    void setUpdater(const UpdaterSettings &settings);
    // Builds the interface and shows the window.
    void start();
    // Tears the interface layer down and builds it again; state held here survives.
    void reloadInterface();

    MainWindow *window() const { return m_window.get(); }
    ShellContext &context() { return m_context; }
    EngineState &engineState() { return m_engineState; }

private:
    void onSecondLaunch(const QStringList &arguments);
    QWidget *buildInterface();

    QStringList m_arguments;
    EngineState m_engineState;
    ShellCommands m_commands;
    KeyValueStore m_persistent;
    KeyValueStore m_session;
    // Before everything that sends through it, so it goes last.
    std::unique_ptr<NetworkAccess> m_network;
    std::unique_ptr<MainWindow> m_window;
    std::unique_ptr<LinuxUpdater> m_updater;
    std::unique_ptr<QtShellServices> m_services;
    std::unique_ptr<SingleInstance> m_instance;
    ShellContext m_context;
    InterfaceFactory m_factory;
    bool m_started = false;
};
