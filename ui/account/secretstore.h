#pragma once

#include "tavroerror.h"

#include <QCoroTask>
#include <QString>
#include <optional>

// Where the account's secrets live. Implementations: the system keychain, and the
// persistent key-value storage for machines without one.
class SecretStore
{
public:
    virtual ~SecretStore() = default;

    // Nothing when no secret is kept under the key. Each operation throws
    // SecretStoreUnavailable when the store has no service behind it, TavroError otherwise.
    virtual QCoro::Task<std::optional<QString>> readSecret(QString key) = 0;
    virtual QCoro::Task<void> writeSecret(QString key, QString value) = 0;
    virtual QCoro::Task<void> removeSecret(QString key) = 0;
};

// No service answers (no keychain daemon, no desktop session).
class SecretStoreUnavailable : public TavroError
{
public:
    using TavroError::TavroError;
};
