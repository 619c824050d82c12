/*
 * Routes each secret operation to the preferred store until it reports SecretStoreUnavailable,
 * then to the fallback for the rest of the store's life. Every operation keeps its own copy of the
 * shared alive flag, which the destructor clears, so code resuming after an await can tell the
 * store has gone and throw instead of touching freed members.
 */
#include "fallbacksecretstore.h"

#include <QDebug>

FallbackSecretStore::FallbackSecretStore(std::unique_ptr<SecretStore> preferred,
                                         std::unique_ptr<SecretStore> fallback)
    : m_preferred(std::move(preferred)), m_fallback(std::move(fallback))
{}

// Operations still waiting hold the flag, so it outlives the store and tells them to stop.
FallbackSecretStore::~FallbackSecretStore()
{
    *m_alive = false;
}

void FallbackSecretStore::ensureAlive(const std::shared_ptr<bool> &alive)
{
    // Called after each await that may resume once the store is destroyed.
    if (!*alive)
        throw TavroError(QStringLiteral("The secret store was closed"));
}

void FallbackSecretStore::switchToFallback(const SecretStoreUnavailable &reason)
{
    // Only the first switch is logged; m_usingFallback is never cleared afterwards.
    if (m_usingFallback)
        return;
    m_usingFallback = true;
    qWarning().noquote() << "[Auth] No system keychain available (" + reason.message() +
                                "); keeping the session in local storage";
}

QCoro::Task<std::optional<QString>> FallbackSecretStore::readSecret(QString key)
{
    // A keychain job can answer after the interface that asked has gone.
    const std::shared_ptr<bool> alive = m_alive;
    if (!m_usingFallback) {
        try {
            std::optional<QString> value = co_await m_preferred->readSecret(key);
            ensureAlive(alive);
            if (value)
                co_return value;
            // Nothing in the preferred store: a copy from an earlier fallback run is looked for.
            std::optional<QString> leftOver = co_await m_fallback->readSecret(key);
            ensureAlive(alive);
            // The secret is written to the preferred store first and removed from the fallback
            // only after that succeeds, so a failing write loses nothing.
            if (leftOver) {
                co_await m_preferred->writeSecret(key, *leftOver);
                ensureAlive(alive);
                co_await m_fallback->removeSecret(key);
            }
            // Nothing when neither store holds the key.
            co_return leftOver;
        } catch (const SecretStoreUnavailable &e) {
            ensureAlive(alive);
            switchToFallback(e);
        }
    }
    co_return co_await m_fallback->readSecret(key);
}

QCoro::Task<void> FallbackSecretStore::writeSecret(QString key, QString value)
{
    const std::shared_ptr<bool> alive = m_alive;
    if (!m_usingFallback) {
        try {
            co_await m_preferred->writeSecret(key, value);
            co_return;
        } catch (const SecretStoreUnavailable &e) {
            ensureAlive(alive);
            switchToFallback(e);
        }
    }
    co_await m_fallback->writeSecret(key, value);
}

QCoro::Task<void> FallbackSecretStore::removeSecret(QString key)
{
    const std::shared_ptr<bool> alive = m_alive;
    if (!m_usingFallback) {
        try {
            co_await m_preferred->removeSecret(key);
            co_return;
        } catch (const SecretStoreUnavailable &e) {
            ensureAlive(alive);
            switchToFallback(e);
        }
    }
    co_await m_fallback->removeSecret(key);
}
