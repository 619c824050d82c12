// A stand-in for a released application in the updater's tests: started from an installed
// tree, it confirms its start like the application does and reports which version it is (the
// tree's release file) and where it runs from.
#include "linuxupdater.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    // Started by a test directly, or by an application's restart with that test's arguments.
    const qsizetype at = arguments.indexOf(QStringLiteral("--report"));
    const QString reportPath = at >= 0 && at + 1 < arguments.size()
                                   ? arguments.at(at + 1)
                                   : qEnvironmentVariable("TAVRO_PROBE_REPORT");
    if (reportPath.isEmpty())
        return 2;
    const QString tree = QCoreApplication::applicationDirPath();
    LinuxUpdater::confirmStarted(tree);
    QFile release(tree + u'/' + LinuxUpdater::ReleaseFile);
    release.open(QIODevice::ReadOnly);
    const QString version = QJsonDocument::fromJson(release.readAll())
                                .object()
                                .value(QLatin1String("version"))
                                .toString();
    // Whole or not at all: the test waits for the file to appear.
    QSaveFile report(reportPath);
    if (!report.open(QIODevice::WriteOnly))
        return 1;
    report.write(QJsonDocument(QJsonObject{{QStringLiteral("version"), version},
                                           {QStringLiteral("tree"), tree}})
                     .toJson());
    return report.commit() ? 0 : 1;
}
