#pragma once

#include <QString>
#include <stdexcept>

// The one exception type for operations that fail with a message fit to show the user
// (or to log): what() is ready as it stands.
class TavroError : public std::runtime_error
{
public:
    explicit TavroError(const QString &message) : std::runtime_error(message.toStdString()) {}
    explicit TavroError(const std::string &message) : std::runtime_error(message) {}

    QString message() const { return QString::fromUtf8(what()); }
};
