#pragma once

#include "secretstore.h"

#include <chrono>

// Secrets in the system keychain (QtKeychain). Where no keychain service runs, the library
// answers at once with an error, which becomes SecretStoreUnavailable.
class KeychainSecretStore : public SecretStore
{
public:
    explicit KeychainSecretStore(QString service = QStringLiteral("Tavro Speech"),
                                 std::chrono::milliseconds timeout = std::chrono::seconds(30))
        : m_service(std::move(service)), m_timeout(timeout)
    {}

    QCoro::Task<std::optional<QString>> readSecret(QString key) override;
    QCoro::Task<void> writeSecret(QString key, QString value) override;
    QCoro::Task<void> removeSecret(QString key) override;

private:
    QString m_service;
    std::chrono::milliseconds m_timeout;
};
