#pragma once

#include "secretstore.h"

#include <memory>

// Tries the preferred store (the keychain) and, the first time it turns out to have no
// service behind it, moves for good to the fallback (the key-value storage), saying so once
// in the log. While the preferred store answers, a secret left in the fallback by an earlier
// run is moved into it, so no copy stays behind in the clear.
class FallbackSecretStore : public SecretStore
{
public:
    FallbackSecretStore(std::unique_ptr<SecretStore> preferred,
                        std::unique_ptr<SecretStore> fallback);
    ~FallbackSecretStore() override;

    QCoro::Task<std::optional<QString>> readSecret(QString key) override;
    QCoro::Task<void> writeSecret(QString key, QString value) override;
    QCoro::Task<void> removeSecret(QString key) override;

    bool isUsingFallback() const { return m_usingFallback; }

private:
    void switchToFallback(const SecretStoreUnavailable &reason);
    static void ensureAlive(const std::shared_ptr<bool> &alive);

    std::unique_ptr<SecretStore> m_preferred;
    std::unique_ptr<SecretStore> m_fallback;
    bool m_usingFallback = false;
    // Cleared when the store goes, for the operations still waiting on the keychain.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
