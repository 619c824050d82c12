#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace FrontendLog {

inline constexpr qsizetype MaxEntryBytes = 16000;

// Cuts an entry longer than MaxEntryBytes back to a whole UTF-8 character and marks it.
QByteArray truncateEntry(const QByteArray &utf8);

// <base>/TavroSpeech/Logs, with the base chosen from the environment.
QString logFolder();
QString logFilePath();

// Appends one line; answers the error text on failure, nothing on success.
std::optional<QString> append(const QString &entry);

} // namespace FrontendLog
