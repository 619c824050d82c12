#pragma once

#include "tavroerror.h"

// A failed cloud request. The message is the service's own text where it gave one;
// status is the HTTP status, or 0 when no answer came (network failure, time-out).
class CloudError : public TavroError
{
public:
    explicit CloudError(const QString &message, int status = 0, QString code = {})
        : TavroError(message), m_status(status), m_code(std::move(code))
    {}

    int status() const { return m_status; }
    // The service's machine-readable code ("invalid_grant", "user_already_exists"), if any.
    QString code() const { return m_code; }
    bool isNetworkError() const { return m_status == 0; }

private:
    int m_status;
    QString m_code;
};
