/*
 * Passes each secret operation straight to the shared key-value storage; every task finishes at
 * once, since nothing is awaited.
 */
#include "keyvaluesecretstore.h"

#include "keyvaluestore.h"

QCoro::Task<std::optional<QString>> KeyValueSecretStore::readSecret(QString key)
{
    co_return m_storage.getItem(key);
}

QCoro::Task<void> KeyValueSecretStore::writeSecret(QString key, QString value)
{
    m_storage.setItem(key, value);
    co_return;
}

QCoro::Task<void> KeyValueSecretStore::removeSecret(QString key)
{
    m_storage.removeItem(key);
    co_return;
}
