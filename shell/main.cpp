/*
 * Sets the application's names and version for Qt, then has a Shell claim the single instance,
 * take the interface factory and the updater built from the build's feed address and key, and run
 * the event loop. A std::exception that reaches main is printed and ends the program with status
 * 1.
 */
#include "buildsettings.h"
#include "interface.h"
#include "linuxupdater.h"
#include "shell.h"

#include <QApplication>

#include <cstdio>
#include <exception>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("TavroSpeech"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tavro Speech"));
    QApplication::setApplicationVersion(QStringLiteral(TAVRO_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("com.tavrospeech.desktop"));

    try {
        Shell shell(QApplication::arguments());
        // A second copy exits here with status 0, before any interface or updater is set up.
        if (!shell.claimSingleInstance())
            return 0;
        shell.setInterfaceFactory(buildInterface);
        shell.setUpdater(UpdaterSettings::forThisApplication(
            QUrl(BuildSettings::releaseFeedUrl()),
            UpdaterSettings::parsePublicKey(BuildSettings::updatePublicKey())));
        shell.start();
        return QApplication::exec();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "error while running Tavro Speech application: %s\n", error.what());
        return 1;
    }
}
