#pragma once

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <exception>
#include <optional>

class KeyValueStore;
class ShellCommands;

// What an entry carries after its message: a text as it stands, an error as
// "<name>: <message>\n<stack>", anything else as its JSON text.
class LogDetail
{
public:
    LogDetail() = default;
    LogDetail(const QString &text) : m_text(text) {}
    LogDetail(const char *text) : m_text(QString::fromUtf8(text)) {}
    LogDetail(const QJsonValue &value);
    LogDetail(const QJsonObject &object) : LogDetail(QJsonValue(object)) {}
    LogDetail(const QJsonArray &array) : LogDetail(QJsonValue(array)) {}
    LogDetail(const QVariantMap &map) : LogDetail(QJsonObject::fromVariantMap(map)) {}

    static LogDetail fromError(const std::exception &error);
    // For failures that are not exceptions (a Qt critical message, say).
    static LogDetail fromError(const QString &name, const QString &message,
                               const QString &stack = {});

    // The text form of an error, as it goes inside a JSON detail ("error", "reason").
    static QString serialiseError(const std::exception &error);

    const std::optional<QString> &text() const { return m_text; }

private:
    std::optional<QString> m_text;
};

// The frontend diagnostic trail: an 80-entry ring in the persistent storage and, inside
// the shell, the frontend log file through append_frontend_log. Never throws.
class DiagnosticsLog : public QObject
{
    Q_OBJECT
public:
    enum class Level { Info, Warn, Error };

    static constexpr int RingCapacity = 80;
    static inline const QString RingKey = QStringLiteral("tavro_frontend_startup_log");

    // commands may be null (no shell): entries then only reach the ring.
    DiagnosticsLog(KeyValueStore &storage, ShellCommands *commands, QObject *parent = nullptr);

    void logDiagnostic(Level level, const QString &message, const LogDetail &detail = {}) noexcept;
    void info(const QString &message, const LogDetail &detail = {}) noexcept
    {
        logDiagnostic(Level::Info, message, detail);
    }
    void warn(const QString &message, const LogDetail &detail = {}) noexcept
    {
        logDiagnostic(Level::Warn, message, detail);
    }
    void error(const QString &message, const LogDetail &detail = {}) noexcept
    {
        logDiagnostic(Level::Error, message, detail);
    }

    // Writes the ring to disk now (before the process dies).
    void flush() noexcept;

    // The entry text as written, for the given time (UTC).
    static QString formatEntry(const QDateTime &time, Level level, const QString &message,
                               const LogDetail &detail);

private:
    void appendToRing(const QString &entry) noexcept;

    KeyValueStore &m_storage;
    ShellCommands *m_commands;
};
