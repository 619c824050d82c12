/*
 * Chooses the name, e-mail and avatar the user menu shows from the auth store's state. When there
 * is a session whose user is not null, the store's user is preferred over the session's copy, and
 * the profile supplies the name and the picture. With no such session, a cached profile is shown
 * only while the store is loading or not yet initialised, and never as signed in. Otherwise
 * nothing is shown.
 */
#include "shownidentity.h"

namespace {

const QString UserFallback = QStringLiteral("User");

} // namespace

QString emailLocalPart(const QString &email)
{
    const qsizetype at = email.indexOf(QLatin1Char('@'));
    // "a@b" gives "a"; text without an at sign is returned whole; "@b" gives an empty string.
    return at < 0 ? email : email.left(at);
}

QString accountDisplayName(const QString &displayName, const QString &email)
{
    if (!displayName.isEmpty())
        return displayName;
    const QString local = emailLocalPart(email);
    // An empty e-mail, or one that starts with the at sign, leaves an empty local part and so the
    // fallback name.
    return local.isEmpty() ? UserFallback : local;
}

QString avatarInitial(const QStringList &candidates, const QString &fallback)
{
    for (const QString &text : candidates) {
        if (text.isEmpty())
            continue;
        // A character outside the basic plane is two UTF-16 units; never split it.
        const qsizetype length = text.at(0).isHighSurrogate() && text.size() > 1 ? 2 : 1;
        return text.left(length).toUpper();
    }
    return fallback;
}

std::optional<ShownIdentity> shownIdentity(const AuthStore::State &state)
{
    // A session is required; without a usable user in it the code falls through to the
    // cached-profile case.
    if (state.session && !state.session->user.isNull()) {
        const CloudUser &user =
            state.user && !state.user->isNull() ? *state.user : state.session->user;
        ShownIdentity identity;
        identity.email = user.email();
        // Without a profile the name comes from the e-mail, so a profile that has not arrived yet
        // still shows a name.
        identity.name = accountDisplayName(state.profile ? state.profile->display_name : QString(),
                                           identity.email);
        identity.avatarUrl = state.profile ? state.profile->avatar_url : QString();
        identity.signedIn = true;
        return identity;
    }
    if ((state.isLoading || !state.isInitialized) && state.profile) {
        ShownIdentity identity;
        identity.name =
            state.profile->display_name.isEmpty() ? UserFallback : state.profile->display_name;
        identity.avatarUrl = state.profile->avatar_url;
        return identity;
    }
    return std::nullopt;
}
