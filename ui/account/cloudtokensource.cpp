/*
 * Answers the current session's access token, or nothing when signed out, through
 * CloudClient::getSession.
 */
#include "cloudtokensource.h"

#include "cloudclient.h"

QCoro::Task<std::optional<QString>> CloudTokenSource::currentAccessToken()
{
    const std::optional<CloudSession> session = co_await m_cloud.getSession();
    if (!session)
        co_return std::nullopt;
    co_return session->accessToken;
}
