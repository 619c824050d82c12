#pragma once

#include "accesstokensource.h"

class CloudClient;

// Hands the engine client the cloud session's access token, refreshed when it has run out.
class CloudTokenSource : public AccessTokenSource
{
public:
    explicit CloudTokenSource(CloudClient &cloud) : m_cloud(cloud) {}
    QCoro::Task<std::optional<QString>> currentAccessToken() override;

private:
    CloudClient &m_cloud;
};
