#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

// Where the engine client gets the signed-in user's access token: the cloud account client
// behind an interface, so that the engine feature does not depend on the account feature.
class AccessTokenSource
{
public:
    virtual ~AccessTokenSource() = default;
    // The current session's access token; empty when nobody is signed in. Throws when the
    // session cannot be determined (the cloud service cannot be reached, say).
    virtual QCoro::Task<std::optional<QString>> currentAccessToken() = 0;
};
