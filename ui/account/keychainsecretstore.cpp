#include "keychainsecretstore.h"

#include <QCoroSignal>
#include <memory>
#include <qt6keychain/keychain.h>

namespace {

// Jobs finish inside their own signal, so they are released with deleteLater.
struct JobDeleter
{
    void operator()(QKeychain::Job *job) const { job->deleteLater(); }
};
template <typename T> using JobPtr = std::unique_ptr<T, JobDeleter>;

template <typename T> JobPtr<T> makeJob(const QString &service, const QString &key)
{
    JobPtr<T> job(new T(service));
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(key);
    return job;
}

// Runs a keychain job to its end. A job that never finishes (a locked keychain whose
// unlock prompt nobody answers) is given up after the time-out.
QCoro::Task<void> runJob(QKeychain::Job *job, std::chrono::milliseconds timeout)
{
    job->start();
    const auto finished = co_await qCoro(job, &QKeychain::Job::finished, timeout);
    if (!finished)
        throw TavroError(QStringLiteral("The system keychain did not answer"));
    switch (job->error()) {
    case QKeychain::NoError:
    case QKeychain::EntryNotFound:
        co_return;
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
    case QKeychain::OtherError:
        throw SecretStoreUnavailable(QStringLiteral("No system keychain: ") + job->errorString());
    default:
        throw TavroError(QStringLiteral("System keychain: ") + job->errorString());
    }
}

} // namespace

QCoro::Task<std::optional<QString>> KeychainSecretStore::readSecret(QString key)
{
    auto job = makeJob<QKeychain::ReadPasswordJob>(m_service, key);
    co_await runJob(job.get(), m_timeout);
    if (job->error() == QKeychain::EntryNotFound)
        co_return std::nullopt;
    co_return job->textData();
}

QCoro::Task<void> KeychainSecretStore::writeSecret(QString key, QString value)
{
    auto job = makeJob<QKeychain::WritePasswordJob>(m_service, key);
    job->setTextData(value);
    co_await runJob(job.get(), m_timeout);
}

QCoro::Task<void> KeychainSecretStore::removeSecret(QString key)
{
    auto job = makeJob<QKeychain::DeletePasswordJob>(m_service, key);
    co_await runJob(job.get(), m_timeout);
}
