/*
 * Turns a failed account action into a dictionary key. The exception_ptr overload rethrows to
 * reach the std::exception inside. The pointer overload takes the status from a CloudError, or 0
 * for any other exception. The text overload then matches known service phrases in a fixed order
 * and falls back to the general key.
 */
#include "autherrors.h"

#include "clouderror.h"

namespace AuthErrors {

// The checks run in order and the first match wins. For example, "Invalid login credentials" with
// status 429 gives invalidCredentials, not tooManyRequests. "invalid_grant" counts only together
// with status 400.
QString keyFor(const QString &message, int status)
{
    if (message.contains(u"Invalid login credentials") ||
        message.contains(u"Invalid email or password"))
        return QStringLiteral("errors.auth.invalidCredentials");
    if (message.contains(u"Email not confirmed") || message.contains(u"email_not_confirmed"))
        return QStringLiteral("errors.auth.emailNotConfirmed");
    if (message.contains(u"User already registered"))
        return QStringLiteral("errors.auth.userExists");
    if (message.contains(u"Password should be at least"))
        return QStringLiteral("errors.auth.weakPassword");
    if (status == 400 && message.contains(u"invalid_grant"))
        return QStringLiteral("errors.auth.invalidCredentials");
    if (status == 429)
        return QStringLiteral("errors.auth.tooManyRequests");
    // Only the network phrases are matched without regard to case; the phrases above must match
    // exactly.
    const QString lower = message.toLower();
    if (lower.contains(u"load failed") || lower.contains(u"failed to fetch") ||
        lower.contains(u"network"))
        return QStringLiteral("errors.auth.network");
    return QStringLiteral("errors.auth.default");
}

QString keyFor(const std::exception *error)
{
    if (!error)
        return QStringLiteral("errors.unknown");
    // Any exception other than a CloudError gets status 0, so only its text decides the key.
    const int status = [error] {
        if (const auto *cloud = dynamic_cast<const CloudError *>(error))
            return cloud->status();
        return 0;
    }();
    return keyFor(QString::fromUtf8(error->what()), status);
}

QString keyFor(const std::exception_ptr &error)
{
    if (!error)
        return keyFor(static_cast<const std::exception *>(nullptr));
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return keyFor(&e);
    } catch (...) {
        return QStringLiteral("errors.unknown");
    }
}

} // namespace AuthErrors
