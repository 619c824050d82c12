/*
 * Runs the shell's commands by name against the engine state: each branch checks its JSON
 * arguments, acts, and answers a Result. Bad arguments fail with a text built by argumentError,
 * and describe renders the offending value, so the interface sees which key was wrong and what it
 * held.
 */
#include "shellcommands.h"

#include "enginestate.h"
#include "frontendlog.h"

#include <QCoreApplication>

#include <cmath>
#include <limits>

namespace {

QString argumentError(const QString &command, const QString &key, const QString &reason)
{
    return QStringLiteral("invalid args `%1` for command `%2`: %3").arg(key, command, reason);
}

QString describe(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Undefined:
        return QStringLiteral("nothing");
    case QJsonValue::Bool:
        return QStringLiteral("boolean `%1`").arg(value.toBool() ? u"true" : u"false");
    case QJsonValue::Double: {
        const double d = value.toDouble();
        // Whole numbers below 1e18 print as integers, so 8080.0 reads as integer `8080`; the bound
        // keeps the qint64 conversion in range, and 80.5 prints as floating point.
        if (d == std::floor(d) && std::abs(d) < 1e18)
            return QStringLiteral("integer `%1`").arg(qint64(d));
        return QStringLiteral("floating point `%1`").arg(d);
    }
    case QJsonValue::String:
        return QStringLiteral("string \"%1\"").arg(value.toString());
    case QJsonValue::Array:
        return QStringLiteral("a sequence");
    case QJsonValue::Object:
        return QStringLiteral("a map");
    }
    return QStringLiteral("an unknown value");
}

} // namespace

ShellCommands::Result ShellCommands::invoke(const QString &command, const QJsonObject &args)
{
    if (command == u"get_engine_port") {
        // When no port has been stored yet, the answer is JSON null rather than a failure.
        const auto port = m_state.port();
        return Result::success(port ? QJsonValue(int(*port)) : QJsonValue(QJsonValue::Null));
    }
    if (command == u"set_engine_port") {
        // Converted in full before anything is stored: a bad value leaves the old port.
        const QJsonValue port = args.value(u"port");
        if (port.isUndefined())
            return Result::failure(
                argumentError(command, QStringLiteral("port"),
                              QStringLiteral("command set_engine_port missing required key port")));
        // This rejects any non-number (the string "8080" included), fractions such as 8080.5,
        // negatives, and anything over 65535 such as 70000; 0 and 65535 pass.
        const double d = port.toDouble(-1);
        if (!port.isDouble() || d != std::floor(d) || d < 0 ||
            d > std::numeric_limits<quint16>::max())
            return Result::failure(argumentError(
                command, QStringLiteral("port"),
                QStringLiteral("invalid value: %1, expected u16").arg(describe(port))));
        m_state.setPort(quint16(d));
        return Result::success();
    }
    if (command == u"get_process_pid")
        return Result::success(QJsonValue(qint64(QCoreApplication::applicationPid())));
    if (command == u"append_frontend_log") {
        const QJsonValue entry = args.value(u"entry");
        if (!entry.isString())
            return Result::failure(argumentError(
                command, QStringLiteral("entry"),
                entry.isUndefined()
                    ? QStringLiteral("command append_frontend_log missing required key entry")
                    : QStringLiteral("invalid type: %1, expected a string").arg(describe(entry))));
        // The log writer reports a failure as an error text, which is passed on as the command's
        // failure.
        if (const auto error = FrontendLog::append(entry.toString()))
            return Result::failure(*error);
        return Result::success();
    }
    // An unknown name fails rather than being ignored.
    return Result::failure(QStringLiteral("command %1 not found").arg(command));
}
