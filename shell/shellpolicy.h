#pragma once

#include <QString>
#include <QUrl>

// The narrow permissions of the interface layer, shared by the real services and the
// fakes so that tests exercise the same rules.
namespace ShellPolicy {

inline const QString SidecarProgram = QStringLiteral("binaries/lumen-core");

inline bool isSpawnAllowed(const QString &program)
{
    return program == SidecarProgram;
}

// Opening anything but a web or mail address could run a program or open a local file.
inline bool isOpenableUrl(const QString &address)
{
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == u"mailto")
        return !url.path().isEmpty();
    return (scheme == u"http" || scheme == u"https") && !url.host().isEmpty();
}

} // namespace ShellPolicy
