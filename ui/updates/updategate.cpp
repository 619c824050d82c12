/*
 * Decides whether this installation may update itself by joining the system's platform text and
 * checking it for Windows names. isOpenHere passes insideShell as true and this build's "direct"
 * channel, so for this build only the platform text can close the gate.
 */
#include "updategate.h"

#include "appinfo.h"

#include <QRegularExpression>
#include <QStringList>
#include <QSysInfo>

namespace {

// This build is the one sold directly, not through an app store.
const QString BuildChannel = QStringLiteral("direct");

} // namespace

namespace UpdateGate {

QString platformText(const QString &hint, const QString &name, const QString &userAgent)
{
    QStringList parts;
    // Empty parts are skipped, so the joined text never holds doubled spaces.
    for (const QString &part : {hint, name, userAgent}) {
        if (!part.isEmpty())
            parts << part.toLower();
    }
    return parts.join(u' ');
}

bool namesWindows(const QString &platformText)
{
    // Whole words only, so "darwin" does not match "win".
    static const QRegularExpression windows(QStringLiteral("\\b(windows|win32|win64|wow64)\\b"));
    return windows.match(platformText).hasMatch();
}

bool isOpen(bool insideShell, const QString &channel, const QString &platformText)
{
    return insideShell && channel == u"direct" && !namesWindows(platformText);
}

bool isOpenHere(const QString &appVersion)
{
    const QString text =
        platformText(QSysInfo::productType(), QSysInfo::kernelType(), userAgentText(appVersion));
    return isOpen(true, BuildChannel, text);
}

} // namespace UpdateGate
