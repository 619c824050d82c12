#pragma once

#include "secretstore.h"

class KeyValueStore;

// Secrets kept in the persistent key-value storage (an owner-only file): the place of last
// resort where no keychain service answers.
class KeyValueSecretStore : public SecretStore
{
public:
    explicit KeyValueSecretStore(KeyValueStore &storage) : m_storage(storage) {}

    QCoro::Task<std::optional<QString>> readSecret(QString key) override;
    QCoro::Task<void> writeSecret(QString key, QString value) override;
    QCoro::Task<void> removeSecret(QString key) override;

private:
    KeyValueStore &m_storage;
};
