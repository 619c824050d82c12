#pragma once

#include <QString>
#include <exception>

// Which dictionary entry tells the user about a failed account action. The service's own
// texts are English and technical, so a few known ones get a friendlier sentence and the
// rest fall back to one general message.
namespace AuthErrors {

// message and status as the failure carried them; status 0 when there was no answer.
QString keyFor(const QString &message, int status);
// A caught failure: a CloudError gives its message and status, any other exception its
// message with status 0; no failure at all gives "errors.unknown".
QString keyFor(const std::exception *error);
QString keyFor(const std::exception_ptr &error);

} // namespace AuthErrors
