/*
 * Formats the user-agent text and the log folder as shown to users.
 */
#include "appinfo.h"

#include "frontendlog.h"

#include <QSysInfo>
#include <QtGlobal>

QString userAgentText(const QString &appVersion)
{
    return QStringLiteral("TavroSpeech/%1 Qt/%2 %3")
        .arg(appVersion, QString::fromLatin1(qVersion()), QSysInfo::prettyProductName());
}

QString logFolderForDisplay()
{
#ifdef Q_OS_WIN
    // On Windows the environment variable is left unexpanded in the displayed path.
    return QStringLiteral("%LOCALAPPDATA%\\TavroSpeech\\Logs");
#else
    return FrontendLog::logFolder();
#endif
}
