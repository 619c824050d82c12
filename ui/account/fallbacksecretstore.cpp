#include "fallbacksecretstore.h"

#include <QDebug>

FallbackSecretStore::FallbackSecretStore(std::unique_ptr<SecretStore> preferred,
                                         std::unique_ptr<SecretStore> fallback)
    : m_preferred(std::move(preferred)), m_fallback(std::move(fallback))
{}

void FallbackSecretStore::switchToFallback(const SecretStoreUnavailable &reason)
{
    if (m_usingFallback)
        return;
    m_usingFallback = true;
    qWarning().noquote() << "[Auth] No system keychain available (" + reason.message() +
                                "); keeping the session in local storage";
}

QCoro::Task<std::optional<QString>> FallbackSecretStore::readSecret(QString key)
{
    if (!m_usingFallback) {
        try {
            std::optional<QString> value = co_await m_preferred->readSecret(key);
            if (value)
                co_return value;
            std::optional<QString> leftOver = co_await m_fallback->readSecret(key);
            if (leftOver) {
                co_await m_preferred->writeSecret(key, *leftOver);
                co_await m_fallback->removeSecret(key);
            }
            co_return leftOver;
        } catch (const SecretStoreUnavailable &e) {
            switchToFallback(e);
        }
    }
    co_return co_await m_fallback->readSecret(key);
}

QCoro::Task<void> FallbackSecretStore::writeSecret(QString key, QString value)
{
    if (!m_usingFallback) {
        try {
            co_await m_preferred->writeSecret(key, value);
            co_return;
        } catch (const SecretStoreUnavailable &e) {
            switchToFallback(e);
        }
    }
    co_await m_fallback->writeSecret(key, value);
}

QCoro::Task<void> FallbackSecretStore::removeSecret(QString key)
{
    if (!m_usingFallback) {
        try {
            co_await m_preferred->removeSecret(key);
            co_return;
        } catch (const SecretStoreUnavailable &e) {
            switchToFallback(e);
        }
    }
    co_await m_fallback->removeSecret(key);
}
