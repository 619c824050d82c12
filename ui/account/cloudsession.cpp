/*
 * Reads cloud accounts and sessions out of the service's JSON answers and writes sessions back in
 * the same shape. CloudUser keeps the raw object and reads each field on demand.
 * CloudSession::fromJson settles the expiry time through a chain of fallbacks, and the token
 * helpers read claims straight from the access token's payload.
 */
#include "cloudsession.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

QString CloudUser::id() const
{
    return json.value(QLatin1String("id")).toString();
}

QString CloudUser::email() const
{
    return json.value(QLatin1String("email")).toString();
}

QJsonObject CloudUser::appMetadata() const
{
    return json.value(QLatin1String("app_metadata")).toObject();
}

QJsonObject CloudUser::userMetadata() const
{
    return json.value(QLatin1String("user_metadata")).toObject();
}

QString CloudUser::provider() const
{
    // The metadata's provider wins; only when it is missing or empty is the first linked
    // identity's provider used, and with neither the answer is empty.
    const QString fromMetadata = appMetadata().value(QLatin1String("provider")).toString();
    if (!fromMetadata.isEmpty())
        return fromMetadata;
    const QJsonArray identities = json.value(QLatin1String("identities")).toArray();
    if (!identities.isEmpty())
        return identities.first().toObject().value(QLatin1String("provider")).toString();
    return {};
}

std::optional<CloudSession> CloudSession::fromJson(const QJsonObject &json)
{
    CloudSession session;
    session.accessToken = json.value(QLatin1String("access_token")).toString();
    session.refreshToken = json.value(QLatin1String("refresh_token")).toString();
    // Both tokens are required; an answer lacking either yields no session at all.
    if (session.accessToken.isEmpty() || session.refreshToken.isEmpty())
        return std::nullopt;
    const QString tokenType = json.value(QLatin1String("token_type")).toString();
    // An absent or empty token_type keeps the default "bearer".
    if (!tokenType.isEmpty())
        session.tokenType = tokenType;
    session.expiresIn = json.value(QLatin1String("expires_in")).toInteger();
    session.expiresAt = json.value(QLatin1String("expires_at")).toInteger();
    // Older answers carry only the lifetime; the token itself knows its end.
    if (session.expiresAt <= 0)
        session.expiresAt = tokenExpiry(session.accessToken).value_or(0);
    // Last resort when neither the answer nor the token gives an end: for expires_in 3600 the
    // session ends an hour from now. With no lifetime either, expiresAt stays 0.
    if (session.expiresAt <= 0 && session.expiresIn > 0)
        session.expiresAt = QDateTime::currentSecsSinceEpoch() + session.expiresIn;
    session.user.json = json.value(QLatin1String("user")).toObject();
    return session;
}

QJsonObject CloudSession::toJson() const
{
    // expires_at is always written, so a stored session read back by fromJson keeps the end it was
    // given and does not recompute it.
    return QJsonObject{
        {QStringLiteral("access_token"), accessToken},   {QStringLiteral("token_type"), tokenType},
        {QStringLiteral("expires_in"), expiresIn},       {QStringLiteral("expires_at"), expiresAt},
        {QStringLiteral("refresh_token"), refreshToken}, {QStringLiteral("user"), user.json},
    };
}

QJsonObject CloudSession::tokenClaims(const QString &accessToken)
{
    const QStringList parts = accessToken.split(QLatin1Char('.'));
    // A JSON Web Token has exactly three dot-separated parts; anything else counts as unreadable.
    if (parts.size() != 3)
        return {};
    // The middle part is the payload, in URL-safe base64 without padding; any bad character aborts
    // the decoding instead of skipping it.
    const auto payload = QByteArray::fromBase64Encoding(
        parts.at(1).toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals |
                                    QByteArray::AbortOnBase64DecodingErrors);
    if (!payload)
        return {};
    // A payload that is not a JSON object gives an empty object.
    return QJsonDocument::fromJson(*payload).object();
}

std::optional<qint64> CloudSession::tokenExpiry(const QString &accessToken)
{
    const QJsonValue exp = tokenClaims(accessToken).value(QLatin1String("exp"));
    // A missing or non-numeric exp gives nothing; a fractional value is cut to whole seconds.
    if (!exp.isDouble())
        return std::nullopt;
    return qint64(exp.toDouble());
}
