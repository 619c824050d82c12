#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

// A cloud account as the service describes it. The whole object is kept, so fields the
// application does not read survive a round trip through storage.
struct CloudUser
{
    QJsonObject json;

    QString id() const;
    // Empty when the account has none.
    QString email() const;
    QJsonObject appMetadata() const;
    QJsonObject userMetadata() const;
    // "email" for a password account, otherwise the sign-in provider ("google", "apple").
    QString provider() const;

    bool isNull() const { return id().isEmpty(); }
};

// A signed-in session: the tokens, when the access token runs out, and the account.
struct CloudSession
{
    QString accessToken;
    QString refreshToken;
    QString tokenType = QStringLiteral("bearer");
    qint64 expiresIn = 0; // seconds the access token lived when issued
    qint64 expiresAt = 0; // seconds since the epoch
    CloudUser user;

    // The shape the service answers and the client stores; nothing without both tokens.
    static std::optional<CloudSession> fromJson(const QJsonObject &json);
    QJsonObject toJson() const;

    // The access token's expiry claim, read without checking its signature (the service
    // checks that); nothing when the token is not a readable JSON Web Token.
    static std::optional<qint64> tokenExpiry(const QString &accessToken);
    // All of the token's claims, read the same way; empty when unreadable.
    static QJsonObject tokenClaims(const QString &accessToken);
};
