/*
 * Parses everything after the first '#' of a returned link as query pairs and takes the tokens,
 * the type and the refusal from them; a link with no '#' gives an empty result with hasFragment
 * false.
 */
#include "callbacklink.h"

#include <QUrl>
#include <QUrlQuery>

CallbackLink readCallbackLink(const QString &link)
{
    CallbackLink out;
    const qsizetype hash = link.indexOf(QLatin1Char('#'));
    if (hash < 0)
        return out;
    out.hasFragment = true;
    const QUrlQuery fragment(link.mid(hash + 1));
    const auto param = [&fragment](const char *name) {
        return fragment.queryItemValue(QLatin1String(name), QUrl::FullyDecoded);
    };
    out.refusal = param("error_description");
    if (out.refusal.isEmpty())
        out.refusal = param("error");
    out.refusal.replace(QLatin1Char('+'), QLatin1Char(' '));
    out.accessToken = param("access_token");
    out.refreshToken = param("refresh_token");
    out.type = param("type");
    // The password-reset test looks at the whole link, not only at the fragment.
    out.isPasswordReset = link.contains(QLatin1String("auth/update-password"));
    return out;
}
