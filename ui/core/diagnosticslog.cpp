#include "diagnosticslog.h"

#include "keyvaluestore.h"
#include "shellcommands.h"
#include "tavroerror.h"

#include <QDateTime>
#include <QJsonDocument>

#include <typeinfo>

namespace {

QString errorName(const std::exception &error)
{
    if (dynamic_cast<const TavroError *>(&error))
        return QStringLiteral("TavroError");
    return QStringLiteral("Error");
}

QString levelName(DiagnosticsLog::Level level)
{
    switch (level) {
    case DiagnosticsLog::Level::Info:
        return QStringLiteral("info");
    case DiagnosticsLog::Level::Warn:
        return QStringLiteral("warn");
    case DiagnosticsLog::Level::Error:
        return QStringLiteral("error");
    }
    return QStringLiteral("info");
}

} // namespace

LogDetail::LogDetail(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Undefined:
        // Like a value JSON cannot express: no detail part at all.
        return;
    case QJsonValue::String:
        // A text detail is the text itself, not its JSON quoting.
        m_text = value.toString();
        return;
    case QJsonValue::Object:
        m_text = QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
        return;
    case QJsonValue::Array:
        m_text = QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
        return;
    case QJsonValue::Null:
    case QJsonValue::Bool:
    case QJsonValue::Double: {
        // QJsonDocument wraps only objects and arrays; unwrap a one-element array.
        const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        m_text = QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
        return;
    }
    }
}

QString LogDetail::serialiseError(const std::exception &error)
{
    // No stack trace is at hand in C++: the part after the line feed stays empty.
    return errorName(error) + QStringLiteral(": ") + QString::fromUtf8(error.what()) +
           QLatin1Char('\n');
}

LogDetail LogDetail::fromError(const std::exception &error)
{
    return LogDetail(serialiseError(error));
}

LogDetail LogDetail::fromError(const QString &name, const QString &message, const QString &stack)
{
    return LogDetail(name + QStringLiteral(": ") + message + QLatin1Char('\n') + stack);
}

DiagnosticsLog::DiagnosticsLog(KeyValueStore &storage, ShellCommands *commands, QObject *parent)
    : QObject(parent), m_storage(storage), m_commands(commands)
{}

QString DiagnosticsLog::formatEntry(const QDateTime &time, Level level, const QString &message,
                                    const LogDetail &detail)
{
    QStringList parts;
    parts << time.toUTC().toString(Qt::ISODateWithMs);
    parts << QStringLiteral("[Frontend ") + levelName(level) + QLatin1Char(']');
    if (!message.isEmpty())
        parts << message;
    if (detail.text() && !detail.text()->isEmpty())
        parts << *detail.text();
    return parts.join(QLatin1Char(' '));
}

void DiagnosticsLog::logDiagnostic(Level level, const QString &message,
                                   const LogDetail &detail) noexcept
{
    try {
        const QString entry = formatEntry(QDateTime::currentDateTimeUtc(), level, message, detail);
        appendToRing(entry);
        if (m_commands) {
            try {
                m_commands->invoke(QStringLiteral("append_frontend_log"),
                                   {{QStringLiteral("entry"), entry}});
            } catch (...) {
                // The log file is best effort; the ring already has the entry.
            }
        }
    } catch (...) {
        // Logging never fails towards its caller.
    }
}

void DiagnosticsLog::appendToRing(const QString &entry) noexcept
{
    try {
        QJsonArray ring;
        if (const auto stored = m_storage.getItem(RingKey)) {
            QJsonParseError error{};
            const QJsonDocument doc = QJsonDocument::fromJson(stored->toUtf8(), &error);
            // Content this code did not write is left alone: the entry is then not kept.
            if (error.error != QJsonParseError::NoError || !doc.isArray())
                return;
            ring = doc.array();
        }
        ring.append(entry);
        while (ring.size() > RingCapacity)
            ring.removeFirst();
        m_storage.setItem(RingKey,
                          QString::fromUtf8(QJsonDocument(ring).toJson(QJsonDocument::Compact)));
    } catch (...) {
    }
}

void DiagnosticsLog::flush() noexcept
{
    try {
        m_storage.flush();
    } catch (...) {
    }
}
