#pragma once

#include "authstore.h"

#include <QString>
#include <optional>

// Who the user menu shows. Before the session is read at start-up the cached profile
// stands in, so the menu does not flash "Login" at someone who is about to be signed in;
// it still counts as signed out until the session is there.
struct ShownIdentity
{
    QString name;
    QString email; // empty for a cached profile
    QString avatarUrl;
    bool signedIn = false;

    bool operator==(const ShownIdentity &) const = default;
};

std::optional<ShownIdentity> shownIdentity(const AuthStore::State &state);

// The text before the at sign (all of it when there is none).
QString emailLocalPart(const QString &email);

// The display name, else the e-mail's local part, else "User".
QString accountDisplayName(const QString &displayName, const QString &email);

// The first character of the first non-empty text, upper-cased; fallback when all are empty.
QString avatarInitial(const QStringList &candidates, const QString &fallback = QStringLiteral("U"));
