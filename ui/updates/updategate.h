#pragma once

#include <QString>

// Whether this installation may update itself: inside the desktop shell, a "direct" build,
// and not on Windows, whose installations are updated by their installer.
namespace UpdateGate {

// The platform hint, platform name and user-agent text, lower-cased and joined by spaces,
// the missing ones left out.
QString platformText(const QString &hint, const QString &name, const QString &userAgent);
// Whether the text names Windows: "windows", "win32", "win64" or "wow64" as a whole word.
bool namesWindows(const QString &platformText);
bool isOpen(bool insideShell, const QString &channel, const QString &platformText);
// The gate of this build on this system.
bool isOpenHere(const QString &appVersion);

} // namespace UpdateGate
