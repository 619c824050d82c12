#pragma once

#include "accesstokensource.h"

// A signed-in user's token that never changes, for tests and benchmarks whose subject is not
// the session.
class FixedTokenSource : public AccessTokenSource
{
public:
    explicit FixedTokenSource(QString token = QStringLiteral("test-token"))
        : m_token(std::move(token))
    {}

    QCoro::Task<std::optional<QString>> currentAccessToken() override
    {
        // A copy first: GCC 12 moves from a member named directly in co_return.
        std::optional<QString> token = m_token;
        co_return token;
    }

private:
    QString m_token;
};
